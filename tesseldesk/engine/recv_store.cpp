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

// Copies the rest of `in` to `out`. False with errno at the first failure.
bool CopyAll(int in, int out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!qk::fileio::WriteAll(out, buf, std::size_t(n))) return false;
  }
}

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

// A new file beside `destination` for the overwrite: created exclusively,
// mode 0666 less the umask, or the permission bits of the destination when
// it exists. Never its set-user-ID, set-group-ID or sticky bits: a file a
// terminal sent must not run with anyone's rights.
int OpenReplacement(const std::string& folder, const std::string& file,
                    const std::string& destination, std::string* temp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char tail[48];
    std::snprintf(tail, sizeof tail, ".%x.%x.%x", unsigned(::getpid()), qk::GetTickCount32(),
                  counter.fetch_add(1));
    *temp = folder + "." + file + tail;
    int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    struct stat st;
    if (fd >= 0 && ::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      ::fchmod(fd, st.st_mode & 0777);
    return fd;
  }
  errno = EEXIST;
  return -1;
}

std::mutex& SyncMu() {
  static std::mutex mu;
  return mu;
}
std::function<bool(const std::string&)>& SyncHook() {
  static std::function<bool(const std::string&)> hook;
  return hook;
}

// The test seam, when one is set: its answer for `path`.
std::optional<bool> HookedSync(const std::string& path) {
  std::function<bool(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(SyncMu());
    hook = SyncHook();
  }
  if (!hook) return std::nullopt;
  return hook(path);
}

// fsync of the file open as `fd` (at `path`), so its bytes last a power
// cut. False with errno.
bool SyncFile(int fd, const std::string& path) {
  if (std::optional<bool> hooked = HookedSync(path)) return *hooked;
  return ::fsync(fd) == 0;
}

// fsync of a folder ("" is the current one), so a new or renamed entry in
// it lasts. False with errno.
bool SyncFolder(const std::string& folder) {
  if (std::optional<bool> hooked = HookedSync(folder.empty() ? "./" : folder)) return *hooked;
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  if (::fsync(dir.get()) != 0) {
    const int e = errno;
    dir.Close();
    errno = e;
    return false;
  }
  return dir.Close();
}

// A folder whose new entry could not be synced: the file stands, the log
// says why it may not last (9111 with the folder and errno).
void ReportFolderSync(const std::string& folder, int error) { LogPathError(kStrSaveFailed, folder, error); }

// Syncs `folder`, where a store made or renamed an entry, with the store
// lock (held by `lock`) let go meanwhile: the sync is slow, and no other
// store needs to wait for it. A failed sync keeps the file stored; the log
// says so with its errno, which becomes `*last_error`.
void SyncNewEntry(std::unique_lock<std::mutex>& lock, const std::string& folder, int* last_error) {
  lock.unlock();
  const bool synced = SyncFolder(folder);
  const int sync_error = errno;
  lock.lock();
  if (!synced) {
    *last_error = sync_error;
    ReportFolderSync(folder, sync_error);
  }
}

// 9112: the file could not be stored and is kept at `path`; the page hears it.
void ReportWhereItIs(const std::string& path, ErrTextReceiver* window) {
  std::string text = qk::strings::Printf(EngineText(kStrSavedElsewhere).c_str(), path.c_str());
  Log(text);
  PostTransErrText(text, window);
}

// The rescue: the whole source into a new folder of the data folder named
// by the local time and the tick count. True when the copy is complete
// there; a failed copy leaves no partial file or empty folder behind.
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
  bool ok = out.get() >= 0 && CopyAll(in.get(), out.get()) && SyncFile(out.get(), rescued);
  ok = out.Close() && ok;
  if (!ok) {
    ::unlink(rescued.c_str());
    ::rmdir(folder.c_str());
    return false;
  }
  // The source goes after this: the copy and both new entries must last.
  for (const std::string& made : {folder, GetAppFolder()}) {
    if (!SyncFolder(made)) ReportFolderSync(made, errno);
  }
  ReportWhereItIs(rescued, window);
  return true;
}

uint32_t ModeText(int mode) {
  return mode == kSameFileAppend    ? kStrModeAppend
         : mode == kSameFileNewName ? kStrModeNewName
                                    : kStrModeOverwrite;
}

}  // namespace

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

