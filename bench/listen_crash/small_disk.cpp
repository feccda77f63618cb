/*
 * Gives the process a private mount namespace, mounts a tmpfs that a filler thread keeps running
 * full, and watches a spool journal for lines cut short. PrivateMounts unshares the mount
 * namespace, adding a user namespace with a one-id map when not root, and makes / recursively
 * private. SmallDisk mounts the tmpfs; the thread started by StartFiller alternates between
 * filling a file to the last byte, with brief gaps, and deleting it. It counts fills and deletions
 * so that WaitEmptied can wait for the next one. CutLineWatch reads the journal's last byte after
 * each change to count lines left without a line end and the writes that complete them.
 */
#include "bench/listen_crash/small_disk.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/listen_crash/store_watcher.h"
#include "platform/paths.h"

namespace qk::bench {
namespace {

// Opens only an existing file (no O_CREAT), as the /proc files are; false on a failed open, a
// short write or a failed close.
bool WriteText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// Must be called right after the failing call, while errno still holds its cause.
std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Sleeps `seconds` in short steps; false when `stop` was raised meanwhile.
bool Pause(double seconds, const std::atomic<bool>& stop) {
  // Looks at `stop` every 10 ms, so StopFiller waits at most about one step after the current
  // Fill.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !stop.load();
}

}  // namespace

bool PrivateMounts(std::string* why) {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      *why = Failed("unshare(mount namespace)");
      return false;
    }
  } else {
    // A user namespace of our own, where this user is root and may mount.
    const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      *why = Failed("unshare(user and mount namespace)");
      return false;
    }
    // setgroups must be denied before an unprivileged process may write gid_map; each map makes id
    // 0 inside stand for this one user or group outside.
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", "0 " + uid + " 1\n") ||
        !WriteText("/proc/self/gid_map", "0 " + gid + " 1\n")) {
      *why = Failed("user namespace map");
      return false;
    }
  }
  // Nothing mounted here reaches the rest of the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = Failed("mount --make-rprivate /");
    return false;
  }
  return true;
}

SmallDisk::SmallDisk(const std::string& folder, uint64_t bytes) : folder_(folder) {
  filler_ = folder_ + "/filler";
  if (!qk::paths::MakeFolders(folder_)) {
    error_ = Failed(("mkdir " + folder_).c_str());
    return;
  }
  // For example, bytes 1048576 gives "size=1048576,mode=0755".
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = Failed(("mount -t tmpfs -o " + options).c_str());
    return;
  }
  // Set only on success, so ok() is false otherwise and the destructor's Unmount does nothing.
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // The thread is stopped first, so it does not write into the folder while it is unmounted.
  StopFiller();
  Unmount();
}

void SmallDisk::StartFiller(uint32_t seed, uint64_t spare_max) {
  std::lock_guard<std::mutex> lock(mu_);
  // Does nothing when the mount failed or a filler already runs; the mutex orders this against
  // StopFiller.
  if (!mounted_ || thread_.joinable()) return;
  // Cleared so that the filler can start again after StopFiller.
  stop_ = false;
  thread_ = std::thread([this, seed, spare_max] {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> pause(0.3, 1.5);
    std::uniform_real_distribution<double> nibble(0.005, 0.05);
    while (!stop_.load()) {
      // Full for a while: now and then a few KiB come free (as when another
      // program deletes a small file) and are taken again.
      const auto full_until =
          std::chrono::steady_clock::now() + std::chrono::duration<double>(pause(random));
      bool go_on = true;
      // Refills every 5-50 ms, taking back whatever came free since the last Fill.
      while (go_on && std::chrono::steady_clock::now() < full_until) {
        Fill(random, spare_max);
        go_on = Pause(nibble(random), stop_);
      }
      // fills_ is counted before the unlink and empties_ after it, so WaitEmptied wakes only once
      // the space is really back.
      ++fills_;
      ::unlink(filler_.c_str());
      ++empties_;
      // A stop in either phase ends the loop, and the filler is unlinked once more after it.
      if (!go_on || !Pause(pause(random), stop_)) break;
    }
    ::unlink(filler_.c_str());
  });
}

