#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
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

// The journal of received files: one per data folder, shared by every
// process that uses the folder.
//
// "_spool/" of the data folder holds
// - "journal": one checksummed line per fact a later store or start needs:
//   a version a terminal handed over and where it goes, a store about to
//   change a receive folder and how it ended, the work folders of the
//   sessions;
// - "lock": held (flock) while the journal is read or written, so lines
//   from several processes never mix and each writer has read every line
//   before its own;
// - "turn": held by the one store of the data folder under way;
// - "<owner>/": the spool files of one owner (a process, or one journal
//   of a process in tests), "<n>_<name>".
// Versions stand in the journal in the order they were taken, whichever
// process took them; whoever holds the turn stores the oldest waiting ones,
// and settles first what a store that did not end left open. An owner is
// alive while its process is: what a dead one leaves (work folders, spool
// files no line names) is cleared by whoever finds it.
//
// This file knows records, spool files and locks only; storing is
// recv_store.h, dead owners recv_takeover.h, the order of it all
// recv_spool.h.
namespace tesseldesk {

// What storing a version needs.
struct VersionMeta {
  std::string name;  // as the terminal gave it (CP932), or a relative UTF-8 path
  qk::NameEncoding encoding = qk::NameEncoding::kCp932;
  std::string recv_folder;
  int exist_sub_recv_dir = 0;
  uint16_t terminal_id = 0;
  int same_file_mode = 0;
};

struct SpooledVersion {
  uint64_t id = 0;   // its journal id: versions taken later have larger ones
  std::string path;  // the version's file in the spool
  VersionMeta meta;
};

// A store about to change a receive folder.
enum class StoreKind : int {
  kAppend = 0,   // appends to an existing file: its old length and identity
  kCreate = 1,   // a temp file renamed to a name that is free (new name, or
                 // an append to a missing file)
  kReplace = 2,  // a temp file renamed over the destination (overwrite)
  kRescue = 3,   // a copy into a new rescue folder (the "destination")
};

struct StoreIntent {
  StoreKind kind = StoreKind::kAppend;
  int mode = 0;             // the same-file mode asked for
  uint64_t version = 0;     // the version stored, 0 for a file of a work folder
  std::string source;       // the file being stored
  std::string destination;  // as the store was asked for it
  std::string temp;         // kCreate, kReplace: the temp file (named by BeginStore);
                            // a rescue: where the file was to be stored
  int64_t old_length = 0;   // kAppend
  // kAppend: the file appended to. Its device and inode, its birth time
  // where the file system keeps one (else 0), and a checksum of up to the
  // last 4 KiB before the old length: a file replaced since under the same
  // inode number is told apart.
  uint64_t device = 0, inode = 0;
  int64_t birth_ns = 0;
  uint64_t head_sum = 0;
  // The mount the folder the store changes was on (recvfs::Fs::MountTag),
  // "" when not known: a settle in the same boot and on the same mount
  // knows that no crash or unmount undid what the store did there.
  std::string mount;
  // The folder the store changes: its birth time (0: not known) and the
  // identity of its file system ("": not known). A folder at its path later
  // with another of either is another folder (a drive's mount point while
  // the drive is away, another drive mounted there).
  int64_t folder_birth = 0;
  std::string filesystem;
  // The boot the store was recorded in (BootId; "" when not known).
  std::string boot;
  int64_t source_length = 0;
  // The source's identity: a file put at its path since is another one.
  uint64_t source_device = 0, source_inode = 0;
  bool existed = false;  // the destination was there (for the log line)
};

// How a store ended.
enum class StoreEnd : int {
  kFailed = 0,       // the destination is as it was; the source stays
  kStored = 1,       // the destination is durable; the source may go
  kPutBack = 2,      // (settled later) undone; the source is stored again
  kUnconfirmed = 3,  // the destination stands but its folder's sync failed:
                     // the source stays until a later sync confirms it (the
                     // record names the boot it stood in)
  kRescued = 4,      // a whole copy lasts in a rescue folder; the source may go
};

// A version as the journal knows it.
struct JournalVersion {
  SpooledVersion version;
  std::string owner;   // who took it
  bool kept = false;   // tried, neither stored nor rescued, and told so
  uint64_t store = 0;  // the store that has it (open, or unconfirmed)
  bool done = false;   // stored or rescued: only its spool file is left to go
};

// A store that has not ended for good: open (no end recorded), unconfirmed,
// or (a file of a work folder) done with its source still to go.
struct JournalStore {
  uint64_t id = 0;
  std::string owner;
  StoreIntent intent;
  std::string final_path;                      // kCreate: the name it renames to
  uint64_t final_device = 0, final_inode = 0;  // ... and the temp file's numbers (a hint)
  // A settle removed its temp file: no rename put anything at its name.
  bool unrenamed = false;
  // A watch of `taken_owner` saw its file taken, in this boot ("": none
  // did), on this mount ("": not known). Done once a sync of its folder in
  // the same boot and on the same mount makes the take last (a crash or a
  // remount before may undo both its rename and the take).
  std::string taken_boot, taken_mount, taken_owner;
  // The birth time of the file the store put at its name (its temp file),
  // 0 when not known (kCreate: with its final name; else with an
  // unconfirmed end). A file made since with the same bytes is another one.
  int64_t birth = 0;
  bool unconfirmed = false;
  // Unconfirmed: the boot its file was in place in ("" when not known),
  // and the owner whose process watches its name (recv_watch.h; "" when
  // none does).
  std::string unconfirmed_boot;
  std::string unconfirmed_watcher;
  // Stored or rescued; the source (a work-folder file) is still to go.
  bool done = false;
};

// Everything the journal says is still to do.
struct JournalState {
  uint64_t next_id = 1;
  std::map<uint64_t, JournalVersion> versions;                // by id: the order taken
  std::map<uint64_t, JournalStore> stores;                    // by id
  std::map<std::string, std::set<std::string>> work_folders;  // by owner
  // A line that does not read stands before others: what it said is
  // unknown, so no spool file may be taken for one no line names.
  bool damaged = false;
  // Folders of the older layout whose journal was taken in and is still
  // to go (see AdoptOlderFolders).
  std::set<std::string> adopted;
  // Temp files of stores put back that may still be somewhere out of
  // sight (their folder was another at its path: a drive's, while a bare
  // mount point stood there), by their store's id: each goes once its
  // folder (by its birth time) shows again.
  struct Orphan {
    std::string temp;
    int64_t folder_birth = 0;
    std::string filesystem;
  };
  std::map<uint64_t, Orphan> orphans;
  // The mounts receive folders were stored on, by the folder the receive
  // folders' paths name the mount point by (through a symbolic link, it
  // may be another path than the mount point's own): where the file system
  // is mounted, and its identity ("" when it has none known). While that
  // mount point is not mounted, nothing is stored below the folder.
  struct MountRecord {
    std::string point;
    std::string identity;
    bool operator==(const MountRecord& o) const {
      return point == o.point && identity == o.identity;
    }
  };
  std::map<std::string, MountRecord> mounts;
};

class RecvJournal {
 public:
  // Opens the journal of `data_folder` (ending in '/') as a new owner:
  // "_spool/" is made (and synced) when missing. Null with *error when
  // the journal or its locks cannot be opened.
  static std::shared_ptr<RecvJournal> Open(const std::string& data_folder, int* error);
  // The owner dies with it: what it leaves is a dead owner's.
  ~RecvJournal();
  RecvJournal(const RecvJournal&) = delete;
  RecvJournal& operator=(const RecvJournal&) = delete;

