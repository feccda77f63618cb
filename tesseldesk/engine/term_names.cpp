/*
 * Helpers for terminal file names and dotted IPv4 texts, working on the bytes of std::string. The
 * name helpers share RootPosition, the index just past the first ':', so adding and dropping the
 * root '\' act at the same place. The address helpers offer a strict parse into octets, a range
 * check, and a scanf-like scan that IsTerminalNameText uses to tell addresses from names.
 */
#include "tesseldesk/engine/term_names.h"

#include <string_view>

namespace tesseldesk {
namespace {

// Position after the first ':' (0 when there is none).
std::size_t RootPosition(const std::string& name) {
  std::size_t colon = name.find(':');
  return colon == std::string::npos ? 0 : colon + 1;
}

std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// These are the characters isspace accepts in the C locale, which %d skips before a number.
bool IsScanfSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string DropRootBackslash(const std::string& name) {
  std::string out = name;
  std::size_t at = RootPosition(out);
  if (at < out.size() && out[at] == '\\') out.erase(at, 1);
  return out;
}

std::string AddRootBackslash(const std::string& name) {
  std::string out = name;
  std::size_t at = RootPosition(out);
  // With no ':' the '\' goes to position 0; a name ending in ':' such as "3:" gets it appended.
  if (at >= out.size() || out[at] != '\\') out.insert(at, 1, '\\');
  return out;
}

std::string TrimTermFileName(const std::string& name) {
  std::string_view rest(name);
  rest.remove_prefix(RootPosition(name));
  std::size_t dot = rest.rfind('.');
  std::string_view base = dot == std::string_view::npos ? rest : rest.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
  // Blanks inside the base name stay; only the ends of the base and of the extension are trimmed.
  return std::string(TrimRightBlanks(base)) + std::string(TrimRightBlanks(ext));
}

int GetTermPathLimit(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':') return name.size() >= 3 && name[2] == '\\' ? 256 : 255;
  if (!name.empty() && name[0] == '\\') return 254;
  return 253;
}

bool ParseIpAddress(const std::string& text, IpOctets* out) {
  if (text.size() > 15) return false;
  int parts[4] = {};
  int n = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos
                                                                                           : dot - start);
    // Checked before a fifth part is parsed, so "1.2.3.4.5" fails here.
    if (n == 4) return false;
    int v = 0;
    // Parsing stops at the first non-digit and ignores the rest of the part, so "12a" reads as 12
    // and an empty part as 0. A value above 255 fails at once, before v can overflow.
    for (std::size_t i = 0; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
      v = v * 10 + (part[i] - '0');
      if (v > 255) return false;
    }
    parts[n++] = v;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (n != 4) return false;
  if (out) *out = {uint8_t(parts[0]), uint8_t(parts[1]), uint8_t(parts[2]), uint8_t(parts[3])};
  return true;
}

bool IsValidIpAddress(int a, int b, int c, int d, int* bad_part) {
  const int v[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) {
    if (v[i] < 0 || v[i] > 255) {
      if (bad_part) *bad_part = i;
      return false;
    }
  }
  return true;
}

int ScanDottedNumbers(const std::string& text, long long parts[4]) {
  std::size_t i = 0;
  for (int n = 0; n < 4; ++n) {
    if (n > 0) {
      // Each later field needs a '.' directly after the previous number; a blank before the '.'
      // ends the scan.
      if (i >= text.size() || text[i] != '.') return n;
      ++i;
    }
    while (i < text.size() && IsScanfSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return n;
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Digits past the cap are consumed but not added, so a very long number stays a large
      // positive value instead of overflowing.
      if (v < 1000000000000LL) v = v * 10 + (text[i] - '0');  // saturates far outside 0..255
    }
    parts[n] = negative ? -v : v;
  }
  return 4;
}

bool IsTerminalNameText(const std::string& text) {
  long long p[4];
  // Fewer than four fields counts as a name: "PC-01" scans none.
  if (ScanDottedNumbers(text, p) < 4) return true;
  for (long long v : p)
    if (v < 0 || v > 255) return true;
  return false;
}

}  // namespace tesseldesk
