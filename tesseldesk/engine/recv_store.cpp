#include "tesseldesk/engine/recv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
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

// One store: what it works on and what became of it.
struct Job {
  std::string source, destination, folder, file;
  int mode = 0;
  ErrTextReceiver* window = nullptr;
  std::shared_ptr<RecvJournal> journal;
  uint64_t id = 0;  // its journal id, 0 without a journal
  int last_error = 0;
  bool existed = false;
  bool stored = false;
  // Set when a sync the destination needs failed: the file stands but may
  // not last, so the source stays.
  bool unsynced = false;
  Fd in;
  off_t size = 0;

  void Fail(uint32_t text, const std::string& path) {
    last_error = errno;
    LogPathError(text, path, last_error);
  }
  void Unsynced(const std::string& path) {
    last_error = errno;
    unsynced = true;
    LogPathError(kStrSaveFailed, path, last_error);
  }
  std::string Temp() const {
    return journal ? journal->TempName(folder, file, id) : LooseTempName(folder, file);
  }
  void Begin(const StoreIntent& intent) {
    // Without a durable record a kill could leave the step half done with
    // no one to know it; the store goes on, as storing matters more.
    if (journal) journal->BeginStore(id, intent);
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

// The end of every store, under the store lock: the source goes once the
// file is stored durably or rescued, else the page hears where it stays; a
// stored file is logged.
int FinishStore(Job& job, StoreOutcome* outcome) {
  const bool rescued = !job.stored && RescueFile(job.source, job.file, job.window);
  job.in.Close();
  StoreOutcome result = job.stored ? StoreOutcome::kStored : rescued ? StoreOutcome::kRescued : StoreOutcome::kKept;
  if ((job.stored && !job.unsynced) || rescued) {
    if (::unlink(job.source.c_str()) != 0) {
      job.last_error = errno;
      LogPathError(kStrDeleteFailed, job.source, job.last_error);
    }
  } else {
    // Not stored, or stored without the sync that makes it last: the
    // source stays where it is, and the operator hears where.
    ReportWhereItIs(job.source, job.window, job.journal.get());
  }
  if (job.stored) LogStored(job.destination, job.mode, job.existed);
  if (job.journal) job.journal->EndStore(job.id, job.stored);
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
  job.Begin({StoreKind::kReplace, job.mode, job.source, job.destination, temp, 0, 0, 0, job.size,
             Exists(job.destination)});
  const bool written = WriteTemp(job, temp, job.destination);
  std::unique_lock<std::mutex> lock(StoreLock());
  job.existed = Exists(job.destination);
  if (written) {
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
// temp file is gone then).
bool StoreAsNewFile(Job& job, std::unique_lock<std::mutex>& lock, bool fixed) {
  const std::string temp = job.Temp();
  job.Begin({StoreKind::kCreate, job.mode, job.source, job.destination, temp, 0, 0, 0, job.size, job.existed});
  if (!fixed) lock.unlock();  // the copy and its sync are this store's alone
  const bool written = WriteTemp(job, temp, "");
  if (!fixed) lock.lock();
  if (!written) return true;
  for (int n = 0;; ++n) {
    const std::string target = n == 0 ? job.destination : NumberedName(job.folder, job.file, n);
    if (Exists(target)) {
      if (fixed) break;
      continue;
    }
    if (job.journal) job.journal->NoteFinal(job.id, target);
    if (RenameNoReplace(temp, target)) {
      job.stored = true;
      break;
    }
    if (errno != EEXIST) {
      job.Fail(kStrSaveFailed, job.destination);
      break;
    }
    if (fixed) break;
  }
  if (!job.stored) {
    const int e = errno;
    ::unlink(temp.c_str());
    if (fixed && e == EEXIST) {
      errno = EEXIST;
      return false;
    }
    return true;
  }
  SyncNewEntry(lock, job);
  return true;
}

// Append onto an existing file, under the store lock throughout: its old
// length is recorded durably first, and a failure cuts the file back.
void AppendToFile(Job& job) {
  Fd out(::open(job.destination.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (out.get() < 0) {
    job.Fail(kStrOpenFailed, job.destination);
    return;
  }
  struct stat st;
  if (::fstat(out.get(), &st) != 0) {
    job.Fail(kStrOpenFailed, job.destination);
    return;
  }
  const off_t old_size = st.st_size;
  if (job.size == 0) {
    job.stored = true;  // nothing to add
    return;
  }
  job.Begin({StoreKind::kAppend, job.mode, job.source, job.destination, "", old_size, uint64_t(st.st_dev),
             uint64_t(st.st_ino), job.size, true});
  bool ok = qk::fileio::CopyRest(job.in.get(), out.get()) && SyncFile(out.get(), job.destination);
  ok = out.Close() && ok;
  if (ok) {
    job.stored = true;
    return;
  }
  job.Fail(kStrSaveFailed, job.destination);
  // Nothing half-written stays: the old length.
  if (::truncate(job.destination.c_str(), old_size) != 0) job.last_error = errno;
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
  Job job;
  job.source = source;
  job.destination = destination;
  job.mode = mode;
  job.window = window;
  SplitDestination(destination, &job.folder, &job.file);
  auto finish = [&](int result) {
    if (error) *error = job.last_error;
    return result;
  };

  job.journal = RecvJournal::Current();
  if (mode != kSameFileAppend && mode != kSameFileNewName && mode != kSameFileOverwrite) {
    // Nothing is stored by a rule nobody knows; the file stays for the operator.
    std::lock_guard<std::mutex> lock(StoreLock());
    job.last_error = EINVAL;
    ReportWhereItIs(source, window, job.journal.get());
    if (outcome) *outcome = StoreOutcome::kKept;
    return finish(0);
  }
  if (job.journal) job.id = job.journal->NewStoreId();
  std::unique_lock<std::mutex> lock(StoreLock(), std::defer_lock);
  if (mode != kSameFileOverwrite) lock.lock();
  PrepareFolder(job);
  job.in.Reset(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (job.in.get() < 0) {
    const bool missing = errno == ENOENT;
    if (!lock.owns_lock()) lock.lock();
    job.Fail(kStrOpenFailed, source);
    if (outcome) *outcome = missing ? StoreOutcome::kNoSource : StoreOutcome::kKept;
    return finish(0);
  }
  struct stat st;
  job.size = ::fstat(job.in.get(), &st) == 0 ? st.st_size : 0;

  if (mode == kSameFileOverwrite) return finish(StoreByReplacement(job, outcome));

  job.existed = Exists(destination);
  if (mode == kSameFileNewName) {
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
  return finish(FinishStore(job, outcome));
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

namespace {
std::string RecvFolderOf(const std::string& folder, int exist_sub, uint16_t id) {
  if (exist_sub == 1) return TerminalSubFolder(folder, id);
  return folder;
}
}  // namespace

int MoveToRecvFolder(const SCommTarget& target, const std::string& name, ErrTextReceiver* window,
                     qk::NameEncoding encoding) {
  int error = 0;
  return StorePeerFile(target.work_folder, RecvFolderOf(target.recv_folder, target.ExistSubRecvDir, target.head.id),
                       name, encoding, target.GetSameFile, &error, window);
}

int StoreVersion(const SpooledVersion& version, ErrTextReceiver* window, StoreOutcome* outcome) {
  const VersionMeta& m = version.meta;
  std::optional<std::string> destination =
      qk::ConfinePeerName(RecvFolderOf(m.recv_folder, m.exist_sub_recv_dir, m.terminal_id), m.name, m.encoding);
  StoreOutcome result = StoreOutcome::kKept;
  int stored = 0;
  if (!destination) {
    // Never spooled for a name the work folder refused; the version stays.
    LogPathError(kStrOpenFailed, DisplayName(m.name, m.encoding), EINVAL);
    std::shared_ptr<RecvJournal> journal = RecvJournal::Current();
    std::lock_guard<std::mutex> lock(StoreLock());
    ReportWhereItIs(version.path, window, journal.get());
  } else {
    int error = 0;
    stored = StoreReceivedFile(version.path, *destination, m.same_file_mode, &error, window, &result);
  }
  if (result != StoreOutcome::kKept && !Exists(version.path)) {
    if (std::shared_ptr<RecvJournal> journal = RecvJournal::Current()) journal->VersionDone(version.id);
  }
  if (outcome) *outcome = result;
  return stored;
}

bool RescueKeptFile(const std::string& path, const std::string& name) {
  std::lock_guard<std::mutex> lock(StoreLock());
  if (!RescueFile(path, name, nullptr)) return false;
  ::unlink(path.c_str());
  return true;
}

}  // namespace tesseldesk
