#include "platform/confine.h"

#include <vector>

#include "platform/codepage.h"

namespace qk {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Splits at single-byte '\' and '/' only; in CP932 a double-byte character
// is stepped over whole, so its trail byte 0x5C is never a separator.
// Returns false for a name that ends in a lone lead byte.
bool Split(std::string_view name, NameEncoding enc, std::vector<std::string_view>& parts) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (enc == NameEncoding::kCp932 && cp::IsLeadByte(932, c)) {
      if (i + 1 >= name.size()) return false;
      i += 2;
      continue;
    }
    if (c == '\\' || c == '/') {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
    ++i;
  }
  parts.push_back(name.substr(start));
  return true;
}

}  // namespace

std::optional<std::string> ConfinePeerName(const std::string& folder, std::string_view name,
                                           NameEncoding enc, PeerNameKind kind) {
  // Without a folder the result would be rooted at "/".
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty() || base == "/") return std::nullopt;

  if (name.empty()) return std::nullopt;
  for (char ch : name)
    if (IsControl(static_cast<unsigned char>(ch))) return std::nullopt;
  if (name[0] == '\\' || name[0] == '/') return std::nullopt;

  std::vector<std::string_view> parts;
  if (!Split(name, enc, parts)) return std::nullopt;
  // "x\" or "x\." names the folder x, never a file x.
  if (kind == PeerNameKind::kFile && (parts.back().empty() || parts.back() == "."))
    return std::nullopt;

  std::string rel;
  for (std::string_view part : parts) {
    // Repeated separators collapse, "." means the same folder.
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    // A drive prefix ("C:", "0:") or a stream name: neither belongs in a
    // name relative to the folder. Lead bytes are stepped over so a trail
    // byte 0x3A cannot occur mid-check (CP932 trail bytes start at 0x40).
    if (part.find(':') != std::string_view::npos) return std::nullopt;
    std::string utf8;
    if (enc == NameEncoding::kCp932) {
      auto conv = cp::Cp932ToUtf8(part);
      if (!conv) return std::nullopt;
      utf8 = std::move(*conv);
    } else {
      if (!IsValidUtf8(part)) return std::nullopt;
      utf8.assign(part);
    }
    // Belt and braces: the converted component must still be one plain name.
    if (utf8.empty() || utf8 == "." || utf8 == ".." ||
        utf8.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += utf8;
  }
  if (rel.empty()) return std::nullopt;

  std::string out = base + "/" + rel;
  if (out.compare(0, base.size() + 1, base + "/") != 0) return std::nullopt;
  return out;
}

}  // namespace qk
