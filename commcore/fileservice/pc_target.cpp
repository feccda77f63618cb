#include "commcore/fileservice/pc_target.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

int OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) {
    // Kernels before 5.6: the name was already confined lexically; at least
    // refuse to follow a symlink at its last step.
    fd = ::openat(dirfd, rel.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  }
  return static_cast<int>(fd);
}

std::string TempSibling(const std::string& leaf) {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937 rng(std::random_device{}());
  char tag[40];
  std::snprintf(tag, sizeof tag, ".%u.%u.%08x.tmp", static_cast<unsigned>(::getpid()),
                counter.fetch_add(1), static_cast<unsigned>(rng()));
  std::string base = leaf.size() > 180 ? leaf.substr(0, 180) : leaf;
  return "." + base + tag;
}

// The process's file-creation mask, read without changing it (umask(2)
// would, for a moment, for every thread).
mode_t CurrentUmask() {
  mode_t mask = 022;
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
        break;
      }
    }
    std::fclose(f);
  }
  return mask;
}

}  // namespace

PcTarget PcTarget::Local(std::string path) {
  PcTarget t;
  t.full = std::move(path);
  return t;
}

PcTarget PcTarget::Beneath(std::string folder, std::string rel) {
  PcTarget t;
  t.full = folder + "/" + rel;
  t.folder = std::move(folder);
  t.rel = std::move(rel);
  t.confined = true;
  return t;
}

int OpenTarget(const PcTarget& t, int flags, mode_t mode) {
  if (!t.confined) return ::open(t.full.c_str(), flags | O_CLOEXEC, mode);
  qkfd::UniqueFd dir(::open(t.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -1;
  return OpenBeneath(dir.get(), t.rel, flags, mode);
}

qkfd::UniqueFd OpenParent(const PcTarget& t, std::string* leaf) {
  const std::string& name = t.confined ? t.rel : t.full;
  std::size_t slash = name.rfind('/');
  *leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  if (leaf->empty()) {
    errno = EISDIR;
    return qkfd::UniqueFd();
  }
  if (!t.confined) {
    std::string parent = slash == std::string::npos ? "." : name.substr(0, slash);
    if (parent.empty()) parent = "/";
    return qkfd::UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  qkfd::UniqueFd dir(::open(t.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir || slash == std::string::npos) return dir;
  return qkfd::UniqueFd(OpenBeneath(dir.get(), name.substr(0, slash), O_PATH | O_DIRECTORY, 0));
}

bool ReplaceTargetFrom(const PcTarget& t, int src_fd) {
  std::string leaf;
  qkfd::UniqueFd dir = OpenParent(t, &leaf);
  if (!dir) return false;
  const std::string tmp = TempSibling(leaf);
  qkfd::UniqueFd out(
      ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = qkfd::ReadFull(src_fd, buf, sizeof buf);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!qkfd::WriteFull(out.get(), buf, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  if (ok && ::close(out.release()) != 0) ok = false;
  if (ok && ::renameat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str()) != 0) ok = false;
  if (!ok) {
    int saved = errno;
    out.reset();
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    errno = saved;
  }
  return ok;
}

bool ReplaceTargetFromPath(const PcTarget& t, const std::string& path) {
  qkfd::UniqueFd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return false;
  return ReplaceTargetFrom(t, src.get());
}

bool MoveOverTarget(const PcTarget& t, const std::string& path) {
  std::string leaf;
  qkfd::UniqueFd dir = OpenParent(t, &leaf);
  if (!dir) return false;
  // The private file gets the mode a freshly created target would have.
  if (::chmod(path.c_str(), 0666 & ~CurrentUmask()) == 0 &&
      ::renameat(AT_FDCWD, path.c_str(), dir.get(), leaf.c_str()) == 0)
    return true;
  // Another file system (or a rename refused): the copy, renamed into place.
  return ReplaceTargetFromPath(t, path);
}