namespace {

// Folder and file name of a destination path.
void SplitDestination(const std::string& destination, std::string* folder, std::string* file) {
  std::size_t slash = destination.rfind('/');
  *folder = slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
  *file = slash == std::string::npos ? destination : destination.substr(slash + 1);
}

// A missing destination folder is made. False with errno when it cannot
// be (another store making the same folder at the same time is no failure).
bool EnsureFolder(const std::string& folder) {
  struct stat st;
  if (folder.empty() || ::stat(folder.c_str(), &st) == 0) return true;
  if (CreateFolderTree(folder)) return true;
  const int e = errno;
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = e;
  return false;
}

// The end of every store, under the store lock: the source goes once the
// file is stored or rescued, else the page hears where it stays; a stored
// file is logged.
int FinishStore(const std::string& source, const std::string& destination, const std::string& file, int mode,
                bool existed, bool stored, Fd& in, int* last_error, ErrTextReceiver* window) {
  bool rescued = !stored && RescueFile(source, file, window);
  in.Close();
  if (stored || rescued) {
    if (::unlink(source.c_str()) != 0) {
      *last_error = errno;
      LogPathError(kStrDeleteFailed, source, *last_error);
    }
  } else {
    ReportWhereItIs(source, window);
  }
  if (stored) {
    if (existed) {
      Log(qk::strings::FormatPositional(EngineText(kStrReceivedWithMode),
                                        {destination, EngineText(ModeText(mode))}));
    } else {
      Log(qk::strings::FormatPositional(EngineText(kStrReceived), {destination}));
    }
  }
  return stored ? 1 : 0;
}

// Overwrite. The replacement is a file of this store alone: it is written
// beside the destination and synced before the store lock is taken, so the
// sync, the slow part of a store, never holds up the stores of other
// sessions. Under the lock the replacement takes the destination's place;
// the folder is synced outside it, and only then, under the lock again, the
// log says the file was stored.
int StoreByReplacement(const std::string& source, const std::string& destination, int* error,
                       ErrTextReceiver* window) {
  std::string folder, file;
  SplitDestination(destination, &folder, &file);
  int last_error = 0;
  struct Failure {
    uint32_t id;
    std::string path;
    int error;
  };
  std::vector<Failure> failures;  // logged under the lock
  auto fail = [&](uint32_t id, const std::string& path) {
    last_error = errno;
    failures.push_back({id, path, last_error});
  };

  if (!EnsureFolder(folder)) fail(kStrCreateFailed, folder);
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail(kStrOpenFailed, source);
  std::string temp;
  bool written = false;
  if (in.get() >= 0) {
    struct stat st;
    const off_t size = ::fstat(in.get(), &st) == 0 ? st.st_size : 0;
    Fd out(OpenReplacement(folder, file, destination, &temp));
    if (out.get() < 0) {
      fail(kStrOpenFailed, destination);
    } else {
      bool ok = size == 0 || CopyAll(in.get(), out.get());
      ok = ok && SyncFile(out.get(), temp);
      ok = out.Close() && ok;
      if (!ok) {
        fail(kStrSaveFailed, destination);
        ::unlink(temp.c_str());
      }
      written = ok;
    }
  }

  std::unique_lock<std::mutex> lock(StoreLock());
  for (const Failure& f : failures) LogPathError(f.id, f.path, f.error);
  if (in.get() < 0) {
    if (error) *error = last_error;
    return 0;  // the source stays where it is
  }
  const bool existed = Exists(destination);
  bool stored = false;
  if (written) {
    stored = ::rename(temp.c_str(), destination.c_str()) == 0;
    if (!stored) {
      last_error = errno;
      LogPathError(kStrSaveFailed, destination, last_error);
      ::unlink(temp.c_str());
    }
  }
  // The rename lasts only once the folder is synced.
  if (stored) SyncNewEntry(lock, folder, &last_error);
  const int result = FinishStore(source, destination, file, kSameFileOverwrite, existed, stored, in, &last_error,
                                 window);
  if (error) *error = last_error;
  return result;
}

}  // namespace

