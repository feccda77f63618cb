#include "platform/tempfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/paths.h"
#include "platform/process.h"

namespace qk {
namespace {

// The template "<folder>/<prefix>XXXXXX", or "" (errno EINVAL) for a prefix
// that would leave the folder.
std::string Template(const std::string& prefix, const std::string& folder) {
  if (prefix.find('/') != std::string::npos) {
    errno = EINVAL;
    return "";
  }
  return paths::Join(folder.empty() ? paths::TempFolder() : folder, prefix + "XXXXXX");
}

// Removes `name` in the folder `dirfd`, and everything below it when it is a
// folder. Symlinks are unlinked, never followed.
bool RemoveAt(int dirfd, const char* name) {
  if (::unlinkat(dirfd, name, 0) == 0) return true;
  if (errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A folder made read-only (tests do this): open it up before emptying.
    ::fchmodat(dirfd, name, 0700, 0);
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) ::fchmod(fd, st.st_mode | 0700);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    ok = RemoveAt(::dirfd(dir), n.c_str()) && ok;
  }
  ::closedir(dir);
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
  return ok;
}

// The owner pid of an owned temporary file's name "<prefix><pid>.XXXXXX".
std::optional<pid_t> OwnerOf(const char* name, const std::string& prefix) {
  std::string_view n(name);
  if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  n.remove_prefix(prefix.size());
  std::size_t dot = n.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 9 || n.size() - dot - 1 != 6) return std::nullopt;
  for (char c : n.substr(dot + 1)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return std::nullopt;
  }
  long pid = 0;
  for (char c : n.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::optional<TempFile> MakeTempFile(const std::string& prefix, const std::string& folder) {
  std::string path = Template(prefix, folder);
  if (path.empty()) return std::nullopt;
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = e;
    return std::nullopt;
  }
  return TempFile{fd, path};
}

std::optional<TempFile> MakeOwnedTempFile(const std::string& prefix, const std::string& folder) {
  auto tf = MakeTempFile(prefix + std::to_string(::getpid()) + ".", folder);
  if (!tf) return std::nullopt;
  // Nobody else knows the name yet: the lock cannot be taken.
  if (::flock(tf->fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(tf->fd);
    ::unlink(tf->path.c_str());
    errno = e;
    return std::nullopt;
  }
  return tf;
}

std::size_t RemoveOrphanedTempFiles(const std::string& folder, const std::string& prefix) {
  const std::string where = folder.empty() ? paths::TempFolder() : folder;
  DIR* dir = ::opendir(where.c_str());
  if (!dir) return 0;
  std::size_t removed = 0;
  while (dirent* e = ::readdir(dir)) {
    std::optional<pid_t> owner = OwnerOf(e->d_name, prefix);
    if (!owner || *owner == ::getpid() || QueryPid(*owner) == PidState::kRunning) continue;
    int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // The lock settles it: a file some process (a dead owner's heir, or one
    // whose pid this machine cannot see) still holds is in use.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(::dirfd(dir), e->d_name, 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

std::optional<std::string> MakeTempDir(const std::string& prefix, const std::string& folder) {
  std::string path = Template(prefix, folder);
  if (path.empty()) return std::nullopt;
  if (!::mkdtemp(path.data())) return std::nullopt;
  if (::chmod(path.c_str(), 0700) != 0) {
    int e = errno;
    ::rmdir(path.c_str());
    errno = e;
    return std::nullopt;
  }
  return path;
}

bool RemoveTree(const std::string& path) {
  if (path.empty()) return true;
  return RemoveAt(AT_FDCWD, path.c_str());
}

ScopedTempDir::ScopedTempDir(const std::string& prefix) {
  std::optional<std::string> d = MakeTempDir(prefix + ".");
  if (!d) {
    // Tests build on this folder; going on without one would scatter files.
    std::perror("qk::ScopedTempDir: mkdtemp");
    std::abort();
  }
  path_ = *d;
}

ScopedTempDir::~ScopedTempDir() { RemoveTree(path_); }

}  // namespace qk
