/*
 * Turns an S-record file into one memory block. ConvertSRecordImage reads lines with LineReader
 * and hands each to ParseSRecord. It tracks the lowest start address and the highest end address,
 * refusing a span over kMaxSRecordImageSpan. It then allocates a zero-filled block and copies the
 * kept records into it in file order. ConvertSRecordFile writes that block to the output file and
 * unlinks the file if writing or closing fails.
 */
#include "commcore/fileservice/srecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/file_io.h"

namespace {

constexpr std::size_t kMaxLine = 255;
// Only a record's start address is compared with this inclusive range. A 16-byte record at 0xCFFF8
// reaches into it but is still kept.
constexpr uint32_t kHeaderFirst = 0xD0000;
constexpr uint32_t kHeaderLast = 0xD0070;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte at characters pos, pos+1; -1 for a non-hex digit.
int HexByte(const char* s, std::size_t pos) {
  int hi = HexDigit(s[pos]);
  int lo = HexDigit(s[pos + 1]);
  // Example: "C4" gives 12 * 16 + 4 = 196. Callers make sure that both pos and pos+1 lie inside
  // the line.
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Reads lines of at most kMaxLine characters from a descriptor; the rest of
// a longer line is passed over. The line end (LF, a CR before it) is removed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // False at the end of the file; `*error` set on a read failure.
  bool Next(std::string* line, bool* error) {
    line->clear();
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
        // A read interrupted by a signal is retried rather than reported as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          *error = true;
          return false;
        }
        // End of file also ends a last line that has no LF.
        if (n == 0) break;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      char c = buf_[pos_++];
      any = true;
      if (c == '\n') break;
      // Characters past that cap are still read and dropped until the LF, so the next call starts
      // on the following line.
      if (line->size() <= kMaxLine) line->push_back(c);  // one over: a CR may follow
    }
    // Returns false only when end of file comes before any byte. A bare LF still yields true with
    // an empty line.
    if (!any) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (line->size() > kMaxLine) line->resize(kMaxLine);
    return true;
  }

 private:
  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

int ParseSRecord(const char* line, std::size_t length, SRecordData* out) {
  return ParseSRecord(line, length, out, SRecordHeader::kSkip);
}

int ParseSRecord(const char* line, std::size_t length, SRecordData* out, SRecordHeader header) {
  if (line == nullptr || length < 1 || line[0] != 'S') return kSRecordError;
  // A line that is just "S", or any non-S3 type such as S0 or S7, is skipped rather than rejected.
  if (length < 2 || line[1] != '3') return kSRecordSkipped;
  if (length < 4) return kSRecordError;
  int count = HexByte(line, 2);
  // count covers 4 address bytes, 0 to 16 data bytes and 1 checksum byte, hence 5 to 21. Example:
  // "S307000001001122C4" has count 7 and length 2 * 7 + 4 = 18.
  if (count < 0 || length != static_cast<std::size_t>(2 * count + 4) || count < 5 || count > 21)
    return kSRecordError;
  uint32_t address = 0;
  // The checksum rule needs count, address, data and checksum bytes to sum to 0xFF in their low
  // byte. Example: 0x07 + 0x01 + 0x11 + 0x22 = 0x3B, and 0x3B + 0xC4 = 0xFF.
  unsigned sum = static_cast<unsigned>(count);
  for (int i = 0; i < 4; ++i) {
    int b = HexByte(line, 4 + 2 * static_cast<std::size_t>(i));
    if (b < 0) return kSRecordError;
    address = (address << 8) | static_cast<uint32_t>(b);
    sum += static_cast<unsigned>(b);
  }
  // This test comes before the data and checksum are read. A header record with bad hex data or a
  // bad checksum is therefore skipped, not reported as an error.
  if (header == SRecordHeader::kSkip && address >= kHeaderFirst && address <= kHeaderLast)
    return kSRecordSkipped;
  SRecordData rec;
  rec.address = address;
  rec.length = static_cast<uint8_t>(count - 5);
  std::size_t pos = 12;
  for (int i = 0; i < rec.length; ++i, pos += 2) {
    int b = HexByte(line, pos);
    if (b < 0) return kSRecordError;
    rec.data[i] = static_cast<uint8_t>(b);
    sum += static_cast<unsigned>(b);
  }
  int checksum = HexByte(line, pos);
  if (checksum < 0) return kSRecordError;
  sum += static_cast<unsigned>(checksum);
  if ((sum & 0xFF) != 0xFF) return kSRecordError;
  // `*out` is written only on success; a null `out` just validates the line.
  if (out != nullptr) *out = rec;
  return kSRecordData;
}

int ConvertSRecordImage(const std::string& source, std::vector<uint8_t>* image,
                        SRecordHeader header) {
  image->clear();
  if (source.empty()) return kSRecordMissing;
  // O_NONBLOCK keeps the open from waiting on something like a FIFO, and fstat then refuses
  // anything that is not a regular file.
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Only ENOENT and ENOTDIR count as a missing source; any other open failure is reported as busy.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? kSRecordMissing : kSRecordBusy;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kSRecordBusy;
  }

  std::vector<SRecordData> records;
  // 64-bit bounds hold an end address up to 0xFFFFFFFF + 16 without wrapping.
  uint64_t lowest = 0xFFFFFFFFu;
  uint64_t highest = 0;
  bool failed = false;
  {
    LineReader reader(fd);
    std::string line;
    bool read_error = false;
    while (reader.Next(&line, &read_error)) {
      SRecordData rec;
      int r = ParseSRecord(line.data(), line.size(), &rec, header);
      if (r == kSRecordError) {
        failed = true;
        break;
      }
      if (r != kSRecordData) continue;
      lowest = std::min<uint64_t>(lowest, rec.address);
      highest = std::max<uint64_t>(highest, uint64_t{rec.address} + rec.length);
      // The span is checked as each record arrives, before anything is allocated. Example: a byte
      // at 0 and a byte at 0x1000000 span 0x1000001, which exceeds 16 MiB and is refused.
      if (highest > lowest && highest - lowest > kMaxSRecordImageSpan) {
        failed = true;
        break;
      }
      records.push_back(rec);
    }
    if (read_error) failed = true;
  }
  ::close(fd);
  // A file holding only S0 and S7 lines has no records, so it is reported as bad.
  if (failed || records.empty()) return kSRecordBad;

  // If every data record has 0 bytes, highest equals lowest and the result is an empty block with
  // kSRecordOk.
  image->assign(highest > lowest ? highest - lowest : 0, 0x00);
  // Records are copied in file order, so a later record overwrites an earlier one where they
  // overlap.
  for (const SRecordData& rec : records) {
    std::size_t at = static_cast<std::size_t>(rec.address - lowest);
    std::copy(rec.data, rec.data + rec.length, image->begin() + static_cast<std::ptrdiff_t>(at));
  }
  return kSRecordOk;
}

int ConvertSRecordFile(const std::string& source, const std::string& output) {
  return ConvertSRecordFile(source, output, SRecordHeader::kSkip);
}

int ConvertSRecordFile(const std::string& source, const std::string& output, SRecordHeader header) {
  std::vector<uint8_t> image;
  int r = ConvertSRecordImage(source, &image, header);
  if (r != kSRecordOk) return r;
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return kSRecordBad;
  bool ok = qk::fileio::WriteAll(out, image.data(), image.size());
  // A failed close counts as a failed write, since buffered data may not have reached the file.
  if (::close(out) != 0) ok = false;
  if (!ok) {
    ::unlink(output.c_str());
    return kSRecordBad;
  }
  return kSRecordOk;
}
