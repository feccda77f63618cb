#include "seekbook/search_file_maker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/tempfile.h"
#include "seekbook/exception_handler.h"
#include "seekbook/result_codes.h"

namespace qk::seekbook {
namespace {

constexpr std::size_t kIoChunk = 1 << 20;
// Pieces this large skip the writer's buffer.
constexpr std::size_t kDirectWrite = 64 << 10;
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;
// The working copy's name prefix: what the Windows temporary-name function
// kept of "~Seekbook".
constexpr const char* kWorkPrefix = "~Se";

[[noreturn]] void Fail(int16_t code) { throw CExceptionHandler(code); }

bool PWriteAll(int fd, const void* data, std::size_t size, off_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Buffered sequential writer that throws `code` on any failure.
class BufferedWriter {
 public:
  BufferedWriter(int fd, int16_t code) : fd_(fd), code_(code), buf_(new uint8_t[kIoChunk]) {}
  void Write(const void* data, std::size_t size) {
    if (used_ + size > kIoChunk || (size >= kDirectWrite && used_ > 0)) Flush();
    if (size >= kDirectWrite) {
      if (!fileio::WriteAll(fd_, data, size)) Fail(code_);
    } else {
      std::memcpy(buf_.get() + used_, data, size);
      used_ += size;
    }
    pos_ += size;
  }
  void Flush() {
    if (used_ > 0 && !fileio::WriteAll(fd_, buf_.get(), used_)) Fail(code_);
    used_ = 0;
  }
  uint64_t pos() const { return pos_; }

 private:
  int fd_;
  int16_t code_;
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t used_ = 0;
  uint64_t pos_ = 0;
};

// Appends `size` bytes of `in` from offset 0 to `out` at its position, in
// the kernel where it can; `map` holds the same bytes for the fallback.
bool CopyRange(int in, const uint8_t* map, uint64_t size, int out) {
  loff_t in_off = 0;
  while (static_cast<uint64_t>(in_off) < size) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<uint64_t>(size - static_cast<uint64_t>(in_off), 1ull << 30));
    ssize_t n = ::copy_file_range(in, &in_off, out, nullptr, want, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EINVAL || errno == EBADF) {
      return fileio::WriteAll(out, map + in_off, static_cast<std::size_t>(size - in_off));
    }
    return false;
  }
  return true;
}

mode_t CurrentUmask() {
  // Read without changing it: umask(2) would race with other threads.
  FILE* f = std::fopen("/proc/self/status", "re");
  mode_t mask = 022;
  if (f == nullptr) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned value;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value);
      break;
    }
  }
  std::fclose(f);
  return mask;
}

// The search file being written: a temporary file beside the output that
// replaces it only when complete; dropped otherwise.
class OutputFile {
 public:
  explicit OutputFile(const std::string& output) : output_(output) {
    const std::size_t slash = output.rfind('/');
    std::string folder(".");
    std::string prefix(".");
    if (slash == std::string::npos) {
      prefix.append(output);
    } else {
      folder.assign(output, 0, slash == 0 ? 1 : slash);
      prefix.append(output, slash + 1, std::string::npos);
    }
    if (prefix.size() == 1) Fail(MSF_ERR_OUTPUT_WRITE);
    prefix.push_back('.');
    auto tf = MakeTempFile(prefix, folder);
    if (!tf) Fail(MSF_ERR_OUTPUT_WRITE);
    fd_ = tf->fd;
    path_ = tf->path;
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_; }

