#pragma once
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/confine.h"
#include "tesseldesk/engine/mailbox.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/engine/recv_journal.h"
#include "tesseldesk/engine/trans_records.h"

// Storing one received file into its receive folder, by the target's
// same-name rule, with every step a later start must know of recorded in
// the data folder's journal first (recv_journal.h). A file that cannot be
// stored is rescued into a new time-stamped folder of the data folder, or
// stays where it is; the page is told where it is. A store runs while its
// caller holds the turn of the journal, so stores of a data folder never
// overlap, whichever process makes them. Log lines are summary lines with
// terminal id 0 and code 0; the error numbers in them are errno values.
//
// The order of stores, the turn and the takeover of dead owners belong to
// the caller (recv_spool.h).
//
// The spool's rules, and where each is decided:
// - A version told OK is stored once, in the order told per destination,
//   where a user finds it: in its receive folder on that folder's own
//   drive, or in a rescue folder the log names (StoreFile, StoreFiles;
//   the order and the waiting behind an earlier version: recv_spool.h).
// - A receive folder's drive is the mount recorded as stores succeed
//   (recv_folder.h: FindDrive, DriveReady, OnDrive, NoteDrive). While it is
//   not mounted, nothing is made or written at or below its mount point and
//   stores wait, said once; another drive mounted there is the folder from
//   then on.
// - Whether a folder is still the receive folder a store was for: its
//   birth and file system, through one descriptor (OpenFolder::Same, asked
//   by the settle's Opened); a folder gone while its drive is here, or
//   another one at the path, puts the store back.
// - Whether a store's file stands: its bytes (a new or replacing file
//   begins with them, an append holds them after its old bytes), its birth
//   where the file system keeps one, looked at on the mount synced
//   (Stands; StillItsFile for a file of its own edited in place).
// - Whether a file gone from its name was taken by another party, or may
//   have been undone by a crash or an unmount: JudgeMissing alone (a take a
//   live watch saw on that folder, a take recorded in this boot on that
//   mount, or a store undisturbed on a mount id the kernel never gives
//   again); else it is stored again and the log says a second copy may
//   stand.
// - A failed folder sync is never made good by a later one: the entries it
//   covered are made again before a store is confirmed (MakeEntryAgain,
//   BackFromAside), and the journal is written anew after its own sync
//   failed (recv_journal.h).
// - A settle removes only what it can show is its own: a temp file named
//   by its record in the folder it made, a rescue copy in the folder its
//   rescue made before any record named it.
namespace tesseldesk {

enum SameFileMode : int {
  kSameFileAppend = 0,     // append to an existing file
  kSameFileNewName = 1,    // first free name of NAME~n.EXT
  kSameFileOverwrite = 2,  // replace it
};

// The page's error window: the storing messages (where a file went when it
// could not be stored) arrive here as text.
class ErrTextReceiver {
 public:
  virtual ~ErrTextReceiver() = default;
  // Any thread; must only queue the text for the page's own thread.
  virtual void PostErrText(std::string text) = 0;
};

// An ErrTextReceiver that queues the texts for a window of
// platform/message_window.h and posts WM_FT_ERRTEXT to it; the window's
// handler takes them with TakeAll.
class ErrTextMailbox : public ErrTextReceiver, public WindowMailbox<std::string> {
 public:
  explicit ErrTextMailbox(uint32_t hwnd) : WindowMailbox(hwnd, WM_FT_ERRTEXT) {}
  void PostErrText(std::string text) override { Put(std::move(text)); }
};

// Unless in quiet mode, hands `text` to `window` (nothing when null).
void PostTransErrText(const std::string& text, ErrTextReceiver* window);

// What became of a received file.
enum class StoreOutcome {
  kStored,    // at its destination
  kRescued,   // not stored, but safe in a rescue folder of the data folder
  kKept,      // neither: it stays where it was (the operator was told, or
              // it could not be read)
  kNoSource,  // there was no such file to store
};

// A file name for the log and messages: a CP932 name in UTF-8, or its ASCII
// bytes with '?' for the others when it does not convert; a UTF-8 name as it
// is.
std::string DisplayName(const std::string& name, qk::NameEncoding enc);

// The sub-folder "%05u/" of a terminal id in `folder` (separated by '/'
// unless `folder` is empty or ends with one).
std::string TerminalSubFolder(const std::string& folder, uint16_t id);

// The receive folder of a target's files: `folder`, or its terminal's
// sub-folder when `exist_sub` is 1.
std::string RecvFolderOf(const std::string& folder, int exist_sub, uint16_t id);

// Where a spooled version is stored: as MoveToRecvFolder would store its
// name. Nullopt for a name the confinement rule refuses.
std::optional<std::string> DestinationOf(const SpooledVersion& version);

// The log line of a stored file: 9097 with the mode's name when the
// destination was there before, else 9103.
void LogStored(const std::string& destination, int mode, bool existed);

// Our own text (the system has none): a received version that could not be
// stored waits in the spool and is stored by itself once the receive folder
// takes it (%1: the destination path).
extern const char kKeptVersionText[];

// The turn a store runs under: the journal's (across processes), or, when
// no journal could be opened, the process's own store lock.
class StoreTurn {
 public:
  explicit StoreTurn(RecvJournal::Turn& turn) : journal_(&turn.journal()) {}
  StoreTurn();  // no journal: waits for the process's store lock
  ~StoreTurn();
  StoreTurn(const StoreTurn&) = delete;
  StoreTurn& operator=(const StoreTurn&) = delete;
  RecvJournal* journal() const { return journal_; }
  // Where rescue folders are made.
  std::string data_folder() const;

