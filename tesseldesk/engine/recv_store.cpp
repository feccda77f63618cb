#include "tesseldesk/engine/recv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/string_table.h"
#include "platform/tick.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/mode_flags.h"

namespace tesseldesk {
namespace {

// Serialises every store of the process.
std::mutex& StoreLock() {
  static std::mutex mu;
  return mu;
}

void Log(const std::string& text) { WriteCommLog(kLogSummary, 0, text, 0); }

// Our own text (the system has none): a received version that could not be
// stored waits in the spool, and this process stores it by itself once the
// receive folder takes it (the destination path).
constexpr char kKeptVersionText[] =
    "受信したファイルを保存できませんでした。保存できるようになり次第、%1に自動で保存します";

// How often kept versions are tried again while nothing else stores.
constexpr std::chrono::seconds kKeptRetryInterval{30};
// A store that meets an open append of another instance on its file takes
// over dead instances and tries again this many times, a pause apart.
constexpr int kBlockedTries = 50;
constexpr std::chrono::milliseconds kBlockedPause{100};

// "%s...(%d)" texts: a path and an error number.
void LogPathError(uint32_t id, const std::string& path, int error) {
  Log(qk::strings::Printf(EngineText(id).c_str(), path.c_str(), error));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // close(); false with errno when it reports an error.
  bool Close() {
    if (fd_ < 0) return true;
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0;
  }

 private:
  int fd_;
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// "NAME~n.EXT", or "NAME~n" when the file name has no extension.
std::string NumberedName(const std::string& folder, const std::string& file, int n) {
  std::size_t dot = file.rfind('.');
  if (dot == std::string::npos) return folder + file + "~" + std::to_string(n);
  return folder + file.substr(0, dot) + "~" + std::to_string(n) + file.substr(dot);
}

// A hidden temp name beside `file` for a store without a journal.
std::string LooseTempName(const std::string& folder, const std::string& file) {
  static std::atomic<unsigned> counter{0};
  char tail[48];
  std::snprintf(tail, sizeof tail, ".%x.%x.%x", unsigned(::getpid()), qk::GetTickCount32(), counter.fetch_add(1));
  return folder + "." + file + tail;
}

// Creates the temp file of a new or replacing file: exclusively, mode 0666
// less the umask, or the permission bits of `like` when that is a file.
// Never its set-user-ID, set-group-ID or sticky bits: a file a terminal
// sent must not run with anyone's rights.
int OpenTemp(const std::string& temp, const std::string& like) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  struct stat st;
  if (fd >= 0 && !like.empty() && ::stat(like.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    ::fchmod(fd, st.st_mode & 0777);
  return fd;
}

// Renames `temp` to `target` unless `target` exists. False with errno
// (EEXIST when it does).
bool RenameNoReplace(const std::string& temp, const std::string& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link cannot replace either.
  if (::link(temp.c_str(), target.c_str()) == 0) {
    ::unlink(temp.c_str());
    return true;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return false;
  if (Exists(target)) {
    errno = EEXIST;
    return false;
  }
  return ::rename(temp.c_str(), target.c_str()) == 0;
}

// 9112: the file could not be stored and is kept at `path`; the page hears
// it, and a later start keeps it for the operator (`journal` may be null).
void ReportWhereItIs(const std::string& path, ErrTextReceiver* window, RecvJournal* journal) {
  std::string text = qk::strings::Printf(EngineText(kStrSavedElsewhere).c_str(), path.c_str());
  Log(text);
  PostTransErrText(text, window);
  if (journal) journal->Kept(path);
}

// The rescue: the whole source into a new folder of the data folder named
// by the local time and the tick count. True when the copy is complete
// there and lasts; a failed copy leaves no partial file or empty folder
// behind.
bool RescueFile(const std::string& source, const std::string& file, ErrTextReceiver* window) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  uint32_t tick = qk::GetTickCount32();
  std::string folder;
  for (int attempt = 0;; ++attempt, ++tick) {
    char name[64];
    std::snprintf(name, sizeof name, "%04d%02d%02d%02d%02d%02d_%010u/", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, tick);
    folder = GetAppFolder() + name;
    if (::mkdir(folder.c_str(), 0777) == 0) break;  // one level only: the data folder must exist
    if (errno != EEXIST || attempt >= 100) return false;
  }
  std::string rescued = folder + file;
  Fd out(::open(rescued.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  bool ok = out.get() >= 0 && qk::fileio::CopyRest(in.get(), out.get()) && SyncFile(out.get(), rescued);
  ok = out.Close() && ok;
  // The source goes after this: the copy and both new entries must last.
  ok = ok && SyncMadeFolders({folder}, nullptr);
  if (!ok) {
    ::unlink(rescued.c_str());
    ::rmdir(folder.c_str());
    return false;
  }
  std::string text = qk::strings::Printf(EngineText(kStrSavedElsewhere).c_str(), rescued.c_str());
  Log(text);
  PostTransErrText(text, window);
  return true;
}

uint32_t ModeText(int mode) {
  return mode == kSameFileAppend    ? kStrModeAppend
         : mode == kSameFileNewName ? kStrModeNewName
                                    : kStrModeOverwrite;
}

// Folder and file name of a destination path.
void SplitDestination(const std::string& destination, std::string* folder, std::string* file) {
  std::size_t slash = destination.rfind('/');
  *folder = slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
  *file = slash == std::string::npos ? destination : destination.substr(slash + 1);
}

// How a file that was neither stored nor rescued is told.
enum class KeptReport {
  kWhereItIs,  // 9112 with its path, and a later start keeps it for the operator
  kWillStore,  // a version of this process: it will be stored by itself
  kPathOnly,   // a dead instance's version: 9112 with its path (a later start stores it)
};

// One store: what it works on and what became of it.
struct Job {
  std::string source, destination, folder, file;
  int mode = 0;
  ErrTextReceiver* window = nullptr;
  std::shared_ptr<RecvJournal> journal;
  KeptReport kept_report = KeptReport::kWhereItIs;
  bool retry = false;           // a kept version tried again: its failures were told
  bool foreign_source = false;  // the source is another instance's spool file
  bool last_try = true;         // when blocked, give up rather than wait
  uint64_t id = 0;  // its journal id, 0 without a journal
  StoreKind kind = StoreKind::kAppend;
  bool began = false;     // its intent is recorded
  bool leave_open = false;  // a failed append could not be cut back: the store stays open
  int last_error = 0;
  bool existed = false;
  bool stored = false;
  // Set when a sync the destination needs failed: the file stands but may
  // not last, so the source stays.
  bool unsynced = false;
  // Not stored, and kept where it is without a rescue: another instance's
  // open append on the file (blocked), or no record of the intent.
  bool blocked = false;
  bool not_recorded = false;
  Fd in;
  Fd dest_lock;  // the appended or replaced file's lock, until the end is recorded
  off_t size = 0;

  void Fail(uint32_t text, const std::string& path) {
    last_error = errno;
    if (!retry) LogPathError(text, path, last_error);
  }
  void Unsynced(const std::string& path) {
    last_error = errno;
    unsynced = true;
    if (!retry) LogPathError(kStrSaveFailed, path, last_error);
  }
  std::string Temp() const {
    return journal ? journal->TempName(folder, file, id) : LooseTempName(folder, file);
  }
  // What the journal records of this store, for a store of `kind`.
  StoreIntent Intent(StoreKind store_kind) const {
    StoreIntent intent;
    intent.kind = store_kind;
    intent.mode = mode;
    intent.source = source;
    intent.destination = destination;
    intent.source_length = size;
    intent.existed = existed;
    return intent;
  }
  // Records the intent durably. Without it a kill could leave the step half
  // done with no one to know it: the store does not go on.
  bool Begin(const StoreIntent& intent) {
    kind = intent.kind;
    if (!journal) return true;  // no instance could be made: nothing can be recorded
    if (journal->BeginStore(id, intent)) {
      began = true;
      return true;
    }
    not_recorded = true;
    Fail(kStrSaveFailed, destination);
    return false;
  }
};

// Makes the destination's folder when missing; the new folders are synced
// in their parents before anything is stored in them.
void PrepareFolder(Job& job) {
  std::vector<std::string> made;
  if (!MakeFolderPath(job.folder, &made)) {
    job.Fail(kStrCreateFailed, job.folder);
    return;
  }
  std::string failed;
  if (!made.empty() && !SyncMadeFolders(made, &failed)) job.Unsynced(failed);
}

// Tells where a file that was neither stored nor rescued is.
void ReportKept(Job& job) {
  switch (job.kept_report) {
    case KeptReport::kWhereItIs:
      ReportWhereItIs(job.source, job.window, job.journal.get());
      break;
    case KeptReport::kWillStore:
      if (!job.retry) {
        std::string text = qk::strings::FormatPositional(kKeptVersionText, {job.destination});
        Log(text);
        PostTransErrText(text, job.window);
      }
      break;
    case KeptReport::kPathOnly:
      ReportWhereItIs(job.source, job.window, nullptr);
      break;
  }
}

// The end of every store, under the store lock: the end is recorded, then
// the source goes once the file is stored durably or rescued, else the
// page hears where it stays; a stored file is logged.
int FinishStore(Job& job, StoreOutcome* outcome) {
  const bool keep_only = job.blocked || job.not_recorded;
  const bool rescued = !job.stored && !keep_only && RescueFile(job.source, job.file, job.window);
  job.in.Close();
  StoreOutcome result = job.stored ? StoreOutcome::kStored : rescued ? StoreOutcome::kRescued : StoreOutcome::kKept;
  const bool source_goes = (job.stored && !job.unsynced) || rescued;
  // Not stored, or stored without the sync that makes it last: the source
  // stays where it is, and the operator hears where.
  if (!source_goes) ReportKept(job);
  if (job.stored) LogStored(job.destination, job.mode, job.existed);
  if (job.began && !job.leave_open) {
    const StoreEnd end = job.stored ? (job.unsynced ? StoreEnd::kStoredUnsynced : StoreEnd::kStored) : StoreEnd::kFailed;
    // A failed append was cut back: that lasts before another store may
    // append (a start must not take later bytes for this store's).
    job.journal->EndStore(job.id, end, !job.stored && job.kind == StoreKind::kAppend);
  }
  job.dest_lock.Close();
  // Recorded first: a start that finds the source still there knows it
  // was stored.
  if (source_goes && !(job.foreign_source ? RemoveForGood(job.source) : ::unlink(job.source.c_str()) == 0)) {
    job.last_error = errno;
    LogPathError(kStrDeleteFailed, job.source, job.last_error);
  }
  if (outcome) *outcome = result;
  return job.stored ? 1 : 0;
}

// Writes the source into a new temp file (bytes synced, then closed).
// False when it could not; the temp file is gone then.
bool WriteTemp(Job& job, const std::string& temp, const std::string& like) {
  Fd out(OpenTemp(temp, like));
  if (out.get() < 0) {
    job.Fail(kStrOpenFailed, job.destination);
    return false;
  }
  bool ok = job.size == 0 || qk::fileio::CopyRest(job.in.get(), out.get());
  ok = ok && SyncFile(out.get(), temp);
  ok = out.Close() && ok;
  if (!ok) {
    job.Fail(kStrSaveFailed, job.destination);
    ::unlink(temp.c_str());
  }
  return ok;
}

// Syncs the folder where the store made or renamed an entry, with the store
// lock let go meanwhile: the sync is slow, and no other store needs to
// wait for it.
void SyncNewEntry(std::unique_lock<std::mutex>& lock, Job& job) {
  lock.unlock();
  const bool synced = SyncFolder(job.folder);
  const int sync_error = errno;
  lock.lock();
  if (!synced) {
    errno = sync_error;
    job.Unsynced(job.folder);
  }
}

// Overwrite. The replacement is written and synced before the store lock is
// taken, so the slow part never holds up other sessions' stores; under the
// lock it takes the destination's place.
int StoreByReplacement(Job& job, StoreOutcome* outcome) {
  const std::string temp = job.Temp();
  StoreIntent intent = job.Intent(StoreKind::kReplace);
  intent.temp = temp;
  intent.existed = Exists(job.destination);
  const bool written = job.Begin(intent) && WriteTemp(job, temp, job.destination);
  std::unique_lock<std::mutex> lock(StoreLock());
  job.existed = Exists(job.destination);
  if (written) {
    // An append of another process to the old file ends first.
    job.dest_lock.Reset(::open(job.destination.c_str(), O_RDONLY | O_CLOEXEC));
    if (job.dest_lock.get() >= 0) LockWholeFile(job.dest_lock.get());
    job.stored = ::rename(temp.c_str(), job.destination.c_str()) == 0;
    if (!job.stored) {
      job.Fail(kStrSaveFailed, job.destination);
      ::unlink(temp.c_str());
    }
  }
  if (job.stored) SyncNewEntry(lock, job);
  return FinishStore(job, outcome);
}

// A new file whole under a free name: `fixed` takes the destination only
// (an append to a missing file), else the first free numbered name. False
// with EEXIST when `fixed` and the destination appeared meanwhile (the
// temp file is gone and the store ended then).
bool StoreAsNewFile(Job& job, std::unique_lock<std::mutex>& lock, bool fixed) {
  const std::string temp = job.Temp();
  StoreIntent intent = job.Intent(StoreKind::kCreate);
  intent.temp = temp;
  if (!job.Begin(intent)) return true;
  if (!fixed) lock.unlock();  // the copy and its sync are this store's alone
  const bool written = WriteTemp(job, temp, "");
  if (!fixed) lock.lock();
  if (!written) return true;
  struct stat made;
  if (::stat(temp.c_str(), &made) != 0) {
    job.Fail(kStrSaveFailed, job.destination);
    ::unlink(temp.c_str());
    return true;
  }
  int e = 0;
  for (int n = 0;; ++n) {
    const std::string target = n == 0 ? job.destination : NumberedName(job.folder, job.file, n);
    if (Exists(target)) {
      if (fixed) {
        e = EEXIST;
        break;
      }
      continue;
    }
    if (job.journal && !job.journal->NoteFinal(job.id, target, uint64_t(made.st_dev), uint64_t(made.st_ino))) {
      job.not_recorded = true;
      job.Fail(kStrSaveFailed, job.destination);
      e = job.last_error;
      break;
    }
    if (RenameNoReplace(temp, target)) {
      job.stored = true;
      break;
    }
    e = errno;
    if (e != EEXIST) {
      job.Fail(kStrSaveFailed, job.destination);
      break;
    }
    if (fixed) break;
  }
  if (!job.stored) {
    ::unlink(temp.c_str());
    if (fixed && e == EEXIST && !job.not_recorded) {
      if (job.began) job.journal->EndStore(job.id, StoreEnd::kFailed, false);
      job.began = false;
      errno = EEXIST;
      return false;
    }
    return true;
  }
  SyncNewEntry(lock, job);
  return true;
}

// Append onto an existing file, under the store lock and the file's lock
// throughout: no other process appends meanwhile, and none while an
// interrupted append of a dead instance on it is not settled (blocked).
// Its old length and identity are recorded durably first, and a failure
// cuts the file back.
void AppendToFile(Job& job) {
  for (int tries = 0;; ++tries) {
    // Read too, for the bytes that identify the file (a file only its
    // owner's writes may reach is appended to all the same).
    Fd out(::open(job.destination.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (out.get() < 0 && errno == EACCES) out.Reset(::open(job.destination.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (out.get() < 0) {
      job.Fail(kStrOpenFailed, job.destination);
      return;
    }
    LockWholeFile(out.get());
    struct stat st, now;
    if (::fstat(out.get(), &st) != 0) {
      job.Fail(kStrOpenFailed, job.destination);
      return;
    }
    // The name may have gone to another file meanwhile (an overwrite).
    if ((::stat(job.destination.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) &&
        tries < 5)
      continue;
    const off_t old_size = st.st_size;
    if (job.size == 0) {
      job.stored = true;  // nothing to add
      return;
    }
    if (job.journal && (job.journal->HasOpenAppendOn(uint64_t(st.st_dev), uint64_t(st.st_ino)) ||
                        !OpenAppendsOfOthers(uint64_t(st.st_dev), uint64_t(st.st_ino)).empty())) {
      job.blocked = true;
      errno = EBUSY;
      if (job.last_try) job.Fail(kStrSaveFailed, job.destination);
      return;
    }
    StoreIntent intent = job.Intent(StoreKind::kAppend);
    intent.old_length = old_size;
    intent.existed = true;
    if (!AppendIdentity(out.get(), old_size, &intent)) {
      job.Fail(kStrOpenFailed, job.destination);
      return;
    }
    if (!job.Begin(intent)) return;
    bool ok = qk::fileio::CopyRest(job.in.get(), out.get()) && SyncFile(out.get(), job.destination);
    if (ok) {
      job.stored = true;
      job.dest_lock.Reset(out.release());
      return;
    }
    job.Fail(kStrSaveFailed, job.destination);
    // Nothing half-written stays: the old length, made to last.
    if (::ftruncate(out.get(), old_size) != 0 || !SyncFile(out.get(), job.destination)) {
      job.last_error = errno;
      // The torn bytes stay until a start cuts them back: the store stays
      // open, and no store appends to the file meanwhile.
      job.leave_open = true;
    }
    job.dest_lock.Reset(out.release());
    return;
  }
}

// One attempt at a store. -1 when it met another instance's open append on
// its file and may wait for it (nothing was changed then).
int StoreOnce(Job& job, StoreOutcome* outcome) {
  if (job.journal) job.id = job.journal->NewStoreId();
  std::unique_lock<std::mutex> lock(StoreLock(), std::defer_lock);
  if (job.mode != kSameFileOverwrite) lock.lock();
  PrepareFolder(job);
  job.in.Reset(::open(job.source.c_str(), O_RDONLY | O_CLOEXEC));
  if (job.in.get() < 0) {
    const bool missing = errno == ENOENT;
    if (!lock.owns_lock()) lock.lock();
    job.Fail(kStrOpenFailed, job.source);
    if (outcome) *outcome = missing ? StoreOutcome::kNoSource : StoreOutcome::kKept;
    return 0;
  }
  struct stat st;
  job.size = ::fstat(job.in.get(), &st) == 0 ? st.st_size : 0;

  if (job.mode == kSameFileOverwrite) return StoreByReplacement(job, outcome);

  job.existed = Exists(job.destination);
  if (job.mode == kSameFileNewName) {
    StoreAsNewFile(job, lock, false);
  } else if (!job.existed) {
    // A missing destination is made whole under its name; when it appeared
    // meanwhile, the source is appended to it after all.
    if (!StoreAsNewFile(job, lock, true)) {
      job.existed = true;
      job.id = job.journal ? job.journal->NewStoreId() : 0;
      ::lseek(job.in.get(), 0, SEEK_SET);
      AppendToFile(job);
    }
  } else {
    AppendToFile(job);
  }
  if (job.blocked && !job.last_try) return -1;
  return FinishStore(job, outcome);
}

struct StoreRequest {
  std::string source, destination;
  int mode = 0;
  ErrTextReceiver* window = nullptr;
  KeptReport kept_report = KeptReport::kWhereItIs;
  bool retry = false;
  bool foreign_source = false;
};

int Store(const StoreRequest& req, int* error, StoreOutcome* outcome) {
  std::shared_ptr<RecvJournal> journal = RecvJournal::Current();
  for (int attempt = 0;; ++attempt) {
    Job job;
    job.source = req.source;
    job.destination = req.destination;
    job.mode = req.mode;
    job.window = req.window;
    job.journal = journal;
    job.kept_report = req.kept_report;
    job.retry = req.retry;
    job.foreign_source = req.foreign_source;
    job.last_try = InRecovery() || attempt + 1 >= kBlockedTries;
    SplitDestination(req.destination, &job.folder, &job.file);
    if (req.mode != kSameFileAppend && req.mode != kSameFileNewName && req.mode != kSameFileOverwrite) {
      // Nothing is stored by a rule nobody knows; the file stays for the operator.
      std::lock_guard<std::mutex> lock(StoreLock());
      job.last_error = EINVAL;
      ReportKept(job);
      if (outcome) *outcome = StoreOutcome::kKept;
      if (error) *error = job.last_error;
      return 0;
    }
    const int result = StoreOnce(job, outcome);
    if (result >= 0) {
      if (error) *error = job.last_error;
      return result;
    }
    // An append of another instance on the file is open: when that
    // instance died, taking it over settles it; one still ending (or taken
    // over by another start) is waited for.
    RecoverReceivedFiles();
    if (attempt > 0) std::this_thread::sleep_for(kBlockedPause);
  }
}

std::string RecvFolderOf(const std::string& folder, int exist_sub, uint16_t id) {
  if (exist_sub == 1) return TerminalSubFolder(folder, id);
  return folder;
}

// Where a spooled version is stored: as MoveToRecvFolder would store it.
std::optional<std::string> DestinationOf(const SpooledVersion& version) {
  const VersionMeta& m = version.meta;
  return qk::ConfinePeerName(RecvFolderOf(m.recv_folder, m.exist_sub_recv_dir, m.terminal_id), m.name, m.encoding);
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// Versions of this process are stored one at a time, kept ones first.
std::mutex& VersionOrderLock() {
  static std::mutex mu;
  return mu;
}

// Stores a version of this process's spool. REQUIRES: VersionOrderLock.
int StoreOwnVersion(RecvJournal& journal, const SpooledVersion& version, const std::optional<std::string>& destination,
                    ErrTextReceiver* window, bool retry, StoreOutcome* outcome) {
  StoreOutcome result = StoreOutcome::kKept;
  int stored = 0;
  if (!destination) {
    // Never spooled for a name the work folder refused; the version stays.
    if (!retry) {
      LogPathError(kStrOpenFailed, DisplayName(version.meta.name, version.meta.encoding), EINVAL);
      std::lock_guard<std::mutex> lock(StoreLock());
      ReportWhereItIs(version.path, window, &journal);
    }
  } else {
    StoreRequest req;
    req.source = version.path;
    req.destination = *destination;
    req.mode = version.meta.same_file_mode;
    req.window = window;
    req.kept_report = KeptReport::kWillStore;
    req.retry = retry;
    int error = 0;
    stored = Store(req, &error, &result);
  }
  if (result != StoreOutcome::kKept) {
    journal.Unkeep(version.id);
    if (!Exists(version.path)) journal.VersionDone(version.id);
  } else if (destination) {
    journal.KeepVersion(version);
    ArmKeptVersionRetry();
  }
  if (outcome) *outcome = result;
  return stored;
}

// Tries the kept versions again, in the order received (those of
// `folder` only, unless it is empty); a version waits while one before it
// for the same destination does. REQUIRES: VersionOrderLock.
void RetryKept(RecvJournal& journal, const std::string& folder) {
  std::set<std::string> waiting;
  for (const SpooledVersion& v : journal.KeptVersions()) {
    const std::optional<std::string> destination = DestinationOf(v);
    if (!destination || waiting.count(*destination) > 0) continue;
    if (!folder.empty() && FolderOf(*destination) != folder) continue;
    StoreOutcome outcome = StoreOutcome::kKept;
    StoreOwnVersion(journal, v, destination, nullptr, true, &outcome);
    if (outcome == StoreOutcome::kKept) waiting.insert(*destination);
  }
}

// Tries kept versions again now and then, until the process ends.
class KeptRetry {
 public:
  void Arm() {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      thread = std::move(thread_);
    }
    cv_.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (cv_.wait_for(lock, kKeptRetryInterval, [this] { return stop_; })) break;
      lock.unlock();
      RetryKeptVersionsNow();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

KeptRetry& Retry() {
  // Never destroyed: the program stops it at its end (RetireRecvJournal).
  static KeptRetry* retry = new KeptRetry();
  return *retry;
}

}  // namespace

void LogStored(const std::string& destination, int mode, bool existed) {
  if (existed) {
    Log(qk::strings::FormatPositional(EngineText(kStrReceivedWithMode), {destination, EngineText(ModeText(mode))}));
  } else {
    Log(qk::strings::FormatPositional(EngineText(kStrReceived), {destination}));
  }
}

std::string DisplayName(const std::string& name, qk::NameEncoding enc) {
  if (enc == qk::NameEncoding::kCp932) {
    if (auto utf8 = qk::cp::Cp932ToUtf8(name)) return *utf8;
    std::string shown;
    for (unsigned char c : name) shown += c < 0x80 ? char(c) : '?';
    return shown;
  }
  return name;
}

std::string TerminalSubFolder(const std::string& folder, uint16_t id) {
  const char* separator = folder.empty() || folder.back() == '/' ? "" : "/";
  return qk::strings::Printf("%s%s%05u/", folder.c_str(), separator, unsigned(id));
}

void PostTransErrText(const std::string& text, ErrTextReceiver* window) {
  if (window && !IsQuietMode()) window->PostErrText(text);
}

int StoreReceivedFile(const std::string& source, const std::string& destination, int mode, int* error,
                      ErrTextReceiver* window, StoreOutcome* outcome) {
  StoreRequest req;
  req.source = source;
  req.destination = destination;
  req.mode = mode;
  req.window = window;
  return Store(req, error, outcome);
}

int StorePeerFile(const std::string& work_folder, const std::string& recv_folder,
                  const std::string& name, qk::NameEncoding encoding, int mode, int* error,
                  ErrTextReceiver* window, StoreOutcome* outcome) {
  std::optional<std::string> source = qk::ConfinePeerName(work_folder, name, encoding);
  std::optional<std::string> destination = qk::ConfinePeerName(recv_folder, name, encoding);
  if (!source || !destination) {
    LogPathError(kStrOpenFailed, DisplayName(name, encoding), EINVAL);
    if (error) *error = EINVAL;
    if (outcome) *outcome = StoreOutcome::kKept;
    return 0;
  }
  return StoreReceivedFile(*source, *destination, mode, error, window, outcome);
}

int MoveToRecvFolder(const SCommTarget& target, const std::string& name, ErrTextReceiver* window,
                     qk::NameEncoding encoding) {
  int error = 0;
  return StorePeerFile(target.work_folder, RecvFolderOf(target.recv_folder, target.ExistSubRecvDir, target.head.id),
                       name, encoding, target.GetSameFile, &error, window);
}

int StoreVersion(const SpooledVersion& version, ErrTextReceiver* window, StoreOutcome* outcome) {
  std::lock_guard<std::mutex> order(VersionOrderLock());
  std::shared_ptr<RecvJournal> journal = RecvJournal::Current();
  const std::optional<std::string> destination = DestinationOf(version);
  if (!journal) {
    // The instance is gone (the data folder changed or cannot hold it any
    // more): the file is stored without the spool's bookkeeping, and told
    // where it is when it cannot be.
    if (!destination) {
      LogPathError(kStrOpenFailed, DisplayName(version.meta.name, version.meta.encoding), EINVAL);
      if (outcome) *outcome = StoreOutcome::kKept;
      return 0;
    }
    int error = 0;
    return StoreReceivedFile(version.path, *destination, version.meta.same_file_mode, &error, window, outcome);
  }
  if (destination) {
    // What waits for the same folder goes first, in order; while a version
    // for the same file still waits, this one waits behind it.
    RetryKept(*journal, FolderOf(*destination));
    for (const SpooledVersion& kept : journal->KeptVersions()) {
      if (DestinationOf(kept) != destination) continue;
      journal->KeepVersion(version);
      std::string text = qk::strings::FormatPositional(kKeptVersionText, {*destination});
      Log(text);
      PostTransErrText(text, window);
      if (outcome) *outcome = StoreOutcome::kKept;
      return 0;
    }
  }
  return StoreOwnVersion(*journal, version, destination, window, false, outcome);
}

void StoreTakenOverVersion(const SpooledVersion& version, StoreOutcome* outcome) {
  const std::optional<std::string> destination = DestinationOf(version);
  if (!destination) {
    LogPathError(kStrOpenFailed, DisplayName(version.meta.name, version.meta.encoding), EINVAL);
    if (outcome) *outcome = StoreOutcome::kKept;
    return;
  }
  StoreRequest req;
  req.source = version.path;
  req.destination = *destination;
  req.mode = version.meta.same_file_mode;
  req.kept_report = KeptReport::kPathOnly;
  req.foreign_source = true;
  int error = 0;
  Store(req, &error, outcome);
}

void RetryKeptVersionsNow() {
  std::shared_ptr<RecvJournal> journal = RecvJournal::Current();
  if (!journal) return;
  journal->Writable();  // a broken journal is mended as soon as it can be
  std::lock_guard<std::mutex> order(VersionOrderLock());
  RetryKept(*journal, "");
}

void ArmKeptVersionRetry() {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(StopKeptVersionRetry); });
  Retry().Arm();
}

void StopKeptVersionRetry() { Retry().Stop(); }

bool RescueKeptFile(const std::string& path, const std::string& name) {
  std::lock_guard<std::mutex> lock(StoreLock());
  if (!RescueFile(path, name, nullptr)) return false;
  ::unlink(path.c_str());
  return true;
}

}  // namespace tesseldesk
