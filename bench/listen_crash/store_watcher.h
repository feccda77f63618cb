#pragma once
// Watches a receive folder (inotify) for stores under way: a file made or
// written there, under its own name or a hidden temporary one. Armed, it
// kills a process with SIGKILL at the n-th such event, on its own thread,
// the moment the event is read. It can also keep a hard link to each file
// that appears under a real name (a rename into place or a write closed),
// so a version that a later store replaces can still be read afterwards
// ("<name>.<n>.<tick>", n counting the links in the order the files
// appeared, tick the reading of a given clock when the appearance was read;
// "<name>.<n>.<tick>.late" when the file could only be linked after it
// appeared, so it may already hold a later version). A
// version renamed into place from a hidden temp file is kept from the
// moment that file was closed, so a replacement that follows at once
// cannot hide it. And it can kill a given process at the next store event
// it makes itself (several TesselDesks storing into one folder).
#include <sys/inotify.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct inotify_event;

namespace qk::bench {

// Hands each event read from the inotify descriptor `fd` to `on_event`
// until the descriptor `stop_fd` becomes readable.
void ReadInotifyUntil(int fd, int stop_fd,
                      const std::function<void(const ::inotify_event&)>& on_event);

// An inotify instance whose events a thread of its own reads, from Start
// until Stop (or the end of the object).
class InotifyThread {
 public:
  InotifyThread();
  ~InotifyThread();
  InotifyThread(const InotifyThread&) = delete;
  InotifyThread& operator=(const InotifyThread&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Gives the instance up before it is started: ok() is false from now.
  void Close();
  // Hands each event to `on_event`, on the thread.
  void Start(std::function<void(const ::inotify_event&)> on_event);
  // Stops the thread and waits for it: an owner calls it before what
  // `on_event` uses goes.
  void Stop();

 private:
  int fd_ = -1, stop_fd_ = -1;
  std::thread thread_;
};

class StoreWatcher {
 public:
  // `snapshots`: the folder for the links (on the same file system), or
  // empty for none. `clock` (may be null: 0) is read for the link names
  // and must outlive the watcher.
  StoreWatcher(const std::string& folder, const std::string& snapshots,
               const std::atomic<uint64_t>* clock = nullptr);
  ~StoreWatcher();
  StoreWatcher(const StoreWatcher&) = delete;
  StoreWatcher& operator=(const StoreWatcher&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Kills the process of `pidfd` at the `nth` store event from now (1: the
  // next). The pidfd must stay open until Fired() or Disarm().
  void Arm(int pidfd, uint64_t nth);
  // Forgets the armed kill, and one that was sent.
  void Disarm();
  // The kill was sent (since the last Arm); `*at` gets when.
  bool Fired(std::chrono::steady_clock::time_point* at = nullptr) const;
  // Kills process `pid` (through `pidfd`, which must stay open until
  // DisarmWriter) at the next store event read while it has a file of the
  // folder open for writing: a store of its own under way. `slot`
  // (0 .. kWriterSlots-1) tells apart arms on several processes.
  static constexpr int kWriterSlots = 2;
  void ArmWriter(int slot, pid_t pid, int pidfd);
  // Whether the kill was sent (`*at` gets when).
  bool WriterFired(int slot, std::chrono::steady_clock::time_point* at = nullptr) const;
  // Forgets the arm; whether the kill had been sent (`*at` gets when).
  bool DisarmWriter(int slot, std::chrono::steady_clock::time_point* at = nullptr);
  // Store events seen so far.
  uint64_t Events() const { return events_.load(); }
  // The kernel dropped events (its queue overflowed).
  bool Overflowed() const { return overflowed_.load(); }

 private:
  void Run();
  void Snapshot(const ::inotify_event& e);
  // REQUIRES: mu_
  void KillWriters();
  bool Writes(pid_t pid) const;

  std::string folder_, snapshots_;
  const std::atomic<uint64_t>* clock_ = nullptr;
  std::string pending_;                      // links to closed hidden files, by their names
  std::map<uint32_t, std::string> renamed_;  // rename cookie -> hidden name
  int fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<uint64_t> events_{0};
  std::atomic<bool> overflowed_{false};
  mutable std::mutex mu_;
  int pidfd_ = -1;
  uint64_t left_ = 0;
  bool fired_ = false;
  std::chrono::steady_clock::time_point fired_at_;
  struct Writer {
    pid_t pid = 0;
    int pidfd = -1;
    bool fired = false;
    std::chrono::steady_clock::time_point at;
  };
  Writer writers_[kWriterSlots];
  uint64_t links_ = 0;
  std::thread thread_;
};

}  // namespace qk::bench
