#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Plain helpers behind the small shared dialogs.
namespace tesseldesk::ui {

// Message box styles and answers (the values of the Windows message box).
enum : unsigned {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_ABORTRETRYIGNORE = 0x2,
  MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4,
  MB_RETRYCANCEL = 0x5,
  MB_TYPEMASK = 0xF,
  MB_ICONHAND = 0x10,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONEXCLAMATION = 0x30,
  MB_ICONWARNING = 0x30,
  MB_ICONASTERISK = 0x40,
  MB_ICONINFORMATION = 0x40,
  MB_ICONMASK = 0xF0,
  MB_DEFBUTTON1 = 0x000,
  MB_DEFBUTTON2 = 0x100,
  MB_DEFBUTTON3 = 0x200,
  MB_DEFMASK = 0xF00,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

// The answers a box of `style` offers, in button order (IDOK for MB_OK,
// IDYES IDNO IDCANCEL for MB_YESNOCANCEL, ...).
std::vector<int> MessageBoxButtons(unsigned style);

// The text of string `id` with "%1" (and "%2") replaced by the arguments.
std::string FormatStringResource(uint32_t id, const std::vector<std::string>& args);

// One filter of a file dialog: its description and its patterns.
struct FileFilter {
  std::string description;  // as given, without trailing blanks
  std::string patterns;     // "*.xml" or "*.txt;*.csv"
};

// The filters of a "description|patterns|description|patterns|" text (a
// missing final '|' is accepted; an empty description ends the list).
std::vector<FileFilter> ParseFileFilter(const std::string& filter);

// The folder a folder browser starts in: a trailing '/' is dropped unless the
// folder is the root "/"; an empty folder stays empty.
std::string BrowseStartFolder(const std::string& folder);

}  // namespace tesseldesk::ui
