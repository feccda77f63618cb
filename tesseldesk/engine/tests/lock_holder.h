#pragma once
// Another process holding a flock, for tests of what the spool does while
// others (readers, a stopped peer) hold its locks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tesseldesk::testing {

// Forks a process that takes a flock (`operation`: LOCK_SH or LOCK_EX) on
// `path` (a folder when it ends in '/', made when missing; else a file,
// made when missing) and holds it until LetGo. It dies with the thread
// that made it, and keeps none of the test's descriptors (its output
// among them): a test that fails or aborts leaves no holder behind, nor
// ctest waiting for the output to end.
class LockHolder {
 public:
  LockHolder(const std::string& path, int operation) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    const bool folder = !path.empty() && path.back() == '/';
    const char* p = path.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls here. A parent that died before the
      // death signal was asked for is not there to send it.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
      // Copied descriptors would hold the test's locks and output open.
      for (int fd = 0; fd < 4096; ++fd)
        if (fd != ready[1]) ::close(fd);
      if (folder) ::mkdir(p, 0700);
      const int fd =
          folder ? ::open(p, O_RDONLY | O_DIRECTORY) : ::open(p, O_RDONLY | O_CREAT, 0600);
      const char ok = fd >= 0 && ::flock(fd, operation) == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // The lock may be held a moment by this process: waited for, within
    // a bound.
    pollfd in{ready[0], POLLIN, 0};
    char ok = 'n';
    held_ = pid_ > 0 && ::poll(&in, 1, kReadyMs) == 1 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() { LetGo(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether it took the lock (within 30 s).
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  void LetGo() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static constexpr int kReadyMs = 30000;
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace tesseldesk::testing
