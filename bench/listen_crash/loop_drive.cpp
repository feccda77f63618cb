/*
 * Builds an ext4 image file, backs it with a loop device, mounts and unmounts it, and reads the
 * file system's UUID straight from the image; it also watches a mount point and its parent folder
 * with inotify. The intended order is MakeImage, then Mount (which attaches on demand), then
 * Unmount or UnmountAtLook, then Detach or Attach(true). loop_fd_, device_, point_ and lazy_ carry
 * state between these calls: a lazy unmount sets lazy_, and the next Attach(true) waits on it.
 * MountPointWatch records changes under the mount point and its parent, except the expected making
 * and removing of the mount point itself.
 */
#include "bench/listen_crash/loop_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench/listen_crash/store_watcher.h"

namespace qk::bench {
namespace {

// Reads errno when called, so it must run before any other call that may change errno.
std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

void Nap(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Runs `argv` with its output thrown away; its exit code, -1 when it
// could not run.
int RunQuiet(const std::vector<std::string>& argv) {
  // The pointers stay valid only while argv lives; the child uses them before exec replaces it.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only stdout is discarded, and stderr still reaches the caller; if exec fails, the child
    // exits with 127.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal counts as -1, the same as one that never ran.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool LoopDrive::MakeImage(const std::string& image, uint64_t bytes, std::string* why) {
  // O_TRUNC and then ftruncate give a sparse file of exactly `bytes` bytes, whatever the file held
  // before.
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    *why = Failed("image " + image);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  // No reserved blocks and no discard of the sparse file: it is a stick.
  const int code = RunQuiet({"mkfs.ext4", "-q", "-F", "-m", "0", "-E", "nodiscard", image});
  // A negative code means fork failed or the child did not exit normally; a missing mkfs.ext4
  // shows up as "failed: 127".
  if (code != 0) {
    *why =
        "mkfs.ext4 " + image + (code < 0 ? " could not run" : " failed: " + std::to_string(code));
    return false;
  }
  return true;
}

LoopDrive::~LoopDrive() { Detach(); }

// Opening a block device with O_EXCL fails with EBUSY while it is mounted or held exclusively; any
// other open error counts as not lingering.
bool LoopDrive::Lingers() const {
  // A file system still on the device holds it for itself.
  const int fd = ::open(device_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY;
  ::close(fd);
  return false;
}

// With `another` false, an attached device is reused as it is; with `another` true, a fresh device
// is set up and the old one is cleared only afterwards. After a lazy unmount it first waits up to
// 250 × 20 ms, about 5 s.
bool LoopDrive::Attach(bool another) {
  if (loop_fd_ >= 0 && !another) return true;
  if (loop_fd_ >= 0 && lazy_) {
    // Two file systems on one image would tear it: wait for the old one.
    for (int i = 0; i < 250 && Lingers(); ++i) Nap(20);
    if (Lingers()) {
      error_ = "its file system lingers on " + device_ + " after a lazy unmount";
      return false;
    }
  }
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    error_ = Failed("/dev/loop-control");
    return false;
  }
  int fd = -1;
  std::string device;
  // Another program may take the free device first: the next one then.
  for (int tries = 0; tries < 50 && fd < 0; ++tries) {
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) {
      error_ = Failed("LOOP_CTL_GET_FREE");
      break;
    }
    device = "/dev/loop" + std::to_string(n);
    fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      error_ = Failed(device);
      Nap(20);  // its node may not be there yet
      continue;
    }
    const int image = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
    if (image < 0) {
      error_ = Failed(image_);
      ::close(fd);
      fd = -1;
      break;
    }
    loop_config config{};
    config.fd = static_cast<uint32_t>(image);
    // The device goes by itself once nothing holds it: a run that dies
    // leaves none behind (its mounts go with its namespace).
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    std::snprintf(reinterpret_cast<char*>(config.info.lo_file_name),
                  sizeof config.info.lo_file_name, "%s", image_.c_str());
    const int r = ::ioctl(fd, LOOP_CONFIGURE, &config);
    // errno is saved because closing the image may change it before Failed reads it.
    const int e = errno;
    ::close(image);
    if (r != 0) {
      errno = e;
      error_ = Failed("LOOP_CONFIGURE " + device);
      ::close(fd);
      fd = -1;
      if (e != EBUSY) break;
    }
  }
  ::close(control);
  if (fd < 0) return false;
  // The old device is released only once the new one works, so a failed Attach leaves the old
  // state as it was.
  if (loop_fd_ >= 0) {
    ::ioctl(loop_fd_, LOOP_CLR_FD);
    ::close(loop_fd_);
  }
  loop_fd_ = fd;
  device_ = device;
  lazy_ = false;
  return true;
}

bool LoopDrive::Mount(const std::string& point) {
  if (loop_fd_ < 0 && !Attach(false)) return false;
  if (::mount(device_.c_str(), point.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) != 0) {
    error_ = Failed("mount " + device_ + " " + point);
    return false;
  }
  point_ = point;
  return true;
}

LoopDrive::Unmounted LoopDrive::Unmount(double busy_seconds) {
  if (point_.empty()) return Unmounted::kAtOnce;
  // With busy_seconds 5, EBUSY is retried every 20 ms, about 250 tries, before the lazy detach;
  // any error other than EBUSY goes straight to the lazy detach.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(busy_seconds);
  bool busy = false;
  for (;;) {
    if (::umount2(point_.c_str(), 0) == 0) {
      point_.clear();
      return busy ? Unmounted::kAfterBusy : Unmounted::kAtOnce;
    }
    if (errno != EBUSY) break;
    busy = true;
    if (std::chrono::steady_clock::now() >= end) break;
    Nap(20);
  }
  if (::umount2(point_.c_str(), MNT_DETACH) == 0) {
    point_.clear();
    // lazy_ makes the next Attach(true) wait until the old file system lets go of the device.
    lazy_ = true;
    return Unmounted::kLazy;
  }
  error_ = Failed("umount " + point_);
  return Unmounted::kFailed;
}

// Waits for a close-without-write on the mount folder itself (for example, someone listing it),
// then tries a plain unmount. An EBUSY just keeps the wait going until `seconds` pass. It returns
// false if inotify or the watch cannot be set up.
bool LoopDrive::UnmountAtLook(double seconds) {
  if (point_.empty()) return true;
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  bool done = false;
  if (::inotify_add_watch(fd, point_.c_str(), IN_CLOSE_NOWRITE | IN_ONLYDIR) >= 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms poll timeout lets the deadline be checked even when no event comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      alignas(::inotify_event) char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      bool closed = false;
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* e = reinterpret_cast<const ::inotify_event*>(buf + at);
        // len 0 marks an event on the watched folder itself, not on an entry inside it.
        closed = closed || (e->len == 0 && (e->mask & IN_CLOSE_NOWRITE));
        // Each record is its header plus len bytes of name, so this steps to the next one.
        at += static_cast<ssize_t>(sizeof(::inotify_event) + e->len);
      }
      done = closed && ::umount2(point_.c_str(), 0) == 0;
    }
  }
  ::close(fd);
  if (done) point_.clear();
  return done;
}

