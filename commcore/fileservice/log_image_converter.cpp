// Converters of received log-drive images into text files, and their parts.
#include "commcore/fileservice/log_image_converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "commcore/fileservice/log_image_records.h"
#include "commcore/qkcomm_records.h"
#include "commcore/terminal/progress.h"
#include "commcore/terminal/transfer_machines.h"
#include "platform/codepage.h"
#include "platform/confine.h"
#include "platform/file_io.h"
#include "platform/folder_handle.h"
#include "platform/string_table.h"

namespace {

// Record type words, read little-endian at the start of each record. The two pad words are skipped
// with no length or body after them. Any type word outside these six ends the read as a failure;
// layout 2 accepts only five, because it refuses the text header.
constexpr uint16_t kPadZero = 0x0000;
constexpr uint16_t kPadOnes = 0xFFFF;
constexpr uint16_t kFileHeader = 0x1111;
constexpr uint16_t kFileHeaderText = 0x7777;  // layout 1 only
constexpr uint16_t kReferenceRecord = 0x2200;
constexpr uint16_t kDataRecord = 0x2222;
// Upper bounds on a body in bytes. Layout-1 data records are checked after their 4 extra bytes are
// added. A layout-2 file header must be exactly kHeaderBody2 bytes long.
constexpr std::size_t kMaxBody1 = 8400;
constexpr std::size_t kMaxBody2 = 2078;
constexpr std::size_t kHeaderBody2 = 14;
// Cap on the length word of a layout-1 text block, checked before that many bytes are allocated.
// kMaxTextLine bounds each line inside the block.
constexpr uint32_t kMaxTextBlock = 0xB00000;
constexpr std::size_t kMaxTextLine = 8399;
// Starts the field list of a data record and separates its fields. In layout 1, a header text that
// begins with it gives the rest as the name, without the fixed-width split or the removal of
// spaces.
constexpr unsigned char kFieldMarker = 0x7F;
// Every incomplete data record of a file is stored under this one key, so each new one replaces
// the one before.
constexpr uint16_t kInvalidKey = 0xFFFF;
constexpr uint32_t kStateConverting = 5;
constexpr uint32_t kInvalidRecordText = 211;
// "不正なレコードが存在しました" in UTF-8.
constexpr char kInvalidRecordJa[] =
    "\xE4\xB8\x8D\xE6\xAD\xA3\xE3\x81\xAA\xE3\x83\xAC\xE3\x82\xB3\xE3\x83\xBC\xE3\x83\x89\xE3\x81"
    "\x8C\xE5\xAD\x98\xE5\x9C\xA8\xE3\x81\x97\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F";

// Registers the built-in text under kInvalidRecordText during static initialization, so
// qk::strings::Load can return it. The flag itself is never read.
[[maybe_unused]] const bool kStringsRegistered = [] {
  qk::strings::Register({{kInvalidRecordText, kInvalidRecordJa}});
  return true;
}();

// kFirst accepts text headers and text blocks, adds 4 to data lengths, pads odd bodies and splits
// fixed-width names. kSecond does none of these.
enum class Layout { kFirst, kSecond };

// Buffered exact reads from the image.
class ImageReader {
 public:
  // The reader does not own the descriptor; Run closes it after the reader is gone.
  explicit ImageReader(int fd) : fd_(fd) {}
  // Bytes read (short only at the end of the image); -1 on a read error.
  long Read(void* out, std::size_t n) {
    // Refills the 64 KiB buffer only once it is drained, and retries reads interrupted by signals.
    // For example, with 3 bytes buffered and n = 4, it copies 3, refills, then copies 1. At end of
    // file it returns the shorter count.
    auto* p = static_cast<uint8_t*>(out);
    std::size_t got = 0;
    while (got < n) {
      if (pos_ == len_) {
        ssize_t r = ::read(fd_, buf_, sizeof buf_);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        pos_ = 0;
        len_ = static_cast<std::size_t>(r);
      }
      std::size_t take = std::min(n - got, len_ - pos_);
      std::memcpy(p + got, buf_ + pos_, take);
      pos_ += take;
      got += take;
    }
    return static_cast<long>(got);
  }
  // A short read at the end of the image and a read error both give false.
  bool ReadExact(void* out, std::size_t n) { return Read(out, n) == static_cast<long>(n); }

