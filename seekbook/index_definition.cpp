/*
 * Parses the index-definition text file into the settings a search-file build needs, throwing
 * CExceptionHandler with an MSF_* code on a fault. Load reads the file into upper-cased lines with
 * comments removed and records the line of each section header. It then evaluates the sections in
 * a fixed order: file, index mode, record, sort, index. CheckMasterFileName must run before Load,
 * because the file section compares its extensions with the master extension it stores. The
 * getters expose the parsed values.
 */
#include "seekbook/index_definition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "seekbook/exception_handler.h"
#include "seekbook/result_codes.h"

namespace qk::seekbook {
namespace {

// Indexes into kHeaders and section_lines_; index section n is kFirstIndexSection + n.
enum Section {
  kFileSection = 0,
  kIndexModeSection = 1,
  kRecordSection = 2,
  kSortSection = 3,
  kFirstIndexSection = 4,
};

// Headers are matched as substrings of the upper-cased lines, so one may stand anywhere on its
// line.
constexpr const char* kHeaders[CIndexDefinition::kSectionCount] = {
    "[FILE_DEFINITION]", "[INDEX_MODE]", "[RECORD_DEFINITION]", "[SORT DEFINITION]",
    "[INDEX_1]",         "[INDEX_2]",    "[INDEX_3]",           "[INDEX_4]",
    "[INDEX_5]",         "[INDEX_6]",    "[INDEX_7]",           "[INDEX_8]",
    "[INDEX_9]",
};
constexpr const char* kSortHeaderAlt = "[SORT_DEFINITION]";

// CheckSectionEntries refuses a line whose first word is none of its section's keys;
// EvaluateFileSection looks up the first five file keys by position.
constexpr const char* kFileKeys[] = {"EXTENSION1", "EXTENSION2", "EXTENSION3",
                                     "EXTENSION4", "EXTENSION5", "LANG"};
constexpr const char* kIndexModeKeys[] = {"INDEXMODE", "DATACOMP"};
constexpr const char* kRecordKeys[] = {"RECORDFORMAT", "RECORDLENGTH", "SEPARATOR"};
constexpr const char* kSortKeys[] = {"SORTTYPE"};
constexpr const char* kIndexKeys[] = {"POSITION", "LENGTH"};

// Largest value a key position or a fixed record length may take: the search
// file keeps both in one byte.
constexpr uint32_t kByteLimit = 255;

[[noreturn]] void Fail(int16_t code) { throw CExceptionHandler(code); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// ASCII letters only; every other byte, including bytes of double-byte characters, passes
// unchanged.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A -1 result makes the separator check fail.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The definition compares numbers as unsigned 32-bit values, so a negative
// number counts as too large.
uint32_t AsUnsigned(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

int32_t ParseDefinitionNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (IsBlank(text[i]) || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!overflow) {
      value = value * 10 + (text[i] - '0');
      // Accumulation stops one past INT32_MAX, so int64_t never overflows however many digits
      // follow; the loop still consumes the remaining digits.
      if (value > static_cast<int64_t>(INT32_MAX) + 1) overflow = true;
    }
  }
  if (negative) {
    // Example: "-2147483648" gives value 2147483648, which is allowed and negates to INT32_MIN;
    // "-99999999999" saturates to INT32_MIN.
    if (overflow || value > static_cast<int64_t>(INT32_MAX) + 1) return INT32_MIN;
    return static_cast<int32_t>(-value);
  }
  if (overflow || value > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(value);
}

CIndexDefinition::CIndexDefinition() { Reset(); }

// Format 255 and length -1 mean unset until EvaluateRecordSection. A fixed-length definition never
// parses a separator, so it keeps the 255 set here.
void CIndexDefinition::Reset() {
  record_format_ = 255;
  record_length_ = -1;
  separator_ = 255;
  sort_type_ = 0;
  compress_ = 0;
  language_ = 0;
  index_mode_ = 0;
  index_size_ = 0;
  key_position_.fill(0);
  key_length_.fill(0);
  master_extension_.clear();
  for (auto& e : extensions_) e.clear();
  section_lines_.fill(-1);
  lines_.clear();
  line_count_ = 0;
  temp_path_.clear();
}

// Positions stay 0 for an index that has no section.
int32_t CIndexDefinition::GetKeyPosition(int n) const {
  return (n >= 0 && n < 9) ? key_position_[n] : -1;
}

int32_t CIndexDefinition::GetKeyLength(int n) const {
  return (n >= 0 && n < 9) ? key_length_[n] : -1;
}

void CIndexDefinition::CheckMasterFileName(const std::string& master_path) {
  if (master_path.empty()) Fail(MSF_ERR_MASTER_NAME);
  // Only the file-name part: folders with dots in their names are common.
  std::size_t slash = master_path.rfind('/');
  std::string_view name(master_path);
  if (slash != std::string::npos) name.remove_prefix(slash + 1);
  std::size_t dot = name.rfind('.');
  // Only the part after the last slash counts: "/d/v1.2/BOOK" and "BOOK." both fail with no
  // extension, and "a/b.dat" stores "DAT".
  if (dot == std::string_view::npos || dot + 1 == name.size()) Fail(MSF_ERR_NO_EXTENSION);
  master_extension_.clear();
  for (char c : name.substr(dot + 1)) master_extension_.push_back(Upper(c));
}

void CIndexDefinition::Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail(MSF_ERR_DEF_NOT_FOUND);
  struct stat st;
  // A directory can be opened read-only, so fstat catches it and reports it as not found.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    Fail(MSF_ERR_DEF_NOT_FOUND);
  }
  // ReadText throws on read errors and limits; the catch closes the descriptor before rethrowing.
  try {
    ReadText(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);

  // FindSections must fill section_lines_ first. Index sections check positions against the record
  // length set earlier. The sort section runs after the index-mode section, so its SORTTYPE 100 or
  // 101 can turn compression on after that section reset it.
  FindSections();
  EvaluateFileSection();
  EvaluateIndexModeSection();
  EvaluateRecordSection();
  EvaluateSortSection();
  EvaluateIndexSections();
}

// Reads the file as Windows text mode did (CR LF reads as LF, Ctrl-Z ends the
// file), drops comments and upper-cases what is kept.
void CIndexDefinition::ReadText(int fd) {
  lines_.assign(1, std::string());
  int line = 0;
  bool in_comment = false;
  bool line_has_chars = false;
  bool pending_cr = false;
  char buf[8192];

  // Any byte on line index kMaxLines fails, even a newline. Comment text after ';' marks the line
  // as non-empty but is neither stored nor counted toward kMaxLineChars.
  auto take = [&](char c) {
    if (line >= kMaxLines) Fail(MSF_ERR_DEF_TOO_MANY_LINES);
    if (c == '\n') {
      ++line;
      lines_.emplace_back();
      in_comment = false;
      line_has_chars = false;
      return;
    }
    line_has_chars = true;
    if (in_comment) return;
    if (c == ';') {
      in_comment = true;
      return;
    }
    std::string& text = lines_[line];
    // A line may keep at most kMaxLineChars characters; the check runs before each push.
    if (static_cast<int>(text.size()) >= kMaxLineChars) Fail(MSF_ERR_DEF_LINE_TOO_LONG);
    text.push_back(Upper(c));
  };

  bool eof = false;
  while (!eof) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(MSF_ERR_DEF_NOT_FOUND);
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == 0x1A) {  // Ctrl-Z: end of a text file
        eof = true;
        break;
      }
      // A CR is held back one byte. CR LF becomes one LF, while a lone CR is passed on as an
      // ordinary character and stays in the line.
      if (pending_cr) {
        pending_cr = false;
        if (c == '\n') {
          take('\n');
          continue;
        }
        take('\r');
      }
      if (c == '\r') {
        pending_cr = true;
        continue;
      }
      take(c);
    }
  }
  // A CR as the last byte has no follower, so it is kept as a character.
  if (pending_cr) take('\r');
  // A last line without a newline still counts, but the empty line after a final newline does not:
  // "A\nB" and "A\nB\n" both give two lines.
  if (line_has_chars) ++line;
  line_count_ = line;
  lines_.resize(line_count_);
  // Lines were zero-terminated text: a NUL byte hides the rest of its line
  // (which still counted toward the length limit).
  for (std::string& text : lines_) text.resize(std::char_traits<char>::length(text.c_str()));
}

