#pragma once
// A file system for sweep tests of the received-file spool: put in place
// with recvfs::Set, it counts the calls made, fails any one of them (or
// every one from some call on), and records what each call changed below a
// root folder so the folder trees a power cut could leave can be built and
// laid out on disk again.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tesseldesk/engine/recv_fs.h"

namespace tesseldesk::testing {

// The calls that are counted (and can be failed). Close, Fstat, Stat and
// Lstat are not: they pass through uncounted.
enum class FsCall {
  kOpen,
  kRead,
  kPread,
  kWrite,
  kFsync,
  kFdatasync,
  kFtruncate,
  kFchmod,
  kFlock,
  kRename,
  kRenameNoReplace,
  kLink,
  kUnlink,
  kMkdir,
  kRmdir,
  kMkdtemp,
  kListDir,
  kLseek,
};
const char* CallName(FsCall kind);

// What a script is asked about before each counted call.
struct CallInfo {
  FsCall kind;
  std::string path;  // for calls on a descriptor: the path it was opened with
  std::string to;    // Rename, RenameNoReplace, Link: the destination
  int flags = 0;     // Open: its flags
  uint64_t number = 0;
};

// One file or folder of a crash state.
struct CrashNode {
  std::string path;  // relative to the root: "data/_spool/journal"
  bool folder = false;
  mode_t mode = 0;  // permission bits
  // Nodes with the same number are names of one file (hard links).
  uint64_t inode = 0;
  std::shared_ptr<const std::string> data;  // a file's contents (never null for a file)
  // Which file or folder it is: the same one in every state (see RealId).
  uint64_t id = 0;
};

// A folder tree a power cut may leave below the root. Nodes come parents
// first; the root itself is not among them.
struct CrashState {
  std::string description;  // which operations were dropped, for failure messages
  std::vector<CrashNode> nodes;

  // The node at `path` (relative to the root), or null.
  const CrashNode* Find(std::string_view path) const;
  // The contents of the file at `path`; nullopt when there is no file there.
  std::optional<std::string> Read(std::string_view path) const;
};

// Every call is passed to the real file system (recvfs::Fs) unless it is
// to fail. Calls on paths below the root change an in-memory model of the
// tree there: files and folders are inodes (named by the real inode), and
// the log holds what each call did to them (create, write, truncate, chmod,
// rename, link, unlink, rmdir) and what it made durable (the fsync of a
// file: its contents and mode; of a folder: its entries). Thread-safe; the
// sweep scenario itself is single-threaded.
// Puts `fs` in place for a scope, and the one in place before it back.
class UseFs {
 public:
  explicit UseFs(recvfs::Fs* fs) : before_(recvfs::Installed()) { recvfs::Set(fs); }
  ~UseFs() { recvfs::Set(before_); }
  UseFs(const UseFs&) = delete;
  UseFs& operator=(const UseFs&) = delete;

 private:
  recvfs::Fs* before_;
};

class SweepFs : public recvfs::Fs {
 public:
  // `root` must be an absolute folder other than "/"; otherwise Snapshot and
  // Materialize refuse with EINVAL and nothing is recorded.
  explicit SweepFs(std::string root);
  ~SweepFs() override;
  SweepFs(const SweepFs&) = delete;
  SweepFs& operator=(const SweepFs&) = delete;

  const std::string& root() const { return root_; }

  // ---------------------------------------------------------------- counting

  // The counted calls made so far; they are numbered 1, 2, 3...
  uint64_t calls() const;
  // Call number k as "#k write /path (512 bytes)" (for a descriptor, the path
  // it was opened with), "[failed: ...]" added when it was failed; "#k: no
  // such call" when there was none.
  std::string Describe(uint64_t k) const;
  // Counting starts again at 1 and failed_any() turns false; what FailAt
  // and SetScript set stays.
  void ResetCalls();

  // ----------------------------------------------------------------- failing

