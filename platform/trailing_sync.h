#pragma once
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace qk {

// Syncs a file a little behind its writer, so that the fsync after the last
// byte has only the tail left to do. Every `chunk` bytes written, a thread of
// its own is asked to fdatasync the file (through a duplicate of the
// writer's descriptor); requests made while a sync runs are merged into one
// that follows it, so the writer never waits for the disk. Starting the
// write-back alone (sync_file_range) would not do: a sync also has the
// disk's write cache flushed, which is often most of its time, and only a
// sync does that.
//
// Nothing here replaces the final sync of the whole file. A file smaller
// than a chunk starts no thread. Used by one writer thread.
class TrailingSync {
 public:
  // The sync call (a test may put a fake in its place): 0, or -1 with errno.
  using SyncFn = int (*)(int fd);
  static constexpr std::size_t kDefaultChunk = std::size_t{4} << 20;

  explicit TrailingSync(std::size_t chunk = kDefaultChunk, SyncFn sync = nullptr);
  ~TrailingSync();  // Finish()
  TrailingSync(const TrailingSync&) = delete;
  TrailingSync& operator=(const TrailingSync&) = delete;

  // After `n` more bytes were written to `fd` (the same descriptor every
  // time). False (errno set) once a sync has failed: the disk lost some of
  // the file, and as the failure was reported here, a later sync of the
  // file need not report it again, so the file must not be trusted.
  bool Wrote(int fd, std::size_t n);

  // Stops: waits for a sync that is running. False (errno set) when a sync
  // failed. A file that cannot be synced this way (EINVAL, EROFS) is no
  // failure; the final sync will tell. Later calls of Wrote do nothing.
  bool Finish();

 private:
  void Request(int fd);
  void Run();
  bool Verdict();

  const std::size_t chunk_;
  const SyncFn sync_;
  std::size_t unsynced_ = 0;  // bytes written since the last request
  bool finished_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  int fd_ = -1;           // the duplicate the thread syncs
  bool wanted_ = false;   // a sync was asked for since the last one began
  bool stopping_ = false;
  bool off_ = false;      // the file cannot be synced this way
  int error_ = 0;         // errno of the first failed sync
};

}  // namespace qk
