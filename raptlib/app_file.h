#pragma once
// Application files as the watch folder holds them: the entries of a folder
// listing and the S-record conversion the ".xho" header reader uses. The
// header readers themselves are CUpdateManager::ReadSB2Header,
// ReadXhoHeader and ReadSB3Header (update_manager.h).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One entry of a folder listing.
struct FoundFileEntry {
  std::string name;  // the entry's name, without folder
  bool is_folder = false;
};

// The entries of `folder` whose names end in `pattern_ext` (".sb2", ...)
// without regard to case, sorted by name; folders are listed too (marked).
// Empty when the folder cannot be read.
std::vector<FoundFileEntry> ListFolderEntries(const std::string& folder,
                                              std::string_view pattern_ext);

// `folder` + "/" + `name` (one '/' only).
std::string EntryPath(const std::string& folder, const std::string& name);

// The name an application file is known by in the stores, the
// terminal-management file and the datagrams: the folder entry's name
// (UTF-8, as the file system gives it) in CP932. nullopt when CP932 cannot
// hold it, when it would not lead back to the same entry (a character with
// a second Unicode form), or when it does not fit a CAPPInfo name (259
// bytes): such a name is refused, never stored cut or altered.
std::optional<std::string> StoredAppName(const std::string& entry_name);

namespace raptlib {

// Converts an S-record text file into its binary image, keeping the
// application header records at 0xD0000..0xD0070: 0, -6 (the source cannot
// be opened), -7 (a bad record, no data record, or the image cannot be
// written), -8 (no source name, or the source does not exist).
int ConvertSRecordFile(const std::string& source, const std::string& image);

}  // namespace raptlib
