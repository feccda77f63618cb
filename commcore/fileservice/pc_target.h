#pragma once
#include <sys/types.h>

#include <string>

#include "commcore/fileservice/fd_util.h"

// A PC file the library opens, moves or deletes. A local path is used as it
// is. A confined one is `rel` below `folder`, and every step of resolving it
// stays beneath that folder (openat2 RESOLVE_BENEATH), so a symlink inside the
// folder cannot lead out of it.
struct PcTarget {
  std::string folder;  // confined only: the folder, without a trailing '/'
  std::string rel;     // confined only: the name below it ("a/b.txt")
  std::string full;    // the path as text
  bool confined = false;

  static PcTarget Local(std::string path);
  static PcTarget Beneath(std::string folder, std::string rel);
};

// open(2) of the target; -1 with errno on failure.
int OpenTarget(const PcTarget& t, int flags, mode_t mode = 0);

// The folder holding the target, opened O_PATH, and the target's own name in
// it; an invalid descriptor with errno on failure.
qkfd::UniqueFd OpenParent(const PcTarget& t, std::string* leaf);

// Replaces the target by a copy of the file `src_fd` reads (from its current
// offset): written beside it under a temporary name, then renamed over it, so
// the target is either the old file or the complete new one.
bool ReplaceTargetFrom(const PcTarget& t, int src_fd);

// The file at `path` copied over the target, as above.
bool ReplaceTargetFromPath(const PcTarget& t, const std::string& path);

// The complete file at `path` (a private file of this process, no longer
// written) renamed over the target; where that cannot be done (another file
// system) copied as above. `path` is left behind only after a copy.
bool MoveOverTarget(const PcTarget& t, const std::string& path);
