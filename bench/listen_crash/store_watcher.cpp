#include "bench/listen_crash/store_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "bench/listen_crash/tessel_desk_child.h"

namespace qk::bench {

StoreWatcher::StoreWatcher(const std::string& folder, const std::string& snapshots)
    : folder_(folder), snapshots_(snapshots) {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0 || stop_fd_ < 0 ||
      ::inotify_add_watch(fd_, folder.c_str(),
                          IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                              IN_DELETE) < 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  if (!snapshots_.empty()) {
    pending_ = snapshots_ + "/.pending";
    ::mkdir(pending_.c_str(), 0700);
  }
  thread_ = std::thread([this] { Run(); });
}

StoreWatcher::~StoreWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void StoreWatcher::Arm(int pidfd, uint64_t nth) {
  std::lock_guard<std::mutex> lock(mu_);
  pidfd_ = pidfd;
  left_ = nth == 0 ? 1 : nth;
  fired_ = false;
}

void StoreWatcher::Disarm() {
  std::lock_guard<std::mutex> lock(mu_);
  pidfd_ = -1;
  left_ = 0;
  fired_ = false;
}

bool StoreWatcher::Fired(std::chrono::steady_clock::time_point* at) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (fired_ && at) *at = fired_at_;
  return fired_;
}

void StoreWatcher::Run() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    for (char* at = buf; at < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) overflowed_.store(true);
      if (e->mask & IN_ISDIR) continue;
      if (e->mask & (IN_CREATE | IN_MODIFY)) {
        events_.fetch_add(1);
        std::lock_guard<std::mutex> lock(mu_);
        if (left_ > 0 && --left_ == 0 && pidfd_ >= 0) {
          PidfdKill(pidfd_, SIGKILL);
          fired_ = true;
          fired_at_ = std::chrono::steady_clock::now();
          pidfd_ = -1;
        }
      }
      if (!snapshots_.empty() && e->len > 0) Snapshot(*e);
    }
  }
}

void StoreWatcher::Snapshot(const ::inotify_event& e) {
  const std::string name = e.name;
  const std::string pending = pending_ + "/" + name;
  if (name[0] == '.') {
    // A hidden file: a new version before its rename into place. A link
    // made as soon as it is seen shares its bytes, whatever is written to
    // it afterwards; it counts only once the file is renamed to a real
    // name, as the same version may already have been replaced there by the
    // time the rename is read.
    if (e.mask & (IN_CREATE | IN_CLOSE_WRITE)) ::link((folder_ + "/" + name).c_str(), pending.c_str());
    if (e.mask & IN_MOVED_FROM) renamed_[e.cookie] = name;
    if (e.mask & IN_DELETE) ::unlink(pending.c_str());
    return;
  }
  if (!(e.mask & (IN_MOVED_TO | IN_CLOSE_WRITE))) return;
  const std::string link = snapshots_ + "/" + name + "." + std::to_string(++links_);
  auto from = (e.mask & IN_MOVED_TO) ? renamed_.find(e.cookie) : renamed_.end();
  if (from != renamed_.end()) {
    const std::string kept = pending_ + "/" + from->second;
    renamed_.erase(from);
    if (::rename(kept.c_str(), link.c_str()) == 0) return;
  }
  ::link((folder_ + "/" + name).c_str(), link.c_str());
}

}  // namespace qk::bench
