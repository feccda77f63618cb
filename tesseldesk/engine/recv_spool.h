#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tesseldesk/engine/recv_journal.h"
#include "tesseldesk/engine/recv_store.h"
#include "tesseldesk/engine/recv_takeover.h"
#include "tesseldesk/engine/recv_wait.h"

// Received files, from the terminal's OK to the receive folder.
//
// A listening page takes each file a terminal hands over into the spool of
// the data folder (RecvJournal::Spool) before the terminal hears OK, and
// later asks for it to be stored (StoreVersion). Whoever holds the data
// folder's turn stores every version waiting, of any process, in the order
// they were taken, settling first what a store that did not end left open:
// so the versions of one file are stored in the order their terminals heard
// OK, whichever process told them. A version that can be neither stored
// nor rescued waits, and those behind it for the same file wait with it; it
// is tried again before the next store into its folder and by the
// program's retries. Files a transfer fetched are stored from their work
// folders (StoreReceivedFile) under the same turn.
//
// This is the one way through the spool: the journal (recv_journal.h)
// knows records, the store (recv_store.h) one file, the takeover
// (recv_takeover.h) dead owners; only this part orders them, and only the
// program's start, a store's caller and the retry thread it owns call it.
namespace tesseldesk {

// The journal of this process for the current data folder, opened on first
// use (it takes nothing over by itself). Null when it cannot be opened; the
// reason is logged once, *error receives its errno.
std::shared_ptr<RecvJournal> ProcessJournal(int* error = nullptr);

// Stores `source` as `destination` by `mode` (see StoreFile) once every
// version waiting for the same destination has been stored. A destination
// that must wait (a version before it is kept, a store still open on it)
// keeps the file where it is (9112 with its path). Returns 1 when the file
// reached its destination, else 0; `*error` (when given) is the errno of
// the last failed step, 0 when none failed; `*outcome` (when given) what
// became of the file. Without a journal the file is stored all the same,
// without records. The stores of this process that wait for the turn at
// once are made together by whichever of them takes it (StoreFiles).
int StoreReceivedFile(const std::string& source, const std::string& destination, int mode,
                      int* error, ErrTextReceiver* window, StoreOutcome* outcome = nullptr);
// The same against `journal` (null: without records).
int StoreReceivedFileIn(RecvJournal* journal, const std::string& source,
                        const std::string& destination, int mode, int* error,
                        ErrTextReceiver* window, StoreOutcome* outcome = nullptr);

// Stores the file `name` that came from a terminal (in `encoding`): from
// `work_folder` into `recv_folder`, each joined through the confinement
// helper. A name the helper refuses (absolute, a drive, "..", control
// bytes) stores nothing: 9089 with the name and EINVAL.
int StorePeerFile(const std::string& work_folder, const std::string& recv_folder,
                  const std::string& name, qk::NameEncoding encoding, int mode, int* error,
                  ErrTextReceiver* window, StoreOutcome* outcome = nullptr);

// Stores the file `name` a listening target received: from its work folder
// into its receive folder (or that folder's sub-folder "%05d" of the
// terminal id when ExistSubRecvDir is 1) by its GetSameFile.
int MoveToRecvFolder(const SCommTarget& target, const std::string& name, ErrTextReceiver* window,
                     qk::NameEncoding encoding = qk::NameEncoding::kCp932);

// The page that took `version` hears what becomes of it (`window`) until
// StoreVersion has returned for it.
void TellVersionTo(const RecvJournal& journal, uint64_t version, ErrTextReceiver* window);

// Stores a version a listening page took (and every version waiting before
// it). When the turn does not come within a few seconds (another process
// stores a long time) it waits in the spool for that store or the retries.
// A version that can be neither stored nor rescued is kept in the spool,
// and the log and the page hear that it will be stored by itself. Returns 1
// when this call stored it.
int StoreVersion(const SpooledVersion& version, ErrTextReceiver* window,
                 StoreOutcome* outcome = nullptr);
int StoreVersionIn(RecvJournal& journal, const SpooledVersion& version, ErrTextReceiver* window,
                   StoreOutcome* outcome = nullptr);

// What a start found and did.
struct RecoveryReport {
  std::size_t versions = 0;      // versions waiting that a start took over
  std::size_t stored = 0;        // ... of them stored
  std::size_t rescued = 0;       // files moved to rescue folders
  std::size_t left = 0;          // files that could be neither (still where they were)
  std::size_t repaired = 0;      // torn appends cut back
  std::size_t completed = 0;     // interrupted stores found complete
  std::size_t work_folders = 0;  // work folders cleared
  std::size_t work_files_removed = 0;
  std::size_t work_files_stored = 0;
};

// The program's start, once the communication log is open: settles what
// stores that did not end left open, stores every version waiting (kept
// ones too), clears what dead owners left, and says so in the log.
RecoveryReport RecoverReceivedFiles();
RecoveryReport RecoverIn(RecvJournal& journal);

// Tries every waiting version again now, settles and takes over what it
// can (the retries do this every 30 seconds).
void RetryKeptVersionsNow();
void RetryIn(RecvJournal& journal);

// The program's retries: started at its start, stopped at its end (a stop
// ends a retry under way after the store it is in; nothing starts after
// it). Idempotent. Besides every 30 seconds (every second while a version
// waits for a file another process locks), they run as soon as an owner of
// the spool is found dead (looked for every second), so what a killed
// instance left is settled and stored at once. The stop is the program's
// (BeginReceivedFileStop).
void StartKeptVersionRetry();
void StopKeptVersionRetry();

// A session's work folder below `temp_root` (with a trailing '/'), of a
// listening session or of a transfer, recorded in the journal so a start
// clears it should this process die with it; nullopt (errno) when it
// cannot be made.
std::optional<std::string> MakeSessionWorkFolder(const std::string& temp_root, bool listening);
// The session removed its work folder.
void ForgetSessionWorkFolder(const std::string& folder);
// The session ended with a file the spool keeps still in its work folder
// (a store not confirmed yet): the folder goes, and is forgotten, once the
// spool has removed its last file (ReleaseWorkFolder).
void ReleaseSessionWorkFolder(const std::string& folder);

// At the program's end: the retries stop, what the watches saw is recorded
// (and settled, when the turn comes within a moment), and this owner's
// spool folder goes when nothing in it waits.
void RetireRecvJournal();
// The same for `journal` alone (the retries are the caller's).
void RetireJournal(RecvJournal& journal);

namespace testing {
// The process's journal is opened anew at the next use (the old one dies
// as a killed process's would), and the retries may start again.
void ForgetRecvJournal();
// How often the retries run (30 s).
void SetRetryIntervalForTest(std::chrono::milliseconds interval);
// How often the retries look for owners that died (1 s).
void SetDeathWatchForTest(std::chrono::milliseconds interval);
// What one second of the retries does, now, for `journal` (null: none):
// the watches' events read and, when `due`, the waiting versions tried.
void RunRetrySecond(RecvJournal* journal, bool due);
}  // namespace testing

}  // namespace tesseldesk
