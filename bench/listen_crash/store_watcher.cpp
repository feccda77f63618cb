/*
 * Watches one folder with inotify on a thread of its own and, on each file made or written there,
 * can kill child processes through pidfds: the one given to Arm at the nth such event, and each
 * writer slot whose process holds a file in the folder open for writing. With a snapshot folder it
 * also hard-links each version of a stored file, so its bytes outlast later writes.
 * ReadInotifyUntil is the shared loop, polling the inotify descriptor and a stop eventfd, used by
 * StoreWatcher::Run and by InotifyThread. Arm, Disarm and the writer slots share mu_ with the
 * event thread, which holds it while it kills.
 */
#include "bench/listen_crash/store_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/listen_crash/tessel_desk_child.h"

namespace qk::bench {

StoreWatcher::StoreWatcher(const std::string& folder, const std::string& snapshots,
                           const std::atomic<uint64_t>* clock)
    : folder_(folder), snapshots_(snapshots), clock_(clock) {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0 || stop_fd_ < 0 ||
      ::inotify_add_watch(
          fd_, folder.c_str(),
          IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) < 0) {
    // On failure fd_ is -1 and no thread starts.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  if (!snapshots_.empty()) {
    // Holds links to hidden files until they are renamed; mkdir's result is ignored, as the folder
    // may already be there.
    pending_ = snapshots_ + "/.pending";
    ::mkdir(pending_.c_str(), 0700);
  }
  thread_ = std::thread([this] { Run(); });
}

StoreWatcher::~StoreWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // Wakes the thread's poll; it is joined before the descriptors it polls are closed.
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void StoreWatcher::Arm(int pidfd, uint64_t nth) {
  std::lock_guard<std::mutex> lock(mu_);
  pidfd_ = pidfd;
  // nth 0 counts as 1, the next event; with nth 3 the kill comes at the third file made or written
  // after Arm.
  left_ = nth == 0 ? 1 : nth;
  fired_ = false;
}

void StoreWatcher::Disarm() {
  std::lock_guard<std::mutex> lock(mu_);
  pidfd_ = -1;
  left_ = 0;
  fired_ = false;
}

void StoreWatcher::ArmWriter(int slot, pid_t pid, int pidfd) {
  std::lock_guard<std::mutex> lock(mu_);
  writers_[slot] = Writer{pid, pidfd, false, {}};
}

bool StoreWatcher::DisarmWriter(int slot, std::chrono::steady_clock::time_point* at) {
  std::lock_guard<std::mutex> lock(mu_);
  // Reports the slot and clears it, so KillWriters skips it from then on.
  const bool fired = writers_[slot].fired;
  if (fired && at) *at = writers_[slot].at;
  writers_[slot] = Writer{};
  return fired;
}

bool StoreWatcher::WriterFired(int slot, std::chrono::steady_clock::time_point* at) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (writers_[slot].fired && at) *at = writers_[slot].at;
  return writers_[slot].fired;
}

bool StoreWatcher::Writes(pid_t pid) const {
  const std::string proc = "/proc/" + std::to_string(pid);
  // No fd folder (the process is gone, or it cannot be read) means not writing.
  DIR* d = ::opendir((proc + "/fd").c_str());
  if (d == nullptr) return false;
  const std::string prefix = folder_ + "/";
  bool writes = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    const ssize_t n = ::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so the string is built from its n bytes; a target is counted
    // when it lies anywhere beneath the folder.
    if (n <= 0 || std::string(target, static_cast<std::size_t>(n)).rfind(prefix, 0) != 0) continue;
    // "flags:\t<octal>" of its fdinfo: opened for writing?
    std::ifstream info(proc + "/fdinfo/" + e->d_name);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) != 0) continue;
      // The flags after "flags:" are octal; strtoul skips the tab. O_WRONLY or O_RDWR count as
      // writing.
      const unsigned long flags = std::strtoul(line.c_str() + 6, nullptr, 8);
      writes = (flags & O_ACCMODE) != O_RDONLY;
      break;
    }
    if (writes) break;
  }
  ::closedir(d);
  return writes;
}

