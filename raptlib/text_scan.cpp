/*
 * Implements a forward-only cursor over a string_view. Each reader starts at pos_, and Skip,
 * Number and HexByte leave pos_ unchanged when they return false, so a caller can try another form
 * at the same place.
 */
#include "raptlib/text_scan.h"

namespace rapttext {

std::string_view Scanner::Word() { return Until(' '); }

// Stops before `stop` without consuming it, so the caller Skips it; on "ab cd", Word() gives "ab"
// and leaves pos_ at the blank.
std::string_view Scanner::Until(char stop) {
  std::size_t start = pos_;
  while (pos_ < text_.size() && text_[pos_] != stop) ++pos_;
  return text_.substr(start, pos_ - start);
}

bool Scanner::Skip(char c) {
  if (pos_ >= text_.size() || text_[pos_] != c) return false;
  ++pos_;
  return true;
}

bool Scanner::Number(int* out, bool allow_sign) {
  std::size_t p = pos_;
  bool negative = false;
  if (allow_sign && p < text_.size() && text_[p] == '-') {
    negative = true;
    ++p;
  }
  std::size_t start = p;
  int64_t v = 0;
  while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9' && p - start < 9) {
    v = v * 10 + (text_[p] - '0');
    ++p;
  }
  // A tenth digit fails the whole number instead of splitting it: "1234567890" reads nine digits,
  // sees '0' next and returns false. A lone '-' fails too, since no digit follows it.
  if (p == start || (p < text_.size() && text_[p] >= '0' && text_[p] <= '9')) return false;
  pos_ = p;
  *out = static_cast<int>(negative ? -v : v);
  return true;
}

bool Scanner::HexByte(int* out) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int v = 0;
  std::size_t n = 0;
  // Reads at most two digits: "abc" yields 0xab = 171 and leaves pos_ at 'c'.
  while (n < 2 && pos_ + n < text_.size() && digit(text_[pos_ + n]) >= 0) {
    v = v * 16 + digit(text_[pos_ + n]);
    ++n;
  }
  if (n == 0) return false;
  pos_ += n;
  *out = v;
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

bool EndsWithNoCase(std::string_view name, std::string_view ext) {
  // Strictly longer, so a name that is only the extension, such as ".sb2", does not match.
  return name.size() > ext.size() && EqualsNoCase(name.substr(name.size() - ext.size()), ext);
}

}  // namespace rapttext