  const std::string& data_folder() const { return data_folder_; }
  const std::string& root() const { return root_; }  // "_spool/" of it
  const std::string& owner() const { return owner_; }
  std::string OwnerFolder() const { return root_ + owner_ + "/"; }

  // --- the spool -----------------------------------------------------------
  struct Incoming {
    std::string file;  // a finished file of a work folder
    VersionMeta meta;
  };
  // Takes `files` into the spool as versions, in this order, all or none:
  // each moved into the owner's folder (a synced copy when it lies on
  // another file system), its bytes and the folder synced, then their
  // records written at once and synced; only then may a terminal hear OK.
  // On failure (errno in *error) the files are back where they were (or
  // gone, when they could not be put back: the terminal sends them again)
  // and nothing is recorded.
  std::optional<std::vector<SpooledVersion>> Spool(const std::vector<Incoming>& files, int* error);
  std::optional<SpooledVersion> Spool(const std::string& file, const VersionMeta& meta, int* error);

  // --- what the journal says -------------------------------------------------
  // The state with every line written so far. False (errno) when the
  // journal cannot be read.
  bool State(JournalState* out);

  // --- records (false with errno when not written; the journal is as it
  // was then) ------------------------------------------------------------
  // The version was tried, kept, and told so.
  bool MarkKept(uint64_t version);
  // The version's spool file has gone for good.
  bool VersionGone(uint64_t version);
  // Durably: store `intent` is about to change a receive folder. Gives it
  // its id and, for kCreate and kReplace, its temp file (`folder` + a
  // hidden name after `file`).
  bool BeginStore(StoreIntent* intent, const std::string& folder, const std::string& file,
                  uint64_t* id);
  // Several stores at once, in this order, with one sync: as BeginStore
  // each, all or none.
  struct NewStore {
    StoreIntent* intent;
    std::string folder, file;
    uint64_t* id;
  };
  bool BeginStores(const std::vector<NewStore>& stores);
  // Durably, before the rename: the free name a kCreate store renames its
  // temp file (device, inode) to.
  bool NoteFinal(uint64_t id, const std::string& final_path, uint64_t device, uint64_t inode,
                 int64_t birth = 0);
  // Durably, before the copy is made: the rescue copy of a store.
  bool NoteRescue(uint64_t id, const std::string& path);
  // How store `id` ended; `durable` syncs it. An unconfirmed end records
  // the boot it was made in (BootId), this owner as its watcher when
  // `watched` (its name is watched by this owner: recv_watch.h), and the
  // birth time of the file it put at its name (`birth`, when known).
  bool EndStore(uint64_t id, StoreEnd end, bool durable, bool watched = false, int64_t birth = 0);
  // How several stores ended, in one write, each recorded as EndStore does.
  struct Ended {
    uint64_t id = 0;
    StoreEnd end = StoreEnd::kFailed;
    bool watched = false;
    int64_t birth = 0;
  };
  bool EndStores(const std::vector<Ended>& ends, bool durable);
  // An unconfirmed store whose folder has now been synced.
  bool Confirm(uint64_t id);
  // Durably: a watch of this owner saw the file of unconfirmed store `id`
  // taken (moved, removed or replaced by another party), in this boot, on
  // the mount `mount` (recvfs::Fs::MountTag; "" when not known). One
  // that could not be recorded is recorded with the next record that is.
  bool NoteTaken(uint64_t id, const std::string& mount = "");
  // Durably: the take NoteTaken recorded may be undone (the watch heard
  // its file system unmounted since): it counts no more. One that could
  // not be recorded is recorded with the next record that is.
  bool NoteTakeUndone(uint64_t id);
  // The source of a done store of a work-folder file has gone.
  bool SourceGone(uint64_t id);
  bool SourcesGone(const std::vector<uint64_t>& ids);
  // Durably: a work folder of a session of this owner. One that could not
  // be recorded is recorded with the next record that is.
  bool AddWorkFolder(const std::string& folder);
  bool ForgetWorkFolder(const std::string& owner, const std::string& folder);
  // A dead owner's spool files no line names were cleared: a damaged
  // line no longer matters.
  bool ClearDamaged();
  // Durably: the temp file of store `id` may still be in its folder,
  // out of sight now (see JournalState::orphans).
  bool NoteOrphan(uint64_t id, const std::string& temp, int64_t folder_birth,
                  const std::string& filesystem);
  // That temp file went for good.
  bool OrphanGone(uint64_t id);
  // Receive folders named below `floor` are on the file system `identity`
  // mounted at `point` (see JournalState::mounts).
  bool NoteMount(const std::string& floor, const std::string& point, const std::string& identity);
  // Writes the work-folder records that could not be written before.
  // False when some are still not written.
  bool Flush();
  // Removes a journal written anew that its writer did not finish.
  void RemoveStaleRewrite();

