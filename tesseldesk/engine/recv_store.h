#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/confine.h"
#include "tesseldesk/engine/mailbox.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/engine/recv_spool.h"
#include "tesseldesk/engine/trans_records.h"

// Storing received files: the library writes each file a terminal sends into
// the session's work folder; storing moves it into the receive folder by the
// target's same-name rule. A file that cannot be stored is rescued into a
// new time-stamped folder of the data folder, or stays in the work folder;
// the page is told where it is. Every store of the process runs under one
// lock (taken before the communication log's), so stores never overlap.
// Log lines are summary lines with terminal id 0 and code 0; the error
// numbers in them are errno values.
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
  kStored,   // at its destination
  kRescued,  // not stored, but safe in a rescue folder of the data folder
  kKept,     // neither: it stays where it was (the operator was told, or
             // it could not be read)
  kNoSource, // there was no such file to store
};

// Stores `source` (a file in a work folder or the spool) as `destination`
// (a full path in the receive folder, its folder created when missing) by
// `mode`:
// - append: the source is added to the end of the destination; a missing
//   destination is made whole under its name (as a new name is);
// - new name: the destination itself when free, else the first free
//   "NAME~n.EXT" (or "NAME~n" without an extension), n = 1, 2, ...;
// - overwrite: the old file is replaced as a whole; the new file has the
//   old one's permission bits (never its set-ID or sticky bits).
// A kill or power cut at any moment leaves the destination as it was or
// as stored, never in part: a new or replacing file is written under a
// hidden temp name in its folder, synced and renamed into place, and an
// append records the old length durably first (the process's RecvJournal
// names each such step, so a later start puts back or completes what a
// kill interrupted). Folders the store makes are synced in their parents.
// The source is deleted only once the destination is durable (the written
// bytes and every new entry synced); when a sync fails the file stands
// but the source is kept, and the operator is told where (9112) besides
// the failure (9111 with the path and errno). A zero-length source leaves
// an existing file unchanged when appending and stores an empty file
// otherwise. On success 9097 (the destination existed; with the mode's
// name) or 9103 is logged. When the destination cannot be opened or
// written, the source is rescued (9112 with the rescued path, told to the
// page) and then deleted; when that fails too it stays where it is (9112
// with its path). A source that cannot be opened stays (9089) and nothing
// is rescued. An unknown mode stores nothing and keeps the source (9112
// with its path, EINVAL).
// Returns 1 when the file reached its destination, else 0; `*error` (when
// given) is the errno of the last failed step, 0 when none failed;
// `*outcome` (when given) what became of the file.
int StoreReceivedFile(const std::string& source, const std::string& destination, int mode, int* error,
                      ErrTextReceiver* window, StoreOutcome* outcome = nullptr);

// Stores the file `name` that came from a terminal (in `encoding`): from
// `work_folder` into `recv_folder`, each joined through the confinement
// helper. A name the helper refuses (absolute, a drive, "..", control
// bytes) stores nothing: 9089 with the name and EINVAL.
int StorePeerFile(const std::string& work_folder, const std::string& recv_folder, const std::string& name,
                  qk::NameEncoding encoding, int mode, int* error, ErrTextReceiver* window,
                  StoreOutcome* outcome = nullptr);

// Stores the file `name` a listening target received: from its work folder
// into its receive folder (or that folder's sub-folder "%05d" of the
// terminal id when ExistSubRecvDir is 1) by its GetSameFile.
// A file name for the log and messages: a CP932 name in UTF-8, or its ASCII
// bytes with '?' for the others when it does not convert; a UTF-8 name as it
// is.
std::string DisplayName(const std::string& name, qk::NameEncoding enc);

// The sub-folder "%05u/" of a terminal id in `folder` (separated by '/'
// unless `folder` is empty or ends with one).
std::string TerminalSubFolder(const std::string& folder, uint16_t id);

int MoveToRecvFolder(const SCommTarget& target, const std::string& name, ErrTextReceiver* window,
                     qk::NameEncoding encoding = qk::NameEncoding::kCp932);

// Stores a version a listening page took into the spool: from its spool
// file to where MoveToRecvFolder would store its name, by its same-file
// mode. Once the file has gone (stored or rescued) the version is done.
// Versions are stored in the order received: the versions kept before for
// the same folder are tried first, and while one for the same file still
// waits, this one waits behind it. A version that can be neither stored
// nor rescued is kept in the spool, and the log and the page hear that it
// will be stored by itself; this process tries it again before the next
// store into its folder and every 30 seconds.
int StoreVersion(const SpooledVersion& version, ErrTextReceiver* window, StoreOutcome* outcome = nullptr);

// Stores a version a dead instance had spooled (a start taking it over):
// as StoreVersion, without the kept versions of this process; one that
// cannot be stored stays where it is (9112 with its path) for a later
// start.
void StoreTakenOverVersion(const SpooledVersion& version, StoreOutcome* outcome);

// Tries this process's kept versions again now (and mends a broken
// journal when it can).
void RetryKeptVersionsNow();
// Starts the retries of kept versions (at most one thread), and stops them
// (the program's end).
void ArmKeptVersionRetry();
void StopKeptVersionRetry();

// The log line of a stored file: 9097 with the mode's name when the
// destination was there before, else 9103.
void LogStored(const std::string& destination, int mode, bool existed);

// A file kept for the operator (`path`, named `name`) moved into a new
// rescue folder of the data folder: copied, synced, logged (9112 with the
// rescued path) and then deleted where it was. False when it stays.
bool RescueKeptFile(const std::string& path, const std::string& name);

namespace testing {
// Replaces every sync of a store and of the spool with `sync`, given what
// is synced: a folder (ending in '/'; "./" for the current one) or a file's
// path (the journal's path for its records); false with errno fails it.
// Null: the real fsync again. Tests only.
void SetStoreSync(std::function<bool(const std::string& path)> sync);
}  // namespace testing

}  // namespace tesseldesk
