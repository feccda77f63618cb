#pragma once
// Small scanners for the library's fixed text forms (identities, records,
// XML element texts): strict, never reading past the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rapttext {

// Reads a text from its start, one piece at a time.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // The characters up to the next blank (' ') or the end; may be empty.
  std::string_view Word();
  // The characters up to the next `stop` or the end; may be empty.
  std::string_view Until(char stop);
  // Consumes `c` when it comes next.
  bool Skip(char c);
  // One or more decimal digits (at most 9) with an optional '-' when
  // `allow_sign`; false, nothing consumed, otherwise.
  bool Number(int* out, bool allow_sign = false);
  bool Unsigned(int* out) { return Number(out, false); }
  // One or two hexadecimal digits.
  bool HexByte(int* out);
  bool AtEnd() const { return pos_ == text_.size(); }
  std::size_t used() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// ASCII letters compared without regard to case; other bytes as they are.
bool EqualsNoCase(std::string_view a, std::string_view b);
// `name` is longer than `ext` and ends in it, without regard to case.
bool EndsWithNoCase(std::string_view name, std::string_view ext);

}  // namespace rapttext