int StoreReceivedFile(const std::string& source, const std::string& destination, int mode,
                      int* error, ErrTextReceiver* window) {
  if (mode == kSameFileOverwrite) return StoreByReplacement(source, destination, error, window);
  std::unique_lock<std::mutex> lock(StoreLock());
  int last_error = 0;
  auto finish = [&](int result) {
    if (error) *error = last_error;
    return result;
  };

  if (mode != kSameFileAppend && mode != kSameFileNewName) {
    // Nothing is stored by a rule nobody knows; the file stays for the operator.
    last_error = EINVAL;
    ReportWhereItIs(source, window);
    return finish(0);
  }

  std::string folder, file;
  SplitDestination(destination, &folder, &file);
  if (!EnsureFolder(folder)) {
    last_error = errno;
    LogPathError(kStrCreateFailed, folder, last_error);
  }
  const bool existed = Exists(destination);

  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    last_error = errno;
    LogPathError(kStrOpenFailed, source, last_error);
    return finish(0);
  }
  struct stat st;
  const off_t size = ::fstat(in.get(), &st) == 0 ? st.st_size : 0;

  // Open the file written to: the destination itself (append) or the first
  // free name (new name).
  Fd out;
  std::string target = destination;  // in mode 1 the free name
  off_t old_size = 0;
  bool created = false;
  if (mode == kSameFileAppend) {
    created = !existed;
    out.Reset(::open(destination.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (out.get() >= 0 && ::fstat(out.get(), &st) == 0) old_size = st.st_size;
  } else {
    created = true;
    for (int n = 0;; ++n) {
      target = n == 0 ? destination : NumberedName(folder, file, n);
      out.Reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (out.get() >= 0 || errno != EEXIST) break;
    }
  }

  bool stored = false;
  if (out.get() < 0) {
    last_error = errno;
    LogPathError(kStrOpenFailed, target, last_error);
  } else {
    bool ok = size == 0 || CopyAll(in.get(), out.get());
    // The bytes must last before the source goes. Appended bytes are synced
    // under the lock, as a failure cuts the file back and no other store
    // may have appended meanwhile; a new name's file is this store's alone,
    // so its sync, the slow part, does not hold up other stores.
    if (ok && mode == kSameFileAppend) ok = SyncFile(out.get(), target);
    if (ok && mode == kSameFileNewName) {
      lock.unlock();
      ok = SyncFile(out.get(), target);
      const int e = errno;
      lock.lock();
      errno = e;
    }
    ok = out.Close() && ok;
    if (ok) {
      stored = true;
    } else {
      last_error = errno;
      LogPathError(kStrSaveFailed, destination, last_error);
      // Nothing half-written stays: the old length, or no new file.
      if (created) {
        ::unlink(target.c_str());
      } else if (::truncate(destination.c_str(), old_size) != 0) {
        last_error = errno;
      }
    }
  }
  if (stored && created) SyncNewEntry(lock, folder, &last_error);
  return finish(FinishStore(source, destination, file, mode, existed, stored, in, &last_error, window));
}

int StorePeerFile(const std::string& work_folder, const std::string& recv_folder,
                  const std::string& name, qk::NameEncoding encoding, int mode, int* error,
                  ErrTextReceiver* window) {
  std::optional<std::string> source = qk::ConfinePeerName(work_folder, name, encoding);
  std::optional<std::string> destination = qk::ConfinePeerName(recv_folder, name, encoding);
  if (!source || !destination) {
    LogPathError(kStrOpenFailed, DisplayName(name, encoding), EINVAL);
    if (error) *error = EINVAL;
    return 0;
  }
  return StoreReceivedFile(*source, *destination, mode, error, window);
}

namespace testing {
void SetStoreSync(std::function<bool(const std::string& path)> sync) {
  std::lock_guard<std::mutex> lock(SyncMu());
  SyncHook() = std::move(sync);
}
}  // namespace testing

namespace {
std::string RecvFolderOf(const SCommTarget& target) {
  if (target.ExistSubRecvDir == 1) return TerminalSubFolder(target.recv_folder, target.head.id);
  return target.recv_folder;
}
}  // namespace

int MoveToRecvFolder(const SCommTarget& target, const std::string& name, ErrTextReceiver* window,
                     qk::NameEncoding encoding) {
  int error = 0;
  return StorePeerFile(target.work_folder, RecvFolderOf(target), name, encoding, target.GetSameFile, &error,
                       window);
}

int MoveVersionToRecvFolder(const SCommTarget& target, const std::string& name, const std::string& source,
                            ErrTextReceiver* window, qk::NameEncoding encoding) {
  std::optional<std::string> destination = qk::ConfinePeerName(RecvFolderOf(target), name, encoding);
  if (!destination) {
    // Never taken for a name the work folder took; the version stays.
    LogPathError(kStrOpenFailed, DisplayName(name, encoding), EINVAL);
    ReportWhereItIs(source, window);
    return 0;
  }
  int error = 0;
  return StoreReceivedFile(source, *destination, target.GetSameFile, &error, window);
}

}  // namespace tesseldesk
