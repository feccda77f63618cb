#include "commcore/fileservice/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/byte_fields.h"
#include "platform/codepage.h"
#include "platform/confine.h"
#include "platform/file_io.h"
#include "platform/folder_handle.h"

using namespace zip_code;

namespace {

using qk::fileio::ReadFull;
using qk::fileio::WriteAll;

constexpr std::size_t kBlock = 65536;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr uint16_t kVersion = 20;
// Encryption, data descriptor, strong encryption and the reserved bits.
constexpr uint16_t kRefusedFlags = 0x3879;

// A name longer than 255 bytes or with ':' after its second character.
bool HasLateColon(std::string_view p) {
  return p.size() > 2 && p.find(':', 2) != std::string_view::npos;
}

// The checks of mode, flags and the path texts, in the order of the argument
// check. `second` is null when the second path is not checked yet.
int16_t CheckForm(int mode, unsigned flags, std::string_view first, const std::string* second) {
  if (mode != 1 && mode != 2) return kBadMode;
  if (flags > 1) return kBadFlags;
  if (first.empty() || HasLateColon(first)) return kBadName;
  if (second != nullptr && (second->size() > 255 || HasLateColon(*second))) return kBadName;
  return kOk;
}

// Opens the first path for reading: it must exist (-10) and be no folder
// (-7); anything else that is no plain file cannot be read as one (-9).
int16_t OpenFirst(const qk::FolderHandle& dir, std::string_view rel, qk::UniqueFd* fd,
                  struct stat* st) {
  fd->reset(dir.Open(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!*fd) return errno == ENOENT || errno == ENOTDIR ? kNotExist : kOpenFailed;
  if (::fstat(fd->get(), st) != 0) return kOpenFailed;
  if (S_ISDIR(st->st_mode)) return kBadName;
  if (!S_ISREG(st->st_mode)) return kOpenFailed;
  int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return kOpenFailed;
  return kOk;
}

// The output may be written: with flags 0 it must not exist, and it is never
// the input itself.
int16_t CheckSecond(const qk::FolderHandle& dir, std::string_view rel, unsigned flags,
                    const struct stat& first) {
  struct stat so;
  if (flags == 0 && dir.StatEntry(rel, &so)) return kExists;
  qk::UniqueFd same(dir.Open(rel, O_PATH));
  if (same && ::fstat(same.get(), &so) == 0 && so.st_dev == first.st_dev &&
      so.st_ino == first.st_ino)
    return kExists;
  return kOk;
}

// Puts a finished output in place: an output that appeared meanwhile with
// flags 0 is -11; a target that may not be replaced (a folder, a symlink below
// a confining folder) is -9; a failed close or rename -16.
int16_t CommitOutput(qk::StagedOutput& out, unsigned flags) {
  if (out.Commit(flags == 1)) return kOk;
  if (errno == EEXIST) return kExists;
  if (errno == EISDIR || errno == ELOOP) return kOpenFailed;
  return kWriteFailed;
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
    ssize_t n = ReadFull(src, in.get(), kBlock);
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
      if (have > 0 && !WriteAll(out, obuf.get(), have)) return kWriteFailed;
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

int16_t ZipCreateAt(int mode, const qk::FolderHandle& src_dir, std::string_view source,
                    const qk::FolderHandle& arc_dir, std::string_view archive, unsigned flags,
                    const char* entry) {
  const std::string arc_text = arc_dir.Text(archive);
  int16_t rc = CheckForm(mode, flags, src_dir.Text(source), &arc_text);
  if (rc != kOk) return rc;
  qk::UniqueFd src;
  struct stat st;
  rc = OpenFirst(src_dir, source, &src, &st);
  if (rc != kOk) return rc;
  rc = CheckSecond(arc_dir, archive, flags, st);
  if (rc != kOk) return rc;

  std::string name;
  if (entry != nullptr && entry[0] != '\0') {
    if (std::strlen(entry) > 255 || HasLateColon(entry)) return kBadEntryName;
    std::string_view e(entry);
    name.assign(e.substr(qk::cp::AfterLastSeparator(e, "\\")));
    // "dir\" names a folder: there is no file name to store.
    if (name.empty()) return kBadEntryName;
  } else {
    std::size_t slash = source.rfind('/');
    auto conv =
        qk::cp::Utf8ToCp932(slash == std::string_view::npos ? source : source.substr(slash + 1));
    if (!conv || conv->empty()) return kBadEntryName;
    name = std::move(*conv);
  }
  if (name.size() > 0xFFFF) return kBadEntryName;

  std::tm lt{};
  time_t mt = st.st_mtime;
  localtime_r(&mt, &lt);
  EntryFields e;
  e.date = DosDate(lt);
  e.time = DosTime(lt);
  e.name_len = static_cast<uint16_t>(name.size());

  // Written beside the archive's name and renamed into place when complete:
  // a failure leaves no archive, and an old one stays until then.
  qk::StagedOutput out;
  if (!out.Create(arc_dir, archive)) return kOpenFailed;

  // Sizes and CRC are filled in once the data are written.
  EntryFields blank = e;
  blank.crc = blank.csize = blank.usize = 0;
  std::vector<uint8_t> head = LocalHeader(blank, name);
  if (!WriteAll(out.fd(), head.data(), head.size())) return kWriteFailed;

  rc = WriteEntryData(src.get(), out.fd(), e);
  if (rc != kOk) return rc;

  head = LocalHeader(e, name);
  if (::pwrite(out.fd(), head.data(), kLocalSize, 0) != static_cast<ssize_t>(kLocalSize))
    return kWriteFailed;
  std::vector<uint8_t> tail = CentralAndEnd(e, name);
  if (!WriteAll(out.fd(), tail.data(), tail.size())) return kWriteFailed;
  return CommitOutput(out, flags);
}

int16_t ZipCreate(int mode, const char* source, const char* archive, unsigned flags,
                  const char* entry) {
  if (mode != 1 && mode != 2) return kBadMode;
  if (source == nullptr) return kNoFirstPath;
  if (archive == nullptr) return kNoSecondPath;
  const qk::FolderHandle any = qk::FolderHandle::Anywhere();
  return ZipCreateAt(mode, any, source, any, archive, flags, entry);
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
    if (n > 0 && !WriteAll(out, p, n)) return kWriteFailed;
    crc = crc32(crc, p, static_cast<uInt>(n));
    written += n;
    return kOk;
  };

  if (e.method == 0) {
    while (left > 0) {
      std::size_t want = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
      ssize_t n = ReadFull(arc, in.get(), want);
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
        ssize_t n = ReadFull(arc, in.get(), want);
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
  if (ReadFull(arc, c, kCentralSize) != static_cast<ssize_t>(kCentralSize)) return kBadArchive;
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
  if (ReadFull(arc, end, kEndSize) != static_cast<ssize_t>(kEndSize)) return kBadArchive;
  qk::ByteReader er(end, kEndSize);
  if (er.Bytes(4) != std::string("PK\x05\x06", 4)) return kBadArchive;
  if (er.U16LE() != 0 || er.U16LE() != 0 || er.U16LE() != 1 || er.U16LE() != 1) return kBadArchive;
  if (er.U32LE() != kCentralSize + central.name_len + extra + comment) return kBadArchive;
  if (er.U32LE() != kLocalSize + local.name_len + local_extra + uint64_t{local.csize})
    return kBadArchive;
  return kOk;
}

}  // namespace

int16_t ZipExtractAt(int mode, const qk::FolderHandle& arc_dir, std::string_view archive,
                     std::string* output, unsigned flags,
                     const std::function<bool(const std::string&)>& accept) {
  int16_t rc = CheckForm(mode, flags, arc_dir.Text(archive), nullptr);
  if (rc != kOk) return rc;
  qk::UniqueFd arc;
  struct stat st;
  rc = OpenFirst(arc_dir, archive, &arc, &st);
  if (rc != kOk) return rc;

  uint8_t h[kLocalSize];
  if (ReadFull(arc.get(), h, kLocalSize) != static_cast<ssize_t>(kLocalSize)) return kBadArchive;
  qk::ByteReader hr(h, kLocalSize);
  if (hr.Bytes(4) != std::string("PK\x03\x04", 4)) return kBadArchive;
  if (hr.U16LE() > kVersion) return kBadArchive;
  EntryFields e = GetEntryFields(hr);
  uint16_t extra = hr.U16LE();
  if ((e.flags & kRefusedFlags) != 0 || (e.method != 0 && e.method != 8)) return kBadArchive;
  if (e.name_len >= 254) return kBadArchive;
  std::string name(e.name_len, '\0');
  if (ReadFull(arc.get(), name.data(), name.size()) != static_cast<ssize_t>(name.size()))
    return kBadArchive;

  if (output == nullptr) return kNoSecondPath;
  // Where the output goes: mode 1 beneath the archive's own folder, under the
  // stored name (which comes from whoever made the archive, so neither the
  // name nor a symlink may lead out of that folder); mode 2 the caller's name.
  qk::FolderHandle beside;
  const qk::FolderHandle* out_dir = &arc_dir;
  std::string out_rel;
  std::string out_text;
  if (mode == 1) {
    std::size_t slash = archive.rfind('/');
    if (slash == 0) return kBadArchive;  // an archive in the root folder
    const std::string parent(slash == std::string_view::npos ? "" : archive.substr(0, slash));
    std::string folder_text = arc_dir.confining() ? arc_dir.Text(parent) : parent;
    auto path = qk::ConfinePeerName(folder_text.empty() ? "." : folder_text, name,
                                    qk::NameEncoding::kCp932);
    if (!path) return kBadArchive;
    std::string base = folder_text.empty() ? "." : folder_text;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    out_rel = path->substr(base.size() + 1);
    out_text = folder_text.empty() ? out_rel : *path;
    beside = arc_dir.SubBeneath(parent);
    if (!beside.valid()) return kOpenFailed;
    out_dir = &beside;
    *output = out_text;
  } else {
    out_rel = *output;
    out_text = arc_dir.Text(out_rel);
  }

  if (extra > 0 && ::lseek(arc.get(), extra, SEEK_CUR) < 0) return kBadArchive;
  rc = CheckForm(mode, flags, arc_dir.Text(archive), &out_text);
  if (rc != kOk) return rc;
  rc = CheckSecond(*out_dir, out_rel, flags, st);
  if (rc != kOk) return rc;
  if (accept && !accept(out_text)) return kBadName;

  // Written beside its name and renamed into place once checked whole: a
  // failure leaves no output, and an old file stays until then.
  qk::StagedOutput out;
  if (!out.Create(*out_dir, out_rel)) return kOpenFailed;
  rc = ReadEntryData(arc.get(), out.fd(), e);
  if (rc == kOk) rc = CheckDirectory(arc.get(), e, extra);
  if (rc != kOk) return rc;
  return CommitOutput(out, flags);
}

int16_t ZipExtract(int mode, const char* archive, std::string* output, unsigned flags) {
  if (mode != 1 && mode != 2) return kBadMode;
  if (archive == nullptr) return kNoFirstPath;
  return ZipExtractAt(mode, qk::FolderHandle::Anywhere(), archive, output, flags);
}
