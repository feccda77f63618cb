#pragma once
#include <optional>
#include <string>
#include <vector>

// The folders of TesselDesk and the folder routines the engine and the pages
// share. PC paths are POSIX paths: folders are handed around with a
// trailing '/' where the Windows design kept a trailing backslash.
namespace tesseldesk {

// The settings file of the process ("TesselDesk.ini" in the common
// application-data folder); the application sets it once at start-up.
// Empty until then.
void SetProfilePath(const std::string& path);
std::string ProfilePath();

// The folder the program's own files are written to (commlog.txt, rescue
// folders, ...): the data folder of platform/paths.h, with a trailing '/'.
std::string GetAppFolder();

// The temporary root of the sessions' work folders, with a trailing '/':
// $TMPDIR when set, else /var/tmp, so received files not yet stored outlive
// a restart.
std::string SystemTempFolder();

// SystemTempFolder, unless [SystemParam] TempFolder of the settings file
// (ProfilePath, or `profile`) names another folder: that one is used, with
// a trailing '/', unless it is longer than 210 bytes, is a file, or is
// missing and cannot be created; then the detail log line of string 108
// (the configured text, the error number) is written and the system folder
// is used.
std::string GetTempFolder();
std::string GetTempFolder(const std::string& profile);

// "" -> "/"; otherwise `path` with one trailing '/' added unless it ends in
// one.
std::string AddBackslash(const std::string& path);

// Creates `path` and every missing parent (mode less the umask). True when
// the last folder was created by this call; false when it existed already,
// when a parent is a file, or on any other failure (errno set). A path
// without a '/' or naming the root is taken as done (true) without creating
// anything.
bool CreateFolderTree(const std::string& path, unsigned mode = 0777);
bool CreateFolderPath(const char* path, unsigned mode = 0777);

// Removes a folder tree that holds no files: true when `path` is missing or
// every folder of it was removed; false (nothing with a file in it removed)
// when a file or a symbolic link is found or a removal fails. Files are
// never deleted. Its calls go through the received-file spool's seam
// (recv_fs.h).
bool RemoveFolderTree(const std::string& path);

// The files below `folder` (which ends in '/'), as paths relative to it, in
// name order, sub-folders walked; only regular files when `regular_only`,
// else everything that is not a folder. Symbolic links are never followed.
std::vector<std::string> FilesBelow(const std::string& folder, bool regular_only);

// folder + prefix + the process id, thread id, tick count and a counter in
// hexadecimal ("%s%s%x%x%x%x"), advancing the counter until no file or
// folder of that name exists. Only forms the name.
std::string UniqueTempName(const std::string& folder, const std::string& prefix);

// Makes a new private work folder (mode 0700, mkdtemp) named `prefix` plus
// six random characters inside `temp_root`; returns it with a trailing '/',
// or nullopt (errno set).
std::optional<std::string> MakeWorkFolder(const std::string& temp_root, const std::string& prefix);

}  // namespace tesseldesk
