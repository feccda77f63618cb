#pragma once
#include <sys/types.h>

#include <string>

#include "platform/folder_handle.h"

// A PC file the library opens, moves or deletes. A local path is resolved as
// open(2) resolves it. A confined one is `rel` below `folder`, and every step
// of resolving it stays beneath that folder (platform/folder_handle.h), so a
// symlink inside the folder cannot lead out of it.
struct PcTarget {
  std::string folder;  // confined only: the folder, without a trailing '/'
  std::string rel;     // the name below the folder; a local path as given
  std::string full;    // the path as text
  bool confined = false;

  static PcTarget Local(std::string path);
  static PcTarget Beneath(std::string folder, std::string rel);

  // The handle `rel` is resolved by (invalid, errno set, when the folder
  // cannot be opened).
  qk::FolderHandle Folder() const;
};

// open(2) of the target; -1 with errno on failure.
int OpenTarget(const PcTarget& t, int flags, mode_t mode = 0);

// The folder holding the target, opened O_PATH, and the target's own name in
// it; an invalid descriptor with errno on failure.
qk::UniqueFd OpenParent(const PcTarget& t, std::string* leaf);

// The complete file at `path` (a private file of this process, no longer
// written) put in place of the target (qk::MoveFileInto): a confined target
// that is a symlink or a folder is never replaced. `path` may remain.
bool MoveOverTarget(const PcTarget& t, const std::string& path);