void SmallDisk::Fill(std::mt19937& random, uint64_t spare_max) {
  const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> block(64 * 1024, 'F');
  struct stat st;
  // Starts from the file's present length so that the truncation below is measured against the
  // whole file.
  off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  // Block by block, then byte runs as small as a page, until nothing fits:
  // a short write takes what is left.
  for (std::size_t chunk = block.size(); chunk > 0;) {
    const ssize_t n = ::write(fd, block.data(), chunk);
    if (n > 0) {
      size += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // After a failed or empty write the chunk halves, 65536, 32768, 16384, 8192, 4096, then 0 ends
    // the loop; any error other than EINTR also halves it.
    chunk = chunk > 4096 ? chunk / 2 : 0;
  }
  // From 0 to spare_max bytes: with spare_max 8192, up to 8 KiB are given back by shortening the
  // filler.
  const uint64_t spare = spare_max == 0 ? 0 : random() % (spare_max + 1);
  if (spare > 0) {
    [[maybe_unused]] const int r =
        ::ftruncate(fd, size > static_cast<off_t>(spare) ? size - static_cast<off_t>(spare) : 0);
  }
  ::close(fd);
}

bool SmallDisk::WaitEmptied(double seconds) const {
  // Waits for a change, not a value: only a deletion after this call counts.
  const uint64_t before = empties_.load();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (empties_.load() == before) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void SmallDisk::StopFiller() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::unlink(filler_.c_str());
}

bool SmallDisk::Unmount() {
  if (!mounted_) return true;
  // A clean unmount first, then a lazy detach; error only when both fail.
  if (::umount2(folder_.c_str(), 0) != 0 && ::umount2(folder_.c_str(), MNT_DETACH) != 0) {
    error_ = Failed(("umount " + folder_).c_str());
    return false;
  }
  mounted_ = false;
  return true;
}

CutLineWatch::CutLineWatch(const std::string& spool) : spool_(spool) {
  // IN_ONLYDIR makes the watch fail unless the spool is a folder.
  if (inotify_.ok() && qk::paths::MakeFolders(spool_))
    root_wd_ = ::inotify_add_watch(inotify_.fd(), spool_.c_str(),
                                   IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR);
  if (root_wd_ >= 0) folders_[root_wd_] = spool_;
  if (root_wd_ < 0) {
    // With no watch the inotify descriptor is closed, so ok() is false and no thread starts.
    inotify_.Close();
    return;
  }
  // The one journal of the data folder, written in place or anew.
  inotify_.Start([this](const ::inotify_event& e) {
    // Look runs on the inotify thread only, so after Start cut_now_ is read and written there
    // alone.
    if (e.len > 0 && std::strcmp(e.name, "journal") == 0) Look(e.wd);
  });
}

CutLineWatch::~CutLineWatch() { inotify_.Stop(); }

bool CutLineWatch::WaitJoined(double seconds) const {
  // Like WaitEmptied: only a change after this call counts, checked every millisecond.
  const uint64_t before = joined_.load();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (joined_.load() == before) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void CutLineWatch::Look(int wd) {
  auto folder = folders_.find(wd);
  if (folder == folders_.end()) return;
  const int fd = ::open((folder->second + "/journal").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  // Starts as a line end, so an empty or unreadable journal counts as ending whole.
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1)
    last = '\n';
  ::close(fd);
  // The first look at a watch makes its entry false.
  bool& cut = cut_now_[wd];
  if (last != '\n') {
    // Counts the step into the cut state, not each write while cut: journals ending "a\nb",
    // "a\nbc", "a\nbc\n" give one cut, then one joined.
    if (!cut) ++cut_;
    cut = true;
  } else if (cut) {
    cut = false;
    ++joined_;
  }
}

}  // namespace qk::bench
