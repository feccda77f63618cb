#include "seekbook/search_file_maker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/tempfile.h"
#include "seekbook/byte_scan.h"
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

// Reads `fd` from offset 0 to its end through one buffer: `feed` gets the
// bytes [base, available) of the file in `window` (end: nothing follows)
// and returns the offset from which it needs them again; those stay at the
// front for the next window, or kStop ends the reading. False on a read
// error (errno set).
constexpr uint64_t kStop = UINT64_MAX;
template <class Feed>
bool StreamFile(int fd, Feed&& feed) {
  // A small file gets a buffer of its size (and one byte to see its end),
  // not a whole chunk to clear.
  struct stat st {};
  std::size_t first = kIoChunk;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) < kIoChunk)
    first = std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096);
  std::vector<uint8_t> buf(first);
  uint64_t base = 0;
  std::size_t len = 0;
  for (;;) {
    if (len > buf.size() / 2) buf.resize(buf.size() * 2);  // a long line: room to go on
    const ssize_t n =
        ::pread(fd, buf.data() + len, buf.size() - len, static_cast<off_t>(base + len));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const bool end = n == 0;
    len += static_cast<std::size_t>(n);
    const uint64_t keep = feed(buf.data(), base, base + len, end);
    if (end || keep == kStop) return true;
    const std::size_t drop = static_cast<std::size_t>(keep - base);
    std::memmove(buf.data(), buf.data() + drop, len - drop);
    len -= drop;
    base = keep;
  }
}

// Writes the working copy of the master `in`: every line that holds a
// byte, ended by CR LF (line ends: CR LF, a lone LF, a lone CR); spans that
// already are in that form go out as they stand.
void WriteWorkingCopy(int in, BufferedWriter& out) {
  uint64_t total = 0;
  uint64_t line_bytes = 0;  // bytes of the current line so far
  bool after_cr = false;    // the chunk before ended with a CR
  const bool read = StreamFile(in, [&](const uint8_t* p, uint64_t base, uint64_t available, bool) {
    const std::size_t size = static_cast<std::size_t>(available - base);
    total += size;
    std::size_t i = 0;
    if (size > 0 && after_cr && p[0] == '\n') i = 1;  // the rest of a CR LF
    after_cr = false;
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
    return available;
  });
  if (!read) Fail(MSF_ERR_MASTER_READ);
  if (total == 0 || line_bytes > 0) out.Write("\r\n", 2);
}

// Appends `size` bytes of `in` from offset 0 to `out` at its position, in
// the kernel where it can. False when they cannot all be copied (errno set;
// EIO when `in` is shorter).
bool CopyRange(int in, uint64_t size, int out) {
  loff_t in_off = 0;
  bool kernel = true;
  std::vector<uint8_t> buf;
  while (static_cast<uint64_t>(in_off) < size) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<uint64_t>(size - static_cast<uint64_t>(in_off), 1ull << 30));
    ssize_t n;
    if (kernel) {
      n = ::copy_file_range(in, &in_off, out, nullptr, want, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        kernel = false;
        continue;
      }
    } else {
      if (buf.empty()) buf.resize(kIoChunk);
      n = ::pread(in, buf.data(), std::min(want, buf.size()), in_off);
      if (n > 0 && !fileio::WriteAll(out, buf.data(), static_cast<std::size_t>(n))) return false;
      if (n > 0) in_off += n;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
  }
  return true;
}

// The order the partition loop leaves a range of entries in whose buckets
// are all equal depends on the range's length only: the first pass reverses
// it, then each half is ordered the same way. Each order is computed once
// and then applied by a gather, instead of partitioning such ranges again
// and again.
class EqualRangeOrders {
 public:
  // order[k]: index in the range of the entry that ends at position k.
  const std::vector<uint32_t>& Of(uint32_t length) {
    auto it = orders_.find(length);
    if (it != orders_.end()) return it->second;
    std::vector<uint32_t> order(length);
    for (uint32_t k = 0; k < length; ++k) order[k] = length - 1 - k;
    const uint32_t half = length / 2;
    const uint32_t right = length - (length + 1) / 2;  // after the middle entry of an odd length
    Reorder(order.data(), half);
    Reorder(order.data() + (length - right), right);
    return orders_.emplace(length, std::move(order)).first->second;
  }