// Every line that contains the header counts, so a repeated header returns -2 at its second hit.
int CIndexDefinition::FindSection(std::string_view header) const {
  int found = -1;
  for (int i = 0; i < line_count_; ++i) {
    bool here = lines_[i].find(header) != std::string::npos;
    // Only the sort header also accepts its underscore spelling; a line holding both spellings
    // counts once.
    if (header == kHeaders[kSortSection]) {
      here = here || lines_[i].find(kSortHeaderAlt) != std::string::npos;
    }
    if (!here) continue;
    if (found >= 0) return -2;
    found = i;
  }
  return found;
}

void CIndexDefinition::FindSections() {
  for (int s = 0; s < kSectionCount; ++s) {
    int line = FindSection(kHeaders[s]);
    if (line == -2) Fail(MSF_ERR_SECTION_TWICE);
    section_lines_[s] = line;
  }
  bool any = false;
  bool any_index = false;
  for (int s = 0; s < kSectionCount; ++s) {
    if (section_lines_[s] >= 0) {
      any = true;
      if (s >= kFirstIndexSection) any_index = true;
    }
  }
  if (!any) Fail(MSF_ERR_NO_SECTION);
  // Record, sort and at least one index section are required; the file and index-mode sections are
  // optional.
  if (section_lines_[kRecordSection] < 0) Fail(MSF_ERR_NO_RECORD_SECTION);
  if (section_lines_[kSortSection] < 0) Fail(MSF_ERR_NO_SORT_SECTION);
  if (!any_index) Fail(MSF_ERR_NO_INDEX_SECTION);
  // Present headers must appear in kHeaders order. A later section on or above an earlier one
  // fails, e.g. [INDEX_2] before [INDEX_1], or both on one line.
  for (int a = 0; a < kSectionCount; ++a) {
    if (section_lines_[a] < 0) continue;
    for (int b = a + 1; b < kSectionCount; ++b) {
      if (section_lines_[b] >= 0 && section_lines_[b] <= section_lines_[a]) {
        Fail(MSF_ERR_SECTION_ORDER);
      }
    }
  }
}

