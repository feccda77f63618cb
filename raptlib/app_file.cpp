#include "raptlib/app_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "commcore/fileservice/app_header.h"
#include "commcore/fileservice/srecord.h"
#include "platform/byte_fields.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "raptlib/text_scan.h"
#include "raptlib/update_manager.h"

namespace {

constexpr std::size_t kSbHeaderSize = 72;  // magic .. version bytes
constexpr std::size_t kTitleOffset = 8;
constexpr std::size_t kVersionOffset = 70;
constexpr std::size_t kSb3EntrySize = 40;

// An open regular file, closed on scope exit.
class FileReader {
 public:
  explicit FileReader(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Exactly `n` bytes at `offset`, or false.
  bool ReadAt(uint64_t offset, void* buf, std::size_t n) {
    if (fd_ < 0 || ::lseek(fd_, off_t(offset), SEEK_SET) < 0) return false;
    return qk::fileio::ReadFull(fd_, buf, n) == ssize_t(n);
  }

 private:
  int fd_ = -1;
};

// The entry checks every reader shares.
bool AcceptEntry(const FoundFileEntry& entry, std::string_view ext) {
  if (entry.is_folder) return false;
  return entry.name.size() <= 5 || rapttext::EndsWithNoCase(entry.name, ext);
}

// A title field: the bytes up to its first zero, at most `n`.
std::string TitleField(const uint8_t* p, std::size_t n) {
  const auto* end = std::find(p, p + n, uint8_t{0});
  return std::string(reinterpret_cast<const char*>(p), std::size_t(end - p));
}

// The 72 header bytes of an ".sb2"/".sb3" entry with the "SCP"/"SCB" magic.
// With `model` (".sb3"): a non-zero model flag (byte 3) names a model record
// after N 40-byte entries, read into *model; a file too short for it is no
// application.
bool ReadSbHeader(const FoundFileEntry& entry, const std::string& folder, std::string_view ext,
                  uint8_t (&head)[kSbHeaderSize], int* model) {
  if (!AcceptEntry(entry, ext)) return false;
  FileReader file(EntryPath(folder, entry.name));
  if (!file.ReadAt(0, head, sizeof head)) return false;
  if (std::memcmp(head, "SCP", 3) != 0 && std::memcmp(head, "SCB", 3) != 0) return false;
  if (model != nullptr && head[3] != 0) {
    uint64_t at = kSbHeaderSize + kSb3EntrySize * qk::LoadU16LE(head + 4);
    uint8_t m[4];
    if (!file.ReadAt(at, m, sizeof m)) return false;
    *model = int32_t(qk::LoadU32LE(m));
  }
  return true;
}

// The application header inside an ".xho" image: the new layout at 0, else
// the old one at 148. The title is cut at its first zero and at 32 bytes.
bool ParseXhoImage(const std::vector<uint8_t>& image, int* model, uint8_t version[2],
                   std::string* title) {
  constexpr std::size_t kNewEnd = 78;  // text 0..39, model 40..43, version 44..45, title 46..77
  constexpr std::size_t kOldText = 148;
  constexpr std::size_t kOldEnd = 218;  // version 184..185, title 186..217
  if (image.size() >= kNewEnd && std::memcmp(image.data(), kAppHeaderText, kAppHeaderSize) == 0) {
    uint32_t m = qk::LoadU32BE(image.data() + 40);
    if (m != 0xFFFFFFFFu) {
      *model = int32_t(m);
      version[0] = image[44];
      version[1] = image[45];
      *title = TitleField(image.data() + 46, 32);
      return true;
    }
  }
  if (image.size() >= kOldEnd &&
      std::memcmp(image.data() + kOldText, kAppHeaderText, kAppHeaderSize) == 0) {
    *model = ModelGroup0;
    version[0] = image[184];
    version[1] = image[185];
    *title = TitleField(image.data() + 186, 32);
    return true;
  }
  return false;
}

}  // namespace

std::string EntryPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::optional<std::string> StoredAppName(const std::string& entry_name) {
  std::optional<std::string> cp932 = qk::cp::Utf8ToCp932(entry_name);
  if (!cp932 || cp932->empty() || cp932->size() >= CAPPInfo::kFilenameSize) return std::nullopt;
  // Opened again through the stored name, it must be this entry.
  std::optional<std::string> back = qk::cp::Cp932ToUtf8(*cp932);
  if (!back || *back != entry_name) return std::nullopt;
  return cp932;
}

std::vector<FoundFileEntry> ListFolderEntries(const std::string& folder,
                                              std::string_view pattern_ext) {
  std::vector<FoundFileEntry> out;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    // "*.ext" matches the bare ".ext" too, as the Windows listing did.
    if (name.size() < pattern_ext.size() ||
        !rapttext::EqualsNoCase(name.substr(name.size() - pattern_ext.size()), pattern_ext))
      continue;
    FoundFileEntry entry;
    entry.name = std::string(name);
    struct stat st;
    entry.is_folder = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const FoundFileEntry& a, const FoundFileEntry& b) { return a.name < b.name; });
  return out;
}

int raptlib::ConvertSRecordFile(const std::string& source, const std::string& image) {
  return ::ConvertSRecordFile(source, image, SRecordHeader::kKeep);
}

bool CUpdateManager::ReadSB2Header(const FoundFileEntry& entry, const std::string& folder,
                                   CAPPInfo* out) {
  uint8_t head[kSbHeaderSize];
  std::optional<std::string> name = StoredAppName(entry.name);
  if (!name || !ReadSbHeader(entry, folder, "sb2", head, nullptr) || head[3] != 0) return false;
  std::string title = TitleField(head + kTitleOffset, CAPPInfo::kTitleSize);
  if (out)
    *out = CAPPInfo(name->c_str(), AppTypeSB2, title.c_str(), head + kVersionOffset, ModelGroup0);
  return true;
}

bool CUpdateManager::ReadSB3Header(const FoundFileEntry& entry, const std::string& folder,
                                   CAPPInfo* out) {
  uint8_t head[kSbHeaderSize];
  int model = ModelGroup1;
  std::optional<std::string> name = StoredAppName(entry.name);
  if (!name || !ReadSbHeader(entry, folder, "sb3", head, &model)) return false;
  std::string title = TitleField(head + kTitleOffset, CAPPInfo::kTitleSize);
  if (out) *out = CAPPInfo(name->c_str(), AppTypeSB3, title.c_str(), head + kVersionOffset, model);
  return true;
}

bool CUpdateManager::ReadXhoHeader(const FoundFileEntry& entry, const std::string& folder,
                                   CAPPInfo* out) {
  std::optional<std::string> name = StoredAppName(entry.name);
  if (!name || !AcceptEntry(entry, "xho")) return false;
  // The image is made in memory: no temporary file to leave behind.
  std::vector<uint8_t> image;
  if (ConvertSRecordImage(EntryPath(folder, entry.name), &image, SRecordHeader::kKeep) !=
      kSRecordOk)
    return false;
  int model = 0;
  uint8_t version[2];
  std::string title;
  if (!ParseXhoImage(image, &model, version, &title)) return false;
  if (out) *out = CAPPInfo(name->c_str(), AppTypeXho, title.c_str(), version, model);
  return true;
}
