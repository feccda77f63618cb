#pragma once
// An in-memory file system for model-based tests of the received-file
// spool: put in place with recvfs::Set, it holds every folder and file
// below its root in memory, on file systems mounted on folders of each
// other, and knows what each one holds durably (what a sync covered) as
// well as what it holds now. So a test can cut the power, unmount a file
// system and mount it again (losing what no sync covered, with its device,
// inode numbers and mount id kept, reused or new), move folders away, take
// files as an import job would, and watch what inotify tells the program,
// thousands of times a second and the same way every time.
//
// Paths below the root are the model's; every other path and descriptor
// is passed to the real file system (recvfs::Fs), except the machine's boot
// id ("/proc/sys/kernel/random/boot_id"), which the model serves. Paths
// are taken with repeated '/', "." and a trailing '/' in any spelling; one
// below the root with ".." is refused (EINVAL). There are no symbolic
// links, owners, umask or permission checks (see Deny).
//
// Durability: fsync (or fdatasync) of a file makes durable what was done
// to it since its last sync that worked: the bytes written (the zeros a
// write past the end or a longer length put in count as written), its
// length when that changed, and its mode; of a folder, every entry
// operation not yet durable that touched it (a create, mkdir, link,
// unlink, rmdir there; a rename from or to it) together with the earlier
// ones on the same names (so no name comes back that a later operation
// took away), in the order they were made. A file whose entry lasts but
// whose bytes no sync covered lasts empty. A sync that fails makes nothing
// durable, and may drop what it would have (SetFailedSyncsDrop).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tesseldesk/engine/recv_fs.h"

namespace tesseldesk::testing {

class ModelFs : public recvfs::Fs {
 public:
  // The descriptors the model gives are this and above; below are real ones.
  static constexpr int kFirstFd = 1 << 20;

  // `root`: an absolute folder that is not there on the real file system
  // ("/qkmodel"); it is the root folder of the first file system (number
  // 0), mounted there. Its mount tag is "u1".
  explicit ModelFs(std::string root = "/qkmodel");
  ~ModelFs() override;
  ModelFs(const ModelFs&) = delete;
  ModelFs& operator=(const ModelFs&) = delete;

  const std::string& root() const { return root_; }

  // ------------------------------------------------------------------ layout

  // How the kernel names a mount (recvfs::Fs::MountTag): "u<n>", an id never
  // given to another mount while the machine runs (Linux 6.8 and later), or
  // "m<n>", an id the next mount usually gets again (earlier kernels).
  enum class Tags { kUnique, kReused };
  // A new, empty file system (its root folder only, mode 0755), not mounted;
  // its number. Its device number is one no other file system had.
  int NewFileSystem(Tags tags = Tags::kUnique);
  // Mounts file system `fs` (not mounted now) on the folder at `at`, which
  // must be there: what the folder held is hidden until it is unmounted. A
  // mount gets a new tag ("u" + a number never given before) under kUnique;
  // under kReused "m" + the number its last mount had (the first time, a new
  // one). False with errno (ENOENT, ENOTDIR, EBUSY when mounted already,
  // EINVAL: no such file system, or `at` not below the root).
  bool Mount(int fs, const std::string& at);

