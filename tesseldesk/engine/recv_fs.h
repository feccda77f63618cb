#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The file-system calls of the received-file spool, its stores and its
// takeover. Every call they make on files and folders passes through here,
// so a test can put an implementation in its place that counts the calls,
// fails any one of them, or records what each made durable. Each call is
// the POSIX call of the same name: -1 (false) with errno on failure. Paths
// and descriptors are the real ones.
namespace tesseldesk::recvfs {

class Fs {
 public:
  virtual ~Fs() = default;

  virtual int Open(const std::string& path, int flags, mode_t mode = 0);
  virtual int Close(int fd);
  virtual ssize_t Read(int fd, void* buf, std::size_t n);
  virtual ssize_t Pread(int fd, void* buf, std::size_t n, off_t offset);
  virtual ssize_t Write(int fd, const void* buf, std::size_t n);
  virtual off_t Lseek(int fd, off_t offset, int whence);
  virtual int Fsync(int fd);
  virtual int Fdatasync(int fd);
  virtual int Ftruncate(int fd, off_t length);
  virtual int Fchmod(int fd, mode_t mode);
  virtual int Fstat(int fd, struct stat* st);
  // The birth time of the file open at `fd` in nanoseconds, 0 where the
  // file system keeps none.
  virtual int64_t BirthNs(int fd);
  // The mount the file open at `fd` is on: "u<n>" by the kernel's unique
  // mount id where it has one (never given to another mount while the
  // machine runs), else "m<n>" by its mount id (a later mount may get it
  // again), "" when neither is known.
  virtual std::string MountTag(int fd);
  // The mount the file or folder open at `fd` is on: where it is mounted
  // (an absolute path without a trailing '/', "/" for the root) and the
  // identity of its file system, which a drive keeps when it is plugged
  // back while its device number changes (its UUID, a share's source), ""
  // when none is known. -1 with errno when `fd` cannot be looked at.
  struct Mount {
    std::string point;
    std::string identity;
  };
  virtual int MountOf(int fd, Mount* out);
  virtual int Flock(int fd, int operation);
  virtual int Stat(const std::string& path, struct stat* st);
  virtual int Lstat(const std::string& path, struct stat* st);
  virtual int Rename(const std::string& from, const std::string& to);
  // rename that fails with EEXIST when `to` exists.
  virtual int RenameNoReplace(const std::string& from, const std::string& to);
  virtual int Link(const std::string& from, const std::string& to);
  virtual int Unlink(const std::string& path);
  virtual int Mkdir(const std::string& path, mode_t mode);
  // mkdirat: `path` relative to the folder open at `dir`.
  virtual int MkdirAt(int dir, const std::string& path, mode_t mode);
  virtual int Rmdir(const std::string& path);
  // mkdtemp: `*path` ends in "XXXXXX" and receives the folder made.
  virtual int Mkdtemp(std::string* path);
  // The names in `folder`, without "." and "..", sorted.
  virtual int ListDir(const std::string& folder, std::vector<std::string>* names);
  // inotify: an instance (inotify_init1 with IN_NONBLOCK and IN_CLOEXEC),
  // whose events are read with Read as the kernel gives them, and closed
  // with Close; a watch of a folder in it; the watch removed.
  virtual int InotifyInit();
  virtual int InotifyAddWatch(int fd, const std::string& path, uint32_t mask);
  virtual int InotifyRmWatch(int fd, int wd);
};

// The one in use: the real file system unless a test set another.
Fs& Get();
// Tests: `fs` takes the real one's place (null: the real one again). Not
// while a call is under way.
void Set(Fs* fs);
// The one a test set, or null.
Fs* Installed();

// ----------------------------------------------------------- built on Fs

// All of `n` bytes (short writes resumed, EINTR retried). False with errno.
bool WriteAll(int fd, const void* data, std::size_t n);
inline bool WriteAll(int fd, const std::string& bytes) {
  return WriteAll(fd, bytes.data(), bytes.size());
}
// Reads until `n` bytes or the end: the count, or -1 with errno.
ssize_t ReadFull(int fd, void* buf, std::size_t n);
// The rest of `in` from its offset into `out`. False with errno.
bool CopyRest(int in, int out);
// The whole file into `out`. False with errno (ENOENT when missing).
bool ReadFile(const std::string& path, std::string* out);
// fsync of a folder ("" is the current one). False with errno. A file
// system that cannot sync a folder at all (EINVAL, EBADF, ENOTSUP, ENOSYS
// from the fsync) has nothing to do: true, and the log says once per
// folder that entries there cannot be made durable.
bool SyncFolder(const std::string& folder);
// The same for the folder open at `fd` (`folder` names it for the log).
bool SyncFolderFd(int fd, const std::string& folder);
// Whether `error` from an fsync of a folder says the file system has no
// such sync, rather than that it failed.
bool FolderSyncUnsupported(int error);
// Whether `path` is there (lstat), and a regular file.
bool Exists(const std::string& path);
bool IsRegular(const std::string& path, struct stat* out = nullptr);

// A descriptor closed through Fs when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    Close();
    fd_ = fd;
  }
  // False with errno when close reports an error.
  bool Close() {
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    return Get().Close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace tesseldesk::recvfs