void StoreWatcher::KillWriters() {
  for (Writer& w : writers_) {
    // Runs with mu_ held from Run; a killed writer has fired set and pidfd -1, so each is killed
    // at most once.
    if (w.pidfd < 0 || w.fired || !Writes(w.pid)) continue;
    PidfdKill(w.pidfd, SIGKILL);
    w.fired = true;
    w.at = std::chrono::steady_clock::now();
    w.pidfd = -1;
  }
}

bool StoreWatcher::Fired(std::chrono::steady_clock::time_point* at) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (fired_ && at) *at = fired_at_;
  return fired_;
}

void ReadInotifyUntil(int fd, int stop_fd,
                      const std::function<void(const ::inotify_event&)>& on_event) {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // A failed poll, such as one cut short by a signal, is simply tried again.
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The descriptor is non-blocking, so an empty read goes back to poll.
    if (n <= 0) continue;
    for (char* at = buf; at < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      // Records vary in length: the header, then `len` bytes of padded name.
      at += sizeof(inotify_event) + e->len;
      on_event(*e);
    }
  }
}

InotifyThread::InotifyThread() {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without the stop eventfd a thread could not be stopped, so fd_ becomes -1 too and Start
  // refuses to run.
  if (stop_fd_ < 0) Close();
}

InotifyThread::~InotifyThread() {
  Stop();
  Close();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void InotifyThread::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void InotifyThread::Start(std::function<void(const ::inotify_event&)> on_event) {
  // A second Start, or one after Close, is ignored.
  if (fd_ < 0 || thread_.joinable()) return;
  thread_ = std::thread(
      [this, on_event = std::move(on_event)] { ReadInotifyUntil(fd_, stop_fd_, on_event); });
}

void InotifyThread::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
}

void StoreWatcher::Run() {
  ReadInotifyUntil(fd_, stop_fd_, [this](const ::inotify_event& e) {
    // After an overflow some events are lost; the overflow event carries no name.
    if (e.mask & IN_Q_OVERFLOW) overflowed_.store(true);
    if (e.mask & IN_ISDIR) return;
    if (e.mask & (IN_CREATE | IN_MODIFY)) {
      events_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu_);
      // left_ 0 means not armed; it is decremented only while armed, so the kill comes exactly at
      // the nth event.
      if (left_ > 0 && --left_ == 0 && pidfd_ >= 0) {
        PidfdKill(pidfd_, SIGKILL);
        fired_ = true;
        fired_at_ = std::chrono::steady_clock::now();
        pidfd_ = -1;
      }
      KillWriters();
    }
    // Snapshots are taken for every named event, whether or not anything is armed.
    if (!snapshots_.empty() && e.len > 0) Snapshot(e);
  });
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
    if (e.mask & (IN_CREATE | IN_CLOSE_WRITE))
      ::link((folder_ + "/" + name).c_str(), pending.c_str());
    // The cookie ties this move to the IN_MOVED_TO of the same rename.
    if (e.mask & IN_MOVED_FROM) renamed_[e.cookie] = name;
    if (e.mask & IN_DELETE) ::unlink(pending.c_str());
    return;
  }
  if (!(e.mask & (IN_MOVED_TO | IN_CLOSE_WRITE))) return;
  // Names run "<name>.<n>.<clock>": "a.txt.7.1200" is the seventh snapshot, taken at clock 1200 (0
  // when no clock was given).
  const std::string link = snapshots_ + "/" + name + "." + std::to_string(++links_) + "." +
                           std::to_string(clock_ ? clock_->load() : 0);
  auto from = (e.mask & IN_MOVED_TO) ? renamed_.find(e.cookie) : renamed_.end();
  if (from != renamed_.end()) {
    const std::string kept = pending_ + "/" + from->second;
    renamed_.erase(from);
    // The pending link becomes the snapshot; its bytes are the hidden version that was renamed.
    if (::rename(kept.c_str(), link.c_str()) == 0) return;
  }
  ::link((folder_ + "/" + name).c_str(), (link + ".late").c_str());
}

}  // namespace qk::bench
