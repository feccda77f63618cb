/*
 * Validates terminal and PC names by scanning their CP932 bytes against banned characters, shape
 * rules and length limits. The Check functions show a numbered message through the caller's
 * callback when they reject. PC text arrives as UTF-8 and is converted to CP932 first, so a
 * character CP932 lacks fails. The folder helpers build an absolute path from the current folder,
 * normalise it by text, then test it against the file system and the device-name rules. The three
 * message numbers are registered with one shared text when this file's statics are initialised.
 */
#include "tesseldesk/ui/logic/path_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <vector>

#include "platform/string_table.h"

namespace tesseldesk {
namespace {

constexpr const char* kBadFileNameText = "入力されたファイル名に誤りがあります。";

// The lambda runs once, during static initialisation of this file. The bool exists only to trigger
// the registration.
[[maybe_unused]] const bool kTextsRegistered = [] {
  qk::strings::Register({
      {kMsgBadTermNameNoDrive, kBadFileNameText},
      {kMsgBadTermNameOrPcPath, kBadFileNameText},
      {kMsgBadFileName, kBadFileNameText},
  });
  return true;
}();

constexpr int kCodePage = 932;
constexpr std::size_t kTermNameNoDriveMax = 126;
constexpr std::size_t kPcNameMax = 260;

bool IsLead(unsigned char c) { return qk::cp::IsLeadByte(kCodePage, c); }

// Bytes 0xE0 and above count as forbidden here. CharsAllowed tests IsLead first, though, so a lead
// byte in that range starts a double-byte character instead.
bool IsForbiddenSingle(unsigned char c) {
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c >= 0xE0;
}

// Every character of `s` is allowed: double-byte characters are skipped
// whole; a single byte must be neither in `banned` nor forbidden; a lead byte
// cut off at the end is a broken character.
bool CharsAllowed(std::string_view s, std::string_view banned) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsLead(c)) {
      // A lead byte in the last position has no trail byte, so for example "A\x81" fails.
      if (i + 1 >= s.size()) return false;
      i += 2;
      continue;
    }
    if (IsForbiddenSingle(c) || banned.find(static_cast<char>(c)) != std::string_view::npos)
      return false;
    ++i;
  }
  return true;
}

// Every byte of `s` is one of `set` (a lead byte never is, so a double-byte
// character always fails this).
bool OnlyOf(std::string_view s, std::string_view set) {
  return s.find_first_not_of(set) == std::string_view::npos;
}

void Show(const ShowMessageFn& show, uint32_t id) {
  if (show) show(id);
}

// The CP932 form of a PC text; nullopt when CP932 cannot hold it.
std::optional<std::string> Cp932Of(std::string_view utf8) { return qk::cp::Utf8ToCp932(utf8); }

}  // namespace

// Splits on every '/', empty pieces included, and a ".." at the root is dropped. Example:
// "/a/./b//../c/" yields the pieces "", a, ., b, "", .., c, "". That leaves a and c, giving
// "/a/c", or "/a/c/" with keep_trailing_slash.
std::string NormaliseAbsolutePath(std::string_view absolute, bool keep_trailing_slash) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The <= lets the piece after the last '/' be read even when it is empty. j + 1 then passes the
  // size and ends the loop.
  while (i <= absolute.size()) {
    std::size_t j = absolute.find('/', i);
    if (j == std::string_view::npos) j = absolute.size();
    std::string_view part = absolute.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  // No parts left, as for "/..", still gives "/", and keep_trailing_slash then adds no second '/'.
  if (out.empty() || keep_trailing_slash) out += '/';
  return out;
}

bool IsValidTermDrivePath(std::string_view path) {
  if (path.empty() || std::string_view("01235").find(path[0]) == std::string_view::npos)
    return false;
  if (!CharsAllowed(path, "*?\"<>|")) return false;
  // ':' is never the second byte of a double-byte character.
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i] == ':' && i != 1) return false;
  return true;
}

bool CheckTermFileName(int drive, std::string_view name, const ShowMessageFn& show) {
  // The name[0] test is reached only for a non-empty name. A name such as "..\" counts as made
  // only of dots and backslashes.
  const bool bad_shape = name.empty() || OnlyOf(name, " .\\") || name[0] == ' ';
  if (drive == -1) {
    if (bad_shape || name.size() > kTermNameNoDriveMax) {
      Show(show, kMsgBadTermNameNoDrive);
      return false;
    }
  } else {
    // The drive is written in decimal before the colon, so drive 1 and name "\A.DAT" are checked
    // as "1:\A.DAT".
    if (bad_shape || name.size() > static_cast<std::size_t>(GetTermPathLimit(name)) ||
        !IsValidTermDrivePath(std::to_string(drive) + ":" + std::string(name))) {
      Show(show, kMsgBadTermNameOrPcPath);
      return false;
    }
  }
  // Reached only after the shape checks passed, so one call shows at most one message.
  if (EndsWithBackslash(name)) {
    Show(show, kMsgBadFileName);
    return false;
  }
  return true;
}

