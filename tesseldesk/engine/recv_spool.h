#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/confine.h"

// Received files that outlive a kill and a power cut.
//
// Each process keeps one instance folder below the data folder,
// "_spool/p<pid>-<start time>-XXXXXX/", held by an exclusive lock on its
// "lock" file for the process's life (the kernel lets go of it when the
// process dies, however it dies). In it:
// - the spool: the versions a listening page took from its sessions' work
//   folders before the terminal heard OK ("<id>_<name>"), each waiting to
//   be stored;
// - "journal": one line for each fact a later start needs: a spooled
//   version and what storing it takes (name, receive folder, same-file
//   mode, terminal id); a store about to change a receive folder (its
//   temp name, an append's old length); the work folders of the sessions;
//   files the operator was told were kept where they are.
// A later start takes over what a dead instance left (RecoverReceivedFiles):
// interrupted stores are found complete or put back as they were, spooled
// versions are stored in the order received, work folders are cleared
// (a file kept for the operator goes to a rescue folder), and the
// communication log says what was done. The folder of a live instance is
// never touched.
namespace tesseldesk {

// What storing a spooled version needs.
struct VersionMeta {
  std::string name;  // as the terminal gave it (CP932), or a relative UTF-8 path
  qk::NameEncoding encoding = qk::NameEncoding::kCp932;
  std::string recv_folder;
  int exist_sub_recv_dir = 0;
  uint16_t terminal_id = 0;
  int same_file_mode = 0;
};

struct SpooledVersion {
  uint64_t id = 0;
  std::string path;  // the version's file in the spool
  VersionMeta meta;
};

// A store about to change a receive folder.
enum class StoreKind : int {
  kAppend = 0,   // appends to an existing file: its old length and identity
  kCreate = 1,   // a temp file renamed to a name that is free (new name, or
                 // an append to a missing file)
  kReplace = 2,  // a temp file renamed over the destination (overwrite)
};

struct StoreIntent {
  StoreKind kind = StoreKind::kAppend;
  int mode = 0;             // the same-file mode asked for
  std::string source;       // the file being stored
  std::string destination;  // as the store was asked for it
  std::string temp;         // kCreate, kReplace: the temp file in the receive folder
  int64_t old_length = 0;   // kAppend
  // kAppend: the file appended to. Its device and inode, its birth time
  // where the file system keeps one (else 0), and a checksum of up to the
  // last 4 KiB before the old length: a file replaced since under the same
  // inode number is told apart.
  uint64_t device = 0, inode = 0;
  int64_t birth_ns = 0;
  uint64_t head_sum = 0;
  int64_t source_length = 0;
  bool existed = false;  // the destination was there (for the log line)
};

// How a store ended, as its journal record says.
enum class StoreEnd : int {
  kFailed = 0,          // the destination is as it was; the source stays
  kStored = 1,          // the destination is durable; the source may go
  kPutBack = 2,         // (a start taking over) the store was undone; its source is stored again
  kStoredUnsynced = 3,  // the destination stands but a sync failed; the source stays for the operator
};

class RecvJournal {
 public:
  ~RecvJournal();
  RecvJournal(const RecvJournal&) = delete;
  RecvJournal& operator=(const RecvJournal&) = delete;

  // The instance of this process for the current data folder: made on
  // first use (the first use then takes over what dead instances left, as
  // RecoverReceivedFiles does). Null when it cannot be made (the reason is
  // logged once; *error, when given, receives its errno).
  static std::shared_ptr<RecvJournal> Current(int* error = nullptr);
  // As Current, without taking over anything (*made_new, when given, is set
  // when the instance was made by this call).
  static std::shared_ptr<RecvJournal> Instance(bool* made_new, int* error = nullptr);

  const std::string& folder() const { return folder_; }
  pid_t pid() const { return pid_; }

  // Whether records can be written. A write of the journal that fails is
  // cut back to the last whole line; when that fails too, or a record could
  // not be synced, the journal is broken: nothing is taken or stored until
  // it has been written anew from what is still open (tried here, and at
  // every record while broken). The log says when it breaks and when it
  // works again.
  bool Writable();

  // --- the spool (the page's thread) ----------------------------------
  // Takes the finished file `file` into the spool as the next version for
  // `meta`: moved (a copy when it is on another file system), its bytes
  // and the spool folder synced, and the version recorded durably; only
  // then may the terminal hear OK. On failure (errno in *error) the file
  // stays where it was and nothing is recorded.
  std::optional<SpooledVersion> Spool(const std::string& file, const VersionMeta& meta, int* error);
  // A version taken back before its terminal heard OK (it sends it again):
  // its file and its record go.
  void Unspool(const SpooledVersion& version);
  // A spooled version whose file has gone (stored, or rescued).
  void VersionDone(uint64_t id);

  // Versions that could not be stored and wait in the spool to be stored
  // by this process, in the order received.
  void KeepVersion(const SpooledVersion& version);
  std::vector<SpooledVersion> KeptVersions();
  void Unkeep(uint64_t id);

  // --- stores (any thread) ---------------------------------------------
  // A new id for a store; its temp file beside `destination` (in `folder`,
  // named after `file`).
  uint64_t NewStoreId();
  std::string TempName(const std::string& folder, const std::string& file, uint64_t id) const;
  // Records durably that store `id` is about to change a receive folder.
  // False (errno set) when the record could not be made durable: the store
  // must not go on.
  bool BeginStore(uint64_t id, const StoreIntent& intent);
  // Records durably the free name a kCreate store renames its temp file
  // (device, inode) to, before the rename. False (errno set): no rename.
  bool NoteFinal(uint64_t id, const std::string& final_path, uint64_t device, uint64_t inode);
  // The store ended as `end`; `durable` syncs the record. False (errno
  // set) when it could not be written (the journal is broken then).
  bool EndStore(uint64_t id, StoreEnd end, bool durable);
  // Whether a store of this instance that appends to the file (device,
  // inode) is still open (one whose failed append could not be cut back).
  bool HasOpenAppendOn(uint64_t device, uint64_t inode);

