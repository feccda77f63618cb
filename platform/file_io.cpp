/*
 * Retry loops over read(2) and write(2) that resume after EINTR and short transfers, and
 * crash-safe replacement built on them. WriteFileAtomic takes the folder and the ".<base>." prefix
 * from TempPlaceOf, clears orphaned temporaries with that prefix, then writes, syncs and closes an
 * owned temporary file beside the target, renames it over the target and syncs the folder.
 * RemoveOrphanedAtomicTemps searches the same folder for the same prefix.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/tempfile.h"

namespace qk::fileio {

bool WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    // A write that takes nothing for a nonzero count would repeat forever, so it becomes a failure
    // with EIO.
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
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file ends the loop early: asking for 10 bytes with 4 left returns 4.
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

bool ReadAll(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool CopyRest(int in, int out) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!WriteAll(out, buf, static_cast<std::size_t>(n))) return false;
  }
}

bool ReadFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ReadAll(fd, out);
  // close may change errno, so the read's error is kept across it.
  int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

namespace {

// The folder of `path` and the name prefix of its temporary files.
struct TempPlace {
  std::string folder;
  std::string prefix;
};

// Examples: "/etc/app.conf" gives "/etc" and ".app.conf."; "/x" gives "/"; "conf" gives "." and
// ".conf.".
TempPlace TempPlaceOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return {folder, "." + base + "."};
}

}  // namespace

std::size_t RemoveOrphanedAtomicTemps(const std::string& path) {
  TempPlace place = TempPlaceOf(path);
  return RemoveOrphanedTempFiles(place.folder, place.prefix);
}

bool WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  TempPlace place = TempPlaceOf(path);
  RemoveOrphanedTempFiles(place.folder, place.prefix);
  auto tf = MakeOwnedTempFile(place.prefix, place.folder);
  if (!tf) return false;
  const int fd = tf->fd;
  const std::string& tmpl = tf->path;
  const std::string& folder = place.folder;
  // Short-circuiting leaves errno at the first failing step; fchmod sets the exact mode, which the
  // umask does not reduce.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int e = errno;
  // A close error counts only when every step before it succeeded, so e keeps the first error.
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(tmpl.c_str());
    errno = e;
    return false;
  }
  // The rename itself is durable only once the folder is.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already happened, so a folder that cannot be opened or synced does not change
  // the result.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace qk::fileio
