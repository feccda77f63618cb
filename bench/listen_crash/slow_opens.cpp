/*
 * Holds up other processes' opens of non-empty regular files by answering fanotify permission
 * events late. The constructor marks a whole mount, or one folder's direct children, and starts a
 * thread in Run. That thread polls the fanotify descriptor and an eventfd that Stop writes to. It
 * queues each held event's file descriptor in a multimap keyed by its release time, and allows it
 * once that time and any HoldAll deadline have both passed. HoldAll and OnlyProcess reach the
 * thread only through atomics. When it stops, the marks are flushed and every pending open is
 * allowed.
 */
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

// Allows the open that the event's `fd` stands for, then closes `fd`, which the event handed to
// this process; the write's result is not checked.
void Answer(int fanotify, int fd) {
  fanotify_response r{};
  r.fd = fd;
  r.response = FAN_ALLOW;
  [[maybe_unused]] const ssize_t n = ::write(fanotify, &r, sizeof r);
  ::close(fd);
}

}  // namespace

SlowOpens::SlowOpens(const std::string& mount_point, int min_ms, int max_ms, uint32_t seed)
    : SlowOpens(mount_point, SlowOpensPlan{min_ms, max_ms, 0, false}, seed) {}

SlowOpens::SlowOpens(const std::string& path, const SlowOpensPlan& plan, uint32_t seed)
    : folder_only_(plan.folder_only) {
  // Permission events need FAN_CLASS_CONTENT; FAN_NONBLOCK lets Run drain the queue with read
  // until it comes back empty instead of blocking there.
  fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (fd_ < 0) {
    error_ = std::string("fanotify_init: ") + std::strerror(errno);
    return;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // A folder's mark with events on its children sees the opens of the
  // files in it (permission events too).
  const unsigned flags = FAN_MARK_ADD | (plan.folder_only ? 0 : FAN_MARK_MOUNT);
  const uint64_t mask = FAN_OPEN_PERM | (plan.folder_only ? FAN_EVENT_ON_CHILD : 0);
  // On failure fd_ is closed and set to -1, so ok() is false and no thread starts.
  if (stop_fd_ < 0 || ::fanotify_mark(fd_, flags, mask, AT_FDCWD, path.c_str()) != 0) {
    error_ = std::string("fanotify_mark: ") + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this, plan, seed] { Run(plan, seed); });
}

SlowOpens::~SlowOpens() {
  Stop();
  if (fd_ >= 0) ::close(fd_);  // (the kernel lets any open still waiting go on)
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void SlowOpens::HoldAll(double seconds) {
  // Kept as a steady-clock count in nanoseconds so that an atomic int64 can carry it; Run rebuilds
  // the time_point. A later call replaces the earlier deadline, even a later one.
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  hold_all_until_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
}

void SlowOpens::Stop() {
  // With no thread (the constructor failed, or Stop already ran) there is nothing to wake, so the
  // destructor may call Stop again.
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
}

void SlowOpens::Run(const SlowOpensPlan& plan, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(plan.min_ms, plan.max_ms);
  std::multimap<Clock::time_point, int> waiting;  // when to let it go -> event fd
  // Default-constructed, it is the clock's epoch, so no free window is open until the first
  // release.
  Clock::time_point free_until;                   // opens go on at once until then
  const pid_t self = ::getpid();
  bool stopping = false;
  alignas(fanotify_event_metadata) char buf[8192];
  auto hold_all_until = [this] {
    return Clock::time_point(std::chrono::nanoseconds(hold_all_until_.load()));
  };
  while (!stopping) {
    int timeout = -1;
    if (!waiting.empty()) {
      // The poll waits forever while nothing is held; otherwise it waits for the later of the
      // earliest release and the HoldAll deadline, at most 5 ms (120 ms left gives 5, an overdue
      // one gives 0).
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
        // Directories, other non-regular files, empty files and files fstat cannot read go on at
        // once.
        const bool empty = ::fstat(m->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0;
        const pid_t only = only_pid_.load();
        // Also let go at once: other kinds of event, this process's own opens, anything read while
        // stopping, other processes while OnlyProcess is set, and opens inside the free window.
        if (!(m->mask & FAN_OPEN_PERM) || m->pid == self || stopping || empty ||
            (only != 0 && m->pid != only) || Clock::now() < free_until) {
          Answer(fd_, m->fd);
          continue;
        }
        ++held_;
        // The delay is drawn from min_ms to max_ms inclusive; the multimap keeps opens due at the
        // same moment side by side.
        waiting.emplace(Clock::now() + std::chrono::milliseconds(delay(random)), m->fd);
      }
    }
    const auto now = Clock::now();
    while (!waiting.empty() &&
           (stopping || (waiting.begin()->first <= now && hold_all_until() <= now))) {
      Answer(fd_, waiting.begin()->second);
      waiting.erase(waiting.begin());
      // Each release reopens the window: with free_ms 200, opens arriving in the next 200 ms pass
      // unheld.
      if (plan.free_ms > 0) free_until = now + std::chrono::milliseconds(plan.free_ms);
    }
  }
  // No more events: the mark goes, and what came meanwhile is let go.
  ::fanotify_mark(fd_, FAN_MARK_FLUSH | (folder_only_ ? 0 : FAN_MARK_MOUNT), 0, AT_FDCWD, nullptr);
  // Drains events queued before the flush and allows each one, so no opener is left blocked.
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
    for (ssize_t left = n; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left))
      if (m->fd >= 0) Answer(fd_, m->fd);
  }
}

}  // namespace qk::bench