  template <class T>
  void Apply(T* range, uint32_t length, std::vector<T>& scratch) {
    if (length < 2) return;
    const std::vector<uint32_t>& order = Of(length);
    scratch.assign(range, range + length);
    for (uint32_t k = 0; k < length; ++k) range[k] = scratch[order[k]];
  }

 private:
  void Reorder(uint32_t* part, uint32_t length) {
    if (length < 2) return;
    std::vector<uint32_t> scratch;
    Apply(part, length, scratch);
  }
  std::unordered_map<uint32_t, std::vector<uint32_t>> orders_;
};

// One partition of e[lo..hi] around `pivot`, exactly as the classic loop
//   do { while (e[i] < pivot) ++i; while (e[j] > pivot) --j;
//        if (i <= j) swap(e[i++], e[j--]); } while (i <= j);
// leaves it: that loop swaps the k-th entry not below the pivot (counted from
// the left) with the k-th entry not above it (counted from the right) for as
// long as the two do not cross. While the part not yet looked at is wide,
// those entries are found a block at a time on each side without a branch
// per entry, and paired in order; the classic loop then finishes the middle
// from the very state it would have reached itself. On return [lo, j] and
// [i, hi] are the two sides; *left_mixed / *right_mixed tell whether a side
// holds a bucket other than the pivot's.
void Partition(CSearchFileMaker::Entry* e, int64_t lo, int64_t hi, uint32_t pivot, int64_t* out_i,
               int64_t* out_j, bool* left_mixed, bool* right_mixed) {
  constexpr int kBlock = 64;
  int64_t left[kBlock];
  int64_t right[kBlock];
  int left_n = 0, left_at = 0;    // pending entries of the last left block
  int right_n = 0, right_at = 0;  // pending entries of the last right block
  int64_t li = lo;                // first entry not looked at from the left
  int64_t rj = hi;                // last entry not looked at from the right
  bool lmix = false;
  bool rmix = false;
  while (rj - li + 1 >= 2 * kBlock) {
    if (left_at == left_n) {
      left_n = 0;
      left_at = 0;
      for (int t = 0; t < kBlock; ++t) {
        left[left_n] = li + t;
        left_n += e[li + t].bucket >= pivot;
      }
      lmix |= left_n < kBlock;  // entries below the pivot stay on the left
      li += kBlock;
    }
    if (right_at == right_n) {
      right_n = 0;
      right_at = 0;
      for (int t = 0; t < kBlock; ++t) {
        right[right_n] = rj - t;
        right_n += e[rj - t].bucket <= pivot;
      }
      rmix |= right_n < kBlock;
      rj -= kBlock;
    }
    const int pairs = std::min(left_n - left_at, right_n - right_at);
    for (int k = 0; k < pairs; ++k) {
      CSearchFileMaker::Entry& a = e[left[left_at + k]];
      CSearchFileMaker::Entry& b = e[right[right_at + k]];
      std::swap(a, b);
      lmix |= a.bucket < pivot;
      rmix |= b.bucket > pivot;
    }
    left_at += pairs;
    right_at += pairs;
  }
  // The classic loop from the same state: at the next pending entry of a
  // side, or where that side's looking stopped.
  int64_t i = left_at < left_n ? left[left_at] : li;
  int64_t j = right_at < right_n ? right[right_at] : rj;
  do {
    const int64_t i0 = i;
    while (e[i].bucket < pivot) ++i;
    lmix |= i != i0;
    const int64_t j0 = j;
    while (e[j].bucket > pivot) --j;
    rmix |= j != j0;
    if (i <= j) {
      std::swap(e[i], e[j]);
      lmix |= e[i].bucket < pivot;
      rmix |= e[j].bucket > pivot;
      ++i;
      --j;
    }
  } while (i <= j);
  *out_i = i;
  *out_j = j;
  *left_mixed = lmix;
  *right_mixed = rmix;
}

