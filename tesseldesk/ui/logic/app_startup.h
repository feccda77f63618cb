#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/name_lock.h"

// The decisions TesselDesk's start-up makes before any window exists: the
// start mode from the command line, where the settings file lives (moving an
// older one once), the single-instance guard, and the access the settings
// file gets for the other users of the machine.
namespace tesseldesk::ui {

// True when the command line (the arguments after the program name) is
// exactly "-d": hidden and quiet mode. "-D", "-d x" and anything else start
// normally.
bool IsHiddenQuietCommandLine(const std::vector<std::string>& args);

// Where the settings file lives: `common_folder` (the common
// application-data folder, ZORVANE/QK/QK-D3 included) plus `file_name`.
// When no file is there yet, the common folder is created and an older file
// of that name in `program_folder` is copied over (replacing anything), made
// readable and writable for the group, and removed from the program folder
// once the copy succeeded. A folder that cannot be made or a copy that
// fails leaves the old file where it is; the common path is used anyway.
struct SettingsLocation {
  std::string path;    // the settings file to use
  bool moved = false;  // an older file was moved here now
  bool copy_failed = false;
};
SettingsLocation LocateSettingsFile(const std::string& common_folder,
                                    const std::string& program_folder,
                                    const std::string& file_name);

// Makes the settings file readable and writable for its group (the Linux
// form of granting the machine's users read and write access): adds
// S_IRGRP | S_IWGRP to its mode and keeps every other bit, so the file is at
// least 0660 and never readable by others unless it was before. 0 on
// success, -1 when the file's mode cannot be read, -3 when it cannot be
// changed. Callers ignore the result.
int GrantUsersAccess(const std::string& path);

// The single-instance guard's name: machine-wide, as the "Global\" prefix
// makes it (another user's instance counts too).
inline constexpr char kSingleInstanceName[] =
    "Global\\ZORVANE TesselDesk for Preventing Multiple Instantiation";

// Takes the single-instance name into `lock`. True when another instance
// holds it (or it cannot be taken): this instance must not run. Otherwise
// the name is kept only when `keep` is true (not hidden mode and
// PrevMultiInst nonzero), so a hidden or multi-instance start never stops
// later ones.
bool CheckPrevInstance(qk::NameLock& lock, std::string_view name, bool keep);

// [SystemParam] PrevMultiInst read directly from the settings file
// (default 1).
int ReadPrevMultiInst(const std::string& settings_path);

// 1 when `utf8` holds a character that is not single-byte in code page 932
// (a lead byte once converted, or a character code page 932 cannot hold),
// else 0. The terminal-setup pages refuse such text.
int ContainsDbcsLeadByte(std::string_view utf8);

}  // namespace tesseldesk::ui
