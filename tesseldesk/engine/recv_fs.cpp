#include "tesseldesk/engine/recv_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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

namespace {

// The mount table of this process (/proc/self/mountinfo), read again only
// when the kernel says it changed (the file polls as changed then), and
// the identities found for its file systems.
class MountTable {
 public:
  struct Entry {
    std::string point;
    dev_t device = 0;
    std::string type, source;
  };

  // The entry of mount `id` (as statx gives it), read again once when it is
  // not there. False when it is not known.
  bool Find(uint64_t id, Entry* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (Changed()) Reread();
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      Reread();
      it = entries_.find(id);
      if (it == entries_.end()) return false;
    }
    *out = it->second;
    return true;
  }

 private:
  bool Changed() {
    if (fd_ < 0) return true;
    struct pollfd p = {fd_, POLLPRI, 0};
    return ::poll(&p, 1, 0) != 0;  // an error too: read it again
  }

  void Reread() {
    if (fd_ < 0) fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    std::string text;
    char buf[8192];
    ::lseek(fd_, 0, SEEK_SET);
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, std::size_t(n));
    }
    entries_.clear();
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      Parse(text.substr(at, end - at));
      at = end + 1;
    }
  }

  // "36 35 98:0 /root /point opts [optional...] - type source superopts"
  void Parse(const std::string& line) {
    std::vector<std::string> f;
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t sp = line.find(' ', at);
      const std::size_t end = sp == std::string::npos ? line.size() : sp;
      f.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (f.size() < 7) return;
    const auto dash = std::find(f.begin() + 6, f.end(), "-");
    if (dash == f.end() || dash + 2 >= f.end()) return;
    unsigned major = 0, minor = 0;
    if (std::sscanf(f[2].c_str(), "%u:%u", &major, &minor) != 2) return;
    Entry e;
    e.point = Unescape(f[4]);
    e.device = makedev(major, minor);
    e.type = Unescape(*(dash + 1));
    e.source = Unescape(*(dash + 2));
    entries_[std::strtoull(f[0].c_str(), nullptr, 10)] = std::move(e);
  }

  // The kernel writes a space, tab, newline and backslash as "\ooo".
  static std::string Unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        out.push_back(char(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8)));
        i += 3;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }

  std::mutex mu_;
  int fd_ = -1;
  std::map<uint64_t, Entry> entries_;
};

MountTable& Mounts() {
  static MountTable* table = new MountTable();  // used until the process ends
  return *table;
}

// FS_IOC_GETFSUUID (Linux 6.8), where the headers lack it.
struct FsUuid {
  uint8_t len;
  uint8_t uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid);

std::string Hex(const uint8_t* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// The identity of the file system of `fd` (mounted as `e`): the UUID the
// file system gives, else the one the system's device names give its block
// device, else a share's or a FUSE mount's source; "" for a file system
// that has none (one in memory: every mount of it is a new one).
std::string IdentityOf(int fd, const MountTable::Entry& e) {
  FsUuid u{};
  u.len = sizeof u.uuid;
  if (::ioctl(fd, kGetFsUuid, &u) == 0 && u.len > 0 && u.len <= sizeof u.uuid &&
      std::any_of(u.uuid, u.uuid + u.len, [](uint8_t b) { return b != 0; }))
    return "uuid:" + Hex(u.uuid, u.len);
  if (major(e.device) != 0) {
    const std::string dir = "/dev/disk/by-uuid/";
    if (DIR* d = ::opendir(dir.c_str())) {
      std::string found;
      while (dirent* ent = ::readdir(d)) {
        if (ent->d_name[0] == '.') continue;
        struct stat st;
        if (::stat((dir + ent->d_name).c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
            st.st_rdev == e.device) {
          found = std::string("disk:") + ent->d_name;
          break;
        }
      }
      ::closedir(d);
      if (!found.empty()) return found;
    }
    return "";
  }
  // A share ("server:/export", "//server/share") or a FUSE mount names
  // where it comes from; a file system in memory names nothing.
  const bool remote = e.source.find(':') != std::string::npos || e.source.rfind("//", 0) == 0 ||
                      e.type.rfind("fuse.", 0) == 0;
  return remote ? "src:" + e.type + " " + e.source : "";
}

}  // namespace

int Fs::MountOf(int fd, Mount* out) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0) return -1;
  MountTable::Entry e;
  if ((sx.stx_mask & STATX_MNT_ID) == 0 || !Mounts().Find(sx.stx_mnt_id, &e)) {
    errno = ENOENT;
    return -1;
  }
  out->point = e.point;
  out->identity = IdentityOf(fd, e);
  return 0;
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
int Fs::MkdirAt(int dir, const std::string& path, mode_t mode) {
  return ::mkdirat(dir, path.c_str(), mode);
}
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
