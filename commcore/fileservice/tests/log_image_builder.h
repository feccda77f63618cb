#pragma once
// Builds drive images of terminal log records (either record layout) for
// tests of the converter and of everything that hands such images on.
#include <cstdint>
#include <string>
#include <vector>

namespace qktest {

inline std::string U16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
inline std::string U32(uint32_t v) { return U16(v & 0xFFFF) + U16(v >> 16); }

inline const std::string kCrLf = "\r\n";
inline constexpr char kMark = '\x7F';
inline constexpr char kRepeat = '\xF0';

// A drive image in either record layout, record by record.
class Image {
 public:
  explicit Image(int layout) : layout_(layout) {}
  Image& Pad(unsigned word) {
    bytes_ += U16(word);
    return *this;
  }
  // A file header whose body is `text` and a line end.
  Image& Header(const std::string& text, const std::string& end = kCrLf) {
    Record(0x1111, text + end, false);
    return *this;
  }
  // Layout 1: a header with a text block of N bytes (the lines as given).
  Image& TextBlock(const std::string& name, const std::string& lines, uint32_t announced = 0xFFFFFFFF) {
    Record(0x7777, name + kCrLf, false);
    bytes_ += U32(announced == 0xFFFFFFFF ? static_cast<uint32_t>(lines.size()) : announced);
    bytes_ += lines;
    return *this;
  }
  // A data record: number, output separator, marker, fields joined by the
  // marker, and the line end.
  Image& Data(unsigned type, unsigned number, char sep, const std::vector<std::string>& fields,
              const std::string& end = kCrLf) {
    std::string body = U16(number) + sep + kMark;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0 && !(fields[i - 1].size() == 1 && fields[i - 1][0] == kRepeat)) body += kMark;
      body += fields[i];
    }
    Record(type, body + end, true);
    return *this;
  }
  Image& Raw(const std::string& b) {
    bytes_ += b;
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  void Record(unsigned type, const std::string& body, bool data) {
    bytes_ += U16(type);
    std::size_t len = body.size();
    if (layout_ == 1 && data) len -= 4;
    bytes_ += U16(static_cast<unsigned>(len));
    bytes_ += body;
    if (layout_ == 1 && body.size() % 2 == 1) bytes_ += '\0';
  }
  int layout_;
  std::string bytes_;
};

}  // namespace qktest
