#include "bench/listen_crash/slow_opens.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

namespace qk::bench {
namespace {

using Clock = std::chrono::steady_clock;

void Answer(int fanotify, int fd) {
  fanotify_response r{};
  r.fd = fd;
  r.response = FAN_ALLOW;
  [[maybe_unused]] const ssize_t n = ::write(fanotify, &r, sizeof r);
  ::close(fd);
}

}  // namespace

SlowOpens::SlowOpens(const std::string& mount_point, int min_ms, int max_ms, uint32_t seed) {
  fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (fd_ < 0) {
    error_ = std::string("fanotify_init: ") + std::strerror(errno);
    return;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0 || ::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD,
                                      mount_point.c_str()) != 0) {
    error_ = std::string("fanotify_mark: ") + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this, min_ms, max_ms, seed] { Run(min_ms, max_ms, seed); });
}

SlowOpens::~SlowOpens() {
  Stop();
  if (fd_ >= 0) ::close(fd_);  // (the kernel lets any open still waiting go on)
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void SlowOpens::HoldAll(double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  hold_all_until_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
}

void SlowOpens::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
}

void SlowOpens::Run(int min_ms, int max_ms, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(min_ms, max_ms);
  std::multimap<Clock::time_point, int> waiting;  // when to let it go -> event fd
  const pid_t self = ::getpid();
  bool stopping = false;
  alignas(fanotify_event_metadata) char buf[8192];
  auto hold_all_until = [this] {
    return Clock::time_point(std::chrono::nanoseconds(hold_all_until_.load()));
  };
  while (!stopping) {
    int timeout = -1;
    if (!waiting.empty()) {
      const auto next = std::max(waiting.begin()->first, hold_all_until());
      const auto left = next - Clock::now();
      // Short steps, so a HoldAll that comes meanwhile is seen in time.
      timeout = static_cast<int>(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 0, 5));
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    ::poll(p, 2, timeout);
    stopping = p[1].revents != 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t left = n; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
        if (m->fd < 0) continue;
        struct stat st;
        const bool empty = ::fstat(m->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0;
        if (!(m->mask & FAN_OPEN_PERM) || m->pid == self || stopping || empty) {
          Answer(fd_, m->fd);
          continue;
        }
        ++held_;
        waiting.emplace(Clock::now() + std::chrono::milliseconds(delay(random)), m->fd);
      }
    }
    const auto now = Clock::now();
    while (!waiting.empty() &&
           (stopping || (waiting.begin()->first <= now && hold_all_until() <= now))) {
      Answer(fd_, waiting.begin()->second);
      waiting.erase(waiting.begin());
    }
  }
  // No more events: the mark goes, and what came meanwhile is let go.
  ::fanotify_mark(fd_, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, nullptr);
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
    for (ssize_t left = n; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left))
      if (m->fd >= 0) Answer(fd_, m->fd);
  }
}

}  // namespace qk::bench