 private:
  int fd_;
  uint8_t buf_[65536];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Bytes 0x00, 0x22 give 0x2200.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// One output file being collected.
struct OutputFile {
  // path is the confined result. name is its part after the last '/', used as the staged file
  // name.
  std::string path;  // inside the output folder, UTF-8
  std::string name;  // as reported
  LogFileRecords records;
};

// The name a file header gives, before it is confined.
std::string HeaderName(std::string text, Layout layout) {
  // The terminal's names are C strings.
  std::size_t nul = text.find('\0');
  // Everything from the first NUL byte on is dropped.
  if (nul != std::string::npos) text.resize(nul);
  if (layout == Layout::kFirst) {
    if (!text.empty() && static_cast<unsigned char>(text[0]) == kFieldMarker) return text.substr(1);
    // "NAME    EXT" -> "NAME.EXT". A name shorter than 8 has no extension
    // place and is taken as it stands.
    if (text.size() >= 8 && (text.size() == 8 || text[8] != '.')) text.insert(8, 1, '.');
  }
  // Spaces are removed everywhere after the split. For example, "README  TXT" becomes "README
  // .TXT", then "README.TXT".
  std::string out;
  for (char c : text)
    if (c != ' ') out.push_back(c);
  return out;
}

// The last component of a CP932 name ('\' and '/' separate; a trail byte
// is no separator).
std::string LastComponent(const std::string& name) {
  return name.substr(qk::cp::AfterLastSeparator(name, "\\/"));
}

std::string InvalidRecordText(Layout layout) {
  // Layout 1 looks the text up in the string table first; layout 2 always uses the built-in text.
  // An empty or unconvertible result falls back to the built-in text, and an empty string is
  // returned if that cannot be converted either.
  std::string utf8 = layout == Layout::kFirst ? qk::strings::Load(kInvalidRecordText) : "";
  if (utf8.empty()) utf8 = kInvalidRecordJa;
  auto cp = qk::cp::Utf8ToCp932(utf8);
  if (!cp) cp = qk::cp::Utf8ToCp932(kInvalidRecordJa);
  return cp.value_or(std::string());
}

LogRecord InvalidRecord(Layout layout) {
  LogRecord r;
  r.separator = ',';
  // These fields pass through JoinRecordFields like any record, so the option bits can drop the
  // first four.
  r.fields = {"YYYYMMDD", "HHMM", "SS", "XXXXX", InvalidRecordText(layout)};
  return r;
}

// The output files of one image: each written under a private name in the
// output folder and moved over its real name only when every file was
// written, so a failure leaves no half-written set behind. The names are
// resolved beneath the folder: a symlink there is neither followed nor
// replaced.
class StagedFiles {
 public:
  // With an invalid folder handle, every Add fails, and so does WriteFiles.
  explicit StagedFiles(const std::string& folder) : dir_(qk::FolderHandle::Beneath(folder)) {}
  // A new staged file for `name` (the file name below the folder); null on
  // failure.
  qk::StagedOutput* Add(const std::string& name) {
    auto out = std::make_unique<qk::StagedOutput>();
    if (!dir_.valid() || !out->Create(dir_, name)) return nullptr;
    staged_.push_back(std::move(out));
    return staged_.back().get();
  }
  // Moves every file over its real name. A real name taken by something
  // other than a file fails the whole set before anything is moved; a move
  // that fails stops the rest (their staged files go with them).
  bool Commit() {
    // Every real name is checked before anything is moved, so a blocked name leaves all existing
    // files untouched.
    for (auto& s : staged_)
      if (s->Blocked(true) != 0) return false;
    for (auto& s : staged_)
      if (!s->Commit(true)) return false;
    return true;
  }

 private:
  qk::FolderHandle dir_;
  std::vector<std::unique_ptr<qk::StagedOutput>> staged_;
};

class Converter {
 public:
  // Trailing slashes are stripped except from a lone "/": "out//" becomes "out", "/" stays, and ""
  // becomes ".".
  Converter(Layout layout, std::string folder, uint32_t option)
      : layout_(layout), folder_(std::move(folder)), option_(option) {
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
    if (folder_.empty()) folder_ = ".";
  }

  int Run(const std::string& image) {
    // Returns 0 when the image cannot be opened or parsed, or the output cannot be written. All
    // records are collected in memory first, so a parse failure writes nothing.
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    bool ok;
    {
      // The reader holds a 64 KiB buffer, so it lives on the heap. Its scope ends before the
      // descriptor is closed.
      auto reader = std::make_unique<ImageReader>(fd);
      ok = ReadImage(*reader);
    }
    ::close(fd);
    if (!ok) return 0;
    return WriteFiles() ? 1 : 0;
  }