// First line after a present section: the next present header, or the end.
int CIndexDefinition::SectionEnd(int section) const {
  for (int s = section + 1; s < kSectionCount; ++s) {
    if (section_lines_[s] >= 0) return section_lines_[s];
  }
  return line_count_;
}

bool CIndexDefinition::GetEntryValue(std::string_view key, int first, int end,
                                     std::string* value) const {
  if (end > kMaxLines) Fail(MSF_ERR_DEF_TOO_MANY_LINES);
  if (end < first) Fail(MSF_ERR_SECTION_ORDER);
  if (first < 0) first = 0;
  if (end > line_count_) end = line_count_;
  int found = -1;
  for (int i = first; i < end; ++i) {
    // The key matches as a substring anywhere on a line. The range starts at the header line,
    // because callers pass the header line as first.
    if (lines_[i].find(key) == std::string::npos) continue;
    if (found >= 0) return false;  // a key written twice counts as absent
    found = i;
  }
  if (found < 0) return false;
  std::string_view line(lines_[found]);
  // Reads from the first occurrence of the key on the line. Only a blank or '=' may follow the
  // key, so "LENGTHX=1" is not read as LENGTH; "LENGTH = 12" yields "12".
  std::size_t p = line.find(key) + key.size();
  if (p >= line.size()) return false;
  if (!IsBlank(line[p]) && line[p] != '=') return false;
  while (p < line.size() && IsBlank(line[p])) ++p;
  if (p >= line.size() || line[p] != '=') return false;
  std::string_view v = Trim(line.substr(p + 1));
  // A value must be a single word; "A B" makes the entry absent rather than an error.
  if (v.empty()) return false;
  for (char c : v) {
    if (IsBlank(c)) return false;
  }
  value->assign(v);
  return true;
}

void CIndexDefinition::CheckSectionEntries(const char* const* keys, int count, int first,
                                           int end) const {
  if (first < 0) first = 0;
  if (end > line_count_) end = line_count_;
  for (int i = first; i < end; ++i) {
    std::string_view line(lines_[i]);
    std::size_t p = 0;
    while (p < line.size() && IsBlank(line[p])) ++p;
    // Blank lines are skipped; lines holding only a comment are already empty after ReadText.
    if (p == line.size()) continue;
    std::size_t word_end = p;
    while (word_end < line.size() && !IsBlank(line[word_end]) && line[word_end] != '=') {
      ++word_end;
    }
    // The first word ends at a blank or '=' and must equal an allowed key exactly; callers start
    // one past the header, so the header line is never checked.
    std::string_view word = line.substr(p, word_end - p);
    bool known = false;
    for (int k = 0; k < count && !known; ++k) known = word == keys[k];
    if (!known) Fail(MSF_ERR_DEF_INVALID);
    // Within each '='-delimited piece, a blank after text may be followed
    // only by blanks: "KEY = VALUE" passes, "KEY VALUE" and "A B" do not.
    bool has_equal = false;
    // text_seen starts true because the key word counts as text, so "KEY X=1" fails here; "KEY="
    // passes, and GetEntryValue then treats it as absent.
    bool text_seen = true;
    bool blank_after_text = false;
    for (std::size_t k = word_end; k < line.size(); ++k) {
      char c = line[k];
      if (c == '=') {
        has_equal = true;
        text_seen = false;
        blank_after_text = false;
      } else if (IsBlank(c)) {
        if (text_seen) blank_after_text = true;
      } else {
        if (blank_after_text) Fail(MSF_ERR_ENTRY_BLANK);
        text_seen = true;
      }
    }
    if (!has_equal) Fail(MSF_ERR_ENTRY_NO_EQUAL);
  }
}

