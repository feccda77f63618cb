#pragma once
// Slow stores without touching the program that stores: each time another
// process opens a file that has content (to read what it is to store, or
// to add to it) on a given file system, or in a given folder, the open is
// held up for a while (fanotify permission events; root only). New, empty
// files open at once. What waits to be stored then waits that much longer.
#include <sys/types.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

namespace qk::bench {

struct SlowOpensPlan {
  int min_ms = 0, max_ms = 0;  // how long an open is held, at random
  // Once a held open goes on, opens go on at once for this long (0: never),
  // so what waited behind it is done before the next one is held.
  int free_ms = 0;
  // Only the files directly in the folder given are watched, not the whole
  // file system it lies on.
  bool folder_only = false;
};

class SlowOpens {
 public:
  // Holds up every open of a file with content on the file system mounted
  // at `mount_point` by another process for `min_ms` to `max_ms` (at
  // random) until Stop. ok() tells whether the kernel allows it (error()
  // why not).
  SlowOpens(const std::string& mount_point, int min_ms, int max_ms, uint32_t seed);
  // The same by `plan`, on `path` (a mount point, or with folder_only any
  // folder).
  SlowOpens(const std::string& path, const SlowOpensPlan& plan, uint32_t seed);
  ~SlowOpens();  // lets every open go on
  SlowOpens(const SlowOpens&) = delete;
  SlowOpens& operator=(const SlowOpens&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  // Every open held now or coming within `seconds` goes on no sooner than
  // `seconds` from now.
  void HoldAll(double seconds);
  // From now on only the opens of process `pid` are held (0: of any
  // process but this one).
  void OnlyProcess(pid_t pid) { only_pid_ = pid; }
  // From now on, opens go on at once.
  void Stop();
  // Opens held up so far.
  uint64_t Held() const { return held_.load(); }

 private:
  void Run(const SlowOpensPlan& plan, uint32_t seed);

  int fd_ = -1;
  int stop_fd_ = -1;
  bool folder_only_ = false;
  std::string error_;
  std::atomic<uint64_t> held_{0};
  std::atomic<pid_t> only_pid_{0};
  std::atomic<int64_t> hold_all_until_{0};  // steady clock, ns since its epoch
  std::thread thread_;
};

}  // namespace qk::bench
