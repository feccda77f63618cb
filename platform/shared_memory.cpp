/*
 * Backs each named mapping with a POSIX shm object whose name comes from ObjectName, and treats an
 * object as live only while some process holds a shared flock on it. Create, Open, RemoveIfUnused
 * and the destructor each take a per-name Guard (a NameLock) first, so stale checks, creation and
 * removal of one name do not interleave between processes. A non-blocking exclusive flock that
 * succeeds means no other process holds the object. Create then resets and reuses it, Open unlinks
 * it and reports ENOENT, and the destructor removes the name.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/name_lock.h"
#include "platform/tick.h"

namespace qk {
namespace {

// Longest wait, in milliseconds, for another process's guard before giving up with EBUSY.
constexpr uint64_t kGuardWaitMs = 10000;

// Serialises create/open/close of one object name between processes, so a
// stale check never races a creator. Held for microseconds; a holder that
// dies frees it with its socket.
class Guard {
 public:
  explicit Guard(const std::string& object) {
    const uint64_t start = MonotonicMs();
    // Retries only while the name is held (EADDRINUSE), sleeping 200 µs between tries; any other
    // error ends the wait at once with errno as it was.
    while (!lock_.TryAcquire("Global\\shmguard" + object)) {
      if (errno != EADDRINUSE || MonotonicMs() - start > kGuardWaitMs) {
        if (errno == EADDRINUSE) errno = EBUSY;
        return;
      }
      timespec ts{0, 200000};
      ::nanosleep(&ts, nullptr);
    }
  }
  bool ok() const { return lock_.held(); }

 private:
  NameLock lock_;
};

// close may overwrite errno; restoring it gives the caller the error of the call that failed.
void CloseKeepErrno(int fd) {
  int e = errno;
  ::close(fd);
  errno = e;
}

// True when no process but (possibly) the caller holds the object.
bool Unused(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// The object name for a mapping of `size` bytes; empty (errno set) for a
// zero size or a name longer than shm_open takes.
std::string CheckedObjectName(std::string_view name, std::string_view kind, std::size_t size) {
  // A zero size is refused with EINVAL before any name is built.
  if (size == 0) {
    errno = EINVAL;
    return "";
  }
  std::string object = SharedMemory::ObjectName(name, kind);
  if (object.size() > 250) {
    errno = ENAMETOOLONG;
    return "";
  }
  return object;
}

}  // namespace

// Bytes outside [A-Za-z0-9_-] are written as %XX, and '%' is itself escaped, so each raw name maps
// to its own object and no '/' gets into it. For example, "a.b" becomes "a%2Eb".
std::string SharedMemory::ObjectName(std::string_view name, std::string_view kind) {
  IpcName n = ParseIpcName(name);
  std::string raw = IpcPrefix() + n.name;
  std::string out = "/qk.";
  // Names that are not global get the effective uid, so each user has separate objects.
  if (!n.global) out += std::to_string(::geteuid()) + ".";
  for (unsigned char c : raw) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      // Writes '%' and two hex digits; the 4-byte buffer holds those three characters plus the
      // terminator.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  out += kind;
  return out;
}

std::unique_ptr<SharedMemory> SharedMemory::Create(std::string_view name, std::size_t size,
                                                   bool* existed,
                                                   const std::function<void(void*)>& init) {
  return CreateKind(name, "", size, existed, init);
}

std::unique_ptr<SharedMemory> SharedMemory::CreateKind(std::string_view name, std::string_view kind,
                                                       std::size_t size, bool* existed,
                                                       const std::function<void(void*)>& init) {
  // Cleared first so that every failure path leaves it false.
  if (existed) *existed = false;
  std::string object = CheckedObjectName(name, kind, size);
  if (object.empty()) return nullptr;
  Guard guard(object);
  if (!guard.ok()) return nullptr;

  bool fresh = false;
  // An existing object is tried first; only ENOENT leads on to creation, and any other error
  // fails.
  int fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // An object with no holder is cut to 0 bytes, so the ftruncate below refills it with zeros.
    if (Unused(fd)) {
      // Left behind by a dead user: start over with zeroed contents.
      if (::ftruncate(fd, 0) != 0) {
        CloseKeepErrno(fd);
        return nullptr;
      }
      fresh = true;
    }
  } else if (errno == ENOENT) {
    // O_EXCL is used while the guard is held, so this process is the object's only creator.
    fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    fresh = true;
  } else {
    return nullptr;
  }

  if (fresh) {
    // A fresh object that cannot be sized is unlinked, so no half-made name is left behind.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      int e = errno;
      ::shm_unlink(object.c_str());
      ::close(fd);
      errno = e;
      return nullptr;
    }
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      CloseKeepErrno(fd);
      return nullptr;
    }
    // A larger live object is accepted, and only `size` bytes of it are mapped.
    if (static_cast<std::size_t>(st.st_size) < size) {
      ::close(fd);
      errno = EINVAL;
      return nullptr;
    }
  }
  // The shared lock is taken while the guard is still held, so once the guard is released no other
  // process's Unused check can see this object as free.
  if (::flock(fd, LOCK_SH) != 0) {
    CloseKeepErrno(fd);
    return nullptr;
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    int e = errno;
    if (fresh) ::shm_unlink(object.c_str());
    ::close(fd);
    errno = e;
    return nullptr;
  }
  // init runs while the guard is held, so another Create or Open of this name waits until it is
  // done.
  if (fresh && init) init(base);
  std::unique_ptr<SharedMemory> m(new SharedMemory);
  m->object_ = std::move(object);
  m->fd_ = fd;
  m->base_ = base;
  m->size_ = size;
  if (existed) *existed = !fresh;
  return m;
}

std::unique_ptr<SharedMemory> SharedMemory::Open(std::string_view name, std::size_t size) {
  return OpenKind(name, "", size);
}

std::unique_ptr<SharedMemory> SharedMemory::OpenKind(std::string_view name, std::string_view kind,
                                                     std::size_t size) {
  std::string object = CheckedObjectName(name, kind, size);
  if (object.empty()) return nullptr;
  Guard guard(object);
  if (!guard.ok()) return nullptr;
  int fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // With no holder the object is a leftover: it is unlinked and reported as absent.
  if (Unused(fd)) {
    // Nobody alive has it: it is a crashed user's leftover.
    ::shm_unlink(object.c_str());
    ::close(fd);
    errno = ENOENT;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < size) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  if (::flock(fd, LOCK_SH) != 0) {
    CloseKeepErrno(fd);
    return nullptr;
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    CloseKeepErrno(fd);
    return nullptr;
  }
  std::unique_ptr<SharedMemory> m(new SharedMemory);
  m->object_ = std::move(object);
  m->fd_ = fd;
  m->base_ = base;
  m->size_ = size;
  return m;
}

bool SharedMemory::Remove(std::string_view name) {
  std::string object = ObjectName(name);
  Guard guard(object);
  return ::shm_unlink(object.c_str()) == 0;
}

bool SharedMemory::RemoveIfUnused(std::string_view name, std::string_view kind) {
  // The size of 1 only gets past the zero-size check; the name-length limit still applies.
  std::string object = CheckedObjectName(name, kind, 1);
  if (object.empty()) return false;
  Guard guard(object);
  if (!guard.ok()) return false;
  int fd = ::shm_open(object.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  // The name is unlinked only when taking the exclusive lock proves nobody holds the object.
  const bool removed = Unused(fd) && ::shm_unlink(object.c_str()) == 0;
  ::close(fd);
  return removed;
}

SharedMemory::~SharedMemory() {
  if (base_) ::munmap(base_, size_);
  if (fd_ < 0) return;
  Guard guard(object_);
  // This process's own shared lock is converted to exclusive, which succeeds only when no other
  // process holds one.
  if (guard.ok() && Unused(fd_)) {
    // The last user removes the name, unless it already names a newer object.
    int cur = ::shm_open(object_.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (cur >= 0) {
      struct stat a {}, b {};
      // The name is unlinked only when it still refers to this object (same inode and device), not
      // to one created after a Remove.
      if (::fstat(fd_, &a) == 0 && ::fstat(cur, &b) == 0 && a.st_ino == b.st_ino &&
          a.st_dev == b.st_dev)
        ::shm_unlink(object_.c_str());
      ::close(cur);
    }
  }
  ::close(fd_);
}

}  // namespace qk
