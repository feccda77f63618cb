#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/recv_journal.h"

// Receive folders: whether the folder at a path is still the one a store
// changed, and whether stores may go into a folder at all now.
//
// A receive folder on a removable drive or a share lives on a mount. While
// the drive is away its path leads somewhere else: to the empty mount-point
// folder of the file system above, or nowhere (an automounter removes the
// mount point). So the spool records, as stores begin, the mount each
// receive folder was stored on (its mount point and the file system's own
// identity, which a drive plugged back keeps and its device number does
// not: JournalState::mounts), and
// - while that mount point is not mounted, stores below it wait: nothing is
//   made at or above it, nothing written below it (said once in the log,
//   and once when it is back);
// - when another file system is mounted there, it is the receive folder from
//   then on (said once, and recorded); what the stores on the one before
//   put there is out of sight, and they are stored again.
// A folder no store recorded a mount for is stored to as it is.
namespace tesseldesk {

// A receive folder opened to be looked at and synced, and what tells it
// from another folder at its path later: its birth time and the identity
// of its file system, where they are known, and the mount it is on.
struct OpenFolder {
  recvfs::Fd fd;
  uint64_t device = 0, inode = 0;
  std::string tag;          // recvfs::Fs::MountTag
  int64_t birth = 0;        // 0: not known
  recvfs::Fs::Mount mount;  // point "" when not known
  int error = 0;            // why it could not be opened

  // Opens `folder` ("" is the current one). False with errno (and error).
  bool Open(const std::string& folder);
  // Whether it is the folder a store recorded it changed (its birth time
  // and file system, each where both are known).
  bool Same(int64_t folder_birth, const std::string& filesystem) const;
  bool Same(const StoreIntent& in) const { return Same(in.folder_birth, in.filesystem); }
  // fsync (a file system without folder syncs counts as synced), and,
  // once per process and mount, of every folder above it up to its mount
  // point. `folder` is the path it was opened by.
  bool Sync(const std::string& folder) const;
  // Whether the file open at `file` is on this folder's mount.
  bool Holds(int file) const;
  // Whether the path `folder` leads to this very folder still (not to
  // another mounted there since, or to what shows once its drive went).
  bool StillAt(const std::string& folder) const;
};

// Where the drive of a receive folder is, by the mounts stores recorded.
enum class DriveState {
  kUnrecorded,  // no store recorded a mount above the folder
  kHere,        // its mount point shows the file system recorded there
  kAway,        // its mount point is not mounted (a plain folder, or gone)
  kOther,       // another file system is mounted there
};
struct Drive {
  DriveState state = DriveState::kUnrecorded;
  std::string floor;     // the recorded folder above the folder, as paths name it
  std::string point;     // ... the mount point it names
  std::string identity;  // kHere, kOther: the identity of what is mounted there
};

// The recorded mounts (JournalState::mounts).
using MountRecords = std::map<std::string, JournalState::MountRecord>;

// Looks where the drive of `folder` is, by `mounts` (the innermost recorded
// mount point at or above it).
Drive FindDrive(const MountRecords& mounts, const std::string& folder);

// Whether stores into `folder` may go on now, said as it changes: a drive
// away is said once (naming `folder`), its return once; another file system
// at the mount point is said once and recorded in `journal` (and in
// *mounts), and stores go on onto it. False while the drive is away.
bool DriveReady(RecvJournal& journal, MountRecords* mounts, const std::string& folder,
                Drive* drive = nullptr);

// Whether the folder open in `dir` is on the drive `drive` found (the
// recorded mount point and the identity there, or a file system mounted
// below it); true for an unrecorded one.
bool OnDrive(const OpenFolder& dir, const Drive& drive);

// A store is about to change `folder`, open in `dir`: its mount is
// recorded in `journal` (and in *mounts) when it is not yet, under the
// folder `folder`'s path names the mount point by (the root file system is
// never recorded: it does not go away).
void NoteDrive(RecvJournal& journal, MountRecords* mounts, const OpenFolder& dir,
               const std::string& folder);

namespace testing {
// What OpenFolder::Sync knows to last is forgotten (a file system a test
// put in place is going).
void ForgetLastingFolders();
}  // namespace testing

}  // namespace tesseldesk
