/*
 * Starts child programs with posix_spawn and tracks them until they end. Spawn confines a name to
 * the program folder and hands it to SpawnPath, which keeps only descriptors 0-2, resets signals
 * through InitSpawnAttributes and opens a pidfd. IsRunning, Wait and Terminate share reaped_,
 * exit_code_ and terminate_code_: Terminate records a code before killing, Wait reaps with waitpid
 * and reports a SIGKILL as that code, and every later call returns the stored code.
 */
#include "platform/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/paths.h"
#include "platform/tick.h"

extern char** environ;

namespace qk {

void InitSpawnAttributes(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  // Filling the set resets every caught signal to its default in the child; the flags are what
  // make both settings take effect.
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::unique_ptr<Process> Process::Spawn(const std::string& program,
                                        const std::vector<std::string>& args) {
  // Refusing '/', "." and ".." keeps the joined path inside the program folder.
  if (program.empty() || program.find('/') != std::string::npos || program == "." ||
      program == "..") {
    errno = EINVAL;
    return nullptr;
  }
  return SpawnPath(paths::Join(paths::ProgramFolder(), program), args);
}

std::unique_ptr<Process> Process::SpawnPath(const std::string& path,
                                            const std::vector<std::string>& args) {
  if (path.empty() || path.front() != '/') {
    errno = EINVAL;
    return nullptr;
  }
  // argv[0] is the full path; the pointers borrow path and args, which outlive the posix_spawn
  // call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  InitSpawnAttributes(&attr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno.
    errno = rc;
    return nullptr;
  }
  std::unique_ptr<Process> p(new Process);
  p->pid_ = pid;
  // pidfd_open may yield -1; the code then falls back to waitpid polling and kill by pid.
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return p;
}

Process::~Process() {
  // A child still running is left to run (as closing a process handle does);
  // it is reaped by init once this process is gone. An ended one is reaped.
  if (!reaped_) Wait(0);
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Process::IsRunning() {
  if (reaped_) return false;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    // The pidfd turns readable once the child has ended, so 0 ready descriptors means still
    // running.
    return ::poll(&p, 1, 0) == 0;
  }
  return !Wait(0).has_value();
}

std::optional<int> Process::Wait(int64_t timeout_ms) {
  if (reaped_) return exit_code_;
  const uint64_t start = MonotonicMs();
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) {
        exit_code_ = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && terminate_code_) {
        exit_code_ = *terminate_code_ & 0xFF;
      } else if (WIFSIGNALED(status)) {
        // Any other signal reads as 128 + its number, e.g. SIGTERM (15) gives 143.
        exit_code_ = 128 + WTERMSIG(status);
      }
      return exit_code_;
    }
    // EINTR just retries the loop.
    if (r < 0 && errno != EINTR) {
      // Not our child any more (reaped elsewhere): it has ended.
      reaped_ = true;
      exit_code_ = terminate_code_ ? (*terminate_code_ & 0xFF) : 0;
      return exit_code_;
    }
    if (timeout_ms == 0) return std::nullopt;
    // Waits in slices of at most 100 ms, shorter near the limit: a 250 ms timeout sleeps about
    // 100, 100, then 50.
    int slice = 100;
    if (timeout_ms > 0) {
      uint64_t spent = MonotonicMs() - start;
      if (spent >= static_cast<uint64_t>(timeout_ms)) return std::nullopt;
      uint64_t left = static_cast<uint64_t>(timeout_ms) - spent;
      slice = static_cast<int>(left < 100 ? left : 100);
    }
    // With a pidfd the poll returns as soon as the child ends; without one, waitpid is retried
    // every 10 ms or less.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, slice);
    } else {
      ::usleep(static_cast<useconds_t>(slice < 10 ? slice : 10) * 1000);
    }
  }
}

bool Process::Terminate(int exit_code) {
  if (reaped_ || !IsRunning()) return false;
  // Recorded before the signal goes out, so the Wait that reaps the child can map SIGKILL to it.
  terminate_code_ = exit_code;
  int rc = pidfd_ >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0))
                       : ::kill(pid_, SIGKILL);
  return rc == 0;
}

PidState QueryPid(pid_t pid) {
  if (pid <= 0) return PidState::kNoSuchProcess;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Only ESRCH means the pid is gone; any other failure is reported as running.
  if (fd < 0) return errno == ESRCH ? PidState::kNoSuchProcess : PidState::kRunning;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  ::close(fd);
  return r > 0 ? PidState::kEnded : PidState::kRunning;
}

int32_t ExitStatusToResult(int status) {
  status &= 0xFF;
  // E.g. status 200 gives 200 - 512 = -312; 193 gives -319.
  if (status >= 193 && status <= 206) return status - 512;
  return status;
}

}  // namespace qk
