#pragma once
#include <cstdint>
#include <set>
#include <string>

// Watches of receive folders: what this process saw happen to a stored
// file whose folder's sync failed.
//
// Such a file stands, but may not last: a crash of the machine, and also an
// unmount of its file system in the same boot (a drive pulled and plugged
// back, a share reconnected), takes the rename away. Its absence later says
// nothing by itself. Only a move or removal of its name, seen by a watch of
// its folder set before the store changed the folder (or before the file was
// found there), with no unmount, no lost events and no move of the folder
// since, shows that another party took it from the same mounted file system.
// Evidence lives in this process only: once it ends, none is left.
//
// A watch holds no file or folder open: the file system can be unmounted as
// ever (the watch hears it and its evidence is void).
namespace tesseldesk {

// A watch of one folder, armed for as long as this object lives (a store's
// change of the folder, a settle's look at it). Not armed when the folder
// cannot be watched (no inotify instance or watch left): nothing it sees
// then is evidence.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  bool armed() const { return wd_ >= 0; }

 private:
  friend bool WatchPlaced(const FolderWatch&, const std::string&, uint64_t, const std::string&,
                          const std::string&, uint64_t, uint64_t);
  int wd_ = -1;
  uint64_t epoch_ = 0;  // what the watch was when armed: a void since shows
};

// Store `store` of the journal `root` (ended unconfirmed by `owner`) has its
// file at `path` (in the folder `watch` watches), as the file (`device`,
// `inode`). The events so far are read first; then the name must show that
// file, and the watch must have heard nothing that voids it since it was
// armed. True when the name is watched for the store from now on.
bool WatchPlaced(const FolderWatch& watch, const std::string& root, uint64_t store,
                 const std::string& owner, const std::string& path, uint64_t device,
                 uint64_t inode);

enum class WatchedFile {
  kNone,       // not watched here (never, or the watch was voided)
  kStands,     // watched, and nothing moved or removed its name
  kDisplaced,  // its name was moved, removed or given to another file
};
// What the watch of store `store` of `root` (ended unconfirmed by `owner`)
// saw, with every event so far read.
WatchedFile WatchedStore(const std::string& root, uint64_t store, const std::string& owner);

// The store no longer needs its watch (it ended, or was settled).
void ForgetWatchedStore(const std::string& root, uint64_t store);
// Every watched store of `root` but those of `keep`.
void ForgetWatchedStoresBut(const std::string& root, const std::set<uint64_t>& keep);
// Every watched store `owner` placed (its journal is gone, as in a killed
// process).
void ForgetWatchedOwner(const std::string& owner);

// Reads the events that came (the retries do so every second, so the
// kernel's queue does not overflow while a store waits to be judged), and
// lets go of watches no one needs.
void DrainFolderWatches();

namespace testing {
// What the watch of `folder` hears next is `mask` (an inotify event mask,
// with `name` for events on an entry): as if the kernel said so. False when
// the folder is not watched.
bool InjectWatchEvent(const std::string& folder, uint32_t mask, const std::string& name = "");
// How many folders are watched now.
std::size_t WatchedFolders();
}  // namespace testing

}  // namespace tesseldesk
