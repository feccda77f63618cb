/*
 * Builds and recognises the self-describing bytes of benchmark file versions, and parses the file
 * names and log lines the stored check works from. VersionPrefix makes a header plus bytes that
 * follow only from terminal and number, so ScanVersions can match any stretch of a file against
 * the expected bytes. CommLogTexts feeds StoreLineCounts.
 */
#include "bench/common/versions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qk::bench {
namespace {

constexpr char kMarker[] = "QKSOAK ";
constexpr std::size_t kMarkerSize = sizeof kMarker - 1;

}  // namespace

std::string VersionPrefix(int terminal, uint32_t seq, uint32_t size, std::size_t length) {
  if (size == 0) return std::string();
  // A prefix never runs past the size; when it is shorter than the header, only the header's first
  // bytes remain and the loop does not run.
  const std::size_t n = std::min<std::size_t>(length, size);
  char header[64];
  const int h = std::snprintf(header, sizeof header, "QKSOAK %d %u %u\n", terminal, seq, size);
  std::string out(header, std::min<std::size_t>(static_cast<std::size_t>(h), n));
  out.resize(n);
  // The seed mixes terminal and number, so each version gets its own byte stream after the header,
  // the same every time, which lets a prefix match the start of the whole version.
  uint64_t x = (uint64_t(terminal) << 32 | seq) * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = static_cast<std::size_t>(h); i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

std::string VersionContent(int terminal, uint32_t seq, uint32_t size) {
  return VersionPrefix(terminal, seq, size, size);
}

bool ReadVersionHeader(const std::string& data, std::size_t at, int* terminal, uint32_t* seq,
                       uint32_t* size) {
  if (data.compare(at, kMarkerSize, kMarker) != 0) return false;
  const std::size_t end = data.find('\n', at);
  // The newline must lie within 60 bytes of the marker, so a marker followed by long junk is no
  // header.
  if (end == std::string::npos || end - at > 60) return false;
  return std::sscanf(data.c_str() + at, "QKSOAK %d %u %u\n", terminal, seq, size) == 3;
}

std::vector<Piece> ScanVersions(const std::string& data) {
  std::vector<Piece> pieces;
  std::size_t at = 0;
  while (at < data.size()) {
    Piece p;
    p.offset = at;
    p.has_header = ReadVersionHeader(data, at, &p.key.terminal, &p.key.seq, &p.size);
    // Checking the size against what remains first keeps the comparison within the data and rules
    // out a header that claims more bytes than are left.
    if (p.has_header && p.size >= kMinVersionSize && p.size <= data.size() - at &&
        data.compare(at, p.size, VersionContent(p.key.terminal, p.key.seq, p.size)) == 0) {
      p.whole = true;
      p.length = p.size;
      pieces.push_back(p);
      at += p.size;
      continue;
    }
    // Searching from at + 1 keeps a piece that starts with a broken header from ending where it
    // began; "junk" before a version becomes a 4-byte piece with no header.
    std::size_t next = data.find(kMarker, at + 1, kMarkerSize);
    if (next == std::string::npos) next = data.size();
    p.length = next - at;
    p.cut =
        p.has_header && p.length < p.size &&
        data.compare(at, p.length, VersionPrefix(p.key.terminal, p.key.seq, p.size, p.length)) == 0;
    pieces.push_back(p);
    at = next;
  }
  return pieces;
}

std::string ReadWholeFile(const std::string& path, bool* exists) {
  std::ifstream in(path, std::ios::binary);
  if (exists) *exists = in.good();
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string NumberedName(const std::string& name, int k) {
  if (k == 0) return name;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name + "~" + std::to_string(k);
  return name.substr(0, dot) + "~" + std::to_string(k) + name.substr(dot);
}

std::string BaseOfNumbered(const std::string& name, int* k) {
  *k = 0;
  std::size_t end = name.rfind('.');
  if (end == std::string::npos || end == 0) end = name.size();
  std::size_t digits = end;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
  // Rejects a name with no digits before the extension, nothing before the '~' ("~1.DAT"), no '~',
  // or a leading zero ("A~01.DAT"), so each k maps back to one name.
  if (digits == end || digits < 2 || name[digits - 1] != '~' || name[digits] == '0') return name;
  const std::string number = name.substr(digits, end - digits);
  // More than nine digits could overflow stoi.
  if (number.size() > 9) return name;
  *k = std::stoi(number);
  return name.substr(0, digits - 1) + name.substr(end);
}

std::vector<std::string> CommLogTexts(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t at = 0;
    // Skips past four tabs; a line with fewer tabs yields no text.
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find('\t', at);
      if (at != std::string::npos) ++at;
    }
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

std::map<std::string, uint64_t> StoreLineCounts(const std::vector<std::string>& texts) {
  std::map<std::string, uint64_t> out;
  for (const std::string& text : texts) {
    for (const char* tail : {"を追加書き込みで受信しました", "を名前を変えて保存で受信しました",
                             "を上書き保存で受信しました", "を受信しました"}) {
      const std::size_t n = std::strlen(tail);
      // The text before the tail is the destination path; requiring a longer text skips a line
      // with no path, and the break counts each line once.
      if (text.size() > n && text.compare(text.size() - n, n, tail) == 0) {
        ++out[text.substr(0, text.size() - n)];
        break;
      }
    }
  }
  return out;
}

}  // namespace qk::bench
