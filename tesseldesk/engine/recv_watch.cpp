#include "tesseldesk/engine/recv_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "tesseldesk/engine/recv_fs.h"

namespace tesseldesk {
namespace {

using Clock = std::chrono::steady_clock;

// What changes a name's file (its removal, a move away, another file given
// the name), and what makes a watch's evidence void (the folder itself
// moved or removed; an unmount and the removal of the watch come always).
constexpr uint32_t kWatchMask = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kNameEvents = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE;
constexpr uint32_t kVoidEvents = IN_UNMOUNT | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;
// A watch no store needs is kept this long for the next store into its
// folder (so a busy folder is not watched anew for each), at most this many.
constexpr auto kIdleFor = std::chrono::seconds(2);
constexpr std::size_t kIdleMost = 64;
// After inotify could not be had (too many instances), it is tried again
// after this.
constexpr auto kRetryInit = std::chrono::seconds(10);

using StoreKey = std::pair<std::string, uint64_t>;  // journal root, store id

class Watcher {
 public:
  // The watch of `folder`, armed: its descriptor and epoch, or -1.
  std::pair<int, uint64_t> Arm(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    const int fd = Fd();
    if (fd < 0) return {-1, 0};
    const int wd = ::inotify_add_watch(fd, folder.empty() ? "." : folder.c_str(), kWatchMask);
    if (wd < 0) return {-1, 0};
    auto [it, fresh] = watches_.try_emplace(wd);
    Watch& w = it->second;
    if (fresh) {
      w.folder = folder;
      w.epoch = next_epoch_++;
    }
    ++w.users;
    return {wd, w.epoch};
  }

  void Release(int wd) {
    std::lock_guard<std::mutex> lock(mu_);
    ReleaseLocked(wd);
  }

  bool Place(int wd, uint64_t epoch, const StoreKey& key, const std::string& owner,
             const std::string& path, uint64_t device, uint64_t inode) {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    auto w = watches_.find(wd);
    if (w == watches_.end() || w->second.epoch != epoch) return false;
    struct stat st;
    if (recvfs::Get().Lstat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_dev) != device || uint64_t(st.st_ino) != inode)
      return false;
    ForgetLocked(key);
    Placed p;
    p.owner = owner;
    p.wd = wd;
    p.name = path.substr(path.rfind('/') + 1);
    placed_[key] = p;
    by_name_[{wd, p.name}].insert(key);
    ++w->second.users;
    return true;
  }

  WatchedFile Verdict(const StoreKey& key, const std::string& owner) {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    auto it = placed_.find(key);
    if (it == placed_.end() || it->second.owner != owner || it->second.voided)
      return WatchedFile::kNone;
    return it->second.displaced ? WatchedFile::kDisplaced : WatchedFile::kStands;
  }

  void Forget(const StoreKey& key) {
    std::lock_guard<std::mutex> lock(mu_);
    ForgetLocked(key);
  }

  void ForgetBut(const std::string& root, const std::set<uint64_t>& keep) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<StoreKey> gone;
    for (const auto& [key, p] : placed_)
      if (key.first == root && keep.count(key.second) == 0) gone.push_back(key);
    for (const StoreKey& key : gone) ForgetLocked(key);
  }