void CIndexDefinition::EvaluateFileSection() {
  const bool present = section_lines_[kFileSection] >= 0;
  int check_first;
  int lookup_first;
  int end;
  if (present) {
    // Lookup includes the header line, but the entry check starts just after it.
    lookup_first = section_lines_[kFileSection];
    check_first = lookup_first + 1;
    end = SectionEnd(kFileSection);
  } else {
    // Without the header, the lines before the first section serve as it.
    lookup_first = 0;
    check_first = 0;
    // The implicit section ends at the index-mode header if there is one, else at the record
    // header, which FindSections requires.
    end = section_lines_[kIndexModeSection] >= 0 ? section_lines_[kIndexModeSection]
                                                   : section_lines_[kRecordSection];
  }
  CheckSectionEntries(kFileKeys, 6, check_first, end);
  bool any_extension = false;
  for (int k = 0; k < 5; ++k) {
    std::string v;
    if (GetEntryValue(kFileKeys[k], lookup_first, end, &v)) {
      if (v.size() > kMaxExtension) Fail(MSF_ERR_EXTENSION_TOO_LONG);
      extensions_[k] = v;
      any_extension = true;
    }
  }
  // Extension entries are required only with an explicit header; without one, the master extension
  // is not compared either.
  if (present && !any_extension) Fail(MSF_ERR_NO_EXTENSION_ENTRY);

  std::string lang;
  language_ = 0;
  // Any other LANG value, or none, leaves language 0.
  if (GetEntryValue("LANG", lookup_first, end, &lang)) {
    if (lang == "CHINESE_SIMPLE") {
      language_ = 1;
    } else if (lang == "CHINESE_TRADITIONAL") {
      language_ = 2;
    }
  }

  if (present) {
    bool match = false;
    // Both sides are upper-cased, so the master extension must equal a non-empty entry exactly.
    for (const std::string& e : extensions_) {
      if (!e.empty() && e == master_extension_) match = true;
    }
    if (!match) Fail(MSF_ERR_EXTENSION_MISMATCH);
  }
}

void CIndexDefinition::EvaluateIndexModeSection() {
  index_mode_ = 0;
  compress_ = 0;
  const int header = section_lines_[kIndexModeSection];
  // Without the section both stay 0; SORTTYPE 100 or 101 may still set compress_ later.
  if (header < 0) return;
  const int end = SectionEnd(kIndexModeSection);
  CheckSectionEntries(kIndexModeKeys, 2, header + 1, end);
  std::string v;
  if (GetEntryValue("INDEXMODE", header, end, &v)) {
    // Only the first characters decide: "1", "2", "3" and "5" give modes 2 to 5, and "**4096"
    // gives mode 6 with index_size_ 4096. Anything else, such as "4" or a single "*", leaves mode
    // 0.
    switch (v[0]) {
      case '*':
        if (v.size() >= 2 && v[1] == '*') {
          index_mode_ = 6;
          index_size_ = ParseDefinitionNumber(std::string_view(v).substr(2));
        }
        break;
      case '1': index_mode_ = 2; break;
      case '2': index_mode_ = 3; break;
      case '3': index_mode_ = 4; break;
      case '5': index_mode_ = 5; break;
      default: break;
    }
  }
  // DATACOMP is on whenever its value starts with '1'.
  if (GetEntryValue("DATACOMP", header, end, &v) && v[0] == '1') compress_ = 1;
}

