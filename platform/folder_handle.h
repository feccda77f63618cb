#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

// Files opened, created, renamed and removed relative to the descriptor of
// the folder they belong to.
//
// A confining handle (Beneath) stands for a folder whose names come from a
// peer: no step of resolving a name below it leaves the folder, neither by
// "..", nor by an absolute name, nor by a symlink (or /proc magic link) whose
// target lies outside (EXDEV or ELOOP). A symlink whose target stays inside is
// followed, except as the last component of a file being created or replaced:
// that one is never followed, and never replaced (ELOOP). The kernel's
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) does the resolution; a
// kernel without it gets a walk one component at a time with O_NOFOLLOW, which
// refuses every symlink. The lexical checks of a peer name (confine.h) come
// first; this is the file-system half.
//
// The Anywhere handle stands for the caller's own paths: names are resolved as
// open(2) resolves them, so one set of operations serves both kinds of name.
//
// Names are relative ('/'-separated; absolute only for Anywhere) and never
// hold a NUL byte (EINVAL).
namespace qk {

class FolderHandle {
 public:
  FolderHandle() = default;  // invalid
  FolderHandle(FolderHandle&&) noexcept = default;
  FolderHandle& operator=(FolderHandle&&) noexcept = default;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  // Names resolved as open(2) does, relative to the current folder.
  static FolderHandle Anywhere();
  // The folder `path` (trailing '/' ignored, "" is ".") as a confining
  // folder. Invalid, errno set, when it cannot be opened as a folder.
  static FolderHandle Beneath(const std::string& path);
  // The folder `rel` below this one (resolved by this handle's rules; "" is
  // this folder) as a confining folder of its own. Invalid, errno set, on
  // failure.
  FolderHandle SubBeneath(std::string_view rel) const;

  bool valid() const { return valid_; }
  bool confining() const { return confining_; }
  // The folder's path text ("" for Anywhere).
  const std::string& path() const { return path_; }
  // The path text of `rel` below the folder ("a/b" -> path()/a/b; Anywhere:
  // `rel` itself).
  std::string Text(std::string_view rel) const;

  // open(2) of `rel`; O_CLOEXEC always. With O_CREAT below a confining
  // folder O_NOFOLLOW is added. The descriptor, or -1 with errno.
  int Open(std::string_view rel, int flags, mode_t mode = 0) const;
  // The folder holding `rel` (O_PATH), and rel's last component in *leaf.
  // Invalid, errno set, on failure: EISDIR when the last component is empty,
  // "." or "..".
  UniqueFd OpenParent(std::string_view rel, std::string* leaf) const;
  // lstat(2) of `rel`: its folders are resolved, its last component is not
  // followed. False with errno.
  bool StatEntry(std::string_view rel, struct stat* st) const;
  // unlink(2) of `rel` (a symlink is removed itself). False with errno.
  bool Unlink(std::string_view rel) const;
  // rename(2) of `from` to `to` below `dest`. Without `replace` an existing
  // target stays (EEXIST). False with errno.
  bool Rename(std::string_view from, const FolderHandle& dest, std::string_view to,
              bool replace) const;

 private:
  int DirFd() const;

  UniqueFd fd_;  // the folder (O_PATH); none for Anywhere
  std::string path_;
  int error_ = EBADF;  // why an invalid handle could not be opened
  bool confining_ = false;
  bool valid_ = false;
};

// An output file: written under a hidden temporary name in the folder of its
// target and renamed over the target by Commit, so the target is either as it
// was or the complete new file. Dropped uncommitted, the temporary file goes.
class StagedOutput {
 public:
  StagedOutput() = default;
  ~StagedOutput() { Abandon(); }
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // Creates the temporary file (mode 0666 less the umask) beside `rel` below
  // `dir`. False with errno (no such folder, a folder leading out, ...).
  bool Create(const FolderHandle& dir, std::string_view rel);
  // The temporary file, open for reading and writing.
  int fd() const { return fd_.get(); }
  // 0 when Commit(replace) may go ahead, else the errno it would fail with:
  // EEXIST (a target exists and `replace` is off), EISDIR (a folder), ELOOP
  // (a symlink below a confining folder).
  int Blocked(bool replace) const;
  // Closes the file and renames it over the target, by the rules of Blocked.
  // False with errno; the temporary file is gone either way.
  bool Commit(bool replace);
  // Removes the temporary file (nothing after a Commit).
  void Abandon();

 private:
  UniqueFd dir_;
  UniqueFd fd_;
  std::string leaf_;
  std::string tmp_;
  bool confining_ = false;
};

// Puts the complete private file `path` (this process's own, no longer
// written) in place of `rel` below `dir`, by the rules of StagedOutput:
// renamed when it can be, copied through a StagedOutput otherwise (another
// file system; the copy is synced before it takes the target's place). The
// file gets mode 0666 less the umask. `path` may remain
// (after a copy or a failure); the caller removes it. False with errno.
bool MoveFileInto(const std::string& path, const FolderHandle& dir, std::string_view rel,
                  bool replace);

// Test seam: true makes confining handles resolve by the component walk, as
// on a kernel without openat2.
void ForceComponentWalkForTest(bool on);

}  // namespace qk