 private:
  RecvJournal* journal_ = nullptr;
  std::unique_lock<std::mutex> loose_;
};

// How a file that was neither stored nor rescued is told.
enum class KeptReport {
  kWhereItIs,  // 9112 with its path; it is recorded as kept for the operator
  kWillStore,  // a spooled version: it will be stored by itself (told once)
  kSilent,     // nothing (tried again, or waiting for its turn)
};

struct StoreRequest {
  std::string source, destination;
  int mode = 0;
  uint64_t version = 0;  // the journal's version, 0 for a file of a work folder
  ErrTextReceiver* window = nullptr;
  KeptReport kept_report = KeptReport::kWhereItIs;
  bool retry = false;  // tried before: its failures were logged then
};

struct StoreResult {
  int stored = 0;  // 1 when the file reached its destination
  StoreOutcome outcome = StoreOutcome::kKept;
  int error = 0;  // errno of the last failed step
  // Kept without a try: the destination waits for a store that is still
  // open on it, or for its folder's sync; or the intent could not be
  // recorded.
  bool blocked = false;
  // Kept because another process holds the destination's lock (a reader):
  // the log said so once; it is tried again soon.
  bool locked = false;
  // Kept because an earlier store of the destination is not settled or
  // its folder's sync has not confirmed it yet, or its receive folder's
  // drive is away (`away` too): it is tried again after it.
  bool held = false;
  bool away = false;
};

// Stores `req.source` as `req.destination` (a full path; its folder made
// when missing) by `req.mode`:
// - append: the source is added to the end of the destination; a missing
//   destination is made whole under its name (as a new name is);
// - new name: the destination itself when free, else the first free
//   "NAME~n.EXT" (or "NAME~n" without an extension), n = 1, 2, ...;
// - overwrite: the old file is replaced as a whole; the new file has the
//   old one's permission bits (never its set-ID or sticky bits).
// A kill or power cut at any moment leaves the destination as it was or
// as stored, never in part: a new or replacing file is written under a
// hidden temp name in its folder, synced and renamed into place, and an
// append records the old length durably first; each step is named in the
// journal before it is taken, so the next turn settles what a kill
// interrupted (SettleStores). Folders the store makes are synced in their
// parents. The source goes only once the destination is durable (the
// bytes and every new entry synced); when the folder's sync fails the
// file stands, the store is unconfirmed and the source stays until a later
// sync of the folder confirms it (9111 with the folder and errno besides
// the store line); a folder its file system cannot sync counts as synced
// (recvfs::SyncFolder). A zero-length source leaves an existing file unchanged
// when appending and stores an empty file otherwise. On success 9097 (the
// destination existed; with the mode's name) or 9103 is logged. When the
// destination cannot be opened or written, the source is rescued (9112
// with the rescued path, told to the page) and then deleted; when that
// fails too it stays where it is, told by `req.kept_report`. A source that
// cannot be opened stays (9089) and nothing is rescued. An unknown mode
// stores nothing and keeps the source (EINVAL). A destination a store that
// could not be settled is still open on waits: the file is kept, not
// rescued (9111 with EBUSY). A destination that is not a regular file (a
// FIFO, a folder, a device or a socket under its name; a symbolic link is
// followed) takes nothing, in append and overwrite mode: the file is kept,
// not rescued (blocked, ENXIO), and the log says so once until a file is
// stored there; in new-name mode its name is simply not free.
// REQUIRES: `turn` is held.
StoreResult StoreFile(StoreTurn& turn, const StoreRequest& req);

// A stored file whose source is still to go.
struct StoredSource {
  uint64_t id = 0;  // its store, 0 without one
  StoreIntent intent;
};

// The sources of files StoreFiles stored that go once the turn is let go,
// so the next turn need not wait for their syncs (and the files they
// replaced are let go then too); a settle meanwhile leaves them to this.
// What cannot go is left to the next turn.
class LeftSources {
 public:
  LeftSources() = default;
  ~LeftSources() { Remove(); }
  LeftSources(const LeftSources&) = delete;
  LeftSources& operator=(const LeftSources&) = delete;
  // Removes them as StoreFile would have (those of one folder with one
  // sync of it). Needs no turn.
  void Remove();

