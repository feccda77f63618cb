#pragma once
#include <unistd.h>

#include <cstddef>

#include "platform/file_io.h"

// Small helpers over POSIX file descriptors for the file services.
namespace qkfd {

// Owns one descriptor; closes it when it dies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Reads until `n` bytes or the end of the file; the count, or -1 on error.
inline ssize_t ReadFull(int fd, void* buf, std::size_t n) {
  return qk::fileio::ReadFull(fd, buf, n);
}

// Writes all `n` bytes; false on any failure.
inline bool WriteFull(int fd, const void* buf, std::size_t n) {
  return qk::fileio::WriteAll(fd, buf, n);
}

}  // namespace qkfd
