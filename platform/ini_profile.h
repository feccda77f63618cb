#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Windows private-profile semantics on an INI file:
// - section and key names compare case-insensitively (ASCII);
// - values are trimmed of blanks and tabs; one pair of surrounding double
//   (or single) quotes is removed;
// - integers are read from leading decimal digits after an optional sign;
//   no digits gives 0; the value wraps to 32 bits like the Windows call;
// - writing replaces the value in place, appends a missing key at the end of
//   its section and a missing section at the end of the file, and keeps
//   every other line (comments, unknown sections, order) as it was;
// - each write is read-modify-write under an flock on "<file>.lock" and lands
//   through a temp file and rename, so concurrent writers (threads or
//   processes) lose nothing and readers never see half a file;
// - readers accept CR LF and LF; lines written end with CR LF when the file
//   already used CR LF, else LF.
// Files are UTF-8 text. Lines longer than 64 KiB are ignored.
namespace qk::ini {

// GetPrivateProfileString: the value, or `def` when the section or key is
// missing or the file cannot be read.
std::string GetString(const std::string& file, const std::string& section,
                      const std::string& key, const std::string& def = "");

// GetPrivateProfileInt.
int32_t GetInt(const std::string& file, const std::string& section,
               const std::string& key, int32_t def);

// WritePrivateProfileString with a value. Returns false (errno set) when the
// file cannot be written; the old file is then unchanged.
// Text that would change the file's structure is refused with EINVAL: a line
// break anywhere, an empty key, a key with '=' or starting with '[' or ';', a
// section name with ']'.
bool WriteString(const std::string& file, const std::string& section,
                 const std::string& key, const std::string& value);

// WritePrivateProfileString with a null value: removes the key.
bool DeleteKey(const std::string& file, const std::string& section,
               const std::string& key);

// WritePrivateProfileString with a null key: removes the whole section.
bool DeleteSection(const std::string& file, const std::string& section);

// Names of the sections, or of the keys of one section, in file order.
std::vector<std::string> SectionNames(const std::string& file);
std::vector<std::string> KeyNames(const std::string& file, const std::string& section);

// Windows' integer rule on its own, for callers that parse profile text.
int32_t ParseProfileInt(const std::string& text);

}  // namespace qk::ini
