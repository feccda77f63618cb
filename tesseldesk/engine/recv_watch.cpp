#include "tesseldesk/engine/recv_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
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
constexpr uint32_t kVoidEvents = IN_UNMOUNT | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;
// A watch no store needs is kept this long for the next store into its
// folder (so a busy folder is not watched anew for each), at most this many.
constexpr auto kIdleFor = std::chrono::seconds(2);
constexpr std::size_t kIdleMost = 64;

using StoreKey = std::pair<std::string, uint64_t>;  // journal root, store id

std::atomic<TakenSink> g_sink{nullptr};
std::atomic<UndoneSink> g_undone_sink{nullptr};

// The watches of one owner, with an inotify instance of its own.
class Watcher {
 public:
  explicit Watcher(std::string owner) : owner_(std::move(owner)) {}

  // The watch of `folder`, armed: its descriptor and epoch, or -1 and why.
  std::tuple<int, uint64_t, int> Arm(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    int fd = Fd();
    if (fd < 0) return {-1, 0, init_error_};
    const std::string path = folder.empty() ? "." : folder;
    int wd = recvfs::Get().InotifyAddWatch(fd, path, kWatchMask);
    if (wd < 0 && errno == EBADF) {
      // The instance is gone (a file system a test put in place went):
      // what it watched is gone with it.
      ResetLocked();
      fd = Fd();
      if (fd < 0) return {-1, 0, init_error_};
      wd = recvfs::Get().InotifyAddWatch(fd, path, kWatchMask);
    }
    if (wd < 0) return {-1, 0, errno};
    auto [it, fresh] = watches_.try_emplace(wd);
    Watch& w = it->second;
    if (fresh) {
      w.folder = folder;
      w.epoch = next_epoch_++;
      // The mount it watches (an unmount ends the watch: what it sees is on
      // this one).
      recvfs::Fd dir(recvfs::Get().Open(path, O_RDONLY | O_DIRECTORY));
      struct stat st;
      if (dir.ok()) w.mount = recvfs::Get().MountTag(dir.get());
      if (dir.ok() && recvfs::Get().Fstat(dir.get(), &st) == 0) {
        w.device = st.st_dev;
        w.inode = st.st_ino;
      }
    }
    ++w.users;
    return {wd, w.epoch, 0};
  }

  void Release(int wd) {
    std::lock_guard<std::mutex> lock(mu_);
    ReleaseLocked(wd);
  }

  // Watches `name` for the store: at once (`temp` empty), or from the
  // rename of `temp` onto it. Events so far are read first: none of them is
  // the store's.
  bool Place(int wd, uint64_t epoch, const StoreKey& key, const std::string& name,
             const std::string& temp, bool tentative) {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    auto w = watches_.find(wd);
    if (w == watches_.end() || w->second.epoch != epoch || name.empty()) return false;
    auto seen = placed_.find(key);
    if (seen != placed_.end() && seen->second.displaced) return false;
    ForgetLocked(key);
    Placed p;
    p.wd = wd;
    p.name = name;
    p.temp = temp;
    p.in_place = temp.empty();
    p.tentative = tentative;
    placed_[key] = p;
    on_watch_[wd].insert(key);
    ++w->second.users;
    return true;
  }

  WatchedFile Verdict(const StoreKey& key) {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    auto it = placed_.find(key);
    if (it == placed_.end()) return WatchedFile::kNone;
    const Placed& p = it->second;
    if (p.displaced) return WatchedFile::kDisplaced;
    if (p.voided || !p.in_place || p.tentative) return WatchedFile::kNone;
    return WatchedFile::kStands;
  }

  // Whether the watch that saw `key` taken watches the folder `device` and
  // `inode` on the mount `mount`: on that mount, or on the very folder of a
  // file system that stayed mounted since (a lazy unmount's, mounted again
  // before it went: no unmount came, so what it saw stands).
  bool TakenOn(const StoreKey& key, const std::string& mount, uint64_t device, uint64_t inode) {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    auto it = placed_.find(key);
    if (it == placed_.end() || !it->second.displaced) return false;
    auto w = watches_.find(it->second.wd);
    if (w == watches_.end()) return false;
    return (!mount.empty() && w->second.mount == mount) ||
           (device != 0 && w->second.device == device && w->second.inode == inode);
  }