  // --- the older layout ------------------------------------------------------
  // Earlier builds kept one folder per process in the spool,
  // "p<pid>-<start>-XXXXXX/", with its own "journal" (the same lines, fewer
  // fields) and a "lock" its process held for life. The folder of one that
  // died is taken into this journal as a dead owner named after the
  // folder: its versions still waiting (in the order taken), its stores
  // that did not end and its sessions' work folders; then its journal and
  // lock go, and its spool files are stored from where they are. Returns
  // how many versions were taken in. REQUIRES: the turn is held.
  std::size_t AdoptOlderFolders();

  // --- the turn --------------------------------------------------------------
  // Held by one store of the data folder at a time (across processes, and
  // among the threads of one: each take is a descriptor of its own).
  class Turn {
   public:
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    RecvJournal& journal() { return journal_; }

   private:
    friend class RecvJournal;
    Turn(RecvJournal& journal, int fd) : journal_(journal), fd_(fd) {}
    RecvJournal& journal_;
    int fd_;
  };
  // Waits for the turn until `wait` has passed, `*stop` is set or the
  // program stops (recv_wait.h): null then (errno EAGAIN, or the lock's
  // error). A wait that lasts says once in the log which process holds it.
  std::unique_ptr<Turn> TakeTurn(std::chrono::milliseconds wait,
                                 const std::atomic<bool>* stop = nullptr);