 private:
  bool ReadImage(ImageReader& in) {
    for (;;) {
      uint8_t w[2];
      long n = in.Read(w, 2);
      // Success only at a clean end of file on a record boundary; a single leftover byte fails.
      if (n == 0) return true;
      if (n != 2) return false;
      const uint16_t type = Le16(w);
      if (type == kPadZero || type == kPadOnes) continue;
      const bool header = type == kFileHeader || (layout_ == Layout::kFirst && type == kFileHeaderText);
      const bool data = type == kReferenceRecord || type == kDataRecord;
      if (!header && !data) return false;
      if (!in.ReadExact(w, 2)) return false;
      std::size_t size = Le16(w);
      // In layout 1 a data record's length word leaves out 4 bytes: a word of 10 reads a 14-byte
      // body.
      if (layout_ == Layout::kFirst && data) size += 4;
      const std::size_t max = layout_ == Layout::kFirst ? kMaxBody1 : kMaxBody2;
      // At least 2 bytes are needed because the last two are tested for CR LF.
      if (size < 2 || size > max) return false;
      if (layout_ == Layout::kSecond && type == kFileHeader && size != kHeaderBody2) return false;
      std::string body(size, '\0');
      if (!in.ReadExact(body.data(), size)) return false;
      // Layout-1 bodies of odd length are followed by one skipped byte, so a 15-byte body consumes
      // 16.
      if (layout_ == Layout::kFirst && size % 2 == 1) {
        uint8_t pad;
        if (!in.ReadExact(&pad, 1)) return false;
      }
      // A body without a final CR LF is incomplete. The view drops its last two bytes either way.
      const bool complete = body[size - 2] == '\r' && body[size - 1] == '\n';
      const std::string_view text(body.data(), size - 2);
      if (header) {
        if (!SelectFile(std::string(text))) return false;
        if (type == kFileHeaderText && !ReadTextBlock(in)) return false;
      } else if (!DataRecord(type, text, complete)) {
        return false;
      }
    }
  }

  bool SelectFile(const std::string& text) {
    // A name seen again continues the same output file, confined only on first sight. A refused
    // name fails the whole image.
    const std::string name = LastComponent(HeaderName(text, layout_));
    auto it = files_.find(name);
    if (it == files_.end()) {
      auto path = qk::ConfinePeerName(folder_, name, qk::NameEncoding::kCp932);
      if (!path) return false;
      OutputFile f;
      f.path = *path;
      f.name = f.path.substr(f.path.rfind('/') + 1);
      it = files_.emplace(name, std::move(f)).first;
    }
    current_ = &it->second;
    return true;
  }

  bool ReadTextBlock(ImageReader& in) {
    uint8_t w[4];
    if (!in.ReadExact(w, 4)) return false;
    // 32-bit little-endian byte count of the block.
    const uint32_t n = static_cast<uint32_t>(w[0] | (w[1] << 8) | (w[2] << 16)) | (uint32_t{w[3]} << 24);
    if (n > kMaxTextBlock) return false;
    std::string block(n, '\0');
    if (!in.ReadExact(block.data(), n)) return false;
    std::size_t pos = 0;
    // Each line is stored under its index in the block. A final line without '\n' fails. A line of
    // 9 or more bytes takes its ninth byte as separator; shorter lines are split with
    // kNoSeparator.
    for (uint32_t k = 0; pos < block.size(); ++k) {
      const std::size_t lf = block.find('\n', pos);
      if (lf == std::string::npos) return false;  // runs past the announced length
      std::string_view line(block.data() + pos, lf - pos);
      if (line.size() > kMaxTextLine) return false;
      pos = lf + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      LogRecord rec;
      int sep = kNoSeparator;
      if (line.size() >= 9) {
        rec.separator = line[8];
        sep = static_cast<unsigned char>(line[8]);
      }
      if (!SplitRecordFields(line, sep, previous_, &rec.fields)) return false;
      previous_ = rec.fields;
      current_->records[static_cast<uint16_t>(k)] = std::move(rec);
    }
    return true;
  }

  bool DataRecord(uint16_t type, std::string_view text, bool complete) {
    // A data record before any file header fails the image.
    if (current_ == nullptr) return false;  // no file to put it in
    if (!complete) {
      // An incomplete record is not parsed and leaves previous_ unchanged.
      current_->records[kInvalidKey] = InvalidRecord(layout_);
      return true;
    }
    // Body layout: a two-byte record number, the output separator, the marker, then
    // marker-separated fields with an optional final 0xFF byte.
    if (text.size() < 4 || static_cast<unsigned char>(text[3]) != kFieldMarker) return false;
    const uint16_t number = Le16(reinterpret_cast<const uint8_t*>(text.data()));
    LogRecord rec;
    rec.separator = text[2];
    std::string_view fields = text.substr(4);
    if (!fields.empty() && static_cast<unsigned char>(fields.back()) == 0xFF) fields.remove_suffix(1);
    if (!SplitRecordFields(fields, kFieldMarker, previous_, &rec.fields)) return false;
    if (layout_ == Layout::kFirst && rec.fields.size() > 3 && rec.fields[3].size() == 4) {
      const auto* a = reinterpret_cast<const unsigned char*>(rec.fields[3].data());
      rec.fields[3] = qk::strings::Printf("%03d.%03d.%03d.%03d", a[0], a[1], a[2], a[3]);
    }
    previous_ = rec.fields;
    // Reference records are parsed and feed previous_ for repeated fields, but are not stored.
    if (type == kDataRecord) current_->records[number] = std::move(rec);
    return true;
  }