  bool Trust(const StoreKey& key) {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    auto it = placed_.find(key);
    if (it == placed_.end() || it->second.voided || it->second.displaced || !it->second.in_place)
      return false;
    it->second.tentative = false;
    return true;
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

  void Drain() {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
  }

  bool Inject(const std::string& folder, uint32_t mask, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    for (const auto& [wd, w] : watches_) {
      if (w.folder != folder) continue;
      Hear(wd, mask, 0, name);
      return true;
    }
    return false;
  }

  std::size_t Folders() {
    std::lock_guard<std::mutex> lock(mu_);
    return watches_.size();
  }

  // Everything goes, the inotify instance too.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0 && fs_ == &recvfs::Get()) recvfs::Get().Close(fd_);
    ResetLocked();
  }

  // Hands what the watches saw taken (and then unmounted) to the sinks,
  // outside the lock, in the order seen.
  void Tell() {
    std::vector<Taken> taken, undone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      taken.swap(taken_);
      undone.swap(undone_);
    }
    if (const TakenSink sink = g_sink.load())
      for (const Taken& t : taken) sink(t.root, t.store, owner_, t.mount);
    if (const UndoneSink sink = g_undone_sink.load())
      for (const Taken& t : undone) sink(t.root, t.store, owner_);
  }

 private:
  struct Watch {
    std::string folder;
    std::string mount;               // its MountTag when it was set ("": not known)
    uint64_t device = 0, inode = 0;  // its folder's, when it was set
    uint64_t epoch = 0;
    int users = 0;  // armed watches and placed stores
    Clock::time_point idle_since;
    // Renames of the temp files of watched stores in flight: a file of
    // ours put at a watched name takes nothing from a reader.
    std::set<uint32_t> own_cookies;
  };
  struct Placed {
    int wd = -1;
    std::string name;
    std::string temp;     // its rename onto `name` puts it in place
    uint32_t cookie = 0;  // of that rename, once its first half came
    bool in_place = false;
    bool displaced = false;
    bool voided = false;
    // Placed before a look that has not found the store's file there yet:
    // a change of its name now tells nothing of whose file went.
    bool tentative = false;
  };
  struct Taken {
    std::string root;
    uint64_t store;
    std::string mount;
  };

  // REQUIRES: mu_. The inotify instance, made when there is none (tried
  // again at each arming while none can be had: a failed try costs a call).
  int Fd() {
    if (fd_ >= 0) return fd_;
    fs_ = &recvfs::Get();
    fd_ = recvfs::Get().InotifyInit();
    if (fd_ < 0) init_error_ = errno;
    return fd_;
  }

  void ResetLocked() {
    fd_ = -1;
    watches_.clear();
    placed_.clear();
    on_watch_.clear();
    taken_.clear();
  }

  void ReleaseLocked(int wd) {
    auto w = watches_.find(wd);
    if (w == watches_.end() || w->second.users == 0) return;
    if (--w->second.users == 0) w->second.idle_since = Clock::now();
  }

  void ForgetLocked(const StoreKey& key) {
    auto it = placed_.find(key);
    if (it == placed_.end()) return;
    const int wd = it->second.wd;
    auto on = on_watch_.find(wd);
    if (on != on_watch_.end()) {
      on->second.erase(key);
      if (on->second.empty()) on_watch_.erase(on);
    }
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

  void Displace(const StoreKey& key, Placed& p) {
    if (p.displaced || p.voided) return;
    if (p.tentative) {
      p.voided = true;
      return;
    }
    p.displaced = true;
    auto w = watches_.find(p.wd);
    taken_.push_back({key.first, key.second, w == watches_.end() ? "" : w->second.mount});
  }

  void Hear(int wd, uint32_t mask, uint32_t cookie, const std::string& name) {
    if (mask & IN_Q_OVERFLOW) {
      // Events were lost: nothing seen after them is whole, and a take seen
      // before them may have been undone by an unmount among them.
      for (auto& [key, p] : placed_) {
        if (!p.displaced) continue;
        p.displaced = false;
        undone_.push_back({key.first, key.second, ""});
      }
      VoidLocked(-1);
      return;
    }
    auto w = watches_.find(wd);
    if (w == watches_.end()) return;  // one let go of: its last events
    if (mask & kVoidEvents) {
      // A take seen here that its unmount may undo.
      if (mask & IN_UNMOUNT) {
        auto on = on_watch_.find(wd);
        if (on != on_watch_.end())
          for (const StoreKey& key : on->second) {
            Placed& p = placed_[key];
            if (!p.displaced) continue;
            p.displaced = false;  // (voided below: it tells nothing any more)
            undone_.push_back({key.first, key.second, ""});
          }
      }
      VoidLocked(wd);
      // The kernel dropped the watch (an unmount, the folder removed).
      if (mask & IN_IGNORED) {
        watches_.erase(w);
        on_watch_.erase(wd);
      }
      return;
    }
    if (name.empty()) return;
    auto on = on_watch_.find(wd);
    if (on == on_watch_.end()) return;
    // A watched store's temp file moving away is the first half of its
    // rename into place.
    bool own = false;
    if (mask & IN_MOVED_FROM) {
      for (const StoreKey& key : on->second) {
        Placed& p = placed_[key];
        if (!p.in_place && p.temp == name && cookie != 0) {
          p.cookie = cookie;
          own = true;
        }
      }
      if (own) w->second.own_cookies.insert(cookie);
    }
    if ((mask & IN_MOVED_TO) && cookie != 0 && w->second.own_cookies.erase(cookie) > 0) {
      // A file of a store of ours took the name: the store whose rename it
      // is now stands there, and those it replaced follow its file.
      for (const StoreKey& key : on->second) {
        Placed& p = placed_[key];
        if (!p.in_place && p.cookie == cookie && p.name == name) p.in_place = true;
      }
      return;
    }
    if (own) return;
    for (const StoreKey& key : on->second) {
      Placed& p = placed_[key];
      if (p.in_place && p.name == name) Displace(key, p);
    }
  }

  // REQUIRES: mu_. Reads every event so far; watches idle long enough go.
  void DrainLocked() {
    if (fd_ >= 0) {
      alignas(inotify_event) char buf[16384];
      for (;;) {
        const ssize_t n = recvfs::Get().Read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EBADF) {
          ResetLocked();  // the instance is gone, and what it watched
          return;
        }
        if (n <= 0) break;  // EAGAIN: none left
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
          inotify_event e;
          std::memcpy(&e, buf + at, sizeof e);
          std::string name;
          if (e.len > 0) name.assign(buf + at + sizeof e, ::strnlen(buf + at + sizeof e, e.len));
          Hear(e.wd, e.mask, e.cookie, name);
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
      if (fd_ >= 0) recvfs::Get().InotifyRmWatch(fd_, wd);
      watches_.erase(w);
    }
  }

  const std::string owner_;
  std::mutex mu_;
  int fd_ = -1;
  const recvfs::Fs* fs_ = nullptr;  // whose instance fd_ is (compared, never used)
  int init_error_ = 0;
  uint64_t next_epoch_ = 1;
  std::map<int, Watch> watches_;
  std::map<StoreKey, Placed> placed_;
  std::map<int, std::set<StoreKey>> on_watch_;
  std::vector<Taken> taken_;   // seen, not yet handed to the sink
  std::vector<Taken> undone_;  // ... unmounted since
};