  // The owners the records read so far name (no wait: what this process
  // has read, not the journal as it is now).
  std::set<std::string> KnownOwners();

  // --- owners ------------------------------------------------------------
  // "get<owner>.<L or T>XXXXXX" below `temp_root`: the work folder of a
  // listening session (L) or of a transfer (T) that a start can tell as
  // this owner's even when no record names it.
  std::optional<std::string> MakeWorkFolder(const std::string& temp_root, bool listening);

  // The journal is written anew with what is still to do once it grows
  // beyond this (tests make it small).
  static void SetCompactBytesForTest(uint64_t bytes);

 private:
  RecvJournal() = default;
  // Appends the lines `build` makes (it may take ids from *next_id) under
  // the lock, after reading every line written before; synced when
  // `durable`. A write that fails is cut back: no line of it stays.
  bool Append(const std::function<std::string(uint64_t* next_id)>& build, bool durable);
  // Appends `line` durably; when that fails, keeps it to go with the next
  // record that lasts (false, errno set).
  bool AppendOrKeep(const std::string& line);
  bool Append(const std::string& lines, bool durable) {
    return Append([&lines](uint64_t*) { return lines; }, durable);
  }
  // REQUIRES: mu_ and the lock. Reads the lines added since the last read.
  bool CatchUp();
  bool Rewrite();  // REQUIRES: mu_ and the lock
  // Waits (bounded, hearing the stop) for the journal's lock on a
  // descriptor of its own, held by `*held`. Made before mu_ is taken.
  bool LockJournal(int* held);
  // Opens `name` of the spool and waits for its exclusive lock (bounded,
  // hearing the stops: see BoundedWait); a wait that lasts says `text` once
  // (%1 the holder, %2 `what`). The descriptor holding it, or -1 (errno).
  int WaitForSpoolLock(const char* name, std::chrono::milliseconds bound,
                       std::chrono::milliseconds after_stop, const std::atomic<bool>* stop,
                       const char* text, const std::string& what);
  // Locks the owner's folder for the owner's life, once it is there. False
  // with errno when it is not locked (EAGAIN: another process held it). The
  // wait for it is made before mu_ is taken.
  bool LockOwnerFolder();
  // Syncs the folder holding the data folder's entry, once it has worked.
  bool SyncDataFolderEntry();

  std::string data_folder_, root_, owner_;
  int journal_fd_ = -1;
  int owner_fd_ = -1;  // the owner's folder, locked for the owner's life (under mu_)
  uint64_t instance_ = 0;
  std::atomic<bool> data_entry_synced_{false};