  // What an unmount keeps of what no sync covered:
  enum class Loss {
    kNone,  // a clean unmount: everything written lasts
    kDrop,  // everything no sync covered is gone
    // As kDrop, but a file that grew with writes no sync covered keeps its
    // length, the new bytes reading as zeros (its length reached the disk,
    // its data did not).
    kTorn,
  };
  // Unmounts the file system mounted at `at`: its watches hear IN_UNMOUNT
  // and IN_IGNORED (and go); descriptors open on it go stale (every call on
  // one but Close fails with EIO; their flocks are let go), those an
  // earlier Detach left open too. The folder beneath shows again. False
  // with errno (EINVAL: nothing mounted there, or the first file system;
  // EBUSY: a file system is mounted on one of its folders).
  bool Unmount(const std::string& at, Loss loss);
  // A lazy unmount (umount -l) of the file system mounted at `at`: it
  // leaves its path at once (the folder beneath shows again, paths no
  // longer reach it, MountOf of its descriptors fails with ENOENT) while
  // the descriptors open on it go on as before (reads, writes, locks,
  // syncs that make durable) and so do its watches. When the last of them
  // is closed (at once when none is open) it is unmounted as by Unmount:
  // its watches hear so, and what no sync covered is lost by `loss`. A
  // Mount of it meanwhile mounts the file system as it is, shared with the
  // lingering descriptors as the kernel shares one superblock: a new tag,
  // nothing lost, and the old descriptors go on (MountOf: ENOENT; MountTag:
  // their mount's) until an Unmount or Remount of the new mount makes them
  // stale with the rest. A PowerCut ends it as it ends every mount. False
  // with errno as Unmount.
  bool Detach(const std::string& at, Loss loss);

  // What the inode numbers and device number are after a remount:
  enum class Numbers {
    kKept,       // the same device number, every file its own inode number
    kReused,     // the same device number; inode numbers given anew from the
                 // first one, in the order of a walk of the tree by name (a fresh
                 // tmpfs), so a file may get the number another file had
    kNew,        // a device number no file system had; numbers given anew
    kNewDevice,  // a device number no file system had, every file its own
                 // inode number (a drive plugged back)
  };
  struct Remounting {
    Loss loss = Loss::kDrop;
    Numbers numbers = Numbers::kKept;
  };
  // Unmount (as above) and Mount again of the file system at `at`; the next
  // inode made gets the number after the last one given.
  bool Remount(const std::string& at, const Remounting& how);

  // The power fails and the machine starts again: every file system keeps
  // only what syncs covered (`torn`: as Loss::kTorn), stays mounted where it
  // was, and gets a new mount tag (as a mount would give it); the boot id is
  // another; every descriptor, inotify instance included, goes stale (its
  // flock let go); the watches are gone (no event is queued for them). A
  // file system whose mount point did not last is no longer mounted, nor
  // what was mounted within it.
  void PowerCut(bool torn = false);

  // Whether file system `fs` has an identity (MountOf): on (the default),
  // "model:<n>", its number, which it keeps across remounts, power cuts and
  // new device numbers; off: "", as a stick whose machine gives its UUID no
  // device name.
  void SetIdentityKnown(int fs, bool known);

  // The boot id the model serves (36 characters and a line end).
  std::string BootId() const;
  // The birth times BirthNs gives files and folders, kept across remounts
  // and power cuts. The choice holds for what was made before it too.
  enum class Births {
    kOwn,     // each has one of its own (the default)
    kCoarse,  // the model clock's when it was made: what is made between two
              // ticks shares one, as with the ~4 ms ticks of tmpfs or ext4
    kNone,    // none is known (0), as on file systems that keep none
  };
  void SetBirths(Births births);
  // kOwn when `kept`, else kNone.
  void SetBirthTimes(bool kept);
  // The model clock moves on by one tick (4 ms); nothing else moves it.
  void TickClock();

  // ------------------------------------------------------------------ faults