// The owners' watchers.
std::mutex g_watchers_mu;
std::map<std::string, std::shared_ptr<Watcher>>& Watchers() {
  static auto* watchers = new std::map<std::string, std::shared_ptr<Watcher>>();  // until the end
  return *watchers;
}

std::shared_ptr<Watcher> WatcherOf(const std::string& owner, bool make) {
  std::lock_guard<std::mutex> lock(g_watchers_mu);
  auto it = Watchers().find(owner);
  if (it != Watchers().end()) return it->second;
  if (!make) return nullptr;
  auto w = std::make_shared<Watcher>(owner);
  Watchers()[owner] = w;
  return w;
}

std::vector<std::shared_ptr<Watcher>> AllWatchers() {
  std::lock_guard<std::mutex> lock(g_watchers_mu);
  std::vector<std::shared_ptr<Watcher>> all;
  for (const auto& [owner, w] : Watchers()) all.push_back(w);
  return all;
}

// Runs `f` on the watcher, then hands on what it saw taken.
template <typename F>
auto Told(Watcher& w, F f) {
  struct After {
    Watcher& w;
    ~After() { w.Tell(); }
  } after{w};
  return f(w);
}

}  // namespace

class WatchAccess {
 public:
  static bool Place(const FolderWatch& watch, const std::string& root, uint64_t store,
                    const std::string& name, const std::string& temp, bool tentative) {
    if (!watch.armed()) return false;
    std::shared_ptr<Watcher> w = WatcherOf(watch.owner_, false);
    if (!w) return false;
    return Told(*w, [&](Watcher& x) {
      return x.Place(watch.wd_, watch.epoch_, {root, store}, name, temp, tentative);
    });
  }
};

