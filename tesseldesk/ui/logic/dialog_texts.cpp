/*
 * Helpers for the shared dialogs: the button set of a message box style, positional formatting of
 * UI texts, file filter parsing and a folder browser's start folder.
 */
#include "tesseldesk/ui/logic/dialog_texts.h"

#include "platform/string_table.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {

std::vector<int> MessageBoxButtons(unsigned style) {
  // Only the type bits count, so icon and default-button flags change nothing; any other type
  // gives OK alone.
  switch (style & MB_TYPEMASK) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
  }
}

std::string FormatStringResource(uint32_t id, const std::vector<std::string>& args) {
  return qk::strings::FormatPositional(UiText(id), args);
}

std::vector<FileFilter> ParseFileFilter(const std::string& filter) {
  std::vector<FileFilter> out;
  std::size_t pos = 0;
  while (pos < filter.size()) {
    std::size_t bar = filter.find('|', pos);
    std::string desc = filter.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
    while (!desc.empty() && desc.back() == ' ') desc.pop_back();
    // A blank description, or one with no '|' after it, ends parsing; in "All|*.*||" the empty
    // field after the last '|' stops the loop.
    if (desc.empty() || bar == std::string::npos) break;
    std::size_t end = filter.find('|', bar + 1);
    std::string pats = filter.substr(bar + 1, end == std::string::npos ? std::string::npos : end - bar - 1);
    out.push_back({desc, pats});
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

std::string BrowseStartFolder(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f;
}

}  // namespace tesseldesk::ui