  // fsync and fdatasync of a descriptor open on the folder `folder` (any
  // spelling: normalized) fail with `error` (EIO, EINVAL ...); 0: they work
  // again. Files are not affected.
  void FailFolderSyncs(const std::string& folder, int error);
  // fsync and fdatasync of every descriptor opened with a path at or below
  // `path` (files and folders, opened before the call or after) fail with
  // `error`, as on a disk that fails there; 0: they work again. Where
  // several such paths hold, the nearest one's error. A folder's sync fails
  // while this or FailFolderSyncs says so: with FailFolderSyncs' error
  // when both do; turning one off leaves the other.
  void FailSyncsBelow(const std::string& path, int error);
  // On: a sync failed by FailFolderSyncs or FailSyncsBelow drops what it
  // would have made durable, as file systems that write folders and files
  // through the buffer cache do (FAT, exFAT, ext2: the kernel marks the
  // pages clean after the error). A folder's: the entry operations its
  // sync would have taken (see Durability) stay as they are now, but no
  // later sync makes them durable, so the next unmount with loss, or
  // power cut, undoes them; an entry operation made after, on the same
  // name too, is a new one, made durable as ever. A file's: the bytes and
  // the length change no sync covered are never made durable, unless
  // written again; a later sync that works makes durable what was written
  // after the failure (and the length, when it changed after; bytes past
  // the durable length are not kept). A failure the hooks give (SetFail)
  // changes nothing, as ever. Off (the default): a failed sync leaves all
  // to the next. Entries of a SetEntriesLast folder are durable before any
  // sync of it can fail: there is nothing to drop.
  void SetFailedSyncsDrop(bool on);
  // On: file system `fs` is full. What needs new space on it fails with
  // ENOSPC and changes nothing: a Write or Ftruncate that makes a file
  // longer, an Open that creates a file, Mkdir, Mkdtemp, Link. Writes
  // within a file's length, truncations, renames and removals work.
  void SetFull(int fs, bool full);
  // On: entry changes of the folder `folder` last at once, as on a file
  // system that keeps its entries by itself (and has no folder sync).
  void SetEntriesLast(const std::string& folder, bool on);
  // Opens of `path` (a file or a folder; Open, ListDir, InotifyAddWatch)
  // fail with EACCES while on.
  void Deny(const std::string& path, bool on);
  // On: InotifyAddWatch of a folder not watched already in that instance
  // fails with ENOSPC (the watch limit is reached), and InotifyInit fails
  // with EMFILE.
  void SetWatchLimit(bool reached);
  // The queue of every inotify instance there now is full at the length it
  // has, as the kernel's bounded queue: the next event that would be
  // queued is dropped and IN_Q_OVERFLOW (wd -1) is queued in its place, at
  // the end; later events are dropped too, until a read takes an event
  // (the overflow or one before it) and so makes room. From then on events
  // are queued again, behind the overflow when it is not read yet, and the
  // queue has no bound. One overflow at a time waits in a queue: one made
  // full again before its overflow was read drops without another. A read
  // before the next event makes room before anything is lost: no overflow.
  void LoseEvents();

  // What a script is asked before each call of the seam on a model path or
  // descriptor (`op` is the method's name: "Open", "Fsync", "Rename" ...).
  struct CallInfo {
    std::string op;
    std::string path;  // normalized; for a descriptor: the path it was opened with
    std::string to;    // Rename, RenameNoReplace, Link: the destination
    int flags = 0;     // Open: its flags
  };
  // `before` is called before each such call, without any lock of the model
  // held: it may change the model (mount, remount, take files) and the call
  // then meets what it made. The calls it makes on the model itself are not
  // asked about. Null: none.
  void SetBefore(std::function<void(const CallInfo&)> before);
  // A non-zero answer of `fail` fails the call with that errno; it changes
  // nothing (but Close closes all the same, as close does on Linux). Asked
  // after `before`. Null: none.
  void SetFail(std::function<int(const CallInfo&)> fail);
  // On: every call on a model path or descriptor fails with EIO and changes
  // nothing; Close still closes (and lets go of the descriptor's locks). A
  // process killed in the middle of a call: nothing it does after lasts.
  void Freeze(bool on);

  // ---------------------------------------------------------------- looking
  // Not through the seam, and no events: what a test sees of the model.