void SetTakenSink(TakenSink sink) { g_sink = sink; }
void SetUndoneSink(UndoneSink sink) { g_undone_sink = sink; }

FolderWatch::FolderWatch(const std::string& owner, const std::string& folder)
    : owner_(owner), folder_(folder) {
  std::shared_ptr<Watcher> w = WatcherOf(owner, true);
  std::tie(wd_, epoch_, error_) = Told(*w, [&](Watcher& x) { return x.Arm(folder); });
}

FolderWatch::~FolderWatch() {
  if (wd_ < 0) return;
  if (std::shared_ptr<Watcher> w = WatcherOf(owner_, false)) w->Release(wd_);
}

bool WatchRename(const FolderWatch& watch, const std::string& root, uint64_t store,
                 const std::string& name, const std::string& temp) {
  return !temp.empty() && WatchAccess::Place(watch, root, store, name, temp, false);
}

bool WatchFromNow(const FolderWatch& watch, const std::string& root, uint64_t store,
                  const std::string& name) {
  return WatchAccess::Place(watch, root, store, name, "", false);
}

bool WatchToLook(const FolderWatch& watch, const std::string& root, uint64_t store,
                 const std::string& name) {
  return WatchAccess::Place(watch, root, store, name, "", true);
}

bool ConfirmWatched(const std::string& owner, const std::string& root, uint64_t store) {
  std::shared_ptr<Watcher> w = WatcherOf(owner, false);
  if (!w) return false;
  return Told(*w, [&](Watcher& x) { return x.Trust({root, store}); });
}

WatchedFile WatchedStore(const std::string& owner, const std::string& root, uint64_t store) {
  std::shared_ptr<Watcher> w = WatcherOf(owner, false);
  if (!w) return WatchedFile::kNone;
  return Told(*w, [&](Watcher& x) { return x.Verdict({root, store}); });
}

bool SeenTakenOn(const std::string& owner, const std::string& root, uint64_t store,
                 const std::string& mount, uint64_t device, uint64_t inode) {
  DrainFolderWatches();
  std::shared_ptr<Watcher> w = WatcherOf(owner, false);
  if (!w) return false;
  return Told(*w, [&](Watcher& x) { return x.TakenOn({root, store}, mount, device, inode); });
}

void ForgetWatchedStore(const std::string& root, uint64_t store) {
  for (const auto& w : AllWatchers()) w->Forget({root, store});
}

void ForgetWatchedStoreOf(const std::string& owner, const std::string& root, uint64_t store) {
  if (std::shared_ptr<Watcher> w = WatcherOf(owner, false)) w->Forget({root, store});
}

void ForgetWatchedStoresBut(const std::string& root, const std::set<uint64_t>& keep) {
  for (const auto& w : AllWatchers()) w->ForgetBut(root, keep);
}

void ForgetWatchedOwner(const std::string& owner) {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard<std::mutex> lock(g_watchers_mu);
    auto it = Watchers().find(owner);
    if (it == Watchers().end()) return;
    w = it->second;
    Watchers().erase(it);
  }
  w->Reset();
}

void DrainFolderWatches() {
  for (const auto& w : AllWatchers()) Told(*w, [](Watcher& x) { x.Drain(); });
}

namespace testing {
bool InjectWatchEvent(const std::string& folder, uint32_t mask, const std::string& name) {
  bool any = false;
  for (const auto& w : AllWatchers())
    any = Told(*w, [&](Watcher& x) { return x.Inject(folder, mask, name); }) || any;
  return any;
}
std::size_t WatchedFolders() {
  std::size_t n = 0;
  for (const auto& w : AllWatchers()) n += w->Folders();
  return n;
}
void ResetFolderWatches() {
  std::map<std::string, std::shared_ptr<Watcher>> all;
  {
    std::lock_guard<std::mutex> lock(g_watchers_mu);
    all.swap(Watchers());
  }
  for (const auto& [owner, w] : all) w->Reset();
}
}  // namespace testing

}  // namespace tesseldesk