bool IsValidTermPath(std::string_view path) {
  if (path.empty() || OnlyOf(path, " .\\") || EndsWithBackslash(path) || path[0] == ' ')
    return false;
  return CharsAllowed(path, ":*?\"<>|") &&
         path.size() <= static_cast<std::size_t>(GetTermPathLimit(path));
}

bool IsValidFileName(std::string_view name) {
  auto cp = Cp932Of(name);
  // Length and shape are judged on the CP932 bytes. A UTF-8 name over 260 bytes can therefore pass
  // when its CP932 form fits.
  if (!cp || cp->empty() || cp->size() > kPcNameMax || OnlyOf(*cp, " .") || (*cp)[0] == ' ')
    return false;
  return CharsAllowed(*cp, "\\/:*?\"<>|");
}

bool IsValidPcPath(std::string_view path) {
  auto cp = Cp932Of(path);
  if (!cp || cp->empty()) return false;
  std::string_view rest = *cp;
  // Only the first '/' is removed. Any later '/' is not banned, so it acts as a folder separator.
  if (rest[0] == '/') rest.remove_prefix(1);
  if (!CharsAllowed(rest, "\\*?\"<>|:")) return false;
  // For "/" the rest is empty and the path is valid; "/ a" fails because its rest begins with a
  // blank.
  return rest.empty() || (!OnlyOf(rest, " .") && rest[0] != ' ');
}

bool CheckPcPath(std::string_view path, const ShowMessageFn& show) {
  if (IsValidPcPath(path)) return true;
  Show(show, kMsgBadTermNameOrPcPath);
  return false;
}

bool IsReservedDeviceName(std::string_view component) {
  // Without a '.', find gives npos and base is the whole component.
  const std::string_view base = component.substr(0, component.find('.'));
  auto is = [&](std::string_view name) {
    if (base.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(base[i])) != name[i]) return false;
    return true;
  };
  // The switch fixes the length, so is(), which compares only a prefix, is exact for the three-
  // and six-letter names. For length four it also needs a digit 1 to 9: "com3.log" is reserved,
  // "COM0" is not.
  switch (base.size()) {
    case 3:
      return is("AUX") || is("CON") || is("NUL") || is("PRN");
    case 4:
      return (is("COM") || is("LPT")) && base[3] >= '1' && base[3] <= '9';
    case 6:
      return is("CLOCK$");
    default:
      return false;
  }
}

bool PathHasReservedDeviceName(std::string_view path) {
  std::size_t i = 0;
  // A leading "C:" is skipped so its ':' does not end up in the first component.
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
    i = 2;
  std::size_t start = i;
  while (i < path.size()) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    // Jumping over the trail byte keeps a 0x5C trail byte from ending a component. A lead byte at
    // the very end moves i past the size, which stops the loop.
    if (IsLead(c)) {
      i += 2;
      continue;
    }
    if (c == '\\' || c == '/') {
      if (IsReservedDeviceName(path.substr(start, i - start))) return true;
      start = i + 1;
    }
    ++i;
  }
  // A path ending in a separator leaves start at the size and last empty, which is no device name.
  std::string_view last = start < path.size() ? path.substr(start) : std::string_view();
  // Without a ':', rfind gives npos and the whole component is kept; "NUL:" reduces to "NUL".
  last = last.substr(0, last.rfind(':'));  // ':' is never a trail byte
  return IsReservedDeviceName(last);
}

int CheckFolder(const std::string& path) {
  struct stat st {};
  // An embedded NUL would make c_str() name a shorter path, so it counts as missing. Any stat
  // failure gives -1, not only a missing entry.
  if (path.find('\0') != std::string::npos || stat(path.c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

bool FolderExists(const std::string& path) { return CheckFolder(path) == 1; }

bool GetFullFolderPath(std::string_view name, std::string* out) {
  out->clear();
  if (name.empty()) return true;
  if (name.find('\0') != std::string_view::npos) return false;
  std::string absolute;
  if (name[0] != '/') {
    // When getcwd fails, for example because the folder's path does not fit in 4096 bytes, the
    // whole call fails.
    std::vector<char> cwd(4096);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return false;
    absolute = cwd.data();
    absolute += '/';
  }
  absolute += name;
  // The name's own trailing '/' decides whether one is kept. Current folder "/home/u" with name
  // "../x/" gives "/home/x/".
  std::string full = NormaliseAbsolutePath(absolute, name.back() == '/');

  auto cp = Cp932Of(full);
  if (!cp || cp->size() > kPcNameMax) return false;
  // An existing non-folder (tested without a trailing '/', which would hide
  // a file behind ENOTDIR).
  const std::string bare =
      full.size() > 1 && full.back() == '/' ? full.substr(0, full.size() - 1) : full;
  // CheckFolder also returns -1 on any stat error, and that passes here just as a missing path
  // does.
  if (CheckFolder(bare) == 0) return false;
  // Tested on the CP932 bytes so that the lead-byte skipping applies.
  if (PathHasReservedDeviceName(*cp)) return false;
  *out = std::move(full);
  return true;
}

}  // namespace tesseldesk
