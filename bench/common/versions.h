#pragma once
// Versions of the files that benchmark terminals send or serve. A version
// that is not empty starts with a header line naming its terminal, its
// number and its size, and every other byte follows from those three, so a
// whole copy is recognised wherever it lies, and a copy that was cut short,
// mixed with another or doubled is told apart from it.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qk::bench {

// The smallest size a version that is not empty may have (its header must
// fit).
inline constexpr uint32_t kMinVersionSize = 64;

// The bytes of version `seq` of terminal `terminal`: empty, or the header
// and bytes that follow from it (`size` is 0 or at least kMinVersionSize).
std::string VersionContent(int terminal, uint32_t seq, uint32_t size);

// The first `length` bytes of that version (at most its size).
std::string VersionPrefix(int terminal, uint32_t seq, uint32_t size, std::size_t length);

// The header at `at` of `data`: terminal, number and size; false when there
// is none.
bool ReadVersionHeader(const std::string& data, std::size_t at, int* terminal, uint32_t* seq,
                       uint32_t* size);

struct VersionKey {
  int terminal = -1;
  uint32_t seq = 0;
  auto operator<=>(const VersionKey&) const = default;
};

// A stretch of a file as ScanVersions cuts it.
struct Piece {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool whole = false;       // exactly one version, header and all its bytes
  bool has_header = false;  // begins with a readable header (then key and size hold)
  VersionKey key;
  uint32_t size = 0;
  bool cut = false;  // not whole, but the start of the version its header names
};

// Cuts `data` into pieces: a whole version wherever a header is followed by
// exactly its bytes; anything else up to the next header is one broken
// piece (a record cut short, bytes of two versions mixed, or no version).
std::vector<Piece> ScanVersions(const std::string& data);

// The file's bytes; `*exists` (when given) tells whether it could be opened.
std::string ReadWholeFile(const std::string& path, bool* exists = nullptr);

// "NAME~k.EXT" (or "NAME~k" without an extension) of a file name; k 0 is
// the name itself.
std::string NumberedName(const std::string& name, int k);

// The base name and number of "NAME~k.EXT" (k >= 1); the name itself and 0
// for any other name.
std::string BaseOfNumbered(const std::string& name, int* k);

// The texts of the lines of a communication log ("commlog.txt"): level,
// date, time and terminal id go; a code stays at the end of its text.
std::vector<std::string> CommLogTexts(const std::string& path);

// The store lines of those texts (9097 in any mode and 9103), counted per
// destination path.
std::map<std::string, uint64_t> StoreLineCounts(const std::vector<std::string>& texts);

}  // namespace qk::bench
