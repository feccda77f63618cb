/*
 * Makes the start-up decisions with POSIX file calls and the platform helpers: the quiet command
 * line, where the settings file goes, the single-instance check and the code page 932 test.
 * LocateSettingsFile calls GrantUsersAccess after a successful copy, so the moved file gets group
 * read and write before the old one is unlinked.
 */
#include "tesseldesk/ui/logic/app_startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/ini_profile.h"
#include "platform/paths.h"

namespace tesseldesk::ui {

bool IsHiddenQuietCommandLine(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == "-d";
}

namespace {

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat does not follow links, so a dangling symbolic link at the common path counts as present
// and stops the move.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Copies `from` over `to` (crash-safe replacement); false with nothing
// changed at `to` on failure.
bool CopyFile(const std::string& from, const std::string& to) {
  std::string bytes;
  if (!qk::fileio::ReadFile(from, bytes)) return false;
  return qk::fileio::WriteFileAtomic(to, bytes, 0600);
}

}  // namespace

SettingsLocation LocateSettingsFile(const std::string& common_folder,
                                    const std::string& program_folder,
                                    const std::string& file_name) {
  SettingsLocation loc;
  loc.path = qk::paths::Join(common_folder, file_name);
  if (Exists(loc.path)) return loc;
  const std::string old_path = qk::paths::Join(program_folder, file_name);
  // The folder is made before the old file is looked at; when it cannot be made, the common path
  // is returned with moved and copy_failed both false.
  if (!qk::paths::MakeFolders(common_folder)) return loc;
  // Equal paths would copy the file onto itself and then unlink it, so that case returns without
  // moving.
  if (old_path == loc.path || !IsFile(old_path)) return loc;
  if (!CopyFile(old_path, loc.path)) {
    loc.copy_failed = true;
    return loc;
  }
  GrantUsersAccess(loc.path);
  ::unlink(old_path.c_str());
  loc.moved = true;
  return loc;
}

int GrantUsersAccess(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Example: 0644 becomes 0664; a file at 0660 already holds both bits and returns 0 without
  // calling chmod.
  const mode_t mode = (st.st_mode & 07777) | S_IRGRP | S_IWGRP;
  if ((st.st_mode & 07777) == mode) return 0;
  return ::chmod(path.c_str(), mode) == 0 ? 0 : -3;
}

bool CheckPrevInstance(qk::NameLock& lock, std::string_view name, bool keep) {
  if (!lock.TryAcquire(name)) return true;
  if (!keep) lock.Release();
  return false;
}

int ReadPrevMultiInst(const std::string& settings_path) {
  return qk::ini::GetInt(settings_path, "SystemParam", "PrevMultiInst", 1);
}

int ContainsDbcsLeadByte(std::string_view utf8) {
  const std::optional<std::string> cp932 = qk::cp::Utf8ToCp932(utf8);
  if (!cp932) return 1;
  for (unsigned char b : *cp932) {
    if (qk::cp::IsLeadByte(932, b)) return 1;
  }
  return 0;
}

}  // namespace tesseldesk::ui