  // Call number k fails (with `onwards`, every counted call from k on):
  // the call does not reach the file system and returns -1 with the errno
  // it could meet there: Write, Open with O_CREAT, Rename, RenameNoReplace,
  // Link, Mkdir and Mkdtemp ENOSPC; Fsync, Fdatasync, other Opens, Unlink,
  // Rmdir, Ftruncate, Fchmod, Read, Pread, ListDir and Lseek EIO; Flock
  // ENOLCK.
  // Replaces an earlier FailAt; k = 0 fails nothing.
  void FailAt(uint64_t k, bool onwards);
  // Before every counted call `f` is asked; a non-zero answer is the errno
  // that call fails with (it does not reach the file system). Such a call is
  // counted like any other. Called without the lock held, so `f` may ask
  // this object (calls(), Describe()). Null: no script.
  void SetScript(std::function<int(const CallInfo&)> f);
  // Ends all failing: FailAt and the script.
  void Lift();
  // Whether a call was failed (by FailAt or the script) since construction
  // or ResetCalls.
  bool failed_any() const;
  // On: a failed Write of more than one byte first writes the first half of
  // its bytes for real (and records them), then returns -1 with its errno:
  // a disk that filled in the middle of a write, leaving the caller unsure
  // how much arrived. Off (the default): a failed Write writes nothing.
  void set_partial_writes(bool on);
  // The file system below the root is taken for mounted anew (a test that
  // unmounts and mounts it again in its own way): from now on MountTag says
  // another mount than before, as the kernel's unique mount id would.
  void Remounted();
  // On: Fsync and Fdatasync call the real ones. Off (the default): they only
  // check the descriptor (fstat), since durability is modelled and real
  // syncs are slow.
  void set_real_sync(bool on);

  // --------------------------------------------------------------- recording

  // Takes the tree below the root as it is now (folders, regular files with
  // contents and permission bits; other kinds are left out) as fully
  // durable and starts recording anew from it; the log is emptied. False
  // with errno when the tree cannot be read. Files or folders below the root
  // that a later call meets but that were made outside this object are taken
  // in as durable when first met.
  bool Snapshot();
  // The number of operations logged since Snapshot: a position in the log.
  uint64_t Mark() const;
  // The positions at which a power cut is modelled: just before each sync
  // in the log, and its end. Ascending.
  std::vector<uint64_t> CrashPoints() const;
  // The distinct trees a power cut at `position` (0..Mark()) may leave. An
  // operation before it is covered when a sync after it and before
  // `position` covers it: a write, truncate or chmod of a file by an fsync
  // of that file; a create, link, unlink or rmdir by an fsync of its folder
  // (a rename: of the folder it moved into). Covered ones took place; each
  // other ("optional") one did or did not, and an optional write may be
  // torn: the file's length reached the disk, only the first half of its
  // bytes did (the rest of its range reads zeros where it lengthened the
  // file, the old bytes elsewhere). Given, in this order: the tree with all
  // optional operations, with none, with all but one for each of them, and
  // with all and each optional write torn, each distinct tree once (the
  // first description kept). A tree
  // is the snapshot with the operations replayed in order; one that no
  // longer fits (its source gone, its name taken) is skipped, and a folder
  // removed goes with whatever the replay left in it. Empty when `position`
  // is past the end or nothing was recorded.
  std::vector<CrashState> StatesAt(uint64_t position) const;
  // Makes the real tree below the root exactly `s` (the root itself stays):
  // what is there and fits stays, the rest is removed, then the missing
  // folders and files are made with their contents, hard links and
  // permission bits (read-only ones too). Uses the real calls, not the seam.
  // False with errno on failure; EINVAL, with nothing touched, for a root
  // that Snapshot would refuse or a state that is not a tree (a path with
  // "." or "..", twice, or below no folder of the state).
  bool Materialize(const CrashState& s) const;
  // The device and inode number the file or folder `id` of a CrashNode had
  // when it was met on the real file system. Laid out again, it is a new
  // file: a test maps what stat says of it back to this (a power cut keeps
  // a file's identity).
  std::optional<std::pair<uint64_t, uint64_t>> RealId(uint64_t id) const;
  // On: every state StatesAt gives is built by replaying the log, without
  // the quicker paths it otherwise takes where an operation touches little
  // (slow; tests compare the two).
  void set_plain_replay(bool on);

