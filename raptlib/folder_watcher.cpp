/*
 * Watches one folder on a background thread and calls a rescan callback once the folder has
 * settled after a change. Run reads the path and callback from its thread, so SetFolder belongs
 * before Start, and Stop wakes the thread through an eventfd and joins it. Changes come from
 * inotify events and, every kCheckPeriod, from the folder's modification time; that periodic check
 * also re-adds a watch lost when the folder went away. A rescan waits until no event has arrived
 * for kQuietPeriod and every file written but not yet closed has closed or stayed silent for
 * kWriterTimeout.
 */
#include "raptlib/folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

// The folder's own modification time; zero when it cannot be read.
timespec FolderTime(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return timespec{0, 0};
  return st.st_mtim;
}

bool operator!=(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec || a.tv_nsec != b.tv_nsec;
}

}  // namespace

void CFolderWatcher::SetFolder(const std::string& path, std::function<void()> rescan) {
  folder_ = path;
  rescan_ = std::move(rescan);
}

void CFolderWatcher::Start() {
  if (thread_.joinable()) return;
  stop_ = false;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without the eventfd no thread starts, and Stop then returns at once because thread_ is not
  // joinable.
  if (stop_fd_ < 0) return;
  thread_ = std::thread([this] { Run(); });
}

void CFolderWatcher::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  uint64_t one = 1;
  // A failed write is ignored; the loop still sees stop_ after its current poll times out.
  ssize_t w = ::write(stop_fd_, &one, sizeof one);
  (void)w;
  thread_.join();
  ::close(stop_fd_);
  stop_fd_ = -1;
}

void CFolderWatcher::Run() {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return;
  int wd = ::inotify_add_watch(ifd, folder_.c_str(), kWatchMask);
  if (wd < 0) {
    ::close(ifd);
    return;
  }
  timespec folder_time = FolderTime(folder_);
  bool pending = false;
  Clock::time_point last_event = Clock::now();
  Clock::time_point last_check = Clock::now();
  std::map<std::string, Clock::time_point> writing;  // written to, not closed yet

  alignas(inotify_event) char buf[16 * 1024];
  while (!stop_) {
    auto now = Clock::now();
    Clock::time_point deadline = last_check + kCheckPeriod;
    if (pending) {
      // Ready once quiet, and once every open writer has closed or timed out.
      Clock::time_point ready = last_event + kQuietPeriod;
      for (const auto& [name, at] : writing) ready = std::max(ready, at + kWriterTimeout);
      deadline = std::min(deadline, ready);
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // A deadline already past would give zero or a negative count, and a negative poll timeout
    // blocks forever, so the wait is held at 1 ms or more.
    int timeout = wait < 1 ? 1 : int(wait);
    pollfd fds[2] = {{ifd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) break;
    if (stop_) break;
    now = Clock::now();

    if (r > 0 && (fds[0].revents & POLLIN)) {
      for (;;) {
        ssize_t n = ::read(ifd, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          // Each event is the fixed header followed by len name bytes: with len 16 the next event
          // starts sizeof(inotify_event) + 16 bytes on.
          p += sizeof(inotify_event) + ev->len;
          if (ev->mask & IN_IGNORED) wd = -1;  // the folder went away
          std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
          if (!name.empty() && !(ev->mask & IN_ISDIR)) {
            if (ev->mask & (IN_CREATE | IN_MODIFY)) writing[name] = now;
            if (ev->mask & (IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM)) writing.erase(name);
          }
          pending = true;
          last_event = now;
        }
      }
    }

    if (now - last_check >= kCheckPeriod) {
      last_check = now;
      if (wd < 0) {
        wd = ::inotify_add_watch(ifd, folder_.c_str(), kWatchMask);
        if (wd >= 0) pending = true;
      }
      timespec t = FolderTime(folder_);
      if (t != folder_time) {
        folder_time = t;
        pending = true;
      }
    }

    if (pending && now - last_event >= kQuietPeriod) {
      for (auto it = writing.begin(); it != writing.end();)
        it = now - it->second >= kWriterTimeout ? writing.erase(it) : std::next(it);
      if (writing.empty()) {
        pending = false;
        // Re-reading the time just before rescanning keeps the next periodic check from reporting
        // the same change again.
        folder_time = FolderTime(folder_);
        if (rescan_) rescan_();
      }
    }
  }
  ::close(ifd);
}
