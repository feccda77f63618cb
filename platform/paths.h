#pragma once
#include <string>

// Where the suite's files live on Linux. Each folder is returned without a
// trailing '/'. Folders that are for writing are created (mode 0755, runtime
// 0700) when missing; creation failure leaves the path as computed.
namespace qk::paths {

// Folder of /proc/self/exe: where host programs, the plug-in and the print
// program are looked up. Never empty for a running process.
std::string ProgramFolder();

// Folder for files the Windows design wrote beside the program
// (commlog.txt, _IPADRS.TXT, _log/, _dump/, ...): $QK_DATA_DIR if set, else the
// program folder when writable, else $XDG_DATA_HOME/zorvane/qk (XDG default
// ~/.local/share).
std::string DataFolder();

// The common application-data folder including "ZORVANE/QK/QK-D3":
// $QK_COMMON_APPDATA if set, else /var/lib when writable, else
// $XDG_CONFIG_HOME (default ~/.config); then "/ZORVANE/QK/QK-D3".
std::string CommonAppDataFolder();

// $TMPDIR, else /tmp.
std::string TempFolder();

// $XDG_RUNTIME_DIR, else /tmp/qk-<uid> (created 0700).
std::string RuntimeFolder();

// Joins two path pieces with exactly one '/'.
std::string Join(const std::string& a, const std::string& b);

// mkdir -p: creates `path` and its missing parents with `mode` (less the
// umask). True when it exists as a folder afterwards; else false, errno set.
bool MakeFolders(const std::string& path, unsigned mode = 0755);

}  // namespace qk::paths