  void Commit() {
    // Keep the mode of the file being replaced; a new one gets the usual
    // mode of a created file.
    struct stat st;
    mode_t mode = (::stat(output_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                      ? (st.st_mode & 07777)
                      : (0666 & ~CurrentUmask());
    ::fchmod(fd_, mode);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) Fail(MSF_ERR_OUTPUT_WRITE);
    if (::rename(path_.c_str(), output_.c_str()) != 0) Fail(MSF_ERR_OUTPUT_WRITE);
    committed_ = true;
  }

 private:
  std::string output_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

void Put32(uint8_t* at, uint32_t v) { CSearchFileMaker::SplitOffset(v, at); }

}  // namespace

CSearchFileMaker::CSearchFileMaker() { SetCodePage(0); }

CSearchFileMaker::~CSearchFileMaker() {
  UnmapWorkCopy();
  if (work_fd_ >= 0) ::close(work_fd_);
}

int CSearchFileMaker::SetRecordFormat(int format) {
  if (format != 0 && format != 1) return 0;
  record_format_ = static_cast<uint8_t>(format);
  return 1;
}

int CSearchFileMaker::SetRecordLength(int64_t length) {
  if (length < 0 || length > 1024) return 0;
  record_length_ = static_cast<uint32_t>(length);
  return 1;
}

int CSearchFileMaker::SetSeparator(int separator) {
  separator_ = static_cast<uint8_t>(separator);
  return 1;
}

int CSearchFileMaker::SetHashMode(int mode) {
  if (mode < -1 || mode > 6) return 0;
  hash_mode_ = static_cast<int16_t>(mode);
  return 1;
}

int CSearchFileMaker::SetSortType(int type) {
  if (type != 0 && type != 1) return 0;
  sort_type_ = static_cast<uint8_t>(type);
  return 1;
}

int CSearchFileMaker::SetCompress(int compress) {
  if (compress != 0 && compress != 1) return 0;
  compress_ = static_cast<uint8_t>(compress);
  return 1;
}

int CSearchFileMaker::SetKeyPosition(int n, int64_t pos) {
  if (n < 0 || n > 8 || pos < 0 || pos > 255) return 0;
  key_position_[n] = static_cast<int32_t>(pos);
  return 1;
}

int CSearchFileMaker::SetKeyLength(int n, int64_t len) {
  if (n < 0 || n > 8 || len < 0 || len > 255) return 0;
  key_length_[n] = static_cast<int32_t>(len);
  return 1;
}

void CSearchFileMaker::SetCodePage(int language) {
  code_page_ = language == 1 ? 936 : language == 2 ? 950 : 932;
  for (int b = 0; b < 256; ++b) lead_[b] = cp::IsLeadByte(code_page_, static_cast<unsigned char>(b));
}

// ---------------------------------------------------------------------------
// Working copy

void CSearchFileMaker::CopyToTempFile(const std::string& master_path, std::string* temp_path) {
  const std::string folder = paths::TempFolder();
  if (folder.empty()) Fail(MSF_ERR_TEMP_PATH);
  auto tf = MakeTempFile(kWorkPrefix, folder);
  if (!tf) Fail(MSF_ERR_TEMP_CREATE);
  UnmapWorkCopy();
  if (work_fd_ >= 0) ::close(work_fd_);
  work_fd_ = tf->fd;
  work_path_ = tf->path;
  *temp_path = tf->path;

  int in = ::open(master_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail(MSF_ERR_MASTER_NOT_FOUND);
  struct stat st;
  if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(in);
    Fail(MSF_ERR_MASTER_NOT_FOUND);
  }

  try {
    BufferedWriter out(work_fd_, MSF_ERR_TEMP_WRITE);
    std::vector<uint8_t> buf(kIoChunk);
    uint64_t total = 0;
    uint64_t line_bytes = 0;  // bytes of the current line so far
    bool after_cr = false;    // the chunk before ended with a CR
    for (;;) {
      ssize_t got = ::read(in, buf.data(), buf.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        Fail(MSF_ERR_MASTER_READ);
      }
      if (got == 0) break;
      total += static_cast<uint64_t>(got);
      const uint8_t* p = buf.data();
      const std::size_t size = static_cast<std::size_t>(got);
      std::size_t i = 0;
      if (after_cr && p[0] == '\n') i = 1;  // the rest of a CR LF
      after_cr = false;
      // Input that already is the output (non-empty lines ended by CR LF)
      // is written as it stands, in spans.
      std::size_t span = i;
      while (i < size) {
        const uint8_t* cr = static_cast<const uint8_t*>(std::memchr(p + i, '\r', size - i));
        const std::size_t cr_at = cr ? static_cast<std::size_t>(cr - p) : size;
        const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(p + i, '\n', cr_at - i));
        const std::size_t e = lf ? static_cast<std::size_t>(lf - p) : cr_at;
        if (e == size) {  // the line goes on in the next chunk
          line_bytes += size - i;
          i = size;
          break;
        }
        const uint64_t line = line_bytes + (e - i);
        line_bytes = 0;
        if (p[e] == '\r' && e + 1 < size && p[e + 1] == '\n') {
          if (line == 0) {  // an empty line goes
            out.Write(p + span, i - span);
            span = e + 2;
          }
          i = e + 2;
          continue;
        }
        // A lone LF, a lone CR, or a CR that ends the chunk.
        out.Write(p + span, e - span);
        if (line > 0) out.Write("\r\n", 2);
        if (p[e] == '\r' && e + 1 == size) after_cr = true;
        i = e + 1;
        span = i;
      }
      out.Write(p + span, size - span);
    }
    if (total == 0 || line_bytes > 0) out.Write("\r\n", 2);
    out.Flush();
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
}

// ---------------------------------------------------------------------------
// Validation

void CSearchFileMaker::UnmapWorkCopy() {
  if (map_ != nullptr) ::munmap(const_cast<uint8_t*>(map_), map_size_);
  if (map_fd_owned_ && map_fd_ >= 0) ::close(map_fd_);
  map_ = nullptr;
  map_size_ = 0;
  map_fd_ = -1;
  map_fd_owned_ = false;
}

void CSearchFileMaker::MapWorkCopy(const std::string& path) {
  UnmapWorkCopy();
  int fd = work_fd_;
  bool owned = false;
  if (work_fd_ < 0 || path != work_path_) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail(MSF_ERR_MASTER_NOT_FOUND);
    owned = true;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (owned) ::close(fd);
    Fail(MSF_ERR_MASTER_NOT_FOUND);
  }
  map_fd_ = fd;
  map_fd_owned_ = owned;
  if (st.st_size == 0) return;
  void* m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                   MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (m == MAP_FAILED) Fail(MSF_ERR_MASTER_READ);
  map_ = static_cast<const uint8_t*>(m);
  map_size_ = static_cast<uint64_t>(st.st_size);
}

