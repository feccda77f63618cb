/*
 * Opens, stats, removes and renames entries relative to folder descriptors, keeping resolution
 * below a folder made by Beneath or SubBeneath. Every confined lookup goes through OpenBeneath,
 * which uses openat2 and falls back to WalkBeneath; the process-wide atomics g_no_openat2 and
 * g_force_walk choose between them. Entry operations open the parent with OpenParent and act on
 * the last component relative to that descriptor. StagedOutput holds its parent descriptor from
 * Create until Commit or Abandon, so the temporary file and the rename use one folder, and
 * MoveFileInto renames first and copies through a StagedOutput otherwise.
 */
#include "platform/folder_handle.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/file_io.h"

namespace qk {
namespace {

std::atomic<bool> g_force_walk{false};
// Set once openat2 reports ENOSYS and never cleared, so later opens skip the syscall.
std::atomic<bool> g_no_openat2{false};

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// openat with RESOLVE_BENEATH semantics by hand: one component at a time,
// never following a symlink, never going up.
int WalkBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  // An absolute name leaves the folder; EXDEV matches what RESOLVE_BENEATH reports.
  if (!rel.empty() && rel.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splitting "a//b/./c/" gives a, b, c: empty parts and "." drop out, and ".." anywhere fails.
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(start, slash - start);
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  if (parts.empty()) parts.emplace_back(".");
  UniqueFd held;
  int cur = dirfd;
  // Each component but the last opens as an O_PATH folder without following symlinks; held closes
  // the previous descriptor as the next replaces it, and dirfd stays the caller's.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    held.reset(next);
    cur = next;
  }
  int fd = ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0 && (flags & O_PATH) != 0) {
    // O_PATH | O_NOFOLLOW opens a symlink itself instead of refusing it.
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
  }
  return fd;
}

int OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  if (!g_force_walk.load() && !g_no_openat2.load()) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode without O_CREAT or O_TMPFILE, so the mode is passed only
    // then.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename elsewhere raced the lookup; the kernel asks to retry.
      if (errno == EAGAIN && attempt < 16) continue;
      // After 16 tries EAGAIN is returned; any other error but ENOSYS, such as EXDEV or ELOOP, is
      // final.
      if (errno != ENOSYS) return -1;
      g_no_openat2.store(true);
      break;
    }
  }
  return WalkBeneath(dirfd, rel, flags, mode);
}

// The process's file-creation mask, read without changing it (umask(2)
// would, for a moment, for every thread).
mode_t CurrentUmask() {
  mode_t mask = 022;
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        // The value is octal text: "Umask:\t0027" gives 027, and strtoul skips the tab.
        mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
        break;
      }
    }
    std::fclose(f);
  }
  return mask;
}

// A fresh hidden name beside `leaf`.
std::string TempName(const std::string& leaf) {
  // Pid, a process-wide counter and a per-thread random number make collisions unlikely; Create's
  // O_EXCL catches any that remain.
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937 rng(std::random_device{}());
  char tag[48];
  std::snprintf(tag, sizeof tag, ".%u.%u.%08x.tmp", static_cast<unsigned>(::getpid()),
                counter.fetch_add(1), static_cast<unsigned>(rng()));
  // The leaf is cut to 180 bytes so the hidden name stays bounded however long the target name is.
  return "." + (leaf.size() > 180 ? leaf.substr(0, 180) : leaf) + tag;
}

// Why an output may not take the place of `leaf` in `dir`; 0 when it may.
int TargetBlocked(int dir, const std::string& leaf, bool replace, bool confining) {
  struct stat st;
  // The leaf is not followed; only a missing entry frees the place, and any other stat error
  // blocks with its errno.
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : errno;
  if (!replace) return EEXIST;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // Below an Anywhere handle a symlink may be replaced; rename then replaces the link, not its
  // target.
  if (confining && S_ISLNK(st.st_mode)) return ELOOP;
  return 0;
}

