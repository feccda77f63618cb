#include "tesseldesk/engine/recv_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/string_table.h"
#include "tesseldesk/engine/comm_log.h"

namespace tesseldesk::recvfs {
namespace {

Fs& Real() {
  static Fs* real = new Fs();  // never destroyed: used until the process ends
  return *real;
}

std::atomic<Fs*> g_current{nullptr};

// Our own text (the system has none): a folder whose file system cannot
// sync it (%1: the folder).
constexpr char kUnsyncableFolderText[] =
    "このフォルダのファイルシステムはフォルダの同期に対応していないため、電源断に備えた保存の確定が"
    "できません %1";

// Told once per folder and process.
void NoteUnsyncable(const std::string& folder) {
  static std::mutex mu;
  static std::set<std::string>* told = new std::set<std::string>();  // used until the end
  std::string shown = folder.empty() ? std::string("./") : folder;
  if (shown.back() != '/') shown.push_back('/');
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!told->insert(shown).second) return;
  }
  WriteCommLog(kLogSummary, 0, qk::strings::FormatPositional(kUnsyncableFolderText, {shown}), 0);
}

}  // namespace

int Fs::Open(const std::string& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}
int Fs::Close(int fd) { return ::close(fd); }
ssize_t Fs::Read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
ssize_t Fs::Pread(int fd, void* buf, std::size_t n, off_t offset) {
  return ::pread(fd, buf, n, offset);
}
ssize_t Fs::Write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
off_t Fs::Lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int Fs::Fsync(int fd) { return ::fsync(fd); }
int Fs::Fdatasync(int fd) { return ::fdatasync(fd); }
int Fs::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int Fs::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int Fs::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

int64_t Fs::BirthNs(int fd) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0)
    return 0;
  return int64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
}

std::string Fs::MountTag(int fd) {
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE, &sx) == 0) {
    if (sx.stx_mask & STATX_MNT_ID_UNIQUE) return "u" + std::to_string(sx.stx_mnt_id);
    if (sx.stx_mask & STATX_MNT_ID) return "m" + std::to_string(sx.stx_mnt_id);
  }
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID))
    return "m" + std::to_string(sx.stx_mnt_id);
  return "";
}

int Fs::Flock(int fd, int operation) {
  int r;
  while ((r = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return r;
}

int Fs::Stat(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st); }
int Fs::Lstat(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st); }
int Fs::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

int Fs::RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return -1;
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

int Fs::Link(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str());
}
int Fs::Unlink(const std::string& path) { return ::unlink(path.c_str()); }
int Fs::Mkdir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }
int Fs::Rmdir(const std::string& path) { return ::rmdir(path.c_str()); }

int Fs::Mkdtemp(std::string* path) {
  std::string buf = *path;
  if (::mkdtemp(buf.data()) == nullptr) return -1;
  *path = buf;
  return 0;
}

int Fs::ListDir(const std::string& folder, std::vector<std::string>* names) {
  names->clear();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return -1;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) {
    errno = e;
    return -1;
  }
  std::sort(names->begin(), names->end());
  return 0;
}

int Fs::InotifyInit() { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }
int Fs::InotifyAddWatch(int fd, const std::string& path, uint32_t mask) {
  return ::inotify_add_watch(fd, path.c_str(), mask);
}
int Fs::InotifyRmWatch(int fd, int wd) { return ::inotify_rm_watch(fd, wd); }

Fs& Get() {
  Fs* fs = g_current.load(std::memory_order_acquire);
  return fs ? *fs : Real();
}

void Set(Fs* fs) { g_current.store(fs, std::memory_order_release); }

Fs* Installed() { return g_current.load(std::memory_order_acquire); }

bool WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = Get().Write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

ssize_t ReadFull(int fd, void* buf, std::size_t n) {
  char* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = Get().Read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool CopyRest(int in, int out) {
  static constexpr std::size_t kChunk = 1 << 16;
  std::vector<char> buf(kChunk);
  for (;;) {
    const ssize_t r = ReadFull(in, buf.data(), buf.size());
    if (r < 0) return false;
    if (r == 0) return true;
    if (!WriteAll(out, buf.data(), static_cast<std::size_t>(r))) return false;
    if (static_cast<std::size_t>(r) < buf.size()) return true;
  }
}

bool ReadFile(const std::string& path, std::string* out) {
  out->clear();
  Fd fd(Get().Open(path, O_RDONLY));
  if (!fd.ok()) return false;
  char buf[1 << 15];
  for (;;) {
    const ssize_t r = ReadFull(fd.get(), buf, sizeof buf);
    if (r < 0) return false;
    out->append(buf, static_cast<std::size_t>(r));
    if (static_cast<std::size_t>(r) < sizeof buf) return true;
  }
}

bool FolderSyncUnsupported(int error) {
  // Answered before any write reaches a device, so nothing was lost: the
  // file system has no such call (some network and FUSE file systems; a
  // FUSE daemon's EOPNOTSUPP is passed on as it is). EROFS is no such
  // answer: a file system turned read-only after an error may have lost
  // what was written before.
  return error == EINVAL || error == EBADF || error == ENOTSUP || error == EOPNOTSUPP ||
         error == ENOSYS;
}

bool SyncFolderFd(int fd, const std::string& folder) {
  if (Get().Fsync(fd) == 0) return true;
  if (!FolderSyncUnsupported(errno)) return false;
  NoteUnsyncable(folder);
  return true;
}

bool SyncFolder(const std::string& folder) {
  Fd dir(Get().Open(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY));
  if (!dir.ok()) return false;
  if (!SyncFolderFd(dir.get(), folder)) return false;
  return dir.Close();
}

bool Exists(const std::string& path) {
  struct stat st;
  return Get().Lstat(path, &st) == 0;
}

bool IsRegular(const std::string& path, struct stat* out) {
  struct stat st;
  if (Get().Lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

}  // namespace tesseldesk::recvfs
