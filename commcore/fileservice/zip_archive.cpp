#include "commcore/fileservice/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "commcore/fileservice/fd_util.h"
#include "platform/byte_fields.h"
#include "platform/codepage.h"
#include "platform/confine.h"

using namespace zip_code;

namespace {

constexpr std::size_t kBlock = 65536;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr uint16_t kVersion = 20;
// Encryption, data descriptor, strong encryption and the reserved bits.
constexpr uint16_t kRefusedFlags = 0x3879;

// A name longer than 255 bytes or with ':' after its second character.
bool HasLateColon(const char* p) {
  return std::strlen(p) > 2 && std::strchr(p + 2, ':') != nullptr;
}

// The argument check shared by both operations. `second` may be null only
// when `check_second` is off.
int16_t CheckArgs(int mode, const char* first, const char* second, unsigned flags,
                  bool check_second) {
  if (mode != 1 && mode != 2) return kBadMode;
  if (first == nullptr) return kNoFirstPath;
  if (check_second && second == nullptr) return kNoSecondPath;
  if (flags > 1) return kBadFlags;
  if (first[0] == '\0' || HasLateColon(first)) return kBadName;
  if (check_second && (std::strlen(second) > 255 || HasLateColon(second))) return kBadName;
  struct stat st;
  if (::stat(first, &st) != 0) return kNotExist;
  if (S_ISDIR(st.st_mode)) return kBadName;
  if (check_second) {
    struct stat so;
    if (flags == 0 && ::lstat(second, &so) == 0) return kExists;
    // Overwriting the input with the output would destroy the input.
    if (::stat(second, &so) == 0 && so.st_dev == st.st_dev && so.st_ino == st.st_ino)
      return kExists;
  }
  return kOk;
}

// The fields shared by the local and the central header.
struct EntryFields {
  uint16_t flags = 0;
  uint16_t method = 8;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t crc = 0;
  uint32_t csize = 0;
  uint32_t usize = 0;
  uint16_t name_len = 0;
};

void PutEntryFields(qk::ByteWriter& w, const EntryFields& e) {
  w.U16LE(e.flags);
  w.U16LE(e.method);
  w.U16LE(e.time);
  w.U16LE(e.date);
  w.U32LE(e.crc);
  w.U32LE(e.csize);
  w.U32LE(e.usize);
  w.U16LE(e.name_len);
}

std::vector<uint8_t> LocalHeader(const EntryFields& e, const std::string& name) {
  qk::ByteWriter w;
  w.Bytes("PK\x03\x04", 4);
  w.U16LE(kVersion);
  PutEntryFields(w, e);
  w.U16LE(0);  // extra length
  w.Bytes(name);
  return w.Take();
}

std::vector<uint8_t> CentralAndEnd(const EntryFields& e, const std::string& name) {
  qk::ByteWriter w;
  w.Bytes("PK\x01\x02", 4);
  w.U16LE(kVersion);  // made by
  w.U16LE(kVersion);  // needed
  PutEntryFields(w, e);
  w.U16LE(0);  // extra
  w.U16LE(0);  // comment
  w.U16LE(0);  // disk
  w.U16LE(0);  // internal attributes
  w.U32LE(0);  // external attributes
  w.U32LE(0);  // local header offset
  w.Bytes(name);
  w.Bytes("PK\x05\x06", 4);
  w.U16LE(0);
  w.U16LE(0);
  w.U16LE(1);
  w.U16LE(1);
  w.U32LE(static_cast<uint32_t>(kCentralSize + name.size()));
  w.U32LE(static_cast<uint32_t>(kLocalSize + name.size() + e.csize));
  w.U16LE(0);
  return w.Take();
}

struct DeflateStream {
  z_stream z{};
  bool live = false;
  ~DeflateStream() {
    if (live) deflateEnd(&z);
  }
};

struct InflateStream {
  z_stream z{};
  bool live = false;
  ~InflateStream() {
    if (live) inflateEnd(&z);
  }
};

int16_t WriteEntryData(int src, int out, EntryFields& e) {
  DeflateStream ds;
  if (deflateInit2(&ds.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return kBadArchive;
  ds.live = true;
  std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[kBlock]);
  std::unique_ptr<uint8_t[]> obuf(new (std::nothrow) uint8_t[kBlock]);
  if (!in || !obuf) return kWriteFailed;
  uint64_t total_in = 0;
  uint64_t total_out = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  bool finish = false;
  while (!finish) {
    ssize_t n = qkfd::ReadFull(src, in.get(), kBlock);
    if (n < 0) return kOpenFailed;
    finish = static_cast<std::size_t>(n) < kBlock;
    total_in += static_cast<uint64_t>(n);
    // Without ZIP64 the sizes are 32-bit; a larger entry cannot be stored.
    if (total_in > 0xFFFFFFFFull) return kBadArchive;
    crc = crc32(crc, in.get(), static_cast<uInt>(n));
    ds.z.next_in = in.get();
    ds.z.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      ds.z.next_out = obuf.get();
      ds.z.avail_out = kBlock;
      rc = deflate(&ds.z, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return kBadArchive;
      std::size_t have = kBlock - ds.z.avail_out;
      if (have > 0 && !qkfd::WriteFull(out, obuf.get(), have)) return kWriteFailed;
      total_out += have;
    } while (ds.z.avail_out == 0 || (finish && rc != Z_STREAM_END));
  }
  if (total_out > 0xFFFFFFFFull) return kBadArchive;
  e.crc = static_cast<uint32_t>(crc);
  e.csize = static_cast<uint32_t>(total_out);
  e.usize = static_cast<uint32_t>(total_in);
  return kOk;
}

}  // namespace

uint16_t DosDate(const std::tm& t) {
  return static_cast<uint16_t>((t.tm_year + 1900 - 1980) * 512 + (t.tm_mon + 1) * 32 + t.tm_mday);
}

uint16_t DosTime(const std::tm& t) {
  return static_cast<uint16_t>(t.tm_hour * 2048 + t.tm_min * 32);
}

int16_t ZipCreate(int mode, const char* source, const char* archive, unsigned flags,
                  const char* entry) {
  int16_t rc = CheckArgs(mode, source, archive, flags, true);
  if (rc != kOk) return rc;

  std::string name;
  if (entry != nullptr && entry[0] != '\0') {
    if (std::strlen(entry) > 255 || HasLateColon(entry)) return kBadEntryName;
    std::string_view e(entry);
    name.assign(e.substr(qk::cp::AfterLastSeparator(e, "\\")));
  } else {
    std::string_view s(source);
    std::size_t slash = s.rfind('/');
    auto conv = qk::cp::Utf8ToCp932(slash == std::string_view::npos ? s : s.substr(slash + 1));
    if (!conv) return kBadEntryName;
    name = std::move(*conv);
  }
  if (name.size() > 0xFFFF) return kBadEntryName;

  struct stat st;
  if (::stat(source, &st) != 0) return kNotExist;
  std::tm lt{};
  time_t mt = st.st_mtime;
  localtime_r(&mt, &lt);
  EntryFields e;
  e.date = DosDate(lt);
  e.time = DosTime(lt);
  e.name_len = static_cast<uint16_t>(name.size());

  qkfd::UniqueFd src(::open(source, O_RDONLY | O_CLOEXEC));
  if (!src) return kOpenFailed;
  qkfd::UniqueFd out(::open(archive, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return kOpenFailed;

  auto fail = [&](int16_t code) {
    out.reset();
    ::unlink(archive);
    return code;
  };

  // Sizes and CRC are filled in once the data are written.
  EntryFields blank = e;
  blank.crc = blank.csize = blank.usize = 0;
  std::vector<uint8_t> head = LocalHeader(blank, name);
  if (!qkfd::WriteFull(out.get(), head.data(), head.size())) return fail(kWriteFailed);

  rc = WriteEntryData(src.get(), out.get(), e);
  if (rc != kOk) return fail(rc);

  head = LocalHeader(e, name);
  if (::pwrite(out.get(), head.data(), kLocalSize, 0) != static_cast<ssize_t>(kLocalSize))
    return fail(kWriteFailed);
  std::vector<uint8_t> tail = CentralAndEnd(e, name);
  if (!qkfd::WriteFull(out.get(), tail.data(), tail.size())) return fail(kWriteFailed);
  if (::close(out.release()) != 0) {
    ::unlink(archive);
    return kWriteFailed;
  }
  return kOk;
}

namespace {

// Decodes the entry data into `out`, never writing past `e.usize` bytes.
int16_t ReadEntryData(int arc, int out, const EntryFields& e) {
  std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[kBlock]);
  std::unique_ptr<uint8_t[]> obuf(new (std::nothrow) uint8_t[kBlock]);
  if (!in || !obuf) return kWriteFailed;
  uint64_t left = e.csize;
  uint64_t written = 0;
  uLong crc = crc32(0L, Z_NULL, 0);

  auto emit = [&](const uint8_t* p, std::size_t n) -> int16_t {
    if (written + n > e.usize) return kBadArchive;
    if (n > 0 && !qkfd::WriteFull(out, p, n)) return kWriteFailed;
    crc = crc32(crc, p, static_cast<uInt>(n));
    written += n;
    return kOk;
  };

  if (e.method == 0) {
    while (left > 0) {
      std::size_t want = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
      ssize_t n = qkfd::ReadFull(arc, in.get(), want);
      if (n != static_cast<ssize_t>(want)) return kBadArchive;
      left -= want;
      int16_t rc = emit(in.get(), want);
      if (rc != kOk) return rc;
    }
  } else {
    InflateStream is;
    if (inflateInit2(&is.z, -MAX_WBITS) != Z_OK) return kBadArchive;
    is.live = true;
    bool done = false;
    while (!done) {
      if (is.z.avail_in == 0) {
        if (left == 0) return kBadArchive;  // data ended before the deflate stream did
        std::size_t want = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
        ssize_t n = qkfd::ReadFull(arc, in.get(), want);
        if (n != static_cast<ssize_t>(want)) return kBadArchive;
        left -= want;
        is.z.next_in = in.get();
        is.z.avail_in = static_cast<uInt>(want);
      }
      is.z.next_out = obuf.get();
      is.z.avail_out = kBlock;
      int zr = inflate(&is.z, Z_NO_FLUSH);
      if (zr != Z_OK && zr != Z_STREAM_END && zr != Z_BUF_ERROR) return kBadArchive;
      int16_t rc = emit(obuf.get(), kBlock - is.z.avail_out);
      if (rc != kOk) return rc;
      if (zr == Z_STREAM_END)
        done = true;
      else if (zr == Z_BUF_ERROR && is.z.avail_in != 0)
        return kBadArchive;
    }
    // Compressed bytes after the end of the stream are skipped, so the
    // central header is read where the sizes put it.
    if (left > 0 && ::lseek(arc, static_cast<off_t>(left), SEEK_CUR) < 0) return kBadArchive;
  }
  if (written != e.usize || static_cast<uint32_t>(crc) != e.crc) return kBadArchive;
  return kOk;
}

EntryFields GetEntryFields(qk::ByteReader& r) {
  EntryFields e;
  e.flags = r.U16LE();
  e.method = r.U16LE();
  e.time = r.U16LE();
  e.date = r.U16LE();
  e.crc = r.U32LE();
  e.csize = r.U32LE();
  e.usize = r.U32LE();
  e.name_len = r.U16LE();
  return e;
}

bool SameFields(const EntryFields& a, const EntryFields& b) {
  return a.flags == b.flags && a.method == b.method && a.time == b.time && a.date == b.date &&
         a.crc == b.crc && a.csize == b.csize && a.usize == b.usize && a.name_len == b.name_len;
}

// Checks the central header and end record that follow the data.
int16_t CheckDirectory(int arc, const EntryFields& local, uint16_t local_extra) {
  uint8_t c[kCentralSize];
  if (qkfd::ReadFull(arc, c, kCentralSize) != static_cast<ssize_t>(kCentralSize))
    return kBadArchive;
  qk::ByteReader cr(c, kCentralSize);
  if (cr.Bytes(4) != std::string("PK\x01\x02", 4)) return kBadArchive;
  cr.U16LE();  // made by
  if (cr.U16LE() > kVersion) return kBadArchive;
  EntryFields central = GetEntryFields(cr);
  uint16_t extra = cr.U16LE();
  uint16_t comment = cr.U16LE();
  if (!SameFields(central, local)) return kBadArchive;
  off_t skip = static_cast<off_t>(central.name_len) + extra + comment;
  if (::lseek(arc, skip, SEEK_CUR) < 0) return kBadArchive;

  uint8_t end[kEndSize];
  if (qkfd::ReadFull(arc, end, kEndSize) != static_cast<ssize_t>(kEndSize)) return kBadArchive;
  qk::ByteReader er(end, kEndSize);
  if (er.Bytes(4) != std::string("PK\x05\x06", 4)) return kBadArchive;
  if (er.U16LE() != 0 || er.U16LE() != 0 || er.U16LE() != 1 || er.U16LE() != 1) return kBadArchive;
  if (er.U32LE() != kCentralSize + central.name_len + extra + comment) return kBadArchive;
  if (er.U32LE() != kLocalSize + local.name_len + local_extra + uint64_t{local.csize})
    return kBadArchive;
  return kOk;
}

}  // namespace

int16_t ZipExtract(int mode, const char* archive, std::string* output, unsigned flags) {
  int16_t rc = CheckArgs(mode, archive, nullptr, flags, false);
  if (rc != kOk) return rc;

  qkfd::UniqueFd arc(::open(archive, O_RDONLY | O_CLOEXEC));
  if (!arc) return kOpenFailed;
  uint8_t h[kLocalSize];
  if (qkfd::ReadFull(arc.get(), h, kLocalSize) != static_cast<ssize_t>(kLocalSize))
    return kBadArchive;
  qk::ByteReader hr(h, kLocalSize);
  if (hr.Bytes(4) != std::string("PK\x03\x04", 4)) return kBadArchive;
  if (hr.U16LE() > kVersion) return kBadArchive;
  EntryFields e = GetEntryFields(hr);
  uint16_t extra = hr.U16LE();
  if ((e.flags & kRefusedFlags) != 0 || (e.method != 0 && e.method != 8)) return kBadArchive;
  if (e.name_len >= 254) return kBadArchive;
  std::string name(e.name_len, '\0');
  if (qkfd::ReadFull(arc.get(), name.data(), name.size()) != static_cast<ssize_t>(name.size()))
    return kBadArchive;

  if (output == nullptr) return kNoSecondPath;
  if (mode == 1) {
    // The stored name comes from whoever made the archive: it must stay
    // inside the archive's folder.
    std::string_view a(archive);
    std::size_t slash = a.rfind('/');
    std::string folder =
        slash == std::string_view::npos ? "." : std::string(a.substr(0, slash + 1));
    if (folder == "/") return kBadArchive;
    auto path = qk::ConfinePeerName(folder, name, qk::NameEncoding::kCp932);
    if (!path) return kBadArchive;
    if (slash == std::string_view::npos) path->erase(0, 2);  // "./name" -> "name"
    *output = std::move(*path);
  }

  if (extra > 0 && ::lseek(arc.get(), extra, SEEK_CUR) < 0) return kBadArchive;
  rc = CheckArgs(mode, archive, output->c_str(), flags, true);
  if (rc != kOk) return rc;

  const std::string out_path = *output;
  qkfd::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return kOpenFailed;
  rc = ReadEntryData(arc.get(), out.get(), e);
  if (rc == kOk) rc = CheckDirectory(arc.get(), e, extra);
  if (rc == kOk && ::close(out.release()) != 0) rc = kWriteFailed;
  if (rc != kOk) {
    out.reset();
    ::unlink(out_path.c_str());
  }
  return rc;
}
