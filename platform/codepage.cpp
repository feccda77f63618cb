#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <unordered_map>

namespace qk::cp {
namespace {

// One whole-buffer conversion. Without //TRANSLIT or //IGNORE glibc stops
// with EILSEQ on a character the target cannot hold, and with EINVAL on a
// truncated sequence: both are failures here, never a substitute character.
std::optional<std::string> Convert(const char* to, const char* from, std::string_view in) {
  if (in.empty()) return std::string();
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // UTF-8 -> CP932 never grows; CP932 -> UTF-8 grows at most 3/2 (ASCII 1:1,
  // half-width katakana 1:3 is the worst case).
  out.resize(in.size() * 3 + 16);
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  bool ok = true;
  while (src_left > 0) {
    std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        std::size_t used = out.size() - dst_left;
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dst_left = out.size() - used;
        continue;
      }
      ok = false;
      break;
    }
    // A non-reversible conversion was counted: glibc only does that when it
    // substituted something, which we refuse.
    if (r != 0) {
      ok = false;
      break;
    }
  }
  if (ok) {
    // Flush any shift state (none for these encodings, but cheap).
    if (iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<std::size_t>(-1)) ok = false;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

}  // namespace

std::optional<std::string> Utf8ToCp932(std::string_view utf8) {
  auto out = Convert("CP932", "UTF-8", utf8);
  if (!out) return out;
  // iconv also takes YEN SIGN to 0x5C and OVERLINE to 0x7E. A name holding
  // them would gain a path separator on the terminal, so a non-ASCII
  // character that lands on an ASCII byte is treated as unconvertible.
  std::size_t ascii_in = 0;
  for (char c : utf8)
    if (static_cast<unsigned char>(c) < 0x80) ++ascii_in;
  std::size_t ascii_out = 0;
  for (std::size_t i = 0; i < out->size();) {
    unsigned char c = static_cast<unsigned char>((*out)[i]);
    if (c < 0x80) ++ascii_out;
    i += IsLeadByte(932, c) ? 2 : 1;
  }
  if (ascii_out != ascii_in) return std::nullopt;
  return out;
}

std::optional<std::string> Cp932ToUtf8(std::string_view cp932) {
  return Convert("UTF-8", "CP932", cp932);
}

namespace {

// Code -> the code the round trip through Unicode gives, for every code that
// changes on the way. They all lie in these lead-byte rows (NEC row 13, the
// NEC-selected and the IBM extensions). Built once; read-only afterwards.
const std::unordered_map<uint16_t, uint16_t>& SecondCodes() {
  static const std::unordered_map<uint16_t, uint16_t> table = [] {
    std::unordered_map<uint16_t, uint16_t> m;
    for (unsigned lead : {0x87u, 0xEDu, 0xEEu, 0xFAu, 0xFBu, 0xFCu}) {
      for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
        const char code[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        auto utf8 = Cp932ToUtf8(std::string_view(code, 2));
        if (!utf8) continue;
        auto back = Utf8ToCp932(*utf8);
        if (!back || back->size() != 2 || *back == std::string_view(code, 2)) continue;
        m[static_cast<uint16_t>(lead << 8 | trail)] = static_cast<uint16_t>(
            static_cast<unsigned char>((*back)[0]) << 8 | static_cast<unsigned char>((*back)[1]));
      }
    }
    return m;
  }();
  return table;
}

}  // namespace

std::string Cp932NormalForm(std::string_view cp932) {
  const auto& table = SecondCodes();
  std::string out(cp932);
  for (std::size_t i = 0; i + 1 < out.size();) {
    const unsigned char lead = static_cast<unsigned char>(out[i]);
    if (!IsLeadByte(932, lead)) {
      ++i;
      continue;
    }
    const uint16_t code = static_cast<uint16_t>(lead << 8 | static_cast<unsigned char>(out[i + 1]));
    if (auto it = table.find(code); it != table.end()) {
      out[i] = static_cast<char>(it->second >> 8);
      out[i + 1] = static_cast<char>(it->second & 0xFF);
    }
    i += 2;
  }
  return out;
}

int CompareNoCaseCp932(const char* a, const char* b) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; };
  const auto* x = reinterpret_cast<const unsigned char*>(a ? a : "");
  const auto* y = reinterpret_cast<const unsigned char*>(b ? b : "");
  bool trail = false;  // the previous byte of both was a lead byte
  for (;; ++x, ++y) {
    const unsigned char cx = trail ? *x : fold(*x);
    const unsigned char cy = trail ? *y : fold(*y);
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
    trail = !trail && IsLeadByte(932, *x);
  }
}

bool IsLeadByte(int codepage, unsigned char b) {
  switch (codepage) {
    case 932:
      return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case 936:
    case 950:
      return b >= 0x81 && b <= 0xFE;
    default:
      return false;
  }
}

std::size_t LastCharOffset(std::string_view s, int codepage) {
  std::size_t last = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    last = i;
    i += IsLeadByte(codepage, static_cast<unsigned char>(s[i])) ? 2 : 1;
  }
  return last;
}

bool EndsWithBackslash(std::string_view s, int codepage) {
  std::size_t last = LastCharOffset(s, codepage);
  return last != std::string_view::npos && last == s.size() - 1 && s[last] == '\\';
}

bool HasTruncatedLeadByte(std::string_view s, int codepage) {
  std::size_t last = LastCharOffset(s, codepage);
  return last != std::string_view::npos && last == s.size() - 1 &&
         IsLeadByte(codepage, static_cast<unsigned char>(s[last]));
}

std::size_t AfterLastSeparator(std::string_view s, std::string_view separators, int codepage) {
  std::size_t cut = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsLeadByte(codepage, c) && i + 1 < s.size()) {
      i += 2;
      continue;
    }
    if (separators.find(static_cast<char>(c)) != std::string_view::npos) cut = i + 1;
    ++i;
  }
  return cut;
}

}  // namespace qk::cp