  // ------------------------------------------------------------ the seam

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
  std::string MountTag(int fd) override;
  int Flock(int fd, int operation) override;
  int Rename(const std::string& from, const std::string& to) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int Link(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int Mkdir(const std::string& path, mode_t mode) override;
  int Rmdir(const std::string& path) override;
  int Mkdtemp(std::string* path) override;
  int ListDir(const std::string& folder, std::vector<std::string>* names) override;

  // The in-memory tree the log is replayed on, and what is kept of the log
  // (defined in the .cpp).
  struct Node;
  struct Model;
  struct Op;
  struct Before;

 private:
  struct DevIno {
    dev_t dev;
    ino_t ino;
    bool operator==(const DevIno&) const = default;
  };
  struct DevInoHash {
    std::size_t operator()(const DevIno& k) const {
      return std::hash<uint64_t>()(k.ino * 1000003u ^ k.dev);
    }
  };
  struct OpenFile {
    std::string path;  // as given to Open
    DevIno id{};
  };

  struct Begun {
    int err;          // the errno the call is to fail with; 0: none
    uint64_t number;  // its count number
  };
  // Counts a call and tells whether it is to fail.
  Begun Begin(FsCall kind, const std::string& path, const std::string& to = "", int flags = 0,
              std::size_t bytes = 0);
  Begun BeginFd(FsCall kind, int fd, std::size_t bytes);
  int SyncCall(FsCall kind, int fd);
  int Move(FsCall kind, const std::string& from, const std::string& to);
  int Remove(FsCall kind, const std::string& path);

  // Below are all under mu_.
  std::string FdPath(int fd) const;
  // The path relative to the root ("" the root itself), or nullopt outside.
  std::optional<std::string> Relative(const std::string& path) const;
  // Relative to the root when below it, else as given: for descriptions.
  std::string RelName(const std::string& path) const;
  // The model id of the real file or folder at `path` below the root,
  // taken in when unknown; 0 when it is not there.
  uint64_t Known(const std::string& path);
  // The model id of the file open on `fd`, taken in through its path when
  // unknown; 0 when it cannot be.
  uint64_t KnownFd(int fd);
  // Logs the file or folder at `abs` (and everything below a folder) as a new
  // entry `name` of folder `dir`; `durable`: that entry is never dropped
  // (what lies below a folder always is durable). Its id, 0 when not there.
  uint64_t TakeIn(uint64_t dir, const std::string& name, const std::string& abs, bool durable,
                  std::unordered_map<DevIno, uint64_t, DevInoHash>* seen);
  // The id of the folder that holds `path`, and its name there.
  bool Entry(const std::string& path, uint64_t* dir, std::string* name);
  uint64_t NewId(const struct stat& st);
  // Drops the id of a file or folder that lost its last name, so a new one
  // made outside the seam with its inode number is not taken for it.
  void Forget(const struct stat& st);
  // Logs the folder a Mkdir or Mkdtemp made at `abs` in folder `dir`.
  void Made(const std::string& abs, uint64_t dir);
  void Log(Op op);
  // Replays the log at the tip up to its end.
  void Advance() const;
  // The model after every operation before `position`.
  Model Replayed(std::size_t position) const;
  // The tree the log before `end` leaves without the operations `skip`
  // (ascending), as the inodes of `all` (that whole replay) it changes into
  // `over`, null for one not there. False when replaying would be quicker.
  bool Without(const std::vector<std::size_t>& skip, std::size_t end, const Model& all,
               std::unordered_map<uint64_t, std::shared_ptr<const Node>>* over) const;

  const std::string root_;  // normalized; empty when refused
  mutable std::mutex mu_;

  uint64_t calls_ = 0;
  std::vector<std::string> described_;
  uint64_t fail_at_ = 0;
  bool fail_onwards_ = false;
  std::shared_ptr<const std::function<int(const CallInfo&)>> script_;
  bool failed_any_ = false;
  bool partial_writes_ = false;
  int remounts_ = 0;
  bool real_sync_ = false;

  std::unordered_map<int, OpenFile> fds_;

  uint64_t call_ = 0;  // the call whose operations are being logged
  bool recording_ = false;
  uint64_t next_id_ = 1;
  uint64_t root_id_ = 0;
  std::unordered_map<DevIno, uint64_t, DevInoHash> ids_;
  std::unordered_map<uint64_t, DevIno> real_of_;  // every id ever given: its real identity
  bool plain_replay_ = false;
  std::shared_ptr<const Model> base_;
  std::vector<Op> log_;
  // Indexes of log_: the data operations and creates of each inode; the
  // entry operations that read each inode; the renames of folders.
  std::unordered_map<uint64_t, std::vector<uint32_t>> node_ops_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> entry_readers_;
  std::vector<uint32_t> folder_moves_;
  std::unordered_set<uint64_t> folders_;  // the inodes that are folders
  // Filled as StatesAt needs them: the whole log replayed up to tip_pos_;
  // copies of it every kCheckpointEvery operations; for each operation
  // replayed, the entries of the inodes it changes as they were before it.
  mutable std::unique_ptr<Model> tip_;
  mutable std::size_t tip_pos_ = 0;
  mutable std::vector<std::shared_ptr<const Model>> checkpoints_;
  mutable std::vector<Before> before_;
};

}  // namespace tesseldesk::testing