void LoopDrive::Detach() {
  // Gives a busy file system up to 5 s, then detaches it lazily, before clearing the loop device.
  Unmount(5);
  if (loop_fd_ < 0) return;
  ::ioctl(loop_fd_, LOOP_CLR_FD);
  ::close(loop_fd_);
  loop_fd_ = -1;
}

// Reads the image file, not the device, so it works while detached: 16 bytes at offset 1128. It
// returns an empty string if that read fails.
std::string LoopDrive::Uuid() const {
  // The ext4 superblock lies 1024 bytes in; its UUID 104 bytes into it.
  unsigned char u[16];
  const int fd = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  const bool read =
      fd >= 0 && ::pread(fd, u, sizeof u, 1024 + 104) == static_cast<ssize_t>(sizeof u);
  if (fd >= 0) ::close(fd);
  if (!read) return "";
  char text[40];
  // Prints the 16 bytes as 32 hex digits in groups of 8-4-4-4-12, 36 characters, which fit in 40.
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                u[15]);
  return text;
}

// ------------------------------------------------------------- watch

namespace {

constexpr uint32_t kChanges =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE;

// The checks run in order, so a mask with several bits is named by the first that matches; only
// kChanges events reach this, so the fallback stands for IN_CLOSE_WRITE.
std::string WhatChanged(uint32_t mask) {
  if (mask & IN_CREATE) return mask & IN_ISDIR ? "folder made" : "file made";
  if (mask & IN_MOVED_TO) return "moved in";
  if (mask & IN_MOVED_FROM) return "moved away";
  if (mask & IN_DELETE) return "removed";
  if (mask & IN_MODIFY) return "written";
  return "closed after writing";
}

}  // namespace