void QuickSortRange(CSearchFileMaker::Entry* e, int64_t lo, int64_t hi, EqualRangeOrders& orders,
                    std::vector<CSearchFileMaker::Entry>& scratch) {
  // The smaller side recurses so the stack stays shallow.
  while (lo < hi) {
    int64_t i, j;
    bool left_mixed, right_mixed;
    Partition(e, lo, hi, e[(lo + hi) / 2].bucket, &i, &j, &left_mixed, &right_mixed);
    auto sort_side = [&](int64_t from, int64_t to, bool mixed) {
      if (from >= to) return;
      if (mixed) {
        QuickSortRange(e, from, to, orders, scratch);
      } else {
        orders.Apply(e + from, static_cast<uint32_t>(to - from + 1), scratch);
      }
    };
    if (j - lo < hi - i) {
      sort_side(lo, j, left_mixed);
      if (!right_mixed) {
        sort_side(i, hi, false);
        return;
      }
      lo = i;
    } else {
      sort_side(i, hi, right_mixed);
      if (!left_mixed) {
        sort_side(lo, j, false);
        return;
      }
      hi = j;
    }
  }
}

}  // namespace

CSearchFileMaker::CSearchFileMaker() { SetCodePage(0); }

CSearchFileMaker::~CSearchFileMaker() {
  CloseSource();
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
}

// ---------------------------------------------------------------------------
// Working copy

