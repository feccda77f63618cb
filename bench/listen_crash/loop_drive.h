#pragma once
// A removable drive for a receive folder: an ext4 image on a loop device,
// mounted at a mount point and unmounted again as a USB stick is plugged
// and pulled (root only, in a mount namespace of this process's own: see
// PrivateMounts). It can come back on another loop device, as a stick
// plugged into another port does: a new device number, the same file
// system. And a watch of what the file system above holds at the mount
// point, where nothing may be made or written while the drive is away.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/listen_crash/store_watcher.h"

namespace qk::bench {

class LoopDrive {
 public:
  // Makes `image` (sparse, `bytes` long) and an ext4 file system on it
  // (mkfs.ext4). False with the reason in *why.
  static bool MakeImage(const std::string& image, uint64_t bytes, std::string* why);

  explicit LoopDrive(const std::string& image) : image_(image) {}
  ~LoopDrive();  // unmounts and lets the loop device go
  LoopDrive(const LoopDrive&) = delete;
  LoopDrive& operator=(const LoopDrive&) = delete;

  // Attaches the image to a free loop device; with `another`, to one other
  // than the one it is on (which is let go once the new one holds it).
  // Refused while its file system may still linger on the old one after a
  // lazy unmount: it stays on that one then (false, error() says why).
  bool Attach(bool another);
  // Mounts it at `point` (which must be there). False with error().
  bool Mount(const std::string& point);
  enum class Unmounted { kAtOnce, kAfterBusy, kLazy, kFailed };
  // Unmounts it cleanly, trying again while it is busy (a file open on
  // it) for up to `busy_seconds`, then lazily (its file system lingers
  // for the descriptors still open on it).
  Unmounted Unmount(double busy_seconds);
  // Unmounts it cleanly the moment a process has looked at its root folder
  // (closed it after reading), trying at each such close for up to
  // `seconds`: what that process does next meets the mount point bare.
  // False when no try worked (it is still mounted then).
  bool UnmountAtLook(double seconds);
  // Lets the loop device go (the image stays).
  void Detach();

  bool mounted() const { return !point_.empty(); }
  const std::string& device() const { return device_; }
  // The file system's UUID, from the image's superblock ("" when unread).
  std::string Uuid() const;
  const std::string& error() const { return error_; }

 private:
  bool Lingers() const;

  std::string image_, device_, point_, error_;
  int loop_fd_ = -1;
  bool lazy_ = false;  // the last unmount was lazy
};

// Watches the folder a mount point is on, and the mount point's own bare
// folder (the one of the file system above, hidden while a drive is
// mounted over it: a watch added while it shows stays on it), for anything
// made, written, moved or removed there. This program's own making and
// removing of the mount point is told beforehand (OwnChange) and not
// counted.
class MountPointWatch {
 public:
  explicit MountPointWatch(const std::string& point);
  ~MountPointWatch();
  MountPointWatch(const MountPointWatch&) = delete;
  MountPointWatch& operator=(const MountPointWatch&) = delete;

  bool ok() const { return inotify_.ok(); }
  // This program is about to make or remove the mount point.
  void OwnChange() { ++own_changes_; }
  // ... and that change did not happen.
  void OwnChangeFailed() { --own_changes_; }
  // The bare folder at the mount point is watched from now on: called
  // while nothing is mounted there. False when it cannot be.
  bool WatchBare();
  // What was seen ("<what>: <path>"), in order; how many.
  std::vector<std::string> Seen() const;
  uint64_t Count() const { return count_.load(); }

 private:
  void Hear(const ::inotify_event& e);

  std::string point_, parent_, leaf_;
  int parent_wd_ = -1;
  std::atomic<uint64_t> own_changes_{0}, changes_{0}, count_{0};
  mutable std::mutex mu_;
  std::vector<int> bare_wds_;
  std::vector<std::string> seen_;
  InotifyThread inotify_;  // (last: its thread stops before the rest goes)
};

// The entries of `folder` (none when it is gone).
std::vector<std::string> ListFolder(const std::string& folder);

}  // namespace qk::bench