  std::mutex mu_;  // the journal: state_, journal_fd_, offsets
  JournalState state_;
  uint64_t journal_inode_ = 0;
  uint64_t read_to_ = 0;                 // every byte before it was read and is whole
  uint64_t rewritten_size_ = 0;          // the journal's length when last written anew
  uint64_t synced_folder_for_ = 0;       // the journal inode whose entry this owner saw synced
  std::vector<std::string> unrecorded_;  // W and T lines that could not be written yet
  uint64_t next_seq_ = 1;                // spool file numbers
  bool rewrite_owed_ = false;            // a sync of the journal failed: written anew next
};

// Whether the owner named `owner` is alive: its process runs (for the
// owners of this process: its journal is open), or, a process this one
// cannot see (another PID namespace), it holds the lock of its folder in
// the spool `spool_root`.
bool OwnerAlive(const std::string& owner, const std::string& spool_root);
// Whether the folder `name` of the spool `spool_root` is an owner's whose
// files a takeover may clear once its owner is dead: this layout's, or an
// older one's that was taken into the journal (AdoptOlderFolders).
bool ClearableOwnerFolder(const std::string& spool_root, const std::string& name);
// The running kernel's boot as journal lines and owner tags record it: 8
// hex digits of its boot id, "" when it cannot be read.
std::string BootId();
// The boot an owner tag names, "" for an owner without one (one of the
// older layout).
std::string BootOfOwner(const std::string& owner);
// Whether `owner` is a journal this process opened (alive or not).
bool OwnerOfThisProcess(const std::string& owner);
// The owner a work folder's name tells ("get<owner>.XXXXXX"), or "".
std::string OwnerOfWorkFolder(const std::string& leaf);
// Whether a work folder (its path) is a listening session's: nothing in it
// was ever told to anyone (a file there was either taken into the spool,
// or its terminal sends it again).
bool ListeningWorkFolder(const std::string& folder);
// The name of a work folder of `owner`, to be made below `temp_root` by
// mkdtemp.
std::string WorkFolderTemplate(const std::string& temp_root, const std::string& owner,
                               bool listening);
// The owner of this process that no journal holds (work folders made while
// the spool could not be opened).
std::string ProcessOwner();

// --- durable file-system steps shared by the store and the takeover -------

// Makes `folder` and every missing parent; `made` (when given) receives the
// folders made, outermost first. With a `floor` (a folder without its
// trailing '/'), nothing at or above it is made: a missing floor fails
// with ENOENT; with `floor_dir` too (the floor open), the folders below it
// are made through that descriptor, on the file system it is on whatever
// the path shows meanwhile. False with errno when the folder is not there
// afterwards (another party making it meanwhile is no failure).
bool MakeFolderPath(const std::string& folder, std::vector<std::string>* made,
                    const std::string& floor = "", int floor_dir = -1);
// Syncs each made folder and the folder it was made in, so the new entries
// last. False with errno (and the folder in *failed) at the first failure.
bool SyncMadeFolders(const std::vector<std::string>& made, std::string* failed);
// Removes the folders MakeFolderPath made (when nothing came into them
// meanwhile), innermost first: ones whose entries may not last are made
// again, and synced again, by the next that needs them. errno is kept.
void UnmakeFolders(const std::vector<std::string>& made);
// Deletes `path` and syncs its folder, so a power cut cannot bring back a
// file some record calls done. False with errno when either fails (a file
// that was not there is deleted).
bool RemoveForGood(const std::string& path);
// Takes the exclusive lock every store that appends to or replaces the
// file open at `fd` (at `path`) holds, without waiting: its callers hold
// the turn. False with errno: EAGAIN when another process (a reader that
// locks while it reads) holds it; the log then says once which file waits,
// and for which process.
bool LockWholeFile(int fd, const std::string& path);
// Fills the identity of the file open at `fd` that an append of `length`
// old bytes records (device, inode, birth time, checksum). False with errno.
bool AppendIdentity(int fd, int64_t length, StoreIntent* intent);
// The folder of a path ("" when it has no '/'), with its '/'.
std::string FolderOf(const std::string& path);
// The name of a path within its folder (all of it when it has no '/').
std::string Leaf(const std::string& path);
// `path` in one spelling, so two spellings of one file compare equal:
// repeated '/' and "." steps dropped. ".." is kept (through a symbolic
// link it is not the folder before it).
std::string NormalPath(const std::string& path);

}  // namespace tesseldesk