void CSearchFileMaker::CopyToTempFile(const std::string& master_path, std::string* temp_path) {
  const std::string folder = paths::TempFolder();
  if (folder.empty()) Fail(MSF_ERR_TEMP_PATH);
  auto tf = MakeTempFile(kWorkPrefix, folder);
  if (!tf) Fail(MSF_ERR_TEMP_CREATE);
  CloseSource();
  check_.reset();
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
  // The master is read once through a small buffer: each piece is checked
  // for the working copy's form and, as long as the master has it,
  // validated and its keys hashed (with the settings made so far) while it
  // is still in the cache.
  WorkingCopyForm form;
  check_layout_ = CurrentLayout();
  check_error_ = 0;
  FileStamp before;
  const bool stamped = StampOf(in, &before);
  check_ = std::make_unique<RecordCheck>(check_layout_, true, static_cast<uint64_t>(before.size));
  bool read =
      stamped && StreamFile(in, [&](const uint8_t* w, uint64_t base, uint64_t available, bool end) {
        form.Feed(w, base, available, end);
        if (!form.ok()) return kStop;  // a copy is written after all
        if (check_error_ == 0) {
          try {
            check_->Feed(w, base, available, end);
          } catch (const CExceptionHandler& e) {
            check_error_ = e.GetCode();  // reported by the validation that follows
          }
        }
        return check_error_ == 0 ? std::min(form.consumed(), check_->consumed()) : form.consumed();
      });
  if (!read) {
    ::close(in);
    check_.reset();
    Fail(MSF_ERR_MASTER_READ);
  }
  if (form.ok()) {
    source_stamp_ = before;
    SetSource(in, true, work_path_);
    return;
  }
  check_.reset();
  try {
    BufferedWriter out(work_fd_, MSF_ERR_TEMP_WRITE);
    WriteWorkingCopy(in, out);
    out.Flush();
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
  if (!StampOf(work_fd_, &source_stamp_)) Fail(MSF_ERR_MASTER_READ);
  SetSource(work_fd_, false, work_path_);
}

std::string CSearchFileMaker::WorkingCopyBytes() {
  std::string bytes;
  if (source_fd_ >= 0 && HoldSource()) bytes.swap(held_);
  held_.clear();
  return bytes;
}

bool CSearchFileMaker::StampOf(int fd, FileStamp* stamp) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  stamp->dev = st.st_dev;
  stamp->ino = st.st_ino;
  stamp->size = st.st_size;
  stamp->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp->ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

void CSearchFileMaker::SetSource(int fd, bool owned, const std::string& path) {
  if (fd != source_fd_) {
    CloseSource();
    source_fd_ = fd;
    source_owned_ = owned;
  }
  source_path_ = path;
}

void CSearchFileMaker::CloseSource() {
  if (source_owned_ && source_fd_ >= 0) ::close(source_fd_);
  source_fd_ = -1;
  source_owned_ = false;
  source_path_.clear();
}

void CSearchFileMaker::CheckSourceUnchanged() {
  FileStamp now;
  if (source_fd_ < 0 || !StampOf(source_fd_, &now) || !(now == source_stamp_))
    Fail(MSF_ERR_MASTER_READ);
}

bool CSearchFileMaker::HoldSource() {
  held_.clear();
  if (::lseek(source_fd_, 0, SEEK_SET) != 0) return false;
  held_.reserve(static_cast<std::size_t>(source_stamp_.size));
  return fileio::ReadAll(source_fd_, held_);
}

RecordLayout CSearchFileMaker::CurrentLayout() const {
  RecordLayout layout;
  layout.format = record_format_;
  layout.length = record_length_;
  layout.separator = separator_;
  layout.code_page = code_page_;
  layout.key_position = key_position_;
  layout.key_length = key_length_;
  return layout;
}

void CSearchFileMaker::CheckMasterFile(const std::string& work_path) {
  const RecordLayout layout = CurrentLayout();
  // The check made while the working copy was made stands when it was made
  // for these settings.
  const bool checked =
      check_ && source_fd_ >= 0 && work_path == source_path_ && check_layout_ == layout;
  if (!checked) {
    int fd = -1;
    bool owned = false;
    if (source_fd_ >= 0 && work_path == source_path_) {
      fd = source_fd_;
    } else if (work_fd_ >= 0 && work_path == work_path_) {
      fd = work_fd_;
    } else {
      fd = ::open(work_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) Fail(MSF_ERR_MASTER_NOT_FOUND);
      owned = true;
    }
    struct stat st;
    FileStamp stamp;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !StampOf(fd, &stamp)) {
      if (owned) ::close(fd);
      Fail(MSF_ERR_MASTER_NOT_FOUND);
    }
    check_layout_ = layout;
    check_error_ = 0;
    check_ = std::make_unique<RecordCheck>(layout, true, static_cast<uint64_t>(stamp.size));
    const bool read =
        StreamFile(fd, [&](const uint8_t* w, uint64_t base, uint64_t available, bool end) {
          try {
            check_->Feed(w, base, available, end);
          } catch (const CExceptionHandler& e) {
            check_error_ = e.GetCode();
            return kStop;
          }
          return check_->consumed();
        });
    if (!read) {
      if (owned) ::close(fd);
      check_.reset();
      Fail(MSF_ERR_MASTER_READ);
    }
    source_stamp_ = stamp;
    SetSource(fd, owned, work_path);
  }
  work_path_ = work_path;
  if (check_error_ != 0) {
    check_.reset();
    Fail(check_error_);
  }
  record_count_ = check_->records();
  byte_count_ = check_->bytes();
  last_line_ended_ = check_->last_line_ended();
  record_length_ = check_->layout().length;
  // The keys were hashed for the settings as validated.
  check_layout_ = check_->layout();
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
      uint64_t v =
          static_cast<uint64_t>(std::floor(std::sqrt(static_cast<double>(n)) * 10 + 5)) / 10;
      return NextPrime(v);
    }
    case 2:
      ratio = 0.1;
      break;
    case 3:
      ratio = 0.2;
      break;
    case 4:
      ratio = 0.3;
      break;
    case 5:
      ratio = 0.5;
      break;
    case 6: {
      uint32_t q = index_size <= 3 ? 3 : NextPrime(static_cast<uint64_t>(index_size));
      if (n >= q) return q;
      ratio = 0.3;
      break;
    }
    default:
      ratio = 0.05;
      break;
  }
  return NextPrime(static_cast<uint64_t>(std::floor(ratio * static_cast<double>(n) + 0.5)));
}

uint32_t CSearchFileMaker::HashKey(const uint8_t* key, std::size_t length, uint32_t table_size) {
  return KeyHash(key, length) % table_size;
}

