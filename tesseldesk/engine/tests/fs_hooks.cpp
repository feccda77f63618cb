/*
 * Gives tests a file-system seam that forwards every call to the real recvfs::Fs but first checks
 * hooks that the Set* functions store under one mutex. The hooks can fake the boot id file, fail
 * an open after it succeeds, cut journal writes short with ENOSPC, replace syncs, or report a
 * fixed mount tag. Open records each descriptor's path, with folders ending in '/'. Close drops
 * that record and Rename updates it, so Write and Sync can tell a hook which file they act on. One
 * instance is installed during static initialisation and stays in place.
 */
#include "tesseldesk/engine/tests/fs_hooks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "tesseldesk/engine/recv_fs.h"

namespace tesseldesk::testing {
namespace {

class HookFs : public recvfs::Fs {
 public:
  // Each hook is copied under the lock and then called outside it, so a hook may call back into
  // the seam without deadlocking on mu.
  int Open(const std::string& path, int flags, mode_t mode) override {
    std::function<int(const std::string&, int)> fault;
    std::string boot;
    {
      std::lock_guard<std::mutex> lock(mu);
      fault = open_fault;
      boot = boot_id;
    }
    // When a boot id is set, opening the kernel's boot id path returns an in-memory descriptor
    // that holds that id plus a newline.
    if (!boot.empty() && path == "/proc/sys/kernel/random/boot_id") return Text(boot + "\n");
    const int fd = recvfs::Fs::Open(path, flags, mode);
    // The fault hook is asked only after the real open succeeds. The descriptor is closed through
    // the base class before it is recorded, so nothing is left in paths.
    if (fd >= 0 && fault) {
      if (const int e = fault(path, flags)) {
        recvfs::Fs::Close(fd);
        errno = e;
        return -1;
      }
    }
    if (fd >= 0) {
      struct stat st;
      // An empty path is named "./". A folder gets a trailing '/', so opening "/a/b" as a folder
      // is recorded as "/a/b/", the form the sync hook expects for folders.
      std::string named = path.empty() ? "./" : path;
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && named.back() != '/') named.push_back('/');
      std::lock_guard<std::mutex> lock(mu);
      paths[fd] = named;
    }
    return fd;
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      paths.erase(fd);
    }
    return recvfs::Fs::Close(fd);
  }
  // If the hook allows fewer bytes than asked, for example 4 of 10, those 4 are written and the
  // call returns -1 with ENOSPC. An answer of 10 or more lets the write through whole.
  ssize_t Write(int fd, const void* buf, std::size_t n) override {
    std::function<std::size_t(const std::string&)> fault;
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mu);
      fault = write_fault;
      path = PathOf(fd);
    }
    if (fault && IsJournal(path)) {
      const std::string bytes(static_cast<const char*>(buf), n);
      const std::size_t allowed = fault(bytes);
      if (allowed < n) {
        if (allowed > 0) recvfs::Fs::Write(fd, buf, allowed);
        errno = ENOSPC;
        return -1;
      }
    }
    return recvfs::Fs::Write(fd, buf, n);
  }
  int Rename(const std::string& from, const std::string& to) override {
    const int r = recvfs::Fs::Rename(from, to);
    if (r == 0) {
      // A descriptor open on the file now names it by its new name.
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [fd, path] : paths)
        if (path == from) path = to;
    }
    return r;
  }
  int Fsync(int fd) override { return Sync(fd, false); }
  int Fdatasync(int fd) override { return Sync(fd, true); }
  // A non-empty tag overrides the real mount tag for every descriptor.
  std::string MountTag(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!mount_tag.empty()) return mount_tag;
    }
    return recvfs::Fs::MountTag(fd);
  }

  // Guards every field below. Fields are read and written only while it is held.
  std::mutex mu;
  std::map<int, std::string> paths;
  std::function<bool(const std::string&)> sync;
  std::function<std::size_t(const std::string&)> write_fault;
  std::function<int(const std::string&, int)> open_fault;
  std::string boot_id;
  std::string mount_tag;

 private:
  // A descriptor that reads `text`.
  static int Text(const std::string& text) {
    // The descriptor is rewound so a reader starts at the text's first byte. A short write or
    // failed seek is reported as EIO.
    const int fd = ::memfd_create("text", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (::write(fd, text.data(), text.size()) != ssize_t(text.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
      ::close(fd);
      errno = EIO;
      return -1;
    }
    return fd;
  }
  // Matches on the name after the last '/', so "/d/_spool/journal.new" counts and "/d/journal.bak"
  // does not.
  static bool IsJournal(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    return leaf == "journal" || leaf == "journal.new";
  }
  // The caller must hold mu. An unknown descriptor yields "", and that is what the sync hook then
  // receives.
  std::string PathOf(int fd) const {
    auto it = paths.find(fd);
    return it == paths.end() ? std::string() : it->second;
  }
  int Sync(int fd, bool data_only) {
    std::function<bool(const std::string&)> hook;
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mu);
      hook = sync;
      path = PathOf(fd);
    }
    // The hook replaces both fsync and fdatasync. When it returns false, the call returns -1 with
    // whatever errno the hook left.
    if (hook) return hook(path) ? 0 : -1;
    return data_only ? recvfs::Fs::Fdatasync(fd) : recvfs::Fs::Fsync(fd);
  }
};

HookFs& Hooks() {
  // The instance is never freed, so the pointer handed to recvfs stays valid for the rest of the
  // process.
  static HookFs* fs = new HookFs();
  return *fs;
}

// In place from the start, so every descriptor is known by its name when a
// hook is set later.
const bool g_installed = [] {
  recvfs::Set(&Hooks());
  return true;
}();

// Reinstalls the seam only when some hook is active and another seam has replaced it.
void Install() {
  HookFs& fs = Hooks();
  bool any;
  {
    std::lock_guard<std::mutex> lock(fs.mu);
    any = fs.sync || fs.write_fault || fs.open_fault || !fs.boot_id.empty() ||
          !fs.mount_tag.empty();
  }
  // Stays in place once set: descriptors opened through it keep their
  // names for the hooks set later.
  if (any && recvfs::Installed() != &fs) recvfs::Set(&fs);
}

}  // namespace

// Each setter stores its hook under the lock and then calls Install. Passing null or "" clears
// that hook.
void SetStoreSync(std::function<bool(const std::string& path)> sync) {
  {
    std::lock_guard<std::mutex> lock(Hooks().mu);
    Hooks().sync = std::move(sync);
  }
  Install();
}

void SetJournalWriteFault(std::function<std::size_t(const std::string& bytes)> allow) {
  {
    std::lock_guard<std::mutex> lock(Hooks().mu);
    Hooks().write_fault = std::move(allow);
  }
  Install();
}

void SetOpenFault(std::function<int(const std::string& path, int flags)> fault) {
  {
    std::lock_guard<std::mutex> lock(Hooks().mu);
    Hooks().open_fault = std::move(fault);
  }
  Install();
}

void SetBootId(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(Hooks().mu);
    Hooks().boot_id = id;
  }
  Install();
}

}  // namespace tesseldesk::testing

namespace tesseldesk::testing {

void SetMountTag(const std::string& tag) {
  {
    std::lock_guard<std::mutex> lock(Hooks().mu);
    Hooks().mount_tag = tag;
  }
  Install();
}

}  // namespace tesseldesk::testing