  // The bytes of the regular file at `path`, nullopt when there is none.
  std::optional<std::string> Read(const std::string& path) const;
  // What a power cut would leave at `path` of the file there now: its bytes
  // as a sync covered them, when its name lasts there for it (in every
  // folder from its file system's root down), else nullopt.
  std::optional<std::string> LastingRead(const std::string& path) const;
  // The names in the folder at `path`, sorted; empty when it is none.
  std::vector<std::string> List(const std::string& path) const;
  bool IsFolder(const std::string& path) const;
  // Every regular file of every file system that a walk from its root
  // reaches, with the path it has (its file system's mount point and the
  // path within it; for a file system not mounted: "<fs N>/..."), its
  // bytes, and whether a mount over one of its folders hides it.
  struct FileSeen {
    int fs = 0;
    std::string path;
    std::string data;
    bool hidden = false;
  };
  std::vector<FileSeen> AllFiles() const;
  // Whether file system `fs` was detached lazily and lingers still for the
  // descriptors open on it.
  bool Lingers(int fs) const;
  // The device number and mount tag file system `fs` has now.
  uint64_t Device(int fs) const;
  std::string Tag(int fs) const;

  // Every inotify event queued since the model was made, in the order
  // queued, with its fate. Masks are as the kernel gives them (IN_ISDIR on
  // the events of a folder, its own included).
  struct Event {
    uint64_t seq = 0;  // 1, 2, ...
    int instance = 0;  // the inotify instance's descriptor
    int wd = 0;
    uint32_t mask = 0;
    uint32_t cookie = 0;
    std::string name;
    enum class Fate { kQueued, kRead, kDropped } fate = Fate::kQueued;
  };
  std::vector<Event> Events() const;
  // The number of events queued (or dropped) so far: a position in Events.
  uint64_t EventMark() const;

  // ------------------------------------------------------------- the seam
  int Open(const std::string& path, int flags, mode_t mode = 0) override;
  int Close(int fd) override;
  ssize_t Read(int fd, void* buf, std::size_t n) override;
  ssize_t Pread(int fd, void* buf, std::size_t n, off_t offset) override;
  ssize_t Write(int fd, const void* buf, std::size_t n) override;
  off_t Lseek(int fd, off_t offset, int whence) override;
  int Fsync(int fd) override;
  int Fdatasync(int fd) override;
  int Ftruncate(int fd, off_t length) override;
  int Fchmod(int fd, mode_t mode) override;
  int Fstat(int fd, struct stat* st) override;
  int64_t BirthNs(int fd) override;
  std::string MountTag(int fd) override;
  // The mount point is the model path of the folder the file system is
  // mounted on (the root for file system 0); for the boot id, "/proc" with
  // no identity. An inotify instance is on no mount in the table: ENOENT.
  int MountOf(int fd, recvfs::Fs::Mount* out) override;
  int Flock(int fd, int operation) override;
  int Stat(const std::string& path, struct stat* st) override;
  int Lstat(const std::string& path, struct stat* st) override;
  int Rename(const std::string& from, const std::string& to) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int Link(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int Mkdir(const std::string& path, mode_t mode) override;
  int MkdirAt(int dir, const std::string& path, mode_t mode) override;
  int Rmdir(const std::string& path) override;
  int Mkdtemp(std::string* path) override;
  int ListDir(const std::string& folder, std::vector<std::string>* names) override;
  int InotifyInit() override;
  int InotifyAddWatch(int fd, const std::string& path, uint32_t mask) override;
  int InotifyRmWatch(int fd, int wd) override;

  struct State;  // defined in the .cpp

 private:
  // The hooks' answer for a call: 0, or the errno it fails with (EIO while
  // frozen, EBADF for a descriptor the model has not given).
  int Ask(const CallInfo& info);
  int AskFd(int fd, const char* op);
  // Rename, RenameNoReplace or Link where either path is the model's:
  // true with the result in `*result`.
  bool TwoPaths(const char* op, const std::string& from, const std::string& to, int* result);

  const std::string root_;
  mutable std::mutex mu_;
  std::unique_ptr<State> state_;
  std::function<void(const CallInfo&)> before_;
  std::function<int(const CallInfo&)> fail_;
};

}  // namespace tesseldesk::testing