 private:
  friend struct LeftSourcesAccess;
  RecvJournal* journal_ = nullptr;
  std::vector<StoredSource> sources_;
  // The locks of the files they replaced (descriptors): closing the last
  // name of a file frees it, which takes a while.
  std::vector<int> locks_;
};

// Stores that join a group of StoreFiles while its files are written
// (only overwrites of work-folder files can); asked now and then, it gives
// none when none waits.
using MoreStores = std::function<std::vector<StoreRequest>()>;

// StoreFile for each of `reqs`, in this order, the files of one folder
// together where they can (overwrites of work-folder files: one sync of
// the journal, of each folder and of each work folder for them all, their
// files written at once). The results in the same order, then those of the
// stores `more` gave, in the order given. With `left`, their sources go
// when it says (LeftSources::Remove).
// REQUIRES: `turn` is held.
std::vector<StoreResult> StoreFiles(StoreTurn& turn, const std::vector<StoreRequest>& reqs,
                                    LeftSources* left = nullptr, const MoreStores& more = nullptr);

struct SettleReport {
  std::size_t completed = 0;  // interrupted stores found complete
  std::size_t repaired = 0;   // torn appends cut back
  std::size_t put_back = 0;   // interrupted stores undone (their source waits again)
  std::size_t rescued = 0;    // interrupted rescues found whole
  std::size_t redone = 0;     // interrupted stores of work-folder files stored again
  std::size_t unsettled = 0;  // stores that could not be settled now
  std::size_t locked = 0;     // ... of them, as another process locks their file
  std::size_t away = 0;       // ... of them, as the drive of their folder is away
};

// Settles what the journal says is not ended: a store that did not end is
// found complete or put back as it was (a work-folder file is then stored
// again, a version waits again); an unconfirmed store is confirmed once
// its folder syncs. A file that is gone was taken by a reader when the
// journal proves it was in place in the running boot (an unconfirmed
// store's end, or a new file's recorded name and its temp file gone), and
// its store is done; otherwise a crash may have undone it, and it is put
// back. The spool files of versions done go for good. A store that cannot
// be settled stays open, and its destination takes nothing until it is.
// REQUIRES: `turn` is held, with a journal.
void SettleStores(StoreTurn& turn, SettleReport* report);

// 9112 with `path`: a file that could be neither stored nor rescued stays
// there for the operator (a start rescues it should the process die).
void TellKept(const std::string& path, ErrTextReceiver* window);

// Whether a store still open (not settled), or one whose folder's sync has
// not confirmed it yet, holds `destination` back: a store there must wait
// (versions of one file are stored, and confirmed, in the order told).
bool DestinationHeld(const JournalState& state, const std::string& destination);

// The session of `folder`, a work folder of `journal`'s owner, ended while
// a file the spool keeps was still in it (its store not confirmed): once
// no store names a file there and the folder holds nothing, the folder
// goes and its record is forgotten, when a store removes its last file or
// at ClearReleasedWorkFolders. This process's alone: what it leaves when
// it dies is the takeover's.
void ReleaseWorkFolder(RecvJournal& journal, const std::string& folder);
// The released work folders of `journal` that may go now go (their last
// file went by another process's store).
void ClearReleasedWorkFolders(RecvJournal& journal);

// A file left where no one will store it (`path`, named `name`) moved into
// a new rescue folder of the data folder: copied, synced, logged (9112 with
// the rescued path) and then deleted where it was. False when it stays.
// REQUIRES: `turn` is held.
bool RescueLeftFile(StoreTurn& turn, const std::string& path, const std::string& name);

namespace testing {
// The time and tick count rescue folders are named by, as `clock` gives
// them (null: the real ones): rescues in one tick, at will.
void SetRescueClock(std::function<std::pair<std::time_t, uint32_t>()> clock);
}  // namespace testing

}  // namespace tesseldesk