void CSearchFileMaker::EndSeparatedRecord() {
  const uint32_t fields = field_count_ + 1;
  if (record_length_ == 0 && record_count_ == 0) {
    // The first record sets the field count; the header keeps it in a byte.
    if (fields > 255) Fail(MSF_ERR_FIELD_COUNT);
    record_length_ = fields;
  } else if (fields != record_length_) {
    Fail(MSF_ERR_FIELD_COUNT);
  }
}

void CSearchFileMaker::CheckMasterFile(const std::string& work_path) {
  MapWorkCopy(work_path);  // before the path is kept: it compares with ours
  work_path_ = work_path;

  record_count_ = 0;
  byte_count_ = map_size_;
  last_line_ended_ = true;
  record_bytes_ = 0;
  field_bytes_ = 0;
  field_count_ = 0;
  trail_pending_ = false;
  pending_cr_ = false;
  record_open_ = false;

  // Byte classes: plain bytes are counted in runs.
  enum : uint8_t { kPlain, kLead, kSep, kLineEnd };
  std::array<uint8_t, 256> cls{};
  if (record_format_ == 1) {
    for (int b = 0; b < 256; ++b) cls[b] = lead_[b] ? kLead : kPlain;
    if (cls[separator_] == kPlain) cls[separator_] = kSep;
  }
  cls['\r'] = kLineEnd;
  cls['\n'] = kLineEnd;

  auto end_record = [&]() {
    if (record_format_ == 0) {
      if (record_bytes_ != record_length_) Fail(MSF_ERR_RECORD_LENGTH);
    } else {
      EndSeparatedRecord();
    }
    ++record_count_;
    record_bytes_ = 0;
    field_bytes_ = 0;
    field_count_ = 0;
    trail_pending_ = false;
    record_open_ = false;
  };
  auto data_byte = [&](uint8_t c) {
    record_open_ = true;
    ++record_bytes_;
    if (record_format_ == 0) return;
    if (trail_pending_) {
      trail_pending_ = false;
    } else if (cls[c] == kSep) {
      ++field_count_;
      field_bytes_ = 0;
      return;
    } else if (cls[c] == kLead) {
      trail_pending_ = true;
    }
    if (++field_bytes_ > kMaxFieldBytes) Fail(MSF_ERR_FIELD_TOO_LONG);
  };

  const uint8_t* p = map_;
  const uint64_t n = map_size_;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t sep8 = kOnes * (record_format_ == 1 ? separator_ : '\r');
  const uint64_t cr8 = kOnes * '\r';
  const uint64_t lf8 = kOnes * '\n';
  auto HasByte = [](uint64_t w, uint64_t pattern) {
    const uint64_t v = w ^ pattern;
    return (v - kOnes) & ~v & kHigh;
  };
  uint64_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        end_record();
        ++i;
        continue;
      }
      data_byte('\r');
    }
    // CR and LF always end a line, even after a lead byte.
    if (c == '\r') {
      pending_cr_ = true;
      record_open_ = true;
      trail_pending_ = false;
      ++i;
      continue;
    }
    if (cls[c] == kPlain && !trail_pending_) {
      uint64_t j = i + 1;
      // Eight bytes at a time while none is high, a separator or a line end.
      while (j + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + j, 8);
        if ((w & kHigh) | HasByte(w, sep8) | HasByte(w, cr8) | HasByte(w, lf8)) break;
        j += 8;
      }
      while (j < n && cls[p[j]] == kPlain) ++j;
      const uint64_t run = j - i;
      record_open_ = true;
      record_bytes_ += run;
      if (record_format_ == 1) {
        field_bytes_ += static_cast<uint32_t>(std::min<uint64_t>(run, kMaxFieldBytes + 1));
        if (field_bytes_ > kMaxFieldBytes) Fail(MSF_ERR_FIELD_TOO_LONG);
      }
      i = j;
      continue;
    }
    data_byte(c);
    ++i;
  }
  if (record_open_) {
    // A last record without CR LF; the build appends one.
    trail_pending_ = false;
    pending_cr_ = false;
    end_record();
    byte_count_ += 2;
    last_line_ended_ = false;
  }
}

