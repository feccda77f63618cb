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
// nothing by itself. Only a move or removal of its name (or another file
// put at it), seen by a watch of its folder after the file took the name,
// with no unmount, no lost events and no move of the folder before it, shows
// that another party took it from the same mounted file system.
//
// Each owner of a journal (recv_journal.h: a process, or one journal of a
// process in tests) watches with an inotify instance of its own, and reads
// only its own events. What a watch sees is handed on as it is read
// (SetTakenSink), so it is recorded before the owner could end; evidence not
// read before then is gone with it. Every read of the events (any call
// below, and the retries every second) hands it on.
//
// The inotify calls go through the file-system seam (recv_fs.h). A watch
// holds no file or folder open: the file system can be unmounted as ever
// (the watch hears it, and what it watched has no evidence any more).
namespace tesseldesk {

// Told of each store whose name a watch saw taken (moved, removed, or
// given to another file by someone else): the store of journal `root`
// numbered `store`, watched for `owner`, on the mount `mount` (its
// recvfs::Fs::MountTag when the watch was set, "" when not known). Called
// on the thread that read the events, with no lock of the watches held.
using TakenSink = void (*)(const std::string& root, uint64_t store, const std::string& owner,
                           const std::string& mount);
// Told of each store a watch saw taken, and then heard its file system
// unmounted: what the unmount did not keep of the take may be undone (a
// reader's move no sync made last comes back or is gone).
using UndoneSink = void (*)(const std::string& root, uint64_t store, const std::string& owner);
void SetUndoneSink(UndoneSink sink);
void SetTakenSink(TakenSink sink);

// A watch of one folder for `owner`, armed for as long as this object
// lives (a store's change of the folder, a settle's look at it). Not armed
// when the folder cannot be watched (no inotify instance or watch left, or
// no such folder): nothing it sees then is evidence, and error() says why.
class FolderWatch {
 public:
  FolderWatch(const std::string& owner, const std::string& folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  bool armed() const { return wd_ >= 0; }
  int error() const { return error_; }
  const std::string& folder() const { return folder_; }

 private:
  friend class WatchAccess;
  std::string owner_, folder_;
  int wd_ = -1;
  int error_ = 0;
  uint64_t epoch_ = 0;  // what the watch was when armed: a void since shows
};

// Store `store` of the journal `root` is about to rename its temp file
// `temp` (a name in the watched folder) to `name` (another): from that
// rename on, `name` is watched for the store by the watch's owner. What
// the events said before this call is not the store's. False when it is
// not watched (the watch is not armed, or was voided since it was armed).
bool WatchRename(const FolderWatch& watch, const std::string& root, uint64_t store,
                 const std::string& name, const std::string& temp);
// The file at `name` is the store's now (the file an append chose):
// watched for it from now on. False as above, and when the owner's watch
// saw the store's file taken already (what it saw stays).
bool WatchFromNow(const FolderWatch& watch, const std::string& root, uint64_t store,
                  const std::string& name);
// A settle is about to look whether the file at `name` is the store's:
// watched from now, but what the watch hears counts only from
// ConfirmWatched on (before it, the file taken may have been another's,
// and the watch is void). False as WatchFromNow.
bool WatchToLook(const FolderWatch& watch, const std::string& root, uint64_t store,
                 const std::string& name);
// The look found the store's file at its name: what the watch of `owner`
// hears of it is evidence from now on. False when nothing watches it whole
// now (its watch was voided, or heard its name change, meanwhile).
bool ConfirmWatched(const std::string& owner, const std::string& root, uint64_t store);

enum class WatchedFile {
  kNone,       // not watched here (never, not yet in place, or the watch was voided)
  kStands,     // watched, and nothing took its name since
  kDisplaced,  // its name was moved, removed or given to another file
};
// What the watch `owner` has of store `store` of `root` saw, with every
// event of its so far read.
WatchedFile WatchedStore(const std::string& owner, const std::string& root, uint64_t store);
// Whether that watch, with every event of every owner so far read, saw the
// store's file taken on the mount `mount` (recvfs::Fs::MountTag), or in the
// folder `device` and `inode` it still watches (a watch that heard its file
// system unmounted since saw nothing).
bool SeenTakenOn(const std::string& owner, const std::string& root, uint64_t store,
                 const std::string& mount, uint64_t device, uint64_t inode);

// The store no longer needs a watch (it ended, or was settled).
void ForgetWatchedStore(const std::string& root, uint64_t store);
// The watch of `owner` alone lets go of it (a placement of its own that
// turned out to tell nothing; another owner's stays).
void ForgetWatchedStoreOf(const std::string& owner, const std::string& root, uint64_t store);
// Every watched store of `root` but those of `keep`.
void ForgetWatchedStoresBut(const std::string& root, const std::set<uint64_t>& keep);
// The watches of `owner` go, with its inotify instance (its journal is
// gone, as in a killed process: what it did not read is lost with it).
void ForgetWatchedOwner(const std::string& owner);

// Reads the events that came to every owner of this process (the retries
// do so every second, so evidence is recorded soon and the kernel's queue
// does not overflow while a store waits to be judged), and lets go of
// watches no one needs.
void DrainFolderWatches();

namespace testing {
// What the watch of `folder` hears next is `mask` (an inotify event mask,
// with `name` for events on an entry): as if the kernel said so. False when
// the folder is not watched.
bool InjectWatchEvent(const std::string& folder, uint32_t mask, const std::string& name = "");
// How many folders are watched now (by every owner).
std::size_t WatchedFolders();
// Everything is forgotten, the inotify instance too (a file system a test
// put in place is going).
void ResetFolderWatches();
}  // namespace testing

}  // namespace tesseldesk