// Splits at the last slash: "/mnt/stick" gives parent "/mnt" and leaf "stick", and "/stick" gives
// parent "/".
MountPointWatch::MountPointWatch(const std::string& point) : point_(point) {
  const std::size_t slash = point_.rfind('/');
  parent_ = slash == 0 ? "/" : point_.substr(0, slash);
  leaf_ = point_.substr(slash + 1);
  if (inotify_.ok())
    parent_wd_ = ::inotify_add_watch(inotify_.fd(), parent_.c_str(), kChanges | IN_ONLYDIR);
  // Closing inotify on failure makes ok() false, so WatchBare returns false from then on.
  if (parent_wd_ < 0) {
    inotify_.Close();
    return;
  }
  inotify_.Start([this](const ::inotify_event& e) { Hear(e); });
}

MountPointWatch::~MountPointWatch() { inotify_.Stop(); }

// Watches the mount-point folder itself; adding a watch on the same inode again yields the same
// wd, so it is stored once.
bool MountPointWatch::WatchBare() {
  if (!inotify_.ok()) return false;
  const int wd = ::inotify_add_watch(inotify_.fd(), point_.c_str(), kChanges | IN_ONLYDIR);
  if (wd < 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(bare_wds_.begin(), bare_wds_.end(), wd) == bare_wds_.end()) bare_wds_.push_back(wd);
  return true;
}

std::vector<std::string> MountPointWatch::Seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

// Each noted event raises count_, but only the first 64 texts are kept in seen_.
void MountPointWatch::Hear(const ::inotify_event& e) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto note = [&](const std::string& what) {
      ++count_;
      if (seen_.size() < 64) seen_.push_back(what);
    };
    if (e.mask & IN_Q_OVERFLOW) {
      note("events lost (queue overflow): " + point_);
      return;
    }
    const std::string name = e.len > 0 ? e.name : "";
    if (e.wd == parent_wd_) {
      // Our own making and removing of the mount point, as an automounter
      // does.
      const bool own = name == leaf_ && (e.mask & (IN_CREATE | IN_DELETE)) &&
                       changes_.load() < own_changes_.load();
      if (own) {
        ++changes_;
      } else if (e.mask & kChanges) {
        note(WhatChanged(e.mask) + ": " + parent_ + "/" + name);
      }
      return;
    }
    auto bare = std::find(bare_wds_.begin(), bare_wds_.end(), e.wd);
    // Events from watches not in bare_wds_, such as ones already dropped, are ignored.
    if (bare == bare_wds_.end()) return;
    if (e.mask & IN_IGNORED) {
      bare_wds_.erase(bare);  // the mount point went
    } else if (e.mask & kChanges) {
      note(WhatChanged(e.mask) + ": " + point_ + "/" + name);
    }
  }
}

// Returns the entry names without "." and "..", sorted; an unreadable folder gives an empty list.
std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qk::bench
