#include "platform/tempfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"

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