  void ForgetOwner(const std::string& owner) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<StoreKey> gone;
    for (const auto& [key, p] : placed_)
      if (p.owner == owner) gone.push_back(key);
    for (const StoreKey& key : gone) ForgetLocked(key);
  }

  void Drain() {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
  }

  bool Inject(const std::string& folder, uint32_t mask, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    for (const auto& [wd, w] : watches_) {
      if (w.folder != folder) continue;
      Apply(wd, mask, name);
      return true;
    }
    return false;
  }

  std::size_t Folders() {
    std::lock_guard<std::mutex> lock(mu_);
    return watches_.size();
  }

 private:
  struct Watch {
    std::string folder;
    uint64_t epoch = 0;
    int users = 0;  // armed watches and placed stores
    Clock::time_point idle_since;
  };
  struct Placed {
    std::string owner;
    int wd = -1;
    std::string name;
    bool displaced = false;
    bool voided = false;
  };

  // REQUIRES: mu_.
  int Fd() {
    if (fd_ >= 0) return fd_;
    if (Clock::now() < retry_at_) return -1;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) retry_at_ = Clock::now() + kRetryInit;
    return fd_;
  }

  void ReleaseLocked(int wd) {
    auto w = watches_.find(wd);
    if (w == watches_.end() || w->second.users == 0) return;
    if (--w->second.users == 0) w->second.idle_since = Clock::now();
  }

  void ForgetLocked(const StoreKey& key) {
    auto it = placed_.find(key);
    if (it == placed_.end()) return;
    auto named = by_name_.find({it->second.wd, it->second.name});
    if (named != by_name_.end()) {
      named->second.erase(key);
      if (named->second.empty()) by_name_.erase(named);
    }
    const int wd = it->second.wd;
    placed_.erase(it);
    ReleaseLocked(wd);
  }

  // Every store placed on `wd` (all when -1) has no evidence any more.
  void VoidLocked(int wd) {
    for (auto& [key, p] : placed_)
      if (wd < 0 || p.wd == wd) p.voided = true;
    for (auto& [w, watch] : watches_)
      if (wd < 0 || w == wd) watch.epoch = next_epoch_++;
  }

  void Apply(int wd, uint32_t mask, const std::string& name) {
    if (mask & IN_Q_OVERFLOW) {
      VoidLocked(-1);  // events were lost: nothing seen is whole
      return;
    }
    auto w = watches_.find(wd);
    if (w == watches_.end()) return;  // one let go of: its last events
    if (mask & kVoidEvents) {
      VoidLocked(wd);
      // The kernel dropped the watch (an unmount, the folder removed).
      if (mask & IN_IGNORED) watches_.erase(w);
      return;
    }
    if ((mask & kNameEvents) == 0 || name.empty()) return;
    auto named = by_name_.find({wd, name});
    if (named == by_name_.end()) return;
    for (const StoreKey& key : named->second) {
      auto p = placed_.find(key);
      if (p != placed_.end()) p->second.displaced = true;
    }
  }

  // REQUIRES: mu_. Reads every event so far; watches idle long enough go.
  void DrainLocked() {
    if (fd_ >= 0) {
      alignas(inotify_event) char buf[16384];
      for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;  // EAGAIN: none left
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
          inotify_event e;
          std::memcpy(&e, buf + at, sizeof e);
          std::string name;
          if (e.len > 0) name.assign(buf + at + sizeof e, ::strnlen(buf + at + sizeof e, e.len));
          Apply(e.wd, e.mask, name);
          at += ssize_t(sizeof e + e.len);
        }
      }
    }
    const Clock::time_point now = Clock::now();
    std::vector<int> idle;
    for (const auto& [wd, w] : watches_)
      if (w.users == 0) idle.push_back(wd);
    for (int wd : idle) {
      auto w = watches_.find(wd);
      if (idle.size() <= kIdleMost && now - w->second.idle_since < kIdleFor) continue;
      ::inotify_rm_watch(fd_, wd);
      watches_.erase(w);
    }
  }

  std::mutex mu_;
  int fd_ = -1;
  Clock::time_point retry_at_{};
  uint64_t next_epoch_ = 1;
  std::map<int, Watch> watches_;
  std::map<StoreKey, Placed> placed_;
  std::map<std::pair<int, std::string>, std::set<StoreKey>> by_name_;
};

Watcher& TheWatcher() {
  static Watcher* w = new Watcher();  // used until the process ends
  return *w;
}

}  // namespace

FolderWatch::FolderWatch(const std::string& folder) {
  std::tie(wd_, epoch_) = TheWatcher().Arm(folder);
}

FolderWatch::~FolderWatch() {
  if (wd_ >= 0) TheWatcher().Release(wd_);
}

bool WatchPlaced(const FolderWatch& watch, const std::string& root, uint64_t store,
                 const std::string& owner, const std::string& path, uint64_t device,
                 uint64_t inode) {
  if (!watch.armed() || inode == 0) return false;
  return TheWatcher().Place(watch.wd_, watch.epoch_, {root, store}, owner, path, device, inode);
}

WatchedFile WatchedStore(const std::string& root, uint64_t store, const std::string& owner) {
  return TheWatcher().Verdict({root, store}, owner);
}

void ForgetWatchedStore(const std::string& root, uint64_t store) {
  TheWatcher().Forget({root, store});
}

void ForgetWatchedStoresBut(const std::string& root, const std::set<uint64_t>& keep) {
  TheWatcher().ForgetBut(root, keep);
}

void ForgetWatchedOwner(const std::string& owner) { TheWatcher().ForgetOwner(owner); }

void DrainFolderWatches() { TheWatcher().Drain(); }

namespace testing {
bool InjectWatchEvent(const std::string& folder, uint32_t mask, const std::string& name) {
  return TheWatcher().Inject(folder, mask, name);
}
std::size_t WatchedFolders() { return TheWatcher().Folders(); }
}  // namespace testing

}  // namespace tesseldesk