void CIndexDefinition::EvaluateRecordSection() {
  const int header = section_lines_[kRecordSection];
  const int end = SectionEnd(kRecordSection);
  CheckSectionEntries(kRecordKeys, 3, header + 1, end);
  std::string v;
  // Only the first character is checked, so "1X" reads as format 1.
  if (!GetEntryValue("RECORDFORMAT", header, end, &v)) Fail(MSF_ERR_RECORDFORMAT_ENTRY);
  if (v[0] == '0') {
    record_format_ = 0;
  } else if (v[0] == '1') {
    record_format_ = 1;
  } else {
    Fail(MSF_ERR_RECORDFORMAT_VALUE);
  }

  if (!GetEntryValue("RECORDLENGTH", header, end, &v)) Fail(MSF_ERR_RECORDLENGTH_ENTRY);
  const int32_t length = ParseDefinitionNumber(v);
  if (record_format_ == 0) {
    // The header byte holds at most 255 bytes per record.
    if (AsUnsigned(length) < 1 || AsUnsigned(length) > kByteLimit) {
      Fail(MSF_ERR_RECORDLENGTH_VALUE);
    }
  } else if (AsUnsigned(length) > 20) {
    Fail(MSF_ERR_RECORDLENGTH_VALUE);
  }
  record_length_ = length;

  if (!GetEntryValue("SEPARATOR", header, end, &v)) Fail(MSF_ERR_SEPARATOR_ENTRY);
  // The separator is parsed only for separated records, but every definition must contain the
  // SEPARATOR entry.
  if (record_format_ == 1) {
    if (v.size() > 4) Fail(MSF_ERR_SEPARATOR_VALUE);
    uint32_t sep;
    // The hex form needs exactly two digits, so "0X2C" gives 44. Other text is read as decimal and
    // must be 0 to 255; text with no leading digits reads as 0.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'X' || v[1] == 'x')) {
      if (v.size() != 4) Fail(MSF_ERR_SEPARATOR_VALUE);
      int hi = HexDigit(v[2]);
      int lo = HexDigit(v[3]);
      if (hi < 0 || lo < 0) Fail(MSF_ERR_SEPARATOR_VALUE);
      sep = static_cast<uint32_t>(hi * 16 + lo);
    } else {
      sep = AsUnsigned(ParseDefinitionNumber(v));
      if (sep > 255) Fail(MSF_ERR_SEPARATOR_VALUE);
    }
    separator_ = static_cast<uint8_t>(sep);
  }
}

void CIndexDefinition::EvaluateSortSection() {
  const int header = section_lines_[kSortSection];
  const int end = SectionEnd(kSortSection);
  CheckSectionEntries(kSortKeys, 1, header + 1, end);
  std::string v;
  if (!GetEntryValue("SORTTYPE", header, end, &v)) Fail(MSF_ERR_SORTTYPE_ENTRY);
  // 100 and 101 select sort type 0 or 1 with compression on, whatever DATACOMP said; any other
  // number fails.
  switch (ParseDefinitionNumber(v)) {
    case 0: sort_type_ = 0; break;
    case 1: sort_type_ = 1; break;
    case 100: sort_type_ = 0; compress_ = 1; break;
    case 101: sort_type_ = 1; compress_ = 1; break;
    default: Fail(MSF_ERR_SORTTYPE_VALUE);
  }
}

void CIndexDefinition::EvaluateIndexSections() {
  for (int n = 0; n < 9; ++n) {
    // An index without its section keeps position and length 0.
    const int header = section_lines_[kFirstIndexSection + n];
    if (header < 0) continue;
    const int end = SectionEnd(kFirstIndexSection + n);
    CheckSectionEntries(kIndexKeys, 2, header + 1, end);
    std::string v;
    if (!GetEntryValue("POSITION", header, end, &v)) Fail(MSF_ERR_POSITION_ENTRY);
    // A record length of 0 bounds the position only by kByteLimit. Otherwise it may not exceed the
    // record length, counted in fields for separated records and in bytes for fixed ones.
    const uint32_t pos = AsUnsigned(ParseDefinitionNumber(v));
    // The search file keeps a position in one byte: a larger one would drop
    // the index without a word.
    if (pos == 0 || pos > kByteLimit ||
        (record_length_ != 0 && pos > AsUnsigned(record_length_))) {
      Fail(MSF_ERR_POSITION_VALUE);
    }
    key_position_[n] = static_cast<int32_t>(pos);
    // LENGTH is read and required only for fixed-length records; separated keys are hashed over
    // their whole field.
    if (record_format_ == 0) {
      if (!GetEntryValue("LENGTH", header, end, &v)) Fail(MSF_ERR_LENGTH_ENTRY);
      const uint32_t len = AsUnsigned(ParseDefinitionNumber(v));
      if (len == 0 || len > 255) Fail(MSF_ERR_LENGTH_VALUE);
      key_length_[n] = static_cast<int32_t>(len);
    }
  }
}

}  // namespace qk::seekbook
