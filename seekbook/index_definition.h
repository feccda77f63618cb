#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qk::seekbook {

// The index-definition file: which keys to index, the record layout and how
// the hash tables are sized. Every failure throws CExceptionHandler.
class CIndexDefinition {
 public:
  static constexpr int kMaxLines = 512;
  static constexpr int kMaxLineChars = 511;
  static constexpr int kSectionCount = 13;
  static constexpr std::size_t kMaxExtension = 260;

  CIndexDefinition();
  CIndexDefinition(const CIndexDefinition&) = delete;
  CIndexDefinition& operator=(const CIndexDefinition&) = delete;

  // Back to the state before loading.
  void Reset();

  // Takes the upper-cased text after the last '.' of the file-name part as
  // the master extension. Throws -105 (empty path) or -106 (no extension).
  void CheckMasterFileName(const std::string& master_path);

  // Reads and checks the whole definition file; throws on the first fault.
  void Load(const std::string& path);

  // Line of a section header among the loaded lines: -1 absent, -2 when it
  // stands on more than one line.
  int FindSection(std::string_view header) const;

  // Value of `key` in lines [first, end): false when the key is absent,
  // written twice, malformed or empty.
  bool GetEntryValue(std::string_view key, int first, int end, std::string* value) const;

  // Checks every line of [first, end) against the section's allowed keys.
  void CheckSectionEntries(const char* const* keys, int count, int first, int end) const;

  int16_t GetIndexMode() const { return index_mode_; }
  int32_t GetIndexSize() const { return index_size_; }
  uint8_t GetRecordFormat() const { return record_format_; }
  int32_t GetRecordLength() const { return record_length_; }
  uint8_t GetSeparator() const { return separator_; }
  uint8_t GetSortType() const { return sort_type_; }
  uint8_t GetCompress() const { return compress_; }
  uint8_t GetLanguage() const { return language_; }
  // n = 0..8; any other n gives -1.
  int32_t GetKeyPosition(int n) const;
  int32_t GetKeyLength(int n) const;
  const std::string& GetMasterExtension() const { return master_extension_; }
  int GetSectionLine(int section) const { return section_lines_[section]; }
  int GetLineCount() const { return line_count_; }

  // Path of the master file's working copy; owned here so the caller can
  // delete the file whatever step fails.
  std::string& TempFilePath() { return temp_path_; }

 private:
  void ReadText(int fd);
  void FindSections();
  int SectionEnd(int section) const;
  void EvaluateFileSection();
  void EvaluateIndexModeSection();
  void EvaluateRecordSection();
  void EvaluateSortSection();
  void EvaluateIndexSections();

  uint8_t record_format_;
  int32_t record_length_;
  uint8_t separator_;
  uint8_t sort_type_;
  uint8_t compress_;
  uint8_t language_;
  int16_t index_mode_;
  int32_t index_size_;
  std::array<int32_t, 9> key_position_;
  std::array<int32_t, 9> key_length_;
  std::string master_extension_;
  std::array<std::string, 5> extensions_;
  std::array<int, kSectionCount> section_lines_;
  std::vector<std::string> lines_;  // upper-cased, comments removed
  int line_count_ = 0;
  std::string temp_path_;
};

// Decimal number from the leading characters (blanks and a sign allowed);
// no digits give 0, overflow saturates like the C library.
int32_t ParseDefinitionNumber(std::string_view text);

}  // namespace qk::seekbook
