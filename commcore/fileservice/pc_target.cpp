/*
 * Builds PcTarget values and sends every open, parent lookup and replacement through the
 * qk::FolderHandle that Folder() picks. A confined target resolves `rel` beneath `folder`, while a
 * local one resolves anywhere.
 */
#include "commcore/fileservice/pc_target.h"

PcTarget PcTarget::Local(std::string path) {
  PcTarget t;
  // `path` is copied into `rel` before it is moved into `full`. A local target's `rel` is the
  // whole path as given, which the Anywhere handle resolves.
  t.rel = path;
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

qk::FolderHandle PcTarget::Folder() const {
  return confined ? qk::FolderHandle::Beneath(folder) : qk::FolderHandle::Anywhere();
}

int OpenTarget(const PcTarget& t, int flags, mode_t mode) {
  return t.Folder().Open(t.rel, flags, mode);
}

qk::UniqueFd OpenParent(const PcTarget& t, std::string* leaf) {
  return t.Folder().OpenParent(t.rel, leaf);
}

bool MoveOverTarget(const PcTarget& t, const std::string& path) {
  return qk::MoveFileInto(path, t.Folder(), t.rel, true);
}
