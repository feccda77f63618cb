/*
 * Writes timestamped trace lines and `ss -an` snapshots into the log file under the data folder's
 * "_log" folder. Each write builds an OpenLog, which takes the process-wide mutex, then an
 * exclusive flock on the folder, then opens the file for append and empties it when it is too
 * large; leaving the scope closes the file and the folder, which drops the flock, and then
 * releases the mutex. WriteServiceLog formats its line before taking the locks. DumpNetstat keeps
 * them for the whole run of the child, whose stdout is the open log file.
 */
#include "addrkeeper/service_log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/file_io.h"
#include "platform/paths.h"

namespace addrkeeper {
namespace {

constexpr char kLogFolder[] = "_log";
constexpr char kLogName[] = "Addrkeeper_Log.txt";
// Checked only when a writer opens the file, so the file can pass this size by one line or by one
// snapshot.
constexpr off_t kLogLimit = 999999;
constexpr std::size_t kMaxLine = 511;
constexpr int kNetstatTimeoutMs = 5000;

std::mutex g_log_mutex;

std::string LogFolder() { return qk::paths::Join(qk::paths::DataFolder(), kLogFolder); }

// The lock of the "_log" folder and the opened log file; both closed at the
// end of the scope.
class OpenLog {
 public:
  OpenLog() : guard_(g_log_mutex) {
    // O_DIRECTORY makes this open fail when "_log" is a plain file, which turns tracing off just
    // as a missing folder does.
    dir_ = ::open(LogFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) return;
    // Retried only on EINTR; any other error leaves fd_ at -1, so nothing is written without the
    // lock.
    while (::flock(dir_, LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    std::string path = qk::paths::Join(LogFolder(), kLogName);
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    struct stat st;
    // With O_APPEND, writes after truncation start again at offset 0. When truncation fails, the
    // file is closed, so no line is added to an oversized file.
    if (::fstat(fd_, &st) == 0 && st.st_size > kLogLimit && ::ftruncate(fd_, 0) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~OpenLog() {
    if (fd_ >= 0) ::close(fd_);
    if (dir_ >= 0) ::close(dir_);  // releases the flock
  }
  OpenLog(const OpenLog&) = delete;
  OpenLog& operator=(const OpenLog&) = delete;
  int fd() const { return fd_; }

 private:
  // Members are built in declaration order, so the mutex is taken before the folder is locked. The
  // destructor body closes both descriptors before guard_ is destroyed, so the mutex is released
  // last.
  std::lock_guard<std::mutex> guard_;
  int dir_ = -1;
  int fd_ = -1;
};

}  // namespace

std::string ServiceLogPath() { return qk::paths::Join(LogFolder(), kLogName); }

void WriteServiceLog(const char* format, ...) {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm lt;
  ::localtime_r(&ts.tv_sec, &lt);
  char prefix[32];
  // Example: 09:05:03 local time and 7 ms give "[09:05:03.007]\t", 15 bytes, well inside the
  // 32-byte buffer.
  std::snprintf(prefix, sizeof prefix, "[%02d:%02d:%02d.%03d]\t", lt.tm_hour, lt.tm_min, lt.tm_sec,
                int(ts.tv_nsec / 1000000));

  char text[kMaxLine + 1];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);

  std::string line = prefix;
  line += text;
  // The line, prefix included, is cut to 510 bytes, and the '\n' makes 511. With a 15-byte prefix,
  // at most 495 bytes of text remain.
  if (line.size() > kMaxLine - 1) line.resize(kMaxLine - 1);
  line += '\n';

  // Formatting is done first, so the locks cover only the open, the size check and the write.
  OpenLog log;
  if (log.fd() < 0) return;
  qk::fileio::WriteAll(log.fd(), line);
}

bool RunWithOutputTo(int fd, const char* const argv[], int timeout_ms, int* exit_status) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return false;
  }
  // The actions run in order in the child: stdin and stderr go to /dev/null and `fd` becomes
  // stdout. Descriptors from 3 up are then closed, so the child reaches the log only through fd 1.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The daemon blocks its stop signals for its signalfd; the child must not
  // inherit that.
  sigset_t none, deflt;
  sigemptyset(&none);
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGTERM);
  sigaddset(&deflt, SIGINT);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  // A signal the parent ignores would stay ignored across exec; these three get their default
  // action in the child.
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;

  bool ended = false;
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      timespec now;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      // Elapsed milliseconds on the monotonic clock, so a poll restarted after EINTR waits only
      // for what is left. Example: a 5000 ms limit with 1200 ms spent polls for 3800 ms.
      long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (spent >= timeout_ms) break;
      int r = ::poll(&p, 1, int(timeout_ms - spent));
      if (r > 0) {
        ended = true;
        break;
      }
      // A time-out (0), or an error other than EINTR, ends the wait with `ended` false, so the
      // child is killed below.
      if (r == 0 || errno != EINTR) break;
    }
    ::close(pidfd);
  } else {
    // No pidfd (old kernel): check in short steps.
    for (int waited = 0; waited < timeout_ms && !ended; waited += 10) {
      int st;
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        if (exit_status) *exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return true;
      }
      ::usleep(10000);
    }
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child whether it exited or was killed, so none is left as a zombie. A killed child
  // reports -1 as its status.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exit_status) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}

void DumpNetstat() {
  // The lock is held while ss runs, up to 5 s, so lines from other threads and processes wait and
  // are not mixed into the snapshot.
  OpenLog log;
  if (log.fd() < 0) return;
  // The result is ignored; a snapshot cut off at the time-out keeps whatever ss had already
  // written.
  static const char* const kArgv[] = {"/usr/bin/ss", "-an", nullptr};
  RunWithOutputTo(log.fd(), kArgv, kNetstatTimeoutMs);
}

}  // namespace addrkeeper
