/*
 * Maps terminal and local file names onto the endpoint's PC folders and answers the file requests
 * a terminal makes of the PC. Resolve turns a name, its kind and its origin into a PcTarget: peer
 * names are confined beneath their folder, while local names are taken as given or joined to it.
 * FileLib opens a resolved file for sending, or a private work file for a receive, which
 * FinishReceive or FinishDriveImage syncs, unpacks or converts and moves over the destination. The
 * remaining functions answer size, free-space, rename, delete and archive requests, and test
 * setters swap the functions held in atomics.
 */
#include "commcore/fileservice/file_lib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "commcore/fileservice/log_image_converter.h"
#include "commcore/fileservice/pc_target.h"
#include "commcore/fileservice/zip_archive.h"
#include "platform/codepage.h"
#include "platform/confine.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/tempfile.h"
#include "platform/trailing_sync.h"

// Indexed by drive-image number 0 to 5, and every index check below keeps to that range. The same
// names are looked up in the send folder when an image is sent and written to the temporary folder
// after one is received.
const char* const kDriveImageNames[6] = {"app.img",    "drive1.img", "drive2.img",
                                         "drive3.img", "drive4.img", "drive5.img"};

namespace {

// Process-wide: one receive at a time per host, at most three open files.
std::atomic<int> g_open_files{0};
std::atomic<int> g_list_drive{2};
// Test seams: null, or a chunk of 0, means the real statvfs, log converters, fsync and default
// trailing-sync chunk.
std::atomic<StatvfsFn> g_statvfs{nullptr};
std::atomic<LogImageConverterFn> g_convert1{nullptr};
std::atomic<LogImageConverterFn> g_convert2{nullptr};
std::atomic<SyncFn> g_fsync{nullptr};
std::atomic<std::size_t> g_trailing_chunk{0};
std::atomic<SyncFn> g_trailing_sync{nullptr};

// 2 GiB, one past the largest signed 32-bit size. A file of this size or larger is announced as
// QKCOMM_BIGDATA.
constexpr int64_t kSizeLimit = int64_t{1} << 31;

// Any character followed by ':' counts as a prefix, e.g. "3:A.DAT". The first character is checked
// by the callers.
bool HasDrivePrefix(std::string_view name) { return name.size() >= 2 && name[1] == ':'; }

// Only drive 0 is dropped, so "3:X" stays as it is.
std::string_view DropDrive0(std::string_view name) {
  if (name.size() >= 2 && name[0] == '0' && name[1] == ':') name.remove_prefix(2);
  return name;
}

// Keeps a lone "/" so that the root never becomes an empty folder text.
std::string StripSlashes(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The folder a kind-0/1 name belongs to ("" = none).
std::string KindFolder(const FileEndpoint* ep, int kind) {
  if (ep == nullptr) return "";
  return kind == kPcRecvFolder ? ep->recv_folder : ep->send_folder;
}

// A local folder text used as a prefix: exactly one '/' between the two.
std::string JoinLocal(const std::string& folder, std::string_view name) {
  // An empty folder leaves the name relative to the current directory.
  if (folder.empty()) return std::string(name);
  std::string out = folder;
  if (out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// Offset after the last single-byte '\' or '/' of a CP932 name.
std::size_t Cp932NameStart(std::string_view s) {
  // Walks forward so that a two-byte CP932 character whose trail byte is 0x5C is skipped whole and
  // never taken for a separator. A lead byte at the very end counts as a single byte.
  std::size_t cut = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (qk::cp::IsLeadByte(932, c) && i + 1 < s.size()) {
      i += 2;
      continue;
    }
    if (c == '\\' || c == '/') cut = i + 1;
    ++i;
  }
  return cut;
}

std::optional<PcTarget> Confine(const std::string& folder_text, std::string_view name) {
  // Trailing slashes are removed first, so cutting `folder.size() + 1` characters drops exactly
  // the folder text and one separator from the confined path.
  std::string folder = StripSlashes(folder_text.empty() ? "." : folder_text);
  auto full = qk::ConfinePeerName(folder, name, qk::NameEncoding::kCp932);
  if (!full) return std::nullopt;
  return PcTarget::Beneath(folder, full->substr(folder.size() + 1));
}

std::optional<PcTarget> Resolve(const FileEndpoint* ep, std::string_view name, int kind,
                                NameOrigin origin) {
  // Only kinds from send folder to terminal name are accepted.
  if (kind < kPcSendFolder || kind > kPcTerminalName) return std::nullopt;
  if (origin == NameOrigin::kLocal) {
    if (name.empty()) return std::nullopt;
    // An absolute local path is used as it stands, with no folder and no confinement.
    if (name[0] == '/') return PcTarget::Local(std::string(name));
    switch (kind) {
      case kPcTempFolder: {
        std::string tmp = PcTempFolder();
        if (tmp.empty()) return std::nullopt;
        return PcTarget::Local(tmp + "/" + FileNamePart(name));
      }
      case kPcTerminalName:
        // A local name with a drive prefix other than 0 to 4, such as "7:..." or "C:...", is taken
        // as a path in its own right. Every other local name is joined to the send folder.
        if (HasDrivePrefix(name) && !(name[0] >= '0' && name[0] <= '4'))
          return PcTarget::Local(std::string(name));
        kind = kPcSendFolder;
        break;
      default:
        break;
    }
    return PcTarget::Local(JoinLocal(KindFolder(ep, kind), name));
  }

  // A peer name always goes through Confine and never becomes a Local target.
  switch (kind) {
    case kPcTempFolder: {
      std::string tmp = PcTempFolder();
      if (tmp.empty()) return std::nullopt;
      // Only the part after the last CP932 separator is kept, e.g. "A\B\C.DAT" becomes "C.DAT" in
      // the temporary folder.
      return Confine(tmp, name.substr(Cp932NameStart(name)));
    }
    case kPcTerminalName:
      // Drives 5 to 9 are PC paths the terminal names itself; they stay in the
      // current folder. Drives 0 to 4 and no prefix belong to the send folder
      // (where a drive prefix other than a dropped "0:" is refused).
      if (HasDrivePrefix(name) && !(name[0] >= '0' && name[0] <= '4')) {
        // A prefix that is not a digit, e.g. "X:", is refused.
        if (name[0] < '5' || name[0] > '9') return std::nullopt;
        return Confine(".", name.substr(2));
      }
      kind = kPcSendFolder;
      break;
    default:
      break;
  }
  return Confine(KindFolder(ep, kind), name);
}

// Control bytes, DEL and the characters '/', '*', '?', '"', '<', '>' and '|'. The callers judge
// ':' and '\' themselves.
bool IsInvalidLfnChar(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '/' || c == '*' || c == '?' || c == '"' || c == '<' ||
         c == '>' || c == '|';
}

// A local name: UTF-8 PC path, '/' separates, otherwise the terminal rules.
bool IsValidLocalName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/') continue;
    // ':' is allowed only as the drive separator in the second place; '\' passes.
    if (c == ':' && i != 1) return false;
    if (IsInvalidLfnChar(c)) return false;
  }
  return true;
}

int64_t SizeOf(const PcTarget& t) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. A missing file or anything that is not a
  // regular file gives -1.
  qk::UniqueFd fd(OpenTarget(t, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

int32_t AnnouncedSize(int64_t size) {
  // -1 passes through as "no file"; e.g. 3 GiB becomes QKCOMM_BIGDATA, and 1000 stays 1000.
  if (size < 0) return -1;
  if (size >= kSizeLimit) return QKCOMM_BIGDATA;
  return static_cast<int32_t>(size);
}

// Opens a regular file for reading; never blocks on a FIFO or device.
int OpenRegularForRead(const PcTarget& t) {
  qk::UniqueFd fd(OpenTarget(t, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int fl = ::fcntl(fd.get(), F_GETFL);
  // Blocking is restored only after the regular-file check, so later reads wait for data normally.
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

// A fixed text field of a record: the text before its first NUL; nullopt
// when the field holds no NUL.
std::optional<std::string> FieldText(const char* field, std::size_t size) {
  const void* nul = std::memchr(field, '\0', size);
  // A field filled to its end with no NUL is refused rather than read past its size.
  if (nul == nullptr) return std::nullopt;
  return std::string(field, static_cast<const char*>(nul) - field);
}

// The size for a 32-bit record field: 0 when the target is unresolved or missing, capped at
// 0xFFFFFFFF. A confined target is measured through SizeOf, which counts only regular files; a
// local one is stat'ed by path, following links.
uint32_t SizeField(const PcTarget* t) {
  if (t == nullptr) return 0;
  struct stat st;
  if (t->confined) {
    int64_t s = SizeOf(*t);
    return s < 0 ? 0 : s > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
  }
  if (::stat(t->full.c_str(), &st) != 0) return 0;
  return st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
}

bool UnlinkTarget(const PcTarget& t) { return t.Folder().Unlink(t.rel); }

// The bytes of a finished private file reach the disk before it is put in
// place, so whoever is told it arrived can make it durable by syncing its
// own folder only. False (nothing may be stored) when the sync fails.
bool SyncFileAt(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so only the file at that path itself is
  // synced.
  qk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  SyncFn sync = g_fsync.load();
  return (sync != nullptr ? sync(fd.get()) : ::fsync(fd.get())) == 0;
}

// The record's names are CP932 from a peer, UTF-8 from a local caller; the
// archive stores CP932.
std::optional<std::string> EntryNameForArchive(const std::string& text, NameOrigin origin) {
  // An empty text is not converted. A nullopt from the UTF-8 conversion makes CompressOnPc answer
  // QKCOMM_INCOMPLETE.
  if (origin == NameOrigin::kPeer || text.empty()) return text;
  return qk::cp::Utf8ToCp932(text);
}

QKCOMM_RESULT ArchiverResult(int16_t rc) {
  if (rc == zip_code::kOk) return QKCOMM_OK;
  // Every archiver failure other than a missing file becomes QKCOMM_INCOMPLETE.
  return rc == zip_code::kNotExist ? QKCOMM_FILENOTFOUND : QKCOMM_INCOMPLETE;
}

}  // namespace

int DriveOfName(std::string_view name) {
  // No prefix means drive 2. With a prefix the drive is its first character minus '0', so "7:X"
  // gives 7, and "A:X" gives 17, a value outside 0 to 9.
  return HasDrivePrefix(name) ? static_cast<unsigned char>(name[0]) - '0' : 2;
}

int LogFileKind(std::string_view name) {
  // Compares the first nine bytes of the name with each prefix; any other name gives 0.
  if (name.substr(0, 9) == kLogFilePrefix3) return 3;
  if (name.substr(0, 9) == kLogFilePrefix4) return 4;
  return 0;
}

std::string LogFileLocalName(int drive, const char* local) {
  std::string name = local ? local : "";
  if (drive != 3 && drive != 4) return name;
  // Names longer than 247 bytes are cut there. The cut steps back over UTF-8 continuation bytes so
  // no character is split before the prefix is added.
  if (name.size() > 247) {
    std::size_t cut = 247;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return (drive == 3 ? kLogFilePrefix3 : kLogFilePrefix4) + name;
}

bool IsValidTerminalName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // A CP932 lead byte takes the next byte with it unchecked. A lead byte at the end makes the
    // name invalid.
    if (qk::cp::IsLeadByte(932, c)) {
      if (i + 1 >= name.size()) return false;
      ++i;
      continue;
    }
    if (c == '\\') continue;
    if (c == ':') {
      if (i != 1) return false;
      continue;
    }
    if (IsInvalidLfnChar(c)) return false;
  }
  return true;
}

std::optional<std::string> MapPcPath(const FileEndpoint* ep, std::string_view name, int kind,
                                     NameOrigin origin) {
  auto t = Resolve(ep, name, kind, origin);
  if (!t) return std::nullopt;
  return t->full;
}

std::optional<std::string> MapReadablePcPath(const FileEndpoint* ep, std::string_view name,
                                             int kind, NameOrigin origin) {
  // Unlike MapPcPath, the path is returned only when it opens as a regular file. The descriptor is
  // closed again at once.
  auto t = Resolve(ep, name, kind, origin);
  if (!t) return std::nullopt;
  qk::UniqueFd fd(OpenRegularForRead(*t));
  if (!fd) return std::nullopt;
  return t->full;
}

std::string PcTempFolder() {
  // One folder per effective user, "qkcomm-<euid>", under the system temporary folder.
  const std::string dir =
      qk::paths::Join(qk::paths::TempFolder(), "qkcomm-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat st;
  // lstat makes a symbolic link fail the folder check. The folder must also belong to this user;
  // group and other permission bits are removed, and any failure gives "".
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return "";
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return "";
  return dir;
}

std::string FileNamePart(std::string_view path) {
  // Only '/' separates here, unlike in the CP932 helpers.
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ReplaceExtension(std::string_view path, std::string_view ext) {
  std::size_t slash = path.rfind('/');
  std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  std::string out(path);
  // A dot inside a folder name is ignored, e.g. "a.b/c" with ".idx" gives "a.b/c.idx".
  if (dot != std::string_view::npos && dot >= start) out.resize(dot);
  out.append(ext);
  return out;
}

// ---------------------------------------------------------------------------
// FileLib

FileLib::FileLib() = default;

FileLib::~FileLib() {
  Close();
  // FinishReceive and FinishDriveImage clear work_path_, so only the work file of an unfinished
  // receive is removed here.
  if (!work_path_.empty()) ::unlink(work_path_.c_str());
}

bool FileLib::OpenForTransfer(const FileEndpoint* ep, std::string_view name, const char* mode,
                              NameOrigin origin) {
  // Close releases any earlier file and its counted slot first, so reopening one FileLib never
  // counts twice.
  Close();
  if (g_open_files.load() >= kMaxOpenFileLibs) return false;
  if (mode == nullptr) return false;
  const bool valid =
      origin == NameOrigin::kPeer ? IsValidTerminalName(name) : IsValidLocalName(name);
  if (!valid) return false;
  // A leading "0:" is dropped, so "0:A.DAT" and "A.DAT" name the same file.
  std::string_view working = DropDrive0(name);

  int fd = -1;
  if (std::strcmp(mode, "r") == 0) {
    // A read resolves as a terminal name, so a peer's drive prefix 5 to 9 reaches the current
    // folder.
    auto t = Resolve(ep, working, kPcTerminalName, origin);
    if (!t) return false;
    fd = OpenRegularForRead(*t);
    if (fd < 0) return false;
    path_ = t->full;
    dest_folder_.clear();
    dest_rel_.clear();
  } else if (std::strcmp(mode, "w") == 0) {
    // A write resolves in the receive folder, but the data goes to a private work file, and only
    // FinishReceive touches the destination.
    auto t = Resolve(ep, working, kPcRecvFolder, origin);
    if (!t) return false;
    std::string tmp = PcTempFolder();
    if (tmp.empty()) return false;
    // A fresh private work file for every receive; the last one is removed.
    if (!work_path_.empty()) ::unlink(work_path_.c_str());
    work_path_.clear();
    auto wf = qk::MakeOwnedTempFile(kReceiveWorkPrefix, tmp);
    if (!wf) return false;
    fd = wf->fd;
    work_path_ = wf->path;
    // Every Write reports its bytes to this TrailingSync, whose failure fails the write. Its
    // result decides later whether a finished receive is stored at all.
    const std::size_t chunk = g_trailing_chunk.load();
    trailing_sync_ = std::make_unique<qk::TrailingSync>(chunk > 0 ? chunk : qk::TrailingSync::kDefaultChunk,
                                                        g_trailing_sync.load());
    path_ = t->full;
    // A confined destination keeps its folder and relative name, so that FinishReceive moves
    // beneath the same folder. A local one keeps only path_.
    dest_folder_ = t->confined ? t->folder : "";
    dest_rel_ = t->confined ? t->rel : "";
  } else {
    return false;
  }
  fd_ = fd;
  counted_ = true;
  ++g_open_files;
  return true;
}

bool FileLib::OpenDriveImage(const FileEndpoint* ep, int index) {
  Close();
  if (g_open_files.load() >= kMaxOpenFileLibs || index < 0 || index > 5) return false;
  // Drive images are local names joined to the send folder and are never confined.
  auto t = Resolve(ep, kDriveImageNames[index], kPcSendFolder, NameOrigin::kLocal);
  if (!t) return false;
  int fd = OpenRegularForRead(*t);
  if (fd < 0) return false;
  fd_ = fd;
  path_ = t->full;
  counted_ = true;
  ++g_open_files;
  return true;
}

long FileLib::Read(void* buffer, long capacity) {
  if (fd_ < 0 || capacity < 0) return -1;
  // A count below `capacity` means end of file was reached.
  ssize_t n = qk::fileio::ReadFull(fd_, buffer, static_cast<std::size_t>(capacity));
  return n < 0 ? -1 : static_cast<long>(n);
}

long FileLib::Write(const void* data, long n) {
  if (fd_ < 0 || n < 0) return -1;
  if (!qk::fileio::WriteAll(fd_, data, static_cast<std::size_t>(n))) return -1;
  if (trailing_sync_ && !trailing_sync_->Wrote(fd_, static_cast<std::size_t>(n))) return -1;
  return n;
}

bool FileLib::EndTrailingSync() {
  if (!trailing_sync_) return true;
  const bool ok = trailing_sync_->Finish();
  // The reset makes a second call, such as the Close that follows FinishReceive, report true
  // without finishing twice.
  trailing_sync_.reset();
  return ok;
}

void FileLib::Close() {
  EndTrailingSync();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (counted_) {
    counted_ = false;
    --g_open_files;
  }
}

bool FileLib::FinishReceive(const char* archive) {
  // Taken before Close, because Close also ends the trailing sync and would discard its result.
  const bool synced_so_far = EndTrailingSync();
  Close();
  if (work_path_.empty()) return false;
  // The destination is rebuilt from what OpenForTransfer kept: beneath its folder when it was
  // confined, otherwise the plain local path.
  const PcTarget dest =
      dest_folder_.empty() ? PcTarget::Local(path_) : PcTarget::Beneath(dest_folder_, dest_rel_);
  const std::string work = work_path_;
  // Cleared before any return so the destructor never unlinks a path already handled here.
  work_path_.clear();
  if (!synced_so_far) {
    ::unlink(work.c_str());
    return false;
  }
  bool ok;
  if (archive != nullptr && archive[0] != '\0') {
    // Unpack beside the work file first, so the destination only ever gets a
    // complete, checked file.
    std::string unpacked = work + ".x";
    int16_t rc = ZipExtract(2, work.c_str(), &unpacked, kZipOverwrite);
    if (rc == zip_code::kOk) {
      ok = SyncFileAt(unpacked) && MoveOverTarget(dest, unpacked);
      ::unlink(unpacked.c_str());
      ::unlink(work.c_str());
      return ok;
    }
    // kBadArchive means the data is no archive at all, so it is stored as received. Any other
    // extraction failure stores nothing.
    if (rc != zip_code::kBadArchive) {
      ::unlink(work.c_str());
      return false;
    }
  }
  // The sync must succeed before the move; on either failure nothing is stored and the work file
  // is removed.
  ok = SyncFileAt(work) && MoveOverTarget(dest, work);
  ::unlink(work.c_str());
  return ok;
}

int FileLib::FinishDriveImage(const FileEndpoint* ep, int index) {
  // An index outside 0 to 5 returns 0 and leaves the open file and work file as they are.
  if (index < 0 || index > 5) return 0;
  // A background sync that failed lost part of the image on the disk: it is
  // not taken (the terminal sends it again).
  const bool synced_so_far = EndTrailingSync();
  Close();
  if (work_path_.empty()) return 0;
  const std::string work = work_path_;
  work_path_.clear();
  if (!synced_so_far) {
    ::unlink(work.c_str());
    return 0;
  }
  int result = 1;
  // Drives 3 and 4 carry log images. The second converter runs only when the first returns 0, and
  // the last converter's result is returned.
  if (index == 3 || index == 4) {
    std::string folder = ep != nullptr ? ep->recv_folder : "";
    if (folder.empty()) folder = ".";
    // The receive folder is handed to the converters with exactly one trailing '/'.
    if (folder.back() != '/') folder += '/';
    const uint32_t option = ep != nullptr ? ep->log_option : 0;
    LogImageConverterFn first = g_convert1.load();
    LogImageConverterFn second = g_convert2.load();
    if (first == nullptr) first = &ConvertLogImage1;
    if (second == nullptr) second = &ConvertLogImage2;
    result = first(work, folder, option);
    if (result == 0) result = second(work, folder, option);
  }
  std::string tmp = PcTempFolder();
  // The received image is kept in the temporary folder under its drive name, replacing an earlier
  // one; a failed move does not change the result.
  if (!tmp.empty()) MoveOverTarget(PcTarget::Local(tmp + "/" + kDriveImageNames[index]), work);
  ::unlink(work.c_str());
  return result;
}

int FileLib::StartFileList(const FileEndpoint*, int drive) {
  g_list_drive = drive;
  list_count_ = 0;
  return kFileListRecords;
}

int FileLib::NextFileListRecord(QKCOMM_FileInfo* out) {
  static constexpr struct {
    uint32_t size;
    const char* name;
  } kList[kFileListRecords] = {
      {1010, "2:TEST1   .AAA"},   {0, "2:TEST2   .AAA"},   {1, "2:TEST3   .AAA"},
      {1024, "2:TEST4   .AAA"},   {500, "2:TEST5   .AAA"}, {250, "2:TEST6   .AAA"},
      {102400, "2:TEST7   .AAA"},
  };
  if (out == nullptr || list_count_ >= kFileListRecords) return 0;
  const auto& rec = kList[list_count_ % kFileListRecords];
  std::memset(out, 0, sizeof *out);
  out->size = rec.size;
  std::memcpy(out->name, rec.name, std::strlen(rec.name));
  out->name[0] = static_cast<char>('0' + g_list_drive.load());
  out->year = 2002;
  out->month = 10;
  out->day = 11;
  out->hour = 12;
  out->minute = 34;
  ++list_count_;
  return 1;
}

// ---------------------------------------------------------------------------
// Requests answered on the PC

int32_t FileSizeOnPc(const FileEndpoint* ep, std::string_view name, NameOrigin origin) {
  // Resolved as an open for reading would resolve it, so the announced size is that of the file a
  // read would send.
  auto t = Resolve(ep, DropDrive0(name), kPcTerminalName, origin);
  if (!t) return -1;
  return AnnouncedSize(SizeOf(*t));
}

int32_t DriveImageSize(const FileEndpoint* ep, int index) {
  if (index < 0 || index > 5) return -1;
  auto t = Resolve(ep, kDriveImageNames[index], kPcSendFolder, NameOrigin::kLocal);
  if (!t) return -1;
  return AnnouncedSize(SizeOf(*t));
}

int32_t FreeSpaceOnPc(const FileEndpoint* ep) {
  StatvfsFn query = g_statvfs.load();
  if (query == nullptr) query = &::statvfs;
  std::string recv = ep != nullptr ? ep->recv_folder : "";
  if (recv.empty()) recv = ".";
  // The smaller free space of the temporary folder and the receive folder, each capped at
  // INT32_MAX; -1 when either cannot be queried.
  int64_t smallest = INT32_MAX;
  for (const std::string& folder : {qk::paths::TempFolder(), recv}) {
    struct statvfs vs {};
    if (query(folder.c_str(), &vs) != 0) return -1;
    // The 128-bit product cannot overflow before the cap is applied. An f_frsize of 0 falls back
    // to f_bsize.
    const unsigned __int128 free_bytes =
        static_cast<unsigned __int128>(vs.f_bavail) * (vs.f_frsize ? vs.f_frsize : vs.f_bsize);
    const int64_t capped = free_bytes >= static_cast<unsigned __int128>(INT32_MAX)
                               ? INT32_MAX
                               : static_cast<int64_t>(free_bytes);
    if (capped < smallest) smallest = capped;
  }
  return static_cast<int32_t>(smallest);
}

QKCOMM_RESULT RenameOnPc(const FileEndpoint* ep, std::string_view old_name,
                         std::string_view new_name, NameOrigin origin) {
  // Both the old and the new name resolve in the receive folder.
  auto from = Resolve(ep, old_name, kPcRecvFolder, origin);
  auto to = Resolve(ep, new_name, kPcRecvFolder, origin);
  if (!from || !to) return QKCOMM_INCOMPLETE;  // an invalid name
  std::string from_leaf, to_leaf;
  qk::UniqueFd from_dir = OpenParent(*from, &from_leaf);
  if (!from_dir)
    return errno == ENOENT || errno == ENOTDIR ? QKCOMM_FILENOTFOUND : QKCOMM_INCOMPLETE;
  struct stat st;
  // Recorded before the rename so a later ENOENT can be told apart: with the source there, the
  // target's folder is what is missing (incomplete); without it, the file is not found.
  const bool source_there =
      ::fstatat(from_dir.get(), from_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  qk::UniqueFd to_dir = OpenParent(*to, &to_leaf);
  int err;
  if (!to_dir) {
    err = errno;
  } else if (::renameat2(from_dir.get(), from_leaf.c_str(), to_dir.get(), to_leaf.c_str(),
                         RENAME_NOREPLACE) == 0) {
    return QKCOMM_OK;
  } else {
    err = errno;
  }
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return source_there ? QKCOMM_INCOMPLETE : QKCOMM_FILENOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EINVAL:
    case EEXIST:
    case ENOTEMPTY:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EXDEV:  // also: the name leads out of its folder
      return QKCOMM_INCOMPLETE;
    default:
      return QKCOMM_OTHER;
  }
}

QKCOMM_RESULT DeleteOnPc(const FileEndpoint* ep, std::string_view name, bool from_send_folder,
                         NameOrigin origin) {
  // The caller chooses the folder, and a name that does not resolve there is QKCOMM_INCOMPLETE.
  auto t = Resolve(ep, name, from_send_folder ? kPcSendFolder : kPcRecvFolder, origin);
  if (!t) return QKCOMM_INCOMPLETE;
  std::string leaf;
  qk::UniqueFd dir = OpenParent(*t, &leaf);
  int err;
  if (!dir) {
    err = errno;
  } else if (::unlinkat(dir.get(), leaf.c_str(), 0) == 0) {
    return QKCOMM_OK;
  } else {
    err = errno;
  }
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return QKCOMM_FILENOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case EISDIR:
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
    case EXDEV:  // the name leads out of its folder
      return QKCOMM_INCOMPLETE;
    default:
      return QKCOMM_OTHER;
  }
}

QKCOMM_RESULT CompressOnPc(const FileEndpoint* ep, QKCOMM_COMPRESS_INFO* info, NameOrigin origin) {
  if (info == nullptr) return QKCOMM_INCOMPLETE;
  // Folder 1 is the receive folder; any other value means the send folder.
  const int kind = info->folder == 1 ? kPcRecvFolder : kPcSendFolder;
  auto src_name = FieldText(info->source, sizeof info->source);
  auto arc_name = FieldText(info->archive, sizeof info->archive);
  auto entry_text = FieldText(info->entry, sizeof info->entry);
  std::optional<PcTarget> src, arc;
  if (src_name) src = Resolve(ep, *src_name, kind, origin);
  if (arc_name) arc = Resolve(ep, *arc_name, kind, origin);
  std::optional<std::string> entry;
  if (entry_text) entry = EntryNameForArchive(*entry_text, origin);

  QKCOMM_RESULT result;
  // An unresolved name, a field without a NUL or an entry name with no CP932 form gives
  // QKCOMM_INCOMPLETE, but the size fields below are still filled.
  if (!src || !arc || !entry) {
    result = QKCOMM_INCOMPLETE;
  } else {
    result = ArchiverResult(ZipCreateAt(1, src->Folder(), src->rel, arc->Folder(), arc->rel,
                                        info->flags & 0xFF0F, entry->c_str()));
    if (result == QKCOMM_OK && (info->flags & 0x40)) UnlinkTarget(*src);
  }
  info->source_size = SizeField(src ? &*src : nullptr);
  info->archive_size = SizeField(arc ? &*arc : nullptr);
  return result;
}

QKCOMM_RESULT UnCompressOnPc(const FileEndpoint* ep, QKCOMM_UNCOMPRESS_INFO* info,
                             NameOrigin origin) {
  if (info == nullptr) return QKCOMM_INCOMPLETE;
  const int kind = info->folder == 1 ? kPcRecvFolder : kPcSendFolder;
  auto arc_name = FieldText(info->archive, sizeof info->archive);
  if (!arc_name) return QKCOMM_INCOMPLETE;
  auto arc = Resolve(ep, *arc_name, kind, origin);
  if (!arc) return QKCOMM_INCOMPLETE;
  const qk::FolderHandle arc_dir = arc->Folder();
  // The record carries the output path back, in the record's own encoding.
  // A path the field cannot hold is an error (never cut), found before the
  // extraction writes anything: the archive and any file of that name stay.
  std::optional<std::string> text;
  // Keeps the output path converted to the record's encoding. It refuses a path that leaves no
  // byte for the terminating zero, e.g. a 64-byte field holds at most 63 bytes.
  const auto fits = [&](const std::string& out) {
    text = origin == NameOrigin::kPeer ? qk::cp::Utf8ToCp932(out) : std::optional<std::string>(out);
    return text && text->size() < sizeof info->destination;
  };
  std::string out;
  QKCOMM_RESULT result =
      ArchiverResult(ZipExtractAt(1, arc_dir, arc->rel, &out, info->flags & 0xFF0F, fits));
  if (result != QKCOMM_OK) return result;
  std::memset(info->destination, 0, sizeof info->destination);
  std::memcpy(info->destination, text->data(), text->size());
  // As in CompressOnPc, bit 0x40 removes the input, here the archive, only after success.
  if (info->flags & 0x40) UnlinkTarget(*arc);
  return QKCOMM_OK;
}

bool StoreParamImage(const void* bytes, std::size_t count) {
  FileLib f;
  // A null endpoint has no receive folder, so a relative name stays relative to the current
  // folder.
  if (!f.OpenForTransfer(nullptr, kParamImageName, "w", NameOrigin::kLocal)) return false;
  // A short write stores nothing: the work file goes with `f`.
  if (f.Write(bytes, static_cast<long>(count)) != static_cast<long>(count)) return false;
  return f.FinishReceive(nullptr);
}

bool DeleteFileRetrying(const std::string& path) {
  // Up to four tries 50 ms apart on access, permission or busy errors. ENOENT after a failed try
  // counts as done, since the file went meanwhile, but ENOENT at the first try gives false.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return attempt > 1;
    if (errno != EACCES && errno != EPERM && errno != EBUSY) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Test seams: null restores the real function.
void SetStatvfsForTest(StatvfsFn fn) { g_statvfs = fn; }

void SetSyncForTest(SyncFn fn) { g_fsync = fn; }

void SetTrailingSyncForTest(std::size_t chunk, SyncFn fn) {
  // A chunk of 0 restores the default chunk size at the next open for writing.
  g_trailing_chunk = chunk;
  g_trailing_sync = fn;
}

void SetLogImageConvertersForTest(LogImageConverterFn first, LogImageConverterFn second) {
  g_convert1 = first;
  g_convert2 = second;
}
