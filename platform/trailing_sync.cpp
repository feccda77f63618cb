/*
 * Counts the bytes the writer reports and, at each chunk, asks a background thread to sync a
 * duplicate descriptor. The first request makes the duplicate and starts the thread; later ones
 * only set wanted_ and notify. Run keeps the first error for Verdict, and Finish joins the thread
 * and closes the duplicate.
 */
#include "platform/trailing_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qk {

TrailingSync::TrailingSync(std::size_t chunk, SyncFn sync)
    : chunk_(chunk > 0 ? chunk : kDefaultChunk), sync_(sync != nullptr ? sync : &::fdatasync) {}

TrailingSync::~TrailingSync() { Finish(); }

bool TrailingSync::Verdict() {
  std::lock_guard<std::mutex> lock(mu_);
  if (error_ == 0) return true;
  errno = error_;
  return false;
}

bool TrailingSync::Wrote(int fd, std::size_t n) {
  if (finished_) return Verdict();
  // With the 4 MiB default, four 1 MiB writes reach the chunk on the fourth call; the count
  // restarts at 0 and drops any excess.
  unsynced_ += n;
  if (unsynced_ >= chunk_) {
    unsynced_ = 0;
    Request(fd);
  }
  return Verdict();
}

void TrailingSync::Request(int fd) {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (off_) return;
      wanted_ = true;
    }
    cv_.notify_one();
    return;
  }
  // The thread syncs its own duplicate, which stays open even if the writer closes fd before
  // Finish.
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) {
    finished_ = true;  // no early syncs: the final one does all the work
    return;
  }
  wanted_ = true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    ::close(fd_);
    fd_ = -1;
    finished_ = true;
  }
}

void TrailingSync::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    // Cleared before the sync starts, so requests made during it merge into one further pass.
    wanted_ = false;
    lock.unlock();
    const int rc = sync_(fd_);
    const int err = errno;
    lock.lock();
    if (rc == 0) continue;
    if (err == EINVAL || err == EROFS) {
      off_ = true;
      return;
    }
    if (error_ == 0) error_ = err != 0 ? err : EIO;
    return;  // the file is lost already; further syncs prove nothing
  }
}

bool TrailingSync::Finish() {
  finished_ = true;
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  return Verdict();
}

}  // namespace qk
