/*
 * Loops read and write until the full count is moved, retrying any call interrupted by a signal.
 */
#include "commcore/fileservice/fd_util.h"

#include <cerrno>

namespace qkfd {

ssize_t ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file stops the read early, and the caller sees a count below `n`.
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

bool WriteFull(int fd, const void* buf, std::size_t n) {
  auto* p = static_cast<const char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace qkfd