// ---------------------------------------------------------------------------
// Hash tables

uint32_t CSearchFileMaker::NextPrime(uint64_t v) {
  if (v <= 3) return 3;
  if (v % 2 == 0) ++v;
  for (;; v += 2) {
    bool prime = true;
    for (uint64_t d = 3; d * d <= v; d += 2) {
      if (v % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) return static_cast<uint32_t>(v);
  }
}

uint32_t CSearchFileMaker::GetTableSize(int hash_mode, int32_t index_size, uint64_t n) {
  double ratio;
  switch (hash_mode) {
    case 0: {
      uint64_t v = static_cast<uint64_t>(std::floor(std::sqrt(static_cast<double>(n)) * 10 + 5)) / 10;
      return NextPrime(v);
    }
    case 2: ratio = 0.1; break;
    case 3: ratio = 0.2; break;
    case 4: ratio = 0.3; break;
    case 5: ratio = 0.5; break;
    case 6: {
      uint32_t q = index_size <= 3 ? 3 : NextPrime(static_cast<uint64_t>(index_size));
      if (n >= q) return q;
      ratio = 0.3;
      break;
    }
    default: ratio = 0.05; break;
  }
  return NextPrime(static_cast<uint64_t>(std::floor(ratio * static_cast<double>(n) + 0.5)));
}

uint32_t CSearchFileMaker::HashKey(const uint8_t* key, std::size_t length, uint32_t table_size) {
  uint32_t h = 0;
  for (std::size_t i = 0; i < length && key[i] != 0; ++i) {
    if (key[i] != 0x20) h = key[i] + 2 * h;
  }
  return h % table_size;
}

void CSearchFileMaker::QuickSort(Entry* e, int64_t lo, int64_t hi) {
  // The classic partition, order within a bucket included; the smaller side
  // recurses so the stack stays shallow.
  while (lo < hi) {
    const uint32_t pivot = e[(lo + hi) / 2].bucket;
    int64_t i = lo;
    int64_t j = hi;
    do {
      while (e[i].bucket < pivot) ++i;
      while (e[j].bucket > pivot) --j;
      if (i <= j) {
        std::swap(e[i], e[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - lo < hi - i) {
      if (lo < j) QuickSort(e, lo, j);
      lo = i;
    } else {
      if (i < hi) QuickSort(e, i, hi);
      hi = j;
    }
  }
}

void CSearchFileMaker::BubbleSort(Entry* e, std::size_t count) {
  // Same result as exchanging neighbours: master order kept within a bucket.
  std::stable_sort(e, e + count,
                   [](const Entry& a, const Entry& b) { return a.bucket < b.bucket; });
}

uint64_t CSearchFileMaker::GetImageSize(uint64_t byte_count, uint64_t records,
                                        uint64_t table_size, uint64_t index_count) {
  return byte_count + 4 * index_count * (records + table_size + 2) + kHeaderSize +
         kSeparatorLineSize;
}

void CSearchFileMaker::PutSeparatorLine(uint8_t* at) {
  std::memset(at, '-', 14);
  at[14] = '\r';
  at[15] = '\n';
}

void CSearchFileMaker::SplitOffset(uint32_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

// ---------------------------------------------------------------------------
// Build

void CSearchFileMaker::Build(const std::string& output_path) {
  const uint64_t n = record_count_;
  if (n > kMaxOffset) Fail(MSF_ERR_NO_MEMORY);
  table_size_ = GetTableSize(hash_mode_, index_size_, n);
  const uint64_t p = table_size_;
  defined_.clear();
  for (int k = 0; k < 9; ++k) {
    if (key_position_[k] != 0) defined_.push_back(k);
  }
  if (defined_.empty()) Fail(MSF_ERR_NO_INDEX_SECTION);
  if (record_format_ == 1 && n > 0) {
    // Every index must find its field in every record.
    for (int k : defined_) {
      if (static_cast<uint32_t>(key_position_[k]) > record_length_) Fail(MSF_ERR_POSITION_VALUE);
    }
  }
  const uint64_t k_count = defined_.size();
  block_size_ = 4 * (n + p + 2);
  record_area_ = kHeaderSize + k_count * block_size_ + kSeparatorLineSize;
  const uint64_t image_size = GetImageSize(byte_count_, n, p, k_count);
  // Every offset in the file is 32 bits wide.
  if (image_size > kMaxOffset) Fail(MSF_ERR_NO_MEMORY);

  try {
    image_.assign(record_area_, 0);
    entries_.assign(k_count, std::vector<Entry>(n));
    starts_.assign(k_count, std::vector<uint32_t>(p + 1));
  } catch (const std::bad_alloc&) {
    FreeBuffers();
    Fail(MSF_ERR_NO_MEMORY);
  }

  uint8_t* img = image_.data();
  img[0] = record_format_;
  img[1] = static_cast<uint8_t>(record_length_);
  img[2] = record_format_ == 1 ? separator_ : 0;
  img[3] = 0;
  Put32(img + 4, static_cast<uint32_t>(n));
  Put32(img + 8, static_cast<uint32_t>(p));
  for (int k = 0; k < 9; ++k) Put32(img + 12 + 4 * k, 0xFFFFFFFFu);
  for (std::size_t i = 0; i < defined_.size(); ++i) {
    const uint64_t block = kHeaderSize + i * block_size_;
    Put32(img + 12 + 4 * defined_[i], static_cast<uint32_t>(block));
    const int k = defined_[i];
    img[block] = static_cast<uint8_t>(key_position_[k]);
    img[block + 1] = record_format_ == 0 ? static_cast<uint8_t>(key_length_[k]) : 0;
  }
  Put32(img + 48, static_cast<uint32_t>(record_area_));
  PutSeparatorLine(img + kHeaderSize + k_count * block_size_);

  LoadRecords();
  ComputeKeys();
  for (auto& list : entries_) {
    if (sort_type_ == 1) {
      BubbleSort(list.data(), list.size());
    } else {
      QuickSort(list.data(), 0, static_cast<int64_t>(list.size()) - 1);
    }
  }
  FillTables();
  if (compress_) {
    WriteCompressed(output_path);
  } else {
    WriteImage(output_path);
  }
  FreeBuffers();
}

// The records stay in the mapped working copy; the search file takes them
// from there.
void CSearchFileMaker::LoadRecords() {
  if (map_fd_ < 0) MapWorkCopy(work_path_);
  const uint64_t want = last_line_ended_ ? byte_count_ : byte_count_ - 2;
  if (map_size_ != want) Fail(MSF_ERR_MASTER_READ);  // changed since validation
}

void CSearchFileMaker::ComputeKeys() {
  uint64_t off = 0;
  const uint64_t end = map_size_;
  for (uint64_t r = 0; r < record_count_; ++r) {
    if (off > end) Fail(MSF_ERR_MASTER_READ);
    const uint8_t* rec = map_ + off;
    const void* cr = off < end ? std::memchr(rec, '\r', end - off) : nullptr;
    const std::size_t len = cr ? static_cast<std::size_t>(static_cast<const uint8_t*>(cr) - rec)
                               : static_cast<std::size_t>(end - off);
    const uint32_t offset = static_cast<uint32_t>(record_area_ + off);
    if (record_format_ == 0) {
      if (len != record_length_) Fail(MSF_ERR_RECORD_LENGTH);
      KeysFixed(r, rec, len, offset);
    } else {
      KeysSeparated(r, rec, len, offset);
    }
    off += len + 2;
  }
}

void CSearchFileMaker::KeysFixed(std::size_t r, const uint8_t* rec, std::size_t len,
                                 uint32_t offset) {
  uint64_t last_column = 0;
  for (std::size_t i = 0; i < defined_.size(); ++i) {
    const int k = defined_[i];
    const uint64_t pos = static_cast<uint32_t>(key_position_[k]);
    const uint64_t klen = static_cast<uint32_t>(key_length_[k]);
    // Keys come in ascending position order, without overlap, inside the record.
    if (i > 0 && pos <= last_column) Fail(MSF_ERR_DEF_INVALID);
    if (pos + klen - 1 > len) Fail(MSF_ERR_DEF_INVALID);
    entries_[i][r] = Entry{offset, HashKey(rec + pos - 1, klen, table_size_)};
    last_column = pos + klen - 1;
  }
}

void CSearchFileMaker::KeysSeparated(std::size_t r, const uint8_t* rec, std::size_t len,
                                     uint32_t offset) {
  uint32_t last_field = 0;
  for (int k : defined_) last_field = std::max(last_field, static_cast<uint32_t>(key_position_[k]) - 1);
  uint32_t field = 0;
  uint32_t h = 0;
  bool stopped = false;  // a zero byte ends the key
  auto end_field = [&]() {
    for (std::size_t i = 0; i < defined_.size(); ++i) {
      if (static_cast<uint32_t>(key_position_[defined_[i]]) - 1 == field) {
        entries_[i][r] = Entry{offset, h % table_size_};
      }
    }
    ++field;
    h = 0;
    stopped = false;
  };
  for (std::size_t j = 0; j < len && field <= last_field; ++j) {
    const uint8_t c = rec[j];
    if (lead_[c] && j + 1 < len) {
      if (!stopped) {
        h = c + 2 * h;
        if (rec[j + 1] == 0) {
          stopped = true;
        } else if (rec[j + 1] != 0x20) {
          h = rec[j + 1] + 2 * h;
        }
      }
      ++j;
      continue;
    }
    if (c == separator_ && !lead_[c]) {
      end_field();
      continue;
    }
    if (stopped) continue;
    if (c == 0) {
      stopped = true;
    } else if (c != 0x20) {
      h = c + 2 * h;
    }
  }
  if (field <= last_field) end_field();
}

void CSearchFileMaker::FillTables() {
  uint8_t* img = image_.data();
  const uint64_t n = record_count_;
  const uint32_t p = table_size_;
  for (std::size_t i = 0; i < defined_.size(); ++i) {
    const uint64_t block = kHeaderSize + i * block_size_;
    const uint64_t slots = block + 4 + 4 * (static_cast<uint64_t>(p) + 1);
    const std::vector<Entry>& list = entries_[i];
    std::vector<uint32_t>& count_before = starts_[i];
    // count_before[b]: entries in buckets below b; an empty bucket thereby
    // starts where the next one does.
    std::fill(count_before.begin(), count_before.end(), 0);
    for (const Entry& e : list) ++count_before[e.bucket + 1];
    for (uint32_t b = 0; b < p; ++b) count_before[b + 1] += count_before[b];
    for (uint32_t b = 0; b <= p; ++b) {
      Put32(img + block + 4 + 4 * static_cast<uint64_t>(b),
            static_cast<uint32_t>(slots + 4 * static_cast<uint64_t>(count_before[b])));
    }
    for (uint64_t s = 0; s < n; ++s) Put32(img + slots + 4 * s, list[s].offset);
  }
}

void CSearchFileMaker::WriteImage(const std::string& output_path) {
  OutputFile out(output_path);
  if (!fileio::WriteAll(out.fd(), image_.data(), image_.size()) ||
      !CopyRange(map_fd_, map_, map_size_, out.fd()) ||
      (!last_line_ended_ && !fileio::WriteAll(out.fd(), "\r\n", 2))) {
    Fail(MSF_ERR_OUTPUT_WRITE);
  }
  out.Commit();
}

void CSearchFileMaker::WriteCompressed(const std::string& output_path) {
  OutputFile out(output_path);
  BufferedWriter w(out.fd(), MSF_ERR_OUTPUT_WRITE);
  const uint8_t* img = image_.data();
  const uint32_t p = table_size_;
  image_[3] = 1;
  w.Write(img, kHeaderSize);

  std::vector<uint8_t> bucket;
  std::vector<uint8_t> packed;
  std::vector<uint8_t> values(4 * (static_cast<std::size_t>(p) + 1));
  const uint8_t zeros[4] = {0, 0, 0, 0};
  uint8_t dash[kSeparatorLineSize];
  PutSeparatorLine(dash);
  for (std::size_t i = 0; i < defined_.size(); ++i) {
    const uint64_t block = kHeaderSize + i * block_size_;
    const uint64_t l = w.pos();
    w.Write(img + block, 4);
    for (uint32_t b = 0; b <= p; ++b) w.Write(zeros, 4);
    w.Write(dash, sizeof dash);
    const uint64_t base = l + 4 * static_cast<uint64_t>(p) + 24;
    const std::vector<Entry>& list = entries_[i];
    const std::vector<uint32_t>& count_before = starts_[i];
    for (uint32_t b = 0; b < p; ++b) {
      if (w.pos() > kMaxOffset) Fail(MSF_ERR_OUTPUT_WRITE);
      Put32(values.data() + 4 * static_cast<std::size_t>(b), static_cast<uint32_t>(w.pos() - base));
      bucket.clear();
      for (uint32_t s = count_before[b]; s < count_before[b + 1]; ++s) {
        const uint64_t at = list[s].offset - record_area_;
        const uint8_t* rec = map_ + at;
        const uint8_t* cr = static_cast<const uint8_t*>(std::memchr(rec, '\r', map_size_ - at));
        bucket.insert(bucket.end(), rec, cr ? cr : map_ + map_size_);
        bucket.push_back('\r');
        bucket.push_back('\n');
      }
      deflater_.SetCompressLevel(9);
      if (deflater_.CompressInit() != 0 ||
          deflater_.CompressBuffer(bucket.data(), bucket.size(), &packed) != 0) {
        deflater_.CompressEnd();
        Fail(MSF_ERR_OUTPUT_WRITE);
      }
      w.Write(packed.data(), packed.size());
    }
    const uint64_t e = w.pos();
    if (e > kMaxOffset) Fail(MSF_ERR_OUTPUT_WRITE);
    Put32(values.data() + 4 * static_cast<std::size_t>(p), static_cast<uint32_t>(e));
    w.Flush();
    uint8_t slot[4];
    Put32(slot, static_cast<uint32_t>(l));
    if (!PWriteAll(out.fd(), values.data(), values.size(), static_cast<off_t>(l + 4)) ||
        !PWriteAll(out.fd(), slot, 4, 12 + 4 * defined_[i])) {
      Fail(MSF_ERR_OUTPUT_WRITE);
    }
  }
  w.Flush();
  deflater_.CompressEnd();
  out.Commit();
}

void CSearchFileMaker::FreeBuffers() {
  UnmapWorkCopy();
  std::vector<uint8_t>().swap(image_);
  std::vector<std::vector<Entry>>().swap(entries_);
  std::vector<std::vector<uint32_t>>().swap(starts_);
}

}  // namespace qk::seekbook