  bool WriteFiles() {
    // Each file is staged, written and reported in turn; nothing replaces a real name until
    // Commit.
    StagedFiles staged(folder_);
    for (auto& [key, f] : files_) {
      qk::StagedOutput* out = staged.Add(f.name);
      if (out == nullptr || !WriteRecordLines(f.records, out->fd(), option_)) return false;
      ReportConverting(f.name);
    }
    return staged.Commit();
  }

  Layout layout_;
  std::string folder_;
  uint32_t option_;
  std::map<std::string, OutputFile> files_;  // by name: written in name order
  OutputFile* current_ = nullptr;
  // Fields of the last parsed record, across all files, used to resolve repeated fields.
  std::vector<std::string> previous_;
};

}  // namespace

// Bits 0 to 3 of option drop fields 0 to 3. For example, fields {a, b, c} with ',' and option 1
// give "b,c". The trailing separator is removed only when something was appended.
std::string JoinRecordFields(const LogRecord& record, uint32_t option) {
  const bool separators = (option & kLogOptionNoSeparators) == 0;
  std::string out;
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (i < 4 && (option & (1u << i)) != 0) continue;
    out += record.fields[i];
    if (separators) out.push_back(record.separator);
  }
  if (separators && !out.empty()) out.pop_back();
  return out;
}

// A kRepeatField byte copies the previous record's field at the same position; one past the end of
// previous fails. For example, previous {"A","B"}, separator ',' and text repeat-byte + "x" give
// {"A","x"}. Empty text gives no fields.
bool SplitRecordFields(std::string_view text, int separator, const std::vector<std::string>& previous,
                       std::vector<std::string>* out) {
  out->clear();
  if (text.empty()) return true;
  std::size_t pos = 0;
  std::size_t walked = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) == kRepeatField) {
      if (walked >= previous.size()) return false;
      out->push_back(previous[walked]);
      ++walked;
      ++pos;
      continue;
    }
    std::size_t end = separator == kNoSeparator ? std::string_view::npos
                                                : text.find(static_cast<char>(separator), pos);
    if (end == std::string_view::npos) {
      out->emplace_back(text.substr(pos));
      pos = text.size();
    } else {
      out->emplace_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    ++walked;
  }
  const unsigned char last = static_cast<unsigned char>(text.back());
  // A final separator adds one empty field. A final repeat byte adds one when previous has fields
  // left.
  if (separator != kNoSeparator && last == static_cast<unsigned char>(separator)) {
    out->emplace_back();
  } else if (last == kRepeatField && previous.size() > walked) {
    out->emplace_back();
  }
  return true;
}

// Lines are buffered up to 64 KiB per write. After a failed write, ok stays false and the
// remaining writes are skipped.
bool WriteRecordLines(const LogFileRecords& records, int fd, uint32_t option) {
  std::string text;
  bool ok = true;
  auto flush = [&] {
    ok = ok && qk::fileio::WriteAll(fd, text);
    text.clear();
  };
  for (const auto& [key, rec] : records) {
    text += JoinRecordFields(rec, option);
    text.push_back('\n');
    if (text.size() >= 65536) flush();
  }
  flush();
  return ok;
}

// Sends both progress forms with the name, then waits 200 ms and pumps the transfer, so each
// output file adds that delay.
void ReportConverting(const std::string& name) {
  QKCOMM_TransProgress p{};
  p.state = kStateConverting;
  SetProgressShortName(p, name);
  QKCOMM_TransProgress2 p2{};
  p2.state = kStateConverting;
  SetProgressLongName(p2, name);
  NotifyProgress(p);
  NotifyProgress2(p2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  TransferPump();
}

// 1 when every output file was written and moved into place, else 0.
int ConvertLogImage1(const std::string& image, const std::string& out_folder, uint32_t option) {
  return Converter(Layout::kFirst, out_folder, option).Run(image);
}

int ConvertLogImage2(const std::string& image, const std::string& out_folder, uint32_t option) {
  return Converter(Layout::kSecond, out_folder, option).Run(image);
}
