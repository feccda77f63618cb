#pragma once
// A small file system for a data folder that runs full: a tmpfs mounted in
// a mount namespace of this process's own (so the mount goes with the
// process however it ends, and nobody else sees it), and a filler file that
// fills it and empties it again on a thread of its own while TesselDesk
// works in it.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "bench/listen_crash/store_watcher.h"

namespace qk::bench {

// Gives this process (and the children it starts afterwards) a mount
// namespace of its own: as root, or else inside a user namespace of its
// own where the kernel allows one. Must run before the process starts a
// thread. False with the reason in *why.
bool PrivateMounts(std::string* why);

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` at `folder` (made when missing); ok() tells
  // whether it is there, error() why not.
  SmallDisk(const std::string& folder, uint64_t bytes);
  ~SmallDisk();  // stops the filler and unmounts
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Fills it and empties it again until StopFiller: for 0.3-1.5 s it grows
  // the filler file (in the file system's root) until no byte is left and
  // gives back a random few KiB (up to `spare_max` bytes), again every
  // 5-50 ms; then it removes the filler and leaves the space free
  // 0.3-1.5 s.
  void StartFiller(uint32_t seed, uint64_t spare_max);
  // Stops filling and removes the filler.
  void StopFiller();
  // The times it was filled so far.
  uint64_t Fills() const { return fills_.load(); }
  // Waits until the filler is next removed (the space comes back), at most
  // `seconds`; false when that did not happen.
  bool WaitEmptied(double seconds) const;

  // Unmounts it (lazily when it is busy); what it held goes. False with
  // the reason in error().
  bool Unmount();

 private:
  void Fill(std::mt19937& random, uint64_t spare_max);

  std::string folder_, filler_, error_;
  bool mounted_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> fills_{0}, empties_{0};
  std::mutex mu_;
  std::thread thread_;
};

// Watches the journal of the spool of a data folder ("_spool/journal", one
// line per record) for lines a full disk cut short: a write after which the
// journal does not end in a line end, and the next write after it.
class CutLineWatch {
 public:
  // `spool`: the spool folder of the data folder (made when missing).
  explicit CutLineWatch(const std::string& spool);
  ~CutLineWatch();
  CutLineWatch(const CutLineWatch&) = delete;
  CutLineWatch& operator=(const CutLineWatch&) = delete;

  bool ok() const { return inotify_.ok(); }
  // Journal lines cut short so far, and lines written onto a cut one.
  uint64_t Cut() const { return cut_.load(); }
  uint64_t Joined() const { return joined_.load(); }
  // Waits until a line is next written onto a cut one, at most `seconds`;
  // false when none was.
  bool WaitJoined(double seconds) const;

 private:
  void Look(int wd);

  std::string spool_;
  int root_wd_ = -1;
  std::map<int, std::string> folders_;  // watch -> the spool folder
  std::map<int, bool> cut_now_;         // watch -> its journal ends in a cut line
  std::atomic<uint64_t> cut_{0}, joined_{0};
  InotifyThread inotify_;  // (last: its thread stops before the rest goes)
};

}  // namespace qk::bench
