#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/codepage.h"
#include "tesseldesk/engine/term_names.h"

// Checks of the names an operator types or picks: terminal file names and
// paths, PC file names, paths and folders.
//
// Terminal names are CP932 byte strings: an optional drive digit and colon,
// '\' between folders, a length limit that depends on the prefix. PC names
// are the PC's own UTF-8 text in POSIX form ('/' between folders); they are
// checked in their CP932 form, so a character CP932 cannot hold makes a PC
// name invalid, as it does a terminal name. Lengths count CP932 bytes.
//
// The character scans skip a CP932 double-byte character whole and never
// test its second byte. Besides the characters each check names, these
// single bytes are forbidden: control bytes 0x00-0x1F, 0x7F-0xA0 and
// 0xE0-0xFF outside a double-byte character, and a lead byte left without
// its second byte at the end.
namespace tesseldesk {

// Message numbers of the checks that show one (all read "入力されたファイル名
// に誤りがあります。").
inline constexpr uint32_t kMsgBadTermNameNoDrive = 61221;
inline constexpr uint32_t kMsgBadTermNameOrPcPath = 61222;
inline constexpr uint32_t kMsgBadFileName = 7024;

// Shows a numbered message (through the caller's quiet-aware prompter). An
// empty function shows nothing.
using ShowMessageFn = std::function<void(uint32_t message_id)>;

// GetTermPathLimit (the longest terminal path allowed for a name) comes from
// the engine's terminal-name routines.

// A terminal path with drive ("1:\DATA\A.DAT"): the first character is one
// of the drive digits 0, 1, 2, 3, 5 (never 4); no '*', '?', '"', '<', '>',
// '|' or forbidden byte; ':' only at index 1.
bool IsValidTermDrivePath(std::string_view path);

// A terminal file name for `drive` (-1: the name has no drive):
//   without drive: 1 to 126 bytes, not only blanks, dots and backslashes, not
//     beginning with a blank, else message 61221;
//   with drive: 1 to GetTermPathLimit(name) bytes, the same two rules, and
//     "<drive>:<name>" passes IsValidTermDrivePath, else message 61222;
//   then in both cases not ending in a backslash of its own (a trail byte
//     0x5C does not count), else message 7024.
// False after showing the message.
bool CheckTermFileName(int drive, std::string_view name, const ShowMessageFn& show);

// A terminal path without drive ("\SUB\A.DAT"): no ':', '*', '?', '"', '<',
// '>', '|' or forbidden byte; at most GetTermPathLimit(path) bytes; not
// empty, not only blanks, dots and backslashes, not beginning with a blank,
// not ending in a backslash of its own (so "\" alone fails).
bool IsValidTermPath(std::string_view path);

// Whether a CP932 text's last character is a single-byte '\' (a trail byte
// 0x5C of a double-byte character does not count).
using qk::cp::EndsWithBackslash;

// A PC file name without folders (UTF-8): no '\', '/', ':', '*', '?', '"',
// '<', '>', '|' or forbidden byte; 1 to 260 bytes; not only blanks and dots;
// not beginning with a blank.
bool IsValidFileName(std::string_view name);

// A PC path (UTF-8): absolute ("/..."; the rest is the text after the first
// '/') or relative (the rest is the whole path); not empty. The rest holds no
// '\', '*', '?', '"', '<', '>', '|', ':' or forbidden byte ('/' separates
// folders); a non-empty rest is not only blanks and dots and does not begin
// with a blank ("/" alone is valid).
bool IsValidPcPath(std::string_view path);

// IsValidPcPath; when false, message 61222 is shown.
bool CheckPcPath(std::string_view path, const ShowMessageFn& show);

// A path component that names a device: its part before the first '.'
// compared case-insensitively with AUX, CON, NUL, PRN, COM1-COM9, LPT1-LPT9
// or CLOCK$ ("lpt1.txt" is one; "COM0" and "LPT10" are not).
bool IsReservedDeviceName(std::string_view component);

// Whether any component of a CP932 path is a device name. A leading drive
// letter and colon are skipped; components end at '\' or '/' (double-byte
// characters by the CP932 lead-byte ranges skipped); the last component is
// taken up to its last ':'.
bool PathHasReservedDeviceName(std::string_view path);

// An absolute PC path with ".", ".." and repeated '/' resolved by text
// (symlinks are not); "/" for nothing left; a trailing '/' is kept when
// `keep_trailing_slash`.
std::string NormaliseAbsolutePath(std::string_view absolute, bool keep_trailing_slash);

// File-system tests on a PC path (UTF-8); symlinks are followed.
// FolderExists: the path exists and is a folder.
bool FolderExists(const std::string& path);
// CheckFolder: -1 missing, 0 a file (anything but a folder), 1 a folder.
int CheckFolder(const std::string& path);

// The full path of a PC folder name (UTF-8) into `*out`: a relative name is
// taken from the current folder; "." and ".." components and repeated '/'
// are resolved by text (symlinks are not), a trailing '/' is kept. An empty
// name gives an empty `*out` and true. False (and `*out` empty) when the full
// path is longer than 260 bytes in CP932 or CP932 cannot hold it, when an
// existing non-folder has that path, or when a component is a device name. A
// path that does not exist passes; callers that need an existing folder test
// for it.
bool GetFullFolderPath(std::string_view name, std::string* out);

}  // namespace tesseldesk