  // --- sessions' work folders and kept files ----------------------------
  void AddWorkFolder(const std::string& folder);
  void ForgetWorkFolder(const std::string& folder);
  // The operator was told that a file that could not be stored is kept at
  // `path`: a later start moves it to a rescue folder, never deletes it.
  void Kept(const std::string& path);

 private:
  RecvJournal() = default;
  static std::shared_ptr<RecvJournal> Open(const std::string& data_folder, int* error);
  // Writes `line`, synced when `durable`. A failed write leaves the file as
  // it was (or breaks the journal). REQUIRES: mu_.
  bool Append(const std::string& line, bool durable);
  // Writes the journal anew with the facts still open, in a new file that
  // takes the old one's place once it is whole and synced. REQUIRES: mu_.
  bool Rewrite();
  void CompactIfLarge();  // REQUIRES: mu_
  void Break(int error);  // REQUIRES: mu_
  friend void RetireRecvJournal();

  std::string data_folder_;
  std::string folder_;  // the instance folder, ending in '/'
  std::string tag_;     // its name, for temp names
  pid_t pid_ = 0;
  int lock_fd_ = -1;
  int journal_fd_ = -1;

  std::mutex mu_;
  uint64_t next_id_ = 1;
  uint64_t bytes_ = 0;  // the journal's length: every byte in it is ours
  bool broken_ = false;
  bool folder_unsynced_ = false;  // a rewritten journal's entry is not yet durable
  // What a rewritten journal must hold: the lines of the facts still open.
  std::map<uint64_t, std::string> versions_;  // pending versions by id
  std::map<uint64_t, std::vector<std::string>> stores_;  // open stores: S and F lines
  std::set<std::string> work_folders_;
  std::set<std::string> kept_;
  std::map<uint64_t, SpooledVersion> kept_versions_;
};

// What a start found of dead instances and did with it.
struct RecoveryReport {
  std::size_t instances = 0;         // dead instances looked at
  std::size_t versions = 0;          // spooled versions taken over
  std::size_t stored = 0;            // ... of them stored
  std::size_t rescued = 0;           // files moved to rescue folders
  std::size_t left = 0;              // files that could be neither (still where they were)
  std::size_t repaired = 0;          // interrupted stores put back as they were
  std::size_t completed = 0;         // interrupted stores found complete
  std::size_t work_folders = 0;      // work folders cleared
  std::size_t work_files_removed = 0;
  std::size_t work_files_stored = 0;
};

// Takes over what instances of dead processes left in the data folder's
// spool root (see above). The first use of RecvJournal::Current in a
// process does this by itself; the program calls it at start-up, once the
// communication log is open; a store that meets an interrupted store of a
// dead instance on its file calls it too. Runs one at a time.
RecoveryReport RecoverReceivedFiles();

// Whether this thread is taking over dead instances (its stores then never
// start another takeover).
bool InRecovery();

// The instances other than this process's own whose journals hold a store
// still open that appends to the file (device, inode): their folders. What
// was read of each journal is kept, so a look reads only what was added.
std::vector<std::string> OpenAppendsOfOthers(uint64_t device, uint64_t inode);

// At a clean end: the process's instance folder goes when nothing in it is
// still needed (no version waits, no store is open, no work folder or kept
// file is left to look after); else it stays for the next start.
void RetireRecvJournal();

namespace testing {
// The instance of this process is made anew at the next Current (its lock
// let go): a test can then start as a new instance would.
void ForgetRecvJournal();
// Makes the journals' writes fail as a full disk does: `allow`, given the
// bytes about to be written (a record, or a whole journal written anew),
// says how many of them get there before the write fails with ENOSPC (as
// many or more: no failure). Null: none fail.
void SetJournalWriteFault(std::function<std::size_t(const std::string& bytes)> allow);
}  // namespace testing

// --- durable file-system steps shared with the store -----------------------

// fsync of the open file `fd` (at `path`). False with errno.
bool SyncFile(int fd, const std::string& path);
// fsync of a folder ("" is the current one). False with errno.
bool SyncFolder(const std::string& folder);
// Makes `folder` and every missing parent; `made` (when given) receives the
// folders made, outermost first. False with errno when the folder is not
// there afterwards (another party making it meanwhile is no failure).
bool MakeFolderPath(const std::string& folder, std::vector<std::string>* made);
// Syncs each made folder and the folder it was made in, so the new entries
// last. False with errno (and the folder in *failed) at the first failure.
bool SyncMadeFolders(const std::vector<std::string>& made, std::string* failed);
// Deletes `path` and syncs its folder, so a power cut cannot bring back a
// file some record calls done. False with errno when it cannot be deleted.
bool RemoveForGood(const std::string& path);
// Takes the exclusive lock every store that appends to or replaces the
// file open at `fd` holds, waiting for it.
void LockWholeFile(int fd);
// Fills the identity of the file open at `fd` that an append of `length`
// old bytes records (device, inode, birth time, checksum). False with errno.
bool AppendIdentity(int fd, int64_t length, StoreIntent* intent);

}  // namespace tesseldesk