// Renames `from` (relative to from_dir) over `leaf` in `dir`.
bool RenameInto(int from_dir, const char* from, int dir, const std::string& leaf, bool replace) {
  if (replace) return ::renameat(from_dir, from, dir, leaf.c_str()) == 0;
  if (::renameat2(from_dir, from, dir, leaf.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL is taken to mean the file system lacks the flag; other errors, EEXIST among them, are
  // final.
  if (errno != EINVAL) return false;
  // A file system without RENAME_NOREPLACE: checked just before instead.
  struct stat st;
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(from_dir, from, dir, leaf.c_str()) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// FolderHandle

FolderHandle FolderHandle::Anywhere() {
  FolderHandle h;
  h.valid_ = true;
  return h;
}

FolderHandle FolderHandle::Beneath(const std::string& path) {
  std::string p = path.empty() ? "." : path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  FolderHandle h;
  if (HasNul(p)) {
    h.error_ = errno = EINVAL;
    return h;
  }
  h.fd_.reset(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!h.fd_) {
    h.error_ = errno;
    return h;
  }
  h.path_ = std::move(p);
  h.confining_ = true;
  h.valid_ = true;
  return h;
}

FolderHandle FolderHandle::SubBeneath(std::string_view rel) const {
  FolderHandle h;
  int fd = Open(rel.empty() ? std::string_view(".") : rel, O_PATH | O_DIRECTORY);
  if (fd < 0) {
    h.error_ = errno;
    return h;
  }
  h.fd_.reset(fd);
  // A confining parent keeps its own path for "", an Anywhere parent gives "."; the new handle
  // confines either way.
  h.path_ = rel.empty() ? (confining_ ? path_ : std::string(".")) : Text(rel);
  h.confining_ = true;
  h.valid_ = true;
  return h;
}

int FolderHandle::DirFd() const { return confining_ ? fd_.get() : AT_FDCWD; }

std::string FolderHandle::Text(std::string_view rel) const {
  if (!confining_) return std::string(rel);
  if (rel.empty()) return path_;
  std::string out = path_;
  if (out.back() != '/') out += '/';
  out.append(rel);
  return out;
}

int FolderHandle::Open(std::string_view rel, int flags, mode_t mode) const {
  if (!valid_ || HasNul(rel)) {
    errno = valid_ ? EINVAL : error_;
    return -1;
  }
  const std::string name(rel);
  if (!confining_) return ::openat(AT_FDCWD, name.c_str(), flags | O_CLOEXEC, mode);
  // With O_NOFOLLOW a created name that is a symlink fails with ELOOP instead of creating or
  // opening its target.
  if ((flags & O_CREAT) != 0) flags |= O_NOFOLLOW;
  return OpenBeneath(fd_.get(), name, flags, mode);
}

UniqueFd FolderHandle::OpenParent(std::string_view rel, std::string* leaf) const {
  if (!valid_ || HasNul(rel)) {
    errno = valid_ ? EINVAL : error_;
    return UniqueFd();
  }
  // "a/b/c" gives leaf "c" below "a/b"; "c" gives parent "."; "/c" gives "/", which only Anywhere
  // accepts; "a/" has an empty leaf.
  std::size_t slash = rel.rfind('/');
  *leaf = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (leaf->empty() || *leaf == "." || *leaf == "..") {
    errno = EISDIR;
    return UniqueFd();
  }
  std::string_view parent = slash == std::string_view::npos ? std::string_view(".")
                            : slash == 0                    ? std::string_view("/")
                                                            : rel.substr(0, slash);
  return UniqueFd(Open(parent, O_PATH | O_DIRECTORY));
}

bool FolderHandle::StatEntry(std::string_view rel, struct stat* st) const {
  std::string leaf;
  UniqueFd dir = OpenParent(rel, &leaf);
  return dir && ::fstatat(dir.get(), leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool FolderHandle::Unlink(std::string_view rel) const {
  std::string leaf;
  UniqueFd dir = OpenParent(rel, &leaf);
  return dir && ::unlinkat(dir.get(), leaf.c_str(), 0) == 0;
}

bool FolderHandle::Rename(std::string_view from, const FolderHandle& dest, std::string_view to,
                          bool replace) const {
  std::string from_leaf, to_leaf;
  // Both parents are opened before renaming, each by its own handle's rules; dest may be another
  // handle.
  UniqueFd from_dir = OpenParent(from, &from_leaf);
  if (!from_dir) return false;
  UniqueFd to_dir = dest.OpenParent(to, &to_leaf);
  if (!to_dir) return false;
  return RenameInto(from_dir.get(), from_leaf.c_str(), to_dir.get(), to_leaf, replace);
}

// ---------------------------------------------------------------------------
// StagedOutput

bool StagedOutput::Create(const FolderHandle& dir, std::string_view rel) {
  Abandon();
  dir_ = dir.OpenParent(rel, &leaf_);
  if (!dir_) return false;
  confining_ = dir.confining();
  // O_EXCL with O_NOFOLLOW makes any existing entry, symlink included, fail with EEXIST and try a
  // fresh name, up to 16; other errors stop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = TempName(leaf_);
    int fd = ::openat(dir_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    if (fd >= 0) {
      fd_.reset(fd);
      tmp_ = std::move(name);
      return true;
    }
    if (errno != EEXIST) break;
  }
  int e = errno;
  dir_.reset();
  errno = e;
  return false;
}

int StagedOutput::Blocked(bool replace) const {
  if (!dir_) return EBADF;
  return TargetBlocked(dir_.get(), leaf_, replace, confining_);
}

bool StagedOutput::Commit(bool replace) {
  if (tmp_.empty()) {
    errno = EBADF;
    return false;
  }
  int err = 0;
  // Closed before the rename so a write error reported by close aborts the commit; release leaves
  // fd_ empty for Abandon.
  if (::close(fd_.release()) != 0) err = errno;
  if (err == 0) err = Blocked(replace);
  if (err == 0 && !RenameInto(dir_.get(), tmp_.c_str(), dir_.get(), leaf_, replace)) err = errno;
  if (err != 0) {
    Abandon();
    errno = err;
    return false;
  }
  // Cleared so the destructor's Abandon removes nothing under the old name.
  tmp_.clear();
  dir_.reset();
  return true;
}

void StagedOutput::Abandon() {
  fd_.reset();
  if (!tmp_.empty() && dir_) ::unlinkat(dir_.get(), tmp_.c_str(), 0);
  tmp_.clear();
  dir_.reset();
}

bool MoveFileInto(const std::string& path, const FolderHandle& dir, std::string_view rel,
                  bool replace) {
  std::string leaf;
  UniqueFd parent = dir.OpenParent(rel, &leaf);
  if (!parent) return false;
  if (int err = TargetBlocked(parent.get(), leaf, replace, dir.confining()); err != 0) {
    errno = err;
    return false;
  }
  // The private file gets the mode a freshly created target would have.
  if (::chmod(path.c_str(), 0666 & ~CurrentUmask()) == 0 &&
      RenameInto(AT_FDCWD, path.c_str(), parent.get(), leaf, replace))
    return true;
  // EEXIST means a target appeared with replace off, and a copy would fail the same way; other
  // failures, such as EXDEV or a failed chmod, fall back to the copy.
  if (errno == EEXIST) return false;
  // Another file system (or a rename refused): a copy, renamed into place.
  UniqueFd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return false;
  StagedOutput out;
  if (!out.Create(dir, rel)) return false;
  std::vector<char> buf(65536);
  for (;;) {
    // ReadFull returns 0 only at end of file; on any failure out's destructor removes the partial
    // temporary file.
    ssize_t n = fileio::ReadFull(src.get(), buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) break;
    if (!fileio::WriteAll(out.fd(), buf.data(), static_cast<std::size_t>(n))) return false;
  }
  // The file moved was made to last; its copy must be too before it takes
  // the file's place.
  if (::fsync(out.fd()) != 0) return false;
  // Commit repeats the Blocked check; the copy's mode, 0666 less the umask from Create, matches
  // the rename path.
  return out.Commit(replace);
}

// Only g_force_walk changes; g_no_openat2 keeps its value.
void ForceComponentWalkForTest(bool on) { g_force_walk.store(on); }

}  // namespace qk
