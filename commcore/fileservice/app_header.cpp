/*
 * Locates *.sb3 and *.xho application files, reads a title and a major and minor version from
 * their headers, and answers two terminal requests. AppQuery names the application file in a
 * sub-folder of the send folder and compares its identity with the caller's, and SysUpVersion
 * reads a version text from a named file there. Each open goes through a FolderHandle: the
 * exported search functions use FolderHandle::Anywhere(), while the terminal-driven ones resolve
 * beneath the send folder after ConfinePeerName has checked the peer's name. FindAppIn chains
 * FindFirstIn, which picks the file, with ReadHeaderAt, which parses it.
 */
#include "commcore/fileservice/app_header.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/confine.h"
#include "platform/folder_handle.h"

namespace {

constexpr int kAppNotApplication = -2;
constexpr int kAppCannotOpen = -3;
constexpr int kAppNotFound = -1;

// Reads up to `n` bytes at `offset`; the count read.
std::size_t ReadAt(int fd, void* buf, std::size_t n, off_t offset) {
  std::size_t got = 0;
  // pread may return fewer bytes than asked, so the loop resumes where it stopped and retries an
  // interrupted call; end of file or an error ends it with a short count that callers compare
  // against what they need.
  while (got < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Opens `rel` below `dir` (by the handle's rules) when it is a plain file.
int OpenRegular(const qk::FolderHandle& dir, std::string_view rel) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before fstat can reject it, and
  // any non-regular file is reported as EISDIR.
  int fd = dir.Open(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the hex text of the given [begin, end) ranges of `file`.
bool DecodeHexRanges(const uint8_t* file, std::initializer_list<std::pair<int, int>> ranges,
                     std::vector<uint8_t>* out) {
  out->clear();
  for (auto [begin, end] : ranges) {
    // Each pair of characters makes one byte, so every range must have an even length; for example
    // "4A" becomes 74, and any non-hex character fails the whole decode.
    for (int i = begin; i < end; i += 2) {
      int hi = HexDigit(static_cast<char>(file[i]));
      int lo = HexDigit(static_cast<char>(file[i + 1]));
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
  }
  return true;
}

bool IsHeaderText(const uint8_t* p) { return std::memcmp(p, kAppHeaderText, kAppHeaderSize) == 0; }

// The send folder as a folder to resolve a terminal's names in.
std::string SendFolder(const FileEndpoint* ep) {
  std::string f = ep != nullptr ? ep->send_folder : "";
  return f.empty() ? std::string(".") : f;
}

// FindFirstMatching in the folder `folder` below `dir`.
bool FindFirstIn(const qk::FolderHandle& dir, std::string_view folder, const std::string& pattern,
                 std::string* name) {
  int fd = dir.Open(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> matches;
  while (dirent* e = ::readdir(d)) {
    // All matches are gathered, compared without case, so that the smallest name in byte order is
    // chosen whatever order readdir returns them in.
    if (::fnmatch(pattern.c_str(), e->d_name, FNM_CASEFOLD) == 0) matches.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (matches.empty()) return false;
  const std::string& first = *std::min_element(matches.begin(), matches.end());
  if (first == "." || first == "..") return false;
  std::string rel(folder);
  rel += "/" + first;
  qk::UniqueFd entry(dir.Open(rel, O_PATH));
  struct stat st;
  if (!entry || ::fstat(entry.get(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (name != nullptr) *name = first;
  return true;
}

int ReadHeaderAt(const qk::FolderHandle& dir, std::string_view rel, int kind, AppIdentity* out) {
  int fd = OpenRegular(dir, rel);
  if (fd < 0) return kAppCannotOpen;
  uint8_t head[272];
  std::size_t got = ReadAt(fd, head, sizeof head, 0);
  ::close(fd);
  AppIdentity id;
  if (kind == kAppSb3) {
    // An sb3 header needs 72 bytes: the title block starts at offset 8, and its two version bytes
    // sit at offsets 70 and 71.
    if (got < 72 || std::memcmp(head, "SCB", 3) != 0) return kAppNotApplication;
    const uint8_t* block = head + 8;
    // The title runs to its zero, and never into the two version bytes.
    std::size_t n = 0;
    while (n < 62 && block[n] != 0) ++n;
    id.title.assign(reinterpret_cast<const char*>(block), n);
    id.major = block[62];
    id.minor = block[63];
  } else if (kind == kAppXho) {
    if (got < 272) return kAppNotApplication;
    std::vector<uint8_t> text;
    // The hex text is read in three spans with gaps between them; their 32, 32 and 16 characters
    // decode to 40 bytes, which must begin with the header text.
    if (!DecodeHexRanges(head, {{32, 64}, {80, 112}, {128, 144}}, &text) || !IsHeaderText(text.data()))
      return kAppNotApplication;
    std::vector<uint8_t> ver;
    // The version spans decode to 16 + 16 + 4 = 36 bytes: major, minor, then a title of up to 34
    // bytes that ends at the first zero.
    if (!DecodeHexRanges(head, {{168, 200}, {216, 248}, {264, 272}}, &ver)) return kAppNotApplication;
    id.major = ver[0];
    id.minor = ver[1];
    std::size_t n = 2;
    while (n < ver.size() && ver[n] != 0) ++n;
    id.title.assign(reinterpret_cast<const char*>(ver.data()) + 2, n - 2);
  } else {
    return kAppNotApplication;
  }
  if (out != nullptr) *out = id;
  return 0;
}

// FindAppFile in the folder `folder` below `dir`.
int FindAppIn(const qk::FolderHandle& dir, std::string_view folder, const std::string& pattern,
              AppIdentity* out, std::string* file_name) {
  int kind = pattern == "*.sb3" ? kAppSb3 : pattern == "*.xho" ? kAppXho : 0;
  if (kind == 0) return kAppNotFound;
  std::string name;
  if (!FindFirstIn(dir, folder, pattern, &name)) return kAppNotFound;
  const std::string rel = std::string(folder) + "/" + name;
  int r = kAppCannotOpen;
  // A file that cannot be opened is tried again up to 20 times, 50 ms apart, or about one second
  // in all, while a file that opens but holds no header fails at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = ReadHeaderAt(dir, rel, kind, out);
    if (r != kAppCannotOpen) break;
  }
  if (r != 0) return r;
  if (file_name != nullptr) *file_name = name;
  return 0;
}

}  // namespace

bool FindFirstMatching(const std::string& folder, const std::string& pattern, std::string* name) {
  return FindFirstIn(qk::FolderHandle::Anywhere(), folder.empty() ? "." : folder, pattern, name);
}

int ReadAppHeader(const std::string& path, int kind, AppIdentity* out) {
  return ReadHeaderAt(qk::FolderHandle::Anywhere(), path, kind, out);
}

int FindAppFile(const std::string& folder_in, const std::string& pattern, AppIdentity* out,
                std::string* file_name) {
  std::string folder = folder_in;
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  return FindAppIn(qk::FolderHandle::Anywhere(), folder.empty() ? "." : folder, pattern, out,
                   file_name);
}

int AppQuery(const FileEndpoint* ep, const QKCOMM_APP_INFO& request, QKCOMM_APP_INFO* reply) {
  if (reply == nullptr) return kAppNone;
  const std::string sub = GetText(request.path);
  // The sub-folder is looked in beneath the send folder: neither its name nor
  // a symlink on its way leads out.
  const qk::FolderHandle send = qk::FolderHandle::Beneath(SendFolder(ep));
  // rel stays "." when no sub-folder is asked for; otherwise it is the confined path with the send
  // folder's path and its slash cut off, so base/apps becomes apps.
  std::string rel = ".";
  if (!sub.empty()) {
    std::string base = send.path();
    auto confined =
        qk::ConfinePeerName(base, sub, qk::NameEncoding::kCp932, qk::PeerNameKind::kFolder);
    if (!confined) return kAppNone;
    rel = confined->substr(base.size() + 1);
  }

  AppIdentity id;
  std::string found;
  int r = FindAppIn(send, rel, "*.sb3", &id, &found);
  // xho files are tried only when no sb3 file is found; an sb3 file that fails to read ends the
  // query.
  if (r == kAppNotFound) r = FindAppIn(send, rel, "*.xho", &id, &found);
  if (r != 0) return kAppNone;

  // The answer carries the terminal's code page; a name it cannot hold, or
  // one longer than the field, is no answer.
  auto found_cp = qk::cp::Utf8ToCp932(found);
  if (!found_cp) return kAppNone;
  std::string path = sub;
  // The reply path uses backslashes: sub-folder apps and file a.sb3 give apps\a.sb3.
  if (!path.empty() && !qk::cp::EndsWithBackslash(path)) path += '\\';
  path += *found_cp;
  if (!SetText(reply->path, path)) return kAppNone;
  reply->version1 = id.major;
  reply->version2 = id.minor;
  std::memset(reply->text, 0, sizeof reply->text);
  // The title is cut to the field and zero-padded, so a title that fills the field has no
  // terminator, which is why the comparison below stops at the field size.
  std::memcpy(reply->text, id.title.data(), std::min(id.title.size(), sizeof reply->text));

  bool same = request.version1 == reply->version1 && request.version2 == reply->version2 &&
              strncmp(request.text, reply->text, sizeof reply->text) == 0;
  return same ? kAppSame : kAppDifferent;
}

QKCOMM_RESULT SysUpVersion(const FileEndpoint* ep, SysUpVersionRecord* record) {
  if (record == nullptr) return QKCOMM_FILENOTFOUND;
  const std::string name = GetText(record->file);
  const qk::FolderHandle send = qk::FolderHandle::Beneath(SendFolder(ep));
  auto path = qk::ConfinePeerName(send.path(), name, qk::NameEncoding::kCp932);
  if (!path || !send.valid()) return QKCOMM_FILENOTFOUND;
  int fd = OpenRegular(send, std::string_view(*path).substr(send.path().size() + 1));
  if (fd < 0) return QKCOMM_FILENOTFOUND;
  struct stat st;
  uint8_t head[75] = {};
  std::size_t head_len = 0;
  uint8_t tail[6] = {};
  bool tail_ok = false;
  // Files shorter than 8 bytes are refused; otherwise the first 75 bytes and the last 6 are read.
  if (::fstat(fd, &st) == 0 && st.st_size >= 8) {
    head_len = ReadAt(fd, head, sizeof head, 0);
    tail_ok = ReadAt(fd, tail, sizeof tail, st.st_size - 6) == sizeof tail;
  }
  ::close(fd);
  if (head_len < 8 || !tail_ok) return QKCOMM_FILENOTFOUND;

  char version[6] = {};
  if (std::memcmp(head, kSystemProgramSignature, 5) == 0) {
    // A system program with two spaces and a digit from 1 to 3 after the signature puts that
    // digit's character in the high byte of word, keeping the low byte.
    if (head[5] == ' ' && head[6] == ' ' && head[7] >= '1' && head[7] <= '3')
      record->word = static_cast<uint16_t>((record->word & 0x00FF) | (head[7] << 8));
    // The last six bytes hold the version: five digits or zeros with a non-zero first byte, then a
    // zero; for example "12345" followed by a zero gives version 12345.
    if (tail[0] == 0 || tail[5] != 0) return QKCOMM_FILENOTFOUND;
    for (int i = 0; i < 5; ++i) {
      if (tail[i] != 0 && (tail[i] < '0' || tail[i] > '9')) return QKCOMM_FILENOTFOUND;
      version[i] = static_cast<char>(tail[i]);
    }
    std::memcpy(record->version, version, sizeof version);
    return QKCOMM_OK;
  }

  // Other files carry the header text at offset 28, or else at offset 40 with bytes 8 to 27 all
  // zero.
  bool header = head_len >= 28 + kAppHeaderSize && IsHeaderText(head + 28);
  if (!header) {
    if (head_len < 40 + kAppHeaderSize) return QKCOMM_FILENOTFOUND;
    for (int i = 8; i < 28; ++i)
      if (head[i] != 0) return QKCOMM_FILENOTFOUND;
    if (!IsHeaderText(head + 40)) return QKCOMM_FILENOTFOUND;
  }
  // "12.345": up to five digits, at most one '.', exactly three after it;
  // a zero byte ends the text.
  int digits = 0;
  int after_dot = -1;
  // Bytes 1 to 7 hold the version text up to a zero; "12.345" copies 12345 with three digits after
  // the dot, "1.23" fails, and text without a dot is taken as it stands.
  for (int i = 1; i < 8 && head[i] != 0; ++i) {
    uint8_t c = head[i];
    if (c == '.') {
      if (after_dot >= 0) return QKCOMM_FILENOTFOUND;
      after_dot = 0;
    } else if (c >= '0' && c <= '9') {
      if (digits == 5) return QKCOMM_FILENOTFOUND;
      version[digits++] = static_cast<char>(c);
      if (after_dot >= 0) ++after_dot;
    } else {
      return QKCOMM_FILENOTFOUND;
    }
  }
  if (after_dot >= 0 && after_dot != 3) return QKCOMM_FILENOTFOUND;
  std::memcpy(record->version, version, sizeof version);
  record->word = static_cast<uint16_t>((record->word & 0x00FF) | ('0' << 8));
  return QKCOMM_OK;
}
