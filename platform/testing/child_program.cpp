/*
 * Starts a program of the build as a child with posix_spawn, its environment filtered, stdin and
 * stdout on /dev/null and stderr on a close-on-exec pipe, then collects its stderr and exit
 * status. ReadSome is the only reader of the pipe: it appends to err_ and closes the descriptor at
 * end of stream. ReadErrorLine cuts lines out of err_, and Wait drains the pipe before it polls
 * waitpid. RunProgram chains them: Wait first, then ReadErrorLine(0) takes the first line from
 * what is already buffered.
 */
#include "platform/testing/child_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/process.h"

extern char** environ;

namespace qk::testing {
namespace {

// The text before the first '='; an entry without '=' is returned whole, since find gives npos.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

int StatusOf(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A child ended by SIGKILL (9) gives 137; any other status gives -1.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

std::string BuiltProgram(const std::string& name) {
  // With the variable unset, "tool" resolves to "./tool".
  const char* bin = std::getenv("QK_TEST_BIN_DIR");
  return std::string(bin ? bin : ".") + "/" + name;
}

ChildProgram::ChildProgram(const std::string& path, const std::vector<std::string>& args,
                           const ChildEnvironment& env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string name = NameOf(*e);
    // An inherited entry is dropped when its name is unset or set; the set entries are appended
    // afterwards, so a name in both set and unset still ends up set.
    const bool removed = std::find(env.unset.begin(), env.unset.end(), name) != env.unset.end();
    const bool replaced = std::any_of(env.set.begin(), env.set.end(),
                                      [&](const std::string& v) { return NameOf(v) == name; });
    if (!removed && !replaced) env_text.push_back(*e);
  }
  env_text.insert(env_text.end(), env.set.begin(), env.set.end());
  // envp and argv point into env_text and arg_text, which are not resized afterwards and outlive
  // posix_spawn.
  std::vector<char*> envp;
  for (std::string& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  // argv[0] is the path itself.
  std::vector<std::string> arg_text{path};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // On failure pid_ and err_fd_ stay -1: started() is false and Wait returns -1.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The duplicate on descriptor 2 does not carry close-on-exec, while both original pipe ends
  // close at exec.
  posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
  posix_spawnattr_t attr;
  InitSpawnAttributes(&attr);
  if (::posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipe_fds[1]);
  // With the parent's write end closed above, reads see end of stream once every holder of the
  // child's stderr is gone.
  if (pid_ > 0) {
    err_fd_ = pipe_fds[0];
  } else {
    ::close(pipe_fds[0]);
  }
}

// After a successful Wait pid_ is -1, so a reaped child is never signalled.
ChildProgram::~ChildProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildProgram::ReadSome(int timeout_ms) {
  if (err_fd_ < 0) return false;
  pollfd p{err_fd_, POLLIN, 0};
  // A time-out or poll error counts as not ended; only a read of 0 or less closes the pipe.
  if (::poll(&p, 1, timeout_ms) <= 0) return true;
  char buf[4096];
  const ssize_t n = ::read(err_fd_, buf, sizeof buf);
  if (n <= 0) {
    ::close(err_fd_);
    err_fd_ = -1;
    return false;
  }
  err_.append(buf, std::size_t(n));
  return true;
}

// Example: err_ "a\nb" gives "a" and leaves "b"; once the pipe has closed the next call gives "b",
// then "".
std::string ChildProgram::ReadErrorLine(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::size_t end = err_.find('\n');
    if (end != std::string::npos) {
      std::string line = err_.substr(0, end);
      err_.erase(0, end + 1);
      return line;
    }
    if (err_fd_ < 0) {
      std::string line;
      line.swap(err_);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A timeout of 0 returns only what is already buffered.
    if (left.count() <= 0) return "";
    ReadSome(int(left.count()));
  }
}

int ChildProgram::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Stderr is read to its end first, so a child never blocks on a full pipe.
  while (err_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A time-out here leaves the child running and unreaped until the destructor kills it.
    if (left.count() <= 0) return -1;
    ReadSome(int(left.count()));
  }
  for (;;) {
    int st = 0;
    // r is 0 while the child runs; the loop retries every 10 ms until the deadline.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return StatusOf(st);
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    ::usleep(10000);
  }
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const ChildEnvironment& env, int timeout_ms) {
  ChildProgram child(path, args, env);
  ProgramResult r;
  r.status = child.Wait(timeout_ms);
  // After a Wait that timed out with the pipe still open, this yields a line only if a complete
  // one is already buffered.
  r.first_error_line = child.ReadErrorLine(0);
  return r;
}

}  // namespace qk::testing
