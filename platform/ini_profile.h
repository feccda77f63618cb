#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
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

// Many keys of one file at once, with the rules of the calls above: a
// Snapshot reads the file once and answers every lookup from it.
class Snapshot {
 public:
  // Reads `file`; a missing file reads as empty. ok() is false (errno set)
  // when it exists but cannot be read; every lookup then gives its default.
  explicit Snapshot(const std::string& file);
  // The same lookups on a file's text read some other way.
  static Snapshot FromText(const std::string& text);
  bool ok() const { return ok_; }
  std::optional<std::string> Find(const std::string& section, const std::string& key) const;
  std::string GetString(const std::string& section, const std::string& key,
                        const std::string& def = "") const;
  int32_t GetInt(const std::string& section, const std::string& key, int32_t def) const;

 private:
  Snapshot() = default;
  void Take(const std::string& data);

  bool ok_ = true;
  std::unordered_map<std::string, std::string> values_;  // by folded "section\0key"
};

// Queues writes and lands them together: Commit takes the file's lock,
// re-reads the file, applies every queued write in order as WriteString
// would (values replaced in place, new keys at the end of their section, new
// sections at the end of the file, every other line kept) and replaces the
// file once.
class Batch {
 public:
  explicit Batch(std::string file) : file_(std::move(file)) {}
  // Queues one write. False (errno EINVAL, nothing queued) for the texts
  // WriteString refuses; the batch then fails as a whole at Commit.
  bool WriteString(const std::string& section, const std::string& key, const std::string& value);
  bool WriteInt(const std::string& section, const std::string& key, int32_t value);
  // True when the file holds every queued write afterwards (also when none
  // changed it); false (errno set) when the file could not be read or
  // written, or a write was refused (EINVAL), and then the file is
  // unchanged. A file that does not exist yet is created with exactly
  // `create_mode`; an existing one keeps its mode. The batch is empty again
  // afterwards either way.
  bool Commit(unsigned create_mode = 0666);
  std::size_t pending() const { return writes_.size(); }
  bool refused() const { return refused_; }

 private:
  struct Write {
    std::string section, key, value;
  };
  std::string file_;
  std::vector<Write> writes_;
  bool refused_ = false;
};

}  // namespace qk::ini
