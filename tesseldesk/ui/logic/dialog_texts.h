#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tesseldesk/engine/message_box.h"

// Plain helpers behind the small shared dialogs.
namespace tesseldesk::ui {

// Message box styles and answers: the engine's (the values of the Windows
// message box).
using tesseldesk::IDABORT, tesseldesk::IDCANCEL, tesseldesk::IDIGNORE, tesseldesk::IDNO, tesseldesk::IDOK,
    tesseldesk::IDRETRY, tesseldesk::IDYES;
using tesseldesk::MB_ABORTRETRYIGNORE, tesseldesk::MB_DEFBUTTON1, tesseldesk::MB_DEFBUTTON2,
    tesseldesk::MB_DEFBUTTON3, tesseldesk::MB_DEFMASK, tesseldesk::MB_ICONASTERISK, tesseldesk::MB_ICONERROR,
    tesseldesk::MB_ICONEXCLAMATION, tesseldesk::MB_ICONHAND, tesseldesk::MB_ICONINFORMATION, tesseldesk::MB_ICONMASK,
    tesseldesk::MB_ICONQUESTION, tesseldesk::MB_ICONWARNING, tesseldesk::MB_OK, tesseldesk::MB_OKCANCEL,
    tesseldesk::MB_RETRYCANCEL, tesseldesk::MB_TYPEMASK, tesseldesk::MB_YESNO, tesseldesk::MB_YESNOCANCEL;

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