void CSearchFileMaker::QuickSort(Entry* e, int64_t lo, int64_t hi) {
  EqualRangeOrders orders;
  std::vector<Entry> scratch;
  QuickSortRange(e, lo, hi, orders, scratch);
}

void CSearchFileMaker::BubbleSort(Entry* e, std::size_t count) {
  // Same result as exchanging neighbours: master order kept within a bucket.
  std::stable_sort(e, e + count,
                   [](const Entry& a, const Entry& b) { return a.bucket < b.bucket; });
}

uint64_t CSearchFileMaker::GetImageSize(uint64_t byte_count, uint64_t records, uint64_t table_size,
                                        uint64_t index_count) {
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
  TakeKeys();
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

// The records stay in the source; the search file copies them from there.
void CSearchFileMaker::LoadRecords() {
  if (source_fd_ < 0) Fail(MSF_ERR_MASTER_NOT_FOUND);
  const uint64_t want = last_line_ended_ ? byte_count_ : byte_count_ - 2;
  CheckSourceUnchanged();
  if (static_cast<uint64_t>(source_stamp_.size) != want) Fail(MSF_ERR_MASTER_READ);
}

void CSearchFileMaker::TakeKeys() {
  const RecordLayout layout = CurrentLayout();
  if (!check_ || check_layout_ != layout) {
    check_layout_ = layout;
    check_ = std::make_unique<RecordCheck>(layout, true, static_cast<uint64_t>(source_stamp_.size));
    const bool read =
        StreamFile(source_fd_, [&](const uint8_t* w, uint64_t base, uint64_t available, bool end) {
          check_->Feed(w, base, available, end);
          return check_->consumed();
        });
    if (!read) Fail(MSF_ERR_MASTER_READ);
  }
  // Fixed-length keys in ascending position order, without overlap, inside
  // the record.
  if (record_format_ == 0 && record_count_ > 0 && !FixedKeysFit(layout, record_length_)) {
    Fail(MSF_ERR_DEF_INVALID);
  }
  entries_ = std::move(check_->keys());
  entries_.resize(defined_.size());
  check_.reset();
  for (std::vector<Entry>& list : entries_) {
    if (list.size() != record_count_) Fail(MSF_ERR_MASTER_READ);  // changed since validation
    for (Entry& e : list) {
      e.offset = static_cast<uint32_t>(record_area_ + e.offset);
      e.bucket %= table_size_;
    }
  }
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
  if (!fileio::WriteAll(out.fd(), image_.data(), image_.size())) Fail(MSF_ERR_OUTPUT_WRITE);
  const uint64_t records = static_cast<uint64_t>(source_stamp_.size);
  if (!CopyRange(source_fd_, records, out.fd())) {
    if (errno == EIO) CheckSourceUnchanged();  // shorter than it was
    Fail(MSF_ERR_OUTPUT_WRITE);
  }
  if (!last_line_ended_ && !fileio::WriteAll(out.fd(), "\r\n", 2)) Fail(MSF_ERR_OUTPUT_WRITE);
  // The records copied are those that were validated and hashed.
  CheckSourceUnchanged();
  out.Commit();
}

void CSearchFileMaker::WriteCompressed(const std::string& output_path) {
  // The records are taken bucket by bucket, out of order: all in memory.
  if (!HoldSource()) Fail(MSF_ERR_MASTER_READ);
  CheckSourceUnchanged();
  if (held_.size() != static_cast<uint64_t>(source_stamp_.size)) Fail(MSF_ERR_MASTER_READ);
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
        const uint8_t* rec = reinterpret_cast<const uint8_t*>(held_.data()) + at;
        bucket.insert(bucket.end(), rec,
                      rec + FindByte(rec, static_cast<std::size_t>(held_.size() - at), '\r'));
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
  std::string().swap(held_);
  CloseSource();
  check_.reset();
  std::vector<uint8_t>().swap(image_);
  std::vector<std::vector<Entry>>().swap(entries_);
  std::vector<std::vector<uint32_t>>().swap(starts_);
}

}  // namespace qk::seekbook
