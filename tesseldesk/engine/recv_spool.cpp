#include "tesseldesk/engine/recv_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/string_table.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/recv_store.h"

namespace tesseldesk {
namespace {

constexpr char kRootName[] = "_spool/";
constexpr char kLockName[] = "lock";
constexpr char kJournalName[] = "journal";
constexpr char kJournalNewName[] = "journal.new";
// A journal larger than this is rewritten with the facts still open.
constexpr uint64_t kCompactBytes = 256 * 1024;
// How much of an appended file before its old length identifies it.
constexpr int64_t kHeadSumBytes = 4096;

// Our own log texts (the system has none for these).
constexpr char kSpoolUnavailableText[] = "受信ファイルの一時保存フォルダを用意できませんでした %1 (%2)";
constexpr char kTakenOverText[] =
    "前回終了できなかった受信処理を引き継ぎました（ファイル%1件：保存%2件、退避%3件、未処理%4件）";
constexpr char kRepairedText[] = "中断された保存を元に戻しました %1";
constexpr char kWorkFoldersText[] =
    "前回終了できなかった作業フォルダ%1個を片付けました（削除%2件、保存%3件、退避%4件、未処理%5件）";
constexpr char kJournalBrokenText[] =
    "受信処理の記録を書き込めません。書き込めるようになるまで受信ファイルを受け取りません %1 (%2)";
constexpr char kJournalMendedText[] = "受信処理の記録を再び書き込めるようになりました %1";
constexpr char kNotSettledText[] = "中断された保存を確かめられないため、後で引き継ぎます %1 (%2)";

// ------------------------------------------------------------ sync seam

std::mutex& SyncMu() {
  static std::mutex mu;
  return mu;
}
std::function<bool(const std::string&)>& SyncHook() {
  static std::function<bool(const std::string&)> hook;
  return hook;
}
std::function<std::size_t(const std::string&)>& WriteFaultHook() {
  static std::function<std::size_t(const std::string&)> hook;
  return hook;
}

std::optional<bool> HookedSync(const std::string& path) {
  std::function<bool(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(SyncMu());
    hook = SyncHook();
  }
  if (!hook) return std::nullopt;
  return hook(path);
}

// A write of the journal (or of its rewrite): all of `bytes`, or false
// with errno; a fault a test set stops it part-way as a full disk does.
bool WriteJournalBytes(int fd, const std::string& bytes) {
  std::function<std::size_t(const std::string&)> fault;
  {
    std::lock_guard<std::mutex> lock(SyncMu());
    fault = WriteFaultHook();
  }
  if (fault) {
    const std::size_t allowed = fault(bytes);
    if (allowed < bytes.size()) {
      if (allowed > 0) qk::fileio::WriteAll(fd, bytes.data(), allowed);
      errno = ENOSPC;
      return false;
    }
  }
  return qk::fileio::WriteAll(fd, bytes.data(), bytes.size());
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsRegular(const std::string& path, struct stat* out = nullptr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

std::string ParentOf(const std::string& folder) {
  std::string p = folder;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  return p.substr(0, slash + 1);
}

// ----------------------------------------------------------- line codec

// A string field: "=" and its bytes, those outside the printable ASCII
// range and '%' written as "%XX".
std::string Enc(const std::string& s) {
  std::string out = "=";
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<std::string> Dec(const std::string& field) {
  if (field.empty() || field[0] != '=') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < field.size(); ++i) {
    if (field[i] != '%') {
      out.push_back(field[i]);
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    unsigned v = 0;
    if (std::sscanf(field.c_str() + i + 1, "%2X", &v) != 1) return std::nullopt;
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return out;
}

uint32_t Checksum(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// One journal line: the fields joined by blanks, a checksum, a line end.
std::string Line(const std::vector<std::string>& fields) {
  std::string body;
  for (const std::string& f : fields) {
    if (!body.empty()) body.push_back(' ');
    body += f;
  }
  char sum[16];
  std::snprintf(sum, sizeof sum, " %08x\n", Checksum(body));
  return body + sum;
}

// The fields of a journal line; nullopt for a torn or damaged one.
std::optional<std::vector<std::string>> Fields(const std::string& line) {
  const std::size_t blank = line.rfind(' ');
  if (blank == std::string::npos || line.size() - blank != 9) return std::nullopt;
  unsigned sum = 0;
  if (std::sscanf(line.c_str() + blank + 1, "%8x", &sum) != 1) return std::nullopt;
  const std::string body = line.substr(0, blank);
  if (Checksum(body) != sum) return std::nullopt;
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= body.size()) {
    std::size_t end = body.find(' ', at);
    if (end == std::string::npos) end = body.size();
    out.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string Num(uint64_t v) { return std::to_string(v); }
std::string SNum(int64_t v) { return std::to_string(v); }

bool ToU64(const std::string& s, uint64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

bool ToI64(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

// The file (device, inode) a journal line's fields record an append to:
// an "S" line of kind append.
std::optional<std::pair<uint64_t, uint64_t>> AppendedFile(const std::vector<std::string>& f) {
  uint64_t dev = 0, ino = 0;
  if (f.size() < 12 || f[0] != "S" || f[2] != "0" || !ToU64(f[8], &dev) || !ToU64(f[9], &ino)) return std::nullopt;
  return std::make_pair(dev, ino);
}


// The version's file name as the operator would read it, without folders,
// cut to a sane length.
std::string ShownLeaf(const VersionMeta& meta) {
  std::string shown = DisplayName(meta.name, meta.encoding);
  const std::size_t slash = shown.find_last_of("/\\");
  if (slash != std::string::npos) shown.erase(0, slash + 1);
  std::string leaf;
  for (char c : shown) leaf.push_back(static_cast<unsigned char>(c) < 0x20 || c == '/' ? '_' : c);
  if (leaf.size() > 100) {
    std::size_t cut = 100;
    while (cut > 0 && (static_cast<unsigned char>(leaf[cut]) & 0xC0) == 0x80) --cut;
    leaf.resize(cut);
  }
  return leaf;
}

// The spool file of version `id`: "<id>_<shown name>".
std::string SpoolLeaf(uint64_t id, const VersionMeta& meta) {
  char head[24];
  std::snprintf(head, sizeof head, "%016" PRIx64 "_", id);
  return head + ShownLeaf(meta);
}

// Copies `from` into a new file `to` (created exclusively) and syncs it.
// False with errno; nothing of `to` is left then.
bool CopySynced(const std::string& from, const std::string& to) {
  qk::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  qk::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;
  bool ok = qk::fileio::CopyRest(in.get(), out.get());
  ok = ok && SyncFile(out.get(), to);
  const int e = errno;
  const int fd = out.release();
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(to.c_str());
    errno = e != 0 ? e : EIO;
  }
  return ok;
}

// How the bytes of a file from an offset on compare with another file.
enum class Match {
  kWhole,    // they begin with all of the other file's bytes
  kPrefix,   // they end within the other file, all equal to its start
  kDiffers,  // a byte differs, or one of the files cannot be read
};

Match CompareAt(int fd, int64_t offset, const std::string& other) {
  qk::UniqueFd b(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat sa, sb;
  if (b.get() < 0 || ::fstat(fd, &sa) != 0 || ::fstat(b.get(), &sb) != 0) return Match::kDiffers;
  const int64_t there = sa.st_size - offset;
  if (there < 0) return Match::kDiffers;
  const int64_t want = std::min<int64_t>(there, sb.st_size);
  char ba[1 << 15], bb[1 << 15];
  int64_t done = 0;
  while (done < want) {
    const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(want - done, sizeof ba));
    if (::pread(fd, ba, n, offset + done) != static_cast<ssize_t>(n) ||
        qk::fileio::ReadFull(b.get(), bb, n) != static_cast<ssize_t>(n) || std::memcmp(ba, bb, n) != 0)
      return Match::kDiffers;
    done += static_cast<int64_t>(n);
  }
  return there >= sb.st_size ? Match::kWhole : Match::kPrefix;
}

// Whether the file at `path` holds exactly the bytes of `other`.
bool SameFile(const std::string& path, const std::string& other) {
  qk::UniqueFd a(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat sa, sb;
  if (a.get() < 0 || ::fstat(a.get(), &sa) != 0 || ::stat(other.c_str(), &sb) != 0 || sa.st_size != sb.st_size)
    return false;
  return CompareAt(a.get(), 0, other) == Match::kWhole;
}

void Log(const std::string& text) { WriteCommLog(kLogSummary, 0, text, 0); }

// --------------------------------------------------- the process's instance

std::mutex g_current_mu;
std::shared_ptr<RecvJournal> g_current;
std::string g_unavailable_logged;  // the data folder whose failure was logged
std::mutex g_recover_mu;
thread_local bool t_in_recovery = false;

// Removes what a folder of the spool root holds that is ours to remove
// (lock, journal, a rewrite), then the folder.
void RemoveInstanceFolder(const std::string& folder) {
  ::unlink((folder + kJournalName).c_str());
  ::unlink((folder + kJournalNewName).c_str());
  ::unlink((folder + kLockName).c_str());
  ::rmdir(folder.c_str());
}

// The start time in an instance's name ("p<pid>-<start>-XXXXXX", hex).
uint64_t StartedOf(const std::string& folder) {
  std::string name = folder;
  while (!name.empty() && name.back() == '/') name.pop_back();
  name = name.substr(name.rfind('/') + 1);
  const std::size_t a = name.find('-');
  const std::size_t b = a == std::string::npos ? a : name.find('-', a + 1);
  if (b == std::string::npos) return 0;
  return std::strtoull(name.substr(a + 1, b - a - 1).c_str(), nullptr, 16);
}

}  // namespace

// ------------------------------------------------------------ sync steps

bool SyncFile(int fd, const std::string& path) {
  if (std::optional<bool> hooked = HookedSync(path)) return *hooked;
  return ::fsync(fd) == 0;
}

bool SyncFolder(const std::string& folder) {
  if (std::optional<bool> hooked = HookedSync(folder.empty() ? "./" : folder)) return *hooked;
  qk::UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  if (::fsync(dir.get()) != 0) return false;
  return ::close(dir.release()) == 0;
}

bool MakeFolderPath(const std::string& folder, std::vector<std::string>* made) {
  std::string p = folder;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return true;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = EEXIST;  // something else has the folder's name
    return false;
  }
  const std::size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolderPath(p.substr(0, slash), made)) return false;
  if (::mkdir(p.c_str(), 0777) == 0) {
    if (made) made->push_back(p + "/");
    return true;
  }
  const int e = errno;
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = e;
  return false;
}

bool SyncMadeFolders(const std::vector<std::string>& made, std::string* failed) {
  // Innermost first: a new folder, then the folder holding its entry.
  std::vector<std::string> folders;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    for (const std::string& g : {*it, ParentOf(*it)})
      if (std::find(folders.begin(), folders.end(), g) == folders.end()) folders.push_back(g);
  }
  for (const std::string& f : folders) {
    if (!SyncFolder(f)) {
      if (failed) *failed = f;
      return false;
    }
  }
  return true;
}

bool RemoveForGood(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return false;
  SyncFolder(path.substr(0, path.rfind('/') + 1));
  return true;
}

void LockWholeFile(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

bool AppendIdentity(int fd, int64_t length, StoreIntent* intent) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  intent->device = uint64_t(st.st_dev);
  intent->inode = uint64_t(st.st_ino);
  intent->birth_ns = 0;
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0)
    intent->birth_ns = int64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
  const int64_t from = std::max<int64_t>(0, length - kHeadSumBytes);
  std::string head(static_cast<std::size_t>(length - from), '\0');
  if (!head.empty() && ::pread(fd, head.data(), head.size(), from) != static_cast<ssize_t>(head.size())) {
    if (errno != EBADF) return false;
    head.clear();  // a file open for writing only: known by the rest
  }
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : head) h = (h ^ c) * 1099511628211ull;
  intent->head_sum = h;
  return true;
}

bool InRecovery() { return t_in_recovery; }

void RetireRecvJournal() {
  StopKeptVersionRetry();
  std::shared_ptr<RecvJournal> journal;
  {
    std::lock_guard<std::mutex> lock(g_current_mu);
    if (!g_current || g_current->pid_ != ::getpid()) return;
    journal = g_current;
    std::lock_guard<std::mutex> inner(journal->mu_);
    for (auto it = journal->kept_.begin(); it != journal->kept_.end();)
      it = Exists(*it) ? std::next(it) : journal->kept_.erase(it);
    if (!journal->versions_.empty() || !journal->stores_.empty() || !journal->work_folders_.empty() ||
        !journal->kept_.empty() || journal->broken_)
      return;
    g_current.reset();
  }
  // The journal first: a folder whose lock has gone holds nothing.
  RemoveInstanceFolder(journal->folder_);
  // The lock goes with the last reference.
}

namespace testing {
void SetStoreSync(std::function<bool(const std::string& path)> sync) {
  std::lock_guard<std::mutex> lock(SyncMu());
  SyncHook() = std::move(sync);
}

void SetJournalWriteFault(std::function<std::size_t(const std::string& bytes)> allow) {
  std::lock_guard<std::mutex> lock(SyncMu());
  WriteFaultHook() = std::move(allow);
}

void ForgetRecvJournal() {
  StopKeptVersionRetry();
  std::lock_guard<std::mutex> lock(g_current_mu);
  g_current.reset();
  g_unavailable_logged.clear();
}
}  // namespace testing

// ------------------------------------------------------------ the journal

RecvJournal::~RecvJournal() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // lets go of the lock
}

std::shared_ptr<RecvJournal> RecvJournal::Current(int* error) {
  bool made = false;
  std::shared_ptr<RecvJournal> journal = Instance(&made, error);
  // A new instance first takes over what dead ones left.
  if (made) RecoverReceivedFiles();
  return journal;
}

std::shared_ptr<RecvJournal> RecvJournal::Instance(bool* made_new, int* error) {
  const std::string data = GetAppFolder();
  std::lock_guard<std::mutex> lock(g_current_mu);
  if (g_current && g_current->pid_ == ::getpid() && g_current->data_folder_ == data) return g_current;
  int e = 0;
  std::shared_ptr<RecvJournal> made = Open(data, &e);
  if (!made) {
    if (error) *error = e;
    if (g_unavailable_logged != data) {
      g_unavailable_logged = data;
      Log(qk::strings::FormatPositional(kSpoolUnavailableText, {data + kRootName, std::to_string(e)}));
    }
    return nullptr;
  }
  g_current = made;
  if (made_new) *made_new = true;
  return made;
}

std::shared_ptr<RecvJournal> RecvJournal::Open(const std::string& data_folder, int* error) {
  auto fail = [error]() -> std::shared_ptr<RecvJournal> {
    *error = errno != 0 ? errno : EIO;
    return nullptr;
  };
  const std::string root = data_folder + kRootName;
  std::vector<std::string> made;
  errno = 0;
  if (!MakeFolderPath(root, &made)) return fail();
  if (!made.empty() && !SyncMadeFolders(made, nullptr)) return fail();
  // Made under a hidden name and renamed once locked, so no other start
  // ever takes an unlocked new instance for a dead one.
  const pid_t pid = ::getpid();
  std::string pattern = root + ".new-p" + std::to_string(pid) + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return fail();
  const std::string fresh = std::string(buf.data()) + "/";
  // Nothing of a failed attempt stays behind.
  auto discard = [&]() -> std::shared_ptr<RecvJournal> {
    const int e = errno;
    RemoveInstanceFolder(fresh);
    errno = e;
    return fail();
  };
  auto journal = std::shared_ptr<RecvJournal>(new RecvJournal());
  journal->data_folder_ = data_folder;
  journal->pid_ = pid;
  journal->lock_fd_ = ::open((fresh + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (journal->lock_fd_ < 0 || ::flock(journal->lock_fd_, LOCK_EX | LOCK_NB) != 0) return discard();
  journal->journal_fd_ = ::open((fresh + kJournalName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (journal->journal_fd_ < 0) return discard();
  // Named by the moment it started, to the nanosecond: a later start takes
  // over dead instances in the order they started.
  const std::string leaf = fresh.substr(0, fresh.size() - 1).substr(fresh.rfind('/', fresh.size() - 2) + 1);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%016" PRIx64,
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  journal->tag_ = "p" + std::to_string(pid) + "-" + stamp + "-" + leaf.substr(leaf.size() - 6);
  const std::string final_folder = root + journal->tag_ + "/";
  if (::rename(fresh.c_str(), final_folder.c_str()) != 0) return discard();
  if (!SyncFolder(final_folder) || !SyncFolder(root)) {
    const int e = errno;
    RemoveInstanceFolder(final_folder);
    errno = e;
    return fail();
  }
  journal->folder_ = final_folder;
  return journal;
}

void RecvJournal::Break(int error) {
  if (broken_) return;
  broken_ = true;
  Log(qk::strings::FormatPositional(kJournalBrokenText, {folder_ + kJournalName, std::to_string(error)}));
  ArmKeptVersionRetry();  // mended as soon as it can be, traffic or not
}

bool RecvJournal::Append(const std::string& line, bool durable) {
  if (broken_ && !Rewrite()) return false;
  if (durable && folder_unsynced_) {
    if (!SyncFolder(folder_)) return false;
    folder_unsynced_ = false;
  }
  if (!WriteJournalBytes(journal_fd_, line)) {
    const int e = errno != 0 ? errno : EIO;
    // A part of a line must never stay: the next one would be glued to it.
    if (::ftruncate(journal_fd_, static_cast<off_t>(bytes_)) != 0) Break(e);
    errno = e;
    return false;
  }
  bytes_ += line.size();
  if (!durable) return true;
  std::optional<bool> hooked = HookedSync(folder_ + kJournalName);
  if (hooked ? *hooked : ::fdatasync(journal_fd_) == 0) return true;
  // Whatever the file holds now is not known to last: it is written anew
  // before anything more is recorded.
  const int e = errno != 0 ? errno : EIO;
  bytes_ -= line.size();
  if (::ftruncate(journal_fd_, static_cast<off_t>(bytes_)) != 0) bytes_ += line.size();
  Break(e);
  errno = e;
  return false;
}

bool RecvJournal::Rewrite() {
  std::string text;
  for (const auto& [id, line] : versions_) text += line;
  for (const auto& [id, lines] : stores_)
    for (const std::string& line : lines) text += line;
  for (const std::string& w : work_folders_) text += Line({"W", Enc(w)});
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (Exists(*it)) {
      text += Line({"X", Enc(*it)});
      ++it;
    } else {
      it = kept_.erase(it);
    }
  }
  // The spool files of the versions done go for good before their records
  // do, or a power cut could bring back a file no record names.
  if (!SyncFolder(folder_)) return false;
  const std::string path = folder_ + kJournalName;
  const std::string fresh = folder_ + kJournalNewName;
  // The descriptor that wrote the new journal goes on writing it: the
  // journal is never replaced by a file this instance could not open.
  qk::UniqueFd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (out.get() < 0 || !WriteJournalBytes(out.get(), text) || !SyncFile(out.get(), fresh) ||
      ::rename(fresh.c_str(), path.c_str()) != 0) {
    const int e = errno != 0 ? errno : EIO;
    ::unlink(fresh.c_str());
    errno = e;
    return false;
  }
  ::close(journal_fd_);
  journal_fd_ = out.release();
  bytes_ = text.size();
  // Until the new entry lasts, no record counts as durable.
  folder_unsynced_ = !SyncFolder(folder_);
  if (broken_) {
    broken_ = false;
    Log(qk::strings::FormatPositional(kJournalMendedText, {path}));
  }
  return true;
}

void RecvJournal::CompactIfLarge() {
  if (bytes_ >= kCompactBytes) Rewrite();  // on failure the long journal stays; nothing is lost
}

bool RecvJournal::Writable() {
  std::lock_guard<std::mutex> lock(mu_);
  return !broken_ || Rewrite();
}

std::optional<SpooledVersion> RecvJournal::Spool(const std::string& file, const VersionMeta& meta, int* error) {
  auto fail = [&](int e) -> std::optional<SpooledVersion> {
    if (error) *error = e;
    return std::nullopt;
  };
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_ && !Rewrite()) return fail(errno != 0 ? errno : EIO);
    id = next_id_++;
  }
  SpooledVersion v;
  v.id = id;
  v.meta = meta;
  v.path = folder_ + SpoolLeaf(id, meta);
  bool moved = ::rename(file.c_str(), v.path.c_str()) == 0;
  if (!moved) {
    if (errno != EXDEV) return fail(errno);
    // Another file system: a synced copy takes the file's place.
    if (!CopySynced(file, v.path)) return fail(errno);
  } else {
    qk::UniqueFd in(::open(v.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0 || !SyncFile(in.get(), v.path)) {
      const int e = errno != 0 ? errno : EIO;
      ::rename(v.path.c_str(), file.c_str());
      return fail(e);
    }
  }
  auto undo = [&](int e) {
    if (moved) {
      ::rename(v.path.c_str(), file.c_str());
    } else {
      ::unlink(v.path.c_str());
    }
    return fail(e);
  };
  if (!SyncFolder(folder_)) return undo(errno);
  const std::string line =
      Line({"V", Num(id), std::to_string(static_cast<int>(meta.encoding)), std::to_string(meta.same_file_mode),
            std::to_string(meta.exist_sub_recv_dir), std::to_string(meta.terminal_id), Enc(meta.recv_folder),
            Enc(meta.name), Enc(v.path)});
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!Append(line, true)) {
      const int e = errno != 0 ? errno : EIO;
      return undo(e);
    }
    versions_[id] = line;
  }
  // The copy's source goes once the version is safe.
  if (!moved) ::unlink(file.c_str());
  return v;
}

void RecvJournal::Unspool(const SpooledVersion& version) {
  // The file first: a record without its file is passed over at a start.
  ::unlink(version.path.c_str());
  Unkeep(version.id);
  VersionDone(version.id);
}

void RecvJournal::VersionDone(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  kept_versions_.erase(id);
  auto it = versions_.find(id);
  if (it == versions_.end()) return;
  versions_.erase(it);
  // Not synced: a lost record leaves a version whose file has gone, which
  // a start passes over.
  Append(Line({"D", Num(id)}), false);
  CompactIfLarge();
}

void RecvJournal::KeepVersion(const SpooledVersion& version) {
  std::lock_guard<std::mutex> lock(mu_);
  if (versions_.count(version.id) > 0) kept_versions_[version.id] = version;
}

std::vector<SpooledVersion> RecvJournal::KeptVersions() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SpooledVersion> out;
  for (const auto& [id, v] : kept_versions_) out.push_back(v);
  return out;
}

void RecvJournal::Unkeep(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  kept_versions_.erase(id);
}

uint64_t RecvJournal::NewStoreId() {
  std::lock_guard<std::mutex> lock(mu_);
  return next_id_++;
}

std::string RecvJournal::TempName(const std::string& folder, const std::string& file, uint64_t id) const {
  const std::string leaf = file.size() > 150 ? file.substr(0, 150) : file;
  char tail[40];
  std::snprintf(tail, sizeof tail, ".%" PRIx64 ".tmp", id);
  return folder + "." + leaf + ".qk" + tag_ + tail;
}

bool RecvJournal::BeginStore(uint64_t id, const StoreIntent& s) {
  const std::string line =
      Line({"S", Num(id), std::to_string(static_cast<int>(s.kind)), std::to_string(s.mode), Enc(s.source),
            Enc(s.destination), Enc(s.temp), SNum(s.old_length), Num(s.device), Num(s.inode),
            SNum(s.source_length), s.existed ? "1" : "0", SNum(s.birth_ns), Num(s.head_sum)});
  std::lock_guard<std::mutex> lock(mu_);
  if (!Append(line, true)) return false;
  stores_[id].push_back(line);
  return true;
}

bool RecvJournal::NoteFinal(uint64_t id, const std::string& final_path, uint64_t device, uint64_t inode) {
  // Durable before the rename: a start must know which file the store
  // made, or it would store the version a second time.
  const std::string line = Line({"F", Num(id), Enc(final_path), Num(device), Num(inode)});
  std::lock_guard<std::mutex> lock(mu_);
  if (!Append(line, true)) return false;
  auto it = stores_.find(id);
  if (it != stores_.end()) it->second.push_back(line);
  return true;
}

bool RecvJournal::EndStore(uint64_t id, StoreEnd end, bool durable) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool ok = Append(Line({"E", Num(id), std::to_string(static_cast<int>(end))}), durable);
  stores_.erase(id);
  // A store that stays open in the file while the file it appended to goes
  // on being changed could be undone wrongly: nothing more is recorded
  // until the journal has been written anew without it.
  if (!ok) Break(errno);
  CompactIfLarge();
  return ok;
}

bool RecvJournal::HasOpenAppendOn(uint64_t device, uint64_t inode) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, lines] : stores_) {
    std::optional<std::vector<std::string>> f = Fields(lines.front().substr(0, lines.front().size() - 1));
    if (f && AppendedFile(*f) == std::make_pair(device, inode)) return true;
  }
  return false;
}

void RecvJournal::AddWorkFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!work_folders_.insert(folder).second) return;
  // A start clears only the work folders its journal names: one that is
  // not recorded is, as soon as the journal can be written anew.
  if (!Append(Line({"W", Enc(folder)}), true)) Break(errno);
}

void RecvJournal::ForgetWorkFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mu_);
  if (work_folders_.erase(folder) == 0) return;
  Append(Line({"w", Enc(folder)}), false);
  CompactIfLarge();
}

void RecvJournal::Kept(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  kept_.insert(path);
  // A start would delete a kept file its journal does not name.
  if (!Append(Line({"X", Enc(path)}), true)) Break(errno);
}

// ------------------------------------------- other instances' open appends

namespace {

// What this process has read of another instance's journal: how far, and
// the appends still open there by store id.
struct ScanState {
  uint64_t journal_inode = 0;
  uint64_t offset = 0;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> open_appends;
};
std::mutex g_scan_mu;
std::map<std::string, ScanState> g_scan;

// Reads the lines added to `folder`'s journal since the last look.
// REQUIRES: g_scan_mu.
void ScanJournal(const std::string& folder, ScanState* st) {
  qk::UniqueFd fd(::open((folder + kJournalName).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat s;
  if (fd.get() < 0 || ::fstat(fd.get(), &s) != 0) {
    *st = ScanState{};
    return;
  }
  if (uint64_t(s.st_ino) != st->journal_inode || uint64_t(s.st_size) < st->offset) {
    *st = ScanState{};  // written anew: from its start
    st->journal_inode = uint64_t(s.st_ino);
  }
  if (uint64_t(s.st_size) == st->offset) return;
  std::string text(static_cast<std::size_t>(uint64_t(s.st_size) - st->offset), '\0');
  const ssize_t got = ::pread(fd.get(), text.data(), text.size(), static_cast<off_t>(st->offset));
  if (got <= 0) return;
  text.resize(static_cast<std::size_t>(got));
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    std::optional<std::vector<std::string>> f = Fields(text.substr(at, end - at));
    at = end + 1;
    if (!f || f->size() < 2) continue;
    uint64_t id = 0;
    if (!ToU64((*f)[1], &id)) continue;
    if (std::optional<std::pair<uint64_t, uint64_t>> file = AppendedFile(*f)) {
      st->open_appends[id] = *file;
    } else if ((*f)[0] == "E") {
      st->open_appends.erase(id);
    }
  }
  st->offset += at;
}

}  // namespace

std::vector<std::string> OpenAppendsOfOthers(uint64_t device, uint64_t inode) {
  std::string own;
  {
    std::lock_guard<std::mutex> lock(g_current_mu);
    if (g_current && g_current->pid() == ::getpid()) own = g_current->folder();
  }
  const std::string root = GetAppFolder() + kRootName;
  std::vector<std::string> folders;
  if (DIR* dir = ::opendir(root.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] == 'p') folders.push_back(root + e->d_name + "/");
    ::closedir(dir);
  }
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(g_scan_mu);
  for (auto it = g_scan.begin(); it != g_scan.end();)
    it = std::find(folders.begin(), folders.end(), it->first) == folders.end() ? g_scan.erase(it) : std::next(it);
  for (const std::string& folder : folders) {
    if (folder == own) continue;
    ScanState& st = g_scan[folder];
    ScanJournal(folder, &st);
    for (const auto& [id, file] : st.open_appends) {
      if (file.first == device && file.second == inode) {
        out.push_back(folder);
        break;
      }
    }
  }
  return out;
}

// ------------------------------------------------------------- recovery

namespace {

struct DeadStore {
  uint64_t id = 0;
  StoreIntent intent;
  std::string final_path;
  uint64_t final_device = 0, final_inode = 0;  // 0: not recorded
  bool ended = false;
  StoreEnd end = StoreEnd::kFailed;
  bool complete = false;  // found complete: its source goes
};

struct DeadInstance {
  std::string folder;  // ends in '/'
  int lock_fd = -1;
  std::map<uint64_t, SpooledVersion> versions;
  std::vector<DeadStore> stores;  // in journal order
  std::set<std::string> work_folders;
  std::set<std::string> kept;
  bool damaged = false;     // a line other than the last one could not be read
  uint64_t whole_end = 0;   // the length up to its last whole line
  int journal_fd = -1;      // open for the records this start adds
  bool unsettled = false;   // a store could not be settled: the instance waits
};

// Reads the journal of a dead instance. A torn last line (a write the
// process did not finish) is what never happened; a damaged line before
// others is noted: what it said is unknown.
void ReadJournal(DeadInstance* d) {
  std::string text;
  if (!qk::fileio::ReadFile(d->folder + kJournalName, text)) return;
  std::map<uint64_t, std::size_t> store_at;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // torn last line
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    d->whole_end = at;
    std::optional<std::vector<std::string>> f = Fields(line);
    if (!f || f->empty()) {
      // The last line may have been cut by a power cut in the middle of a
      // record; one with lines after it is damaged.
      if (at < text.size()) d->damaged = true;
      continue;
    }
    const std::vector<std::string>& v = *f;
    const std::string& kind = v[0];
    uint64_t id = 0;
    if (kind == "V" && v.size() == 9 && ToU64(v[1], &id)) {
      SpooledVersion dv;
      int64_t enc = 0, mode = 0, sub = 0, term = 0;
      auto recv = Dec(v[6]), name = Dec(v[7]), path = Dec(v[8]);
      if (!ToI64(v[2], &enc) || !ToI64(v[3], &mode) || !ToI64(v[4], &sub) || !ToI64(v[5], &term) || !recv ||
          !name || !path)
        continue;
      dv.id = id;
      dv.path = *path;
      dv.meta.encoding = enc == 1 ? qk::NameEncoding::kUtf8 : qk::NameEncoding::kCp932;
      dv.meta.same_file_mode = static_cast<int>(mode);
      dv.meta.exist_sub_recv_dir = static_cast<int>(sub);
      dv.meta.terminal_id = static_cast<uint16_t>(term);
      dv.meta.recv_folder = *recv;
      dv.meta.name = *name;
      d->versions[id] = dv;
    } else if (kind == "D" && v.size() == 2 && ToU64(v[1], &id)) {
      d->versions.erase(id);
    } else if (kind == "S" && (v.size() == 12 || v.size() == 14) && ToU64(v[1], &id)) {
      DeadStore s;
      s.id = id;
      int64_t k = 0, mode = 0;
      auto src = Dec(v[4]), dest = Dec(v[5]), temp = Dec(v[6]);
      if (!ToI64(v[2], &k) || !ToI64(v[3], &mode) || !src || !dest || !temp ||
          !ToI64(v[7], &s.intent.old_length) || !ToU64(v[8], &s.intent.device) ||
          !ToU64(v[9], &s.intent.inode) || !ToI64(v[10], &s.intent.source_length))
        continue;
      if (v.size() == 14 && (!ToI64(v[12], &s.intent.birth_ns) || !ToU64(v[13], &s.intent.head_sum))) continue;
      s.intent.kind = static_cast<StoreKind>(k);
      s.intent.mode = static_cast<int>(mode);
      s.intent.source = *src;
      s.intent.destination = *dest;
      s.intent.temp = *temp;
      s.intent.existed = v[11] == "1";
      if (v.size() == 12) s.intent.birth_ns = -1;  // an older record: no more is known of the file
      store_at[id] = d->stores.size();
      d->stores.push_back(s);
    } else if (kind == "F" && (v.size() == 3 || v.size() == 5) && ToU64(v[1], &id)) {
      auto final_path = Dec(v[2]);
      auto it = store_at.find(id);
      if (final_path && it != store_at.end()) {
        DeadStore& s = d->stores[it->second];
        s.final_path = *final_path;
        s.final_device = s.final_inode = 0;
        if (v.size() == 5 && (!ToU64(v[3], &s.final_device) || !ToU64(v[4], &s.final_inode)))
          s.final_device = s.final_inode = 0;
      }
    } else if (kind == "E" && v.size() == 3 && ToU64(v[1], &id)) {
      auto it = store_at.find(id);
      int64_t end = 0;
      if (it != store_at.end() && ToI64(v[2], &end) && end >= 0 && end <= 3) {
        d->stores[it->second].ended = true;
        d->stores[it->second].end = static_cast<StoreEnd>(end);
      }
    } else if (kind == "W" && v.size() == 2) {
      if (auto p = Dec(v[1])) d->work_folders.insert(*p);
    } else if (kind == "w" && v.size() == 2) {
      if (auto p = Dec(v[1])) d->work_folders.erase(*p);
    } else if (kind == "X" && v.size() == 2) {
      if (auto p = Dec(v[1])) d->kept.insert(*p);
    }
  }
}

// Opens a dead instance's journal for the records this start adds, cut
// back to its last whole line first (a record glued to a torn one would
// be lost). False when it cannot be.
bool OpenForRecords(DeadInstance* d) {
  if (d->journal_fd >= 0) return true;
  const std::string path = d->folder + kJournalName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 ||
      (uint64_t(st.st_size) > d->whole_end && ::ftruncate(fd, static_cast<off_t>(d->whole_end)) != 0)) {
    ::close(fd);
    return false;
  }
  d->journal_fd = fd;
  return true;
}

// Records durably in a dead instance's journal how store `s` ended.
bool RecordEnd(DeadInstance* d, DeadStore& s, StoreEnd end) {
  if (!OpenForRecords(d)) return false;
  const std::string line = Line({"E", Num(s.id), std::to_string(static_cast<int>(end))});
  if (!WriteJournalBytes(d->journal_fd, line)) {
    const int e = errno;
    ::ftruncate(d->journal_fd, static_cast<off_t>(d->whole_end));
    errno = e;
    return false;
  }
  std::optional<bool> hooked = HookedSync(d->folder + kJournalName);
  if (!(hooked ? *hooked : ::fdatasync(d->journal_fd) == 0)) {
    const int e = errno;
    ::ftruncate(d->journal_fd, static_cast<off_t>(d->whole_end));
    errno = e;
    return false;
  }
  d->whole_end += line.size();
  s.ended = true;
  s.end = end;
  return true;
}

// Whether the appended file is still the one store `s` appended to.
bool SameAppendedFile(int fd, const StoreIntent& in) {
  StoreIntent now;
  if (!AppendIdentity(fd, in.old_length, &now)) return false;
  if (now.device != in.device || now.inode != in.inode) return false;
  if (in.birth_ns < 0) return true;  // an older record knows no more
  if (in.birth_ns != 0 && now.birth_ns != 0 && in.birth_ns != now.birth_ns) return false;
  return now.head_sum == in.head_sum;
}

// Whether a store whose source has gone reached its destination (the
// source goes only once the store is durable, or rescued).
bool DestinationShows(const DeadStore& s) {
  const StoreIntent& in = s.intent;
  struct stat st;
  switch (in.kind) {
    case StoreKind::kCreate:
      if (s.final_path.empty() || !IsRegular(s.final_path, &st)) return false;
      return s.final_inode == 0 || (uint64_t(st.st_dev) == s.final_device && uint64_t(st.st_ino) == s.final_inode);
    case StoreKind::kReplace:
      return IsRegular(in.destination);
    case StoreKind::kAppend:
      return IsRegular(in.destination, &st) && uint64_t(st.st_ino) == in.inode &&
             st.st_size >= in.old_length + in.source_length;
  }
  return false;
}

// Settles an interrupted append under the file's lock: found whole, cut
// back to its old length, or found not to be there. No other store
// appends to a file while an append of a dead instance on it is open, so
// what follows the old length is this store's bytes alone.
std::optional<StoreEnd> SettleAppend(DeadInstance* d, DeadStore& s, RecoveryReport* report) {
  const StoreIntent& in = s.intent;
  qk::UniqueFd fd(::open(in.destination.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return StoreEnd::kPutBack;  // gone: nothing of it is there
  LockWholeFile(fd.get());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !SameAppendedFile(fd.get(), in)) return StoreEnd::kPutBack;
  StoreEnd end = StoreEnd::kPutBack;
  if (st.st_size > in.old_length) {
    const Match m = CompareAt(fd.get(), in.old_length, in.source);
    if (m == Match::kWhole) {
      s.complete = true;
      end = StoreEnd::kStored;
    } else if (m == Match::kPrefix) {
      // Torn: what it wrote goes.
      if (::ftruncate(fd.get(), in.old_length) != 0 || !SyncFile(fd.get(), in.destination)) {
        Log(qk::strings::FormatPositional(kNotSettledText, {in.destination, std::to_string(errno)}));
        return std::nullopt;
      }
      ++report->repaired;
      Log(qk::strings::FormatPositional(kRepairedText, {in.destination}));
    }
  }
  // Recorded before the lock goes, so no other store appends onto a state
  // a later start could misread.
  if (!RecordEnd(d, s, end)) {
    s.complete = false;
    Log(qk::strings::FormatPositional(kNotSettledText, {d->folder + kJournalName, std::to_string(errno)}));
    return std::nullopt;
  }
  return end;
}

// Settles store `i` of `d` (one the instance never ended).
void SettleStore(DeadInstance* d, std::size_t i, RecoveryReport* report) {
  DeadStore& s = d->stores[i];
  const StoreIntent& in = s.intent;
  if (!in.temp.empty() && IsRegular(in.temp)) ::unlink(in.temp.c_str());
  if (!IsRegular(in.source)) {
    // The source went after the store was safe; a record of the end was
    // lost. Said to be stored when the destination shows it.
    if (DestinationShows(s)) {
      ++report->completed;
      LogStored(in.destination, in.mode, in.existed);
    }
    if (!RecordEnd(d, s, StoreEnd::kStored)) d->unsettled = true;
    return;
  }
  std::optional<StoreEnd> end;
  switch (in.kind) {
    case StoreKind::kAppend:
      end = SettleAppend(d, s, report);
      break;
    case StoreKind::kCreate: {
      struct stat st;
      if (!s.final_path.empty() && IsRegular(s.final_path, &st)) {
        s.complete = s.final_inode != 0
                         ? uint64_t(st.st_dev) == s.final_device && uint64_t(st.st_ino) == s.final_inode
                         : SameFile(s.final_path, in.source);
      }
      break;
    }
    case StoreKind::kReplace: {
      s.complete = IsRegular(in.destination) && SameFile(in.destination, in.source);
      // A later store of the instance that replaced the file again leaves
      // nothing of this one to do: storing it now would put back an older
      // version.
      for (std::size_t j = i + 1; j < d->stores.size() && !s.complete; ++j) {
        const DeadStore& later = d->stores[j];
        if (later.intent.destination != in.destination) continue;
        s.complete = (later.ended && later.end == StoreEnd::kStored) ||
                     (!later.ended && IsRegular(later.intent.source) &&
                      SameFile(in.destination, later.intent.source));
      }
      break;
    }
  }
  if (in.kind != StoreKind::kAppend) {
    end = s.complete ? StoreEnd::kStored : StoreEnd::kPutBack;
    if (!RecordEnd(d, s, *end)) end.reset();
  }
  if (!end) {
    s.complete = false;
    d->unsettled = true;
    return;
  }
  if (s.complete) {
    RemoveForGood(in.source);
    ++report->completed;
    // The store was whole when the process died, before it could say so.
    LogStored(in.destination, in.mode, in.existed);
  }
}

// The dead instances of `root`, each locked by this process, oldest first.
std::vector<DeadInstance> LockDeadInstances(const std::string& root, const std::string& own) {
  std::vector<DeadInstance> out;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) names.push_back(e->d_name);
  ::closedir(dir);
  for (const std::string& name : names) {
    if (name.rfind(".new-p", 0) == 0) {
      // An instance that died while it was being made holds nothing.
      const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + 6));
      if (pid > 0 && qk::QueryPid(pid) != qk::PidState::kRunning) RemoveInstanceFolder(root + name + "/");
      continue;
    }
    if (name.empty() || name[0] != 'p') continue;
    const std::string folder = root + name + "/";
    if (folder == own) continue;
    // A live instance holds its lock file to its end; one whose lock file
    // went was being removed when its process died.
    const int fd = ::open((folder + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // a live instance, or another start takes it over
      continue;
    }
    DeadInstance d;
    d.folder = folder;
    d.lock_fd = fd;
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const DeadInstance& a, const DeadInstance& b) {
    return StartedOf(a.folder) < StartedOf(b.folder);
  });
  return out;
}

struct InRecoveryScope {
  InRecoveryScope() { t_in_recovery = true; }
  ~InRecoveryScope() { t_in_recovery = false; }
};

}  // namespace

RecoveryReport RecoverReceivedFiles() {
  std::lock_guard<std::mutex> one_at_a_time(g_recover_mu);
  InRecoveryScope scope;
  RecoveryReport report;
  // The stores below record their steps in this process's own instance.
  std::shared_ptr<RecvJournal> own = RecvJournal::Instance(nullptr);
  const std::string root = GetAppFolder() + kRootName;
  std::vector<DeadInstance> dead = LockDeadInstances(root, own ? own->folder() : std::string());
  if (dead.empty()) return report;
  report.instances = dead.size();
  for (DeadInstance& d : dead) ReadJournal(&d);

  // 1. Every interrupted store of every dead instance is settled first: a
  // recovery that was killed itself left stores of files of older ones.
  // Each is recorded as settled in its instance's journal before anything
  // else changes its file, so a start killed after this never undoes what
  // was appended since.
  for (DeadInstance& d : dead)
    for (std::size_t i = 0; i < d.stores.size(); ++i)
      if (!d.stores[i].ended) SettleStore(&d, i, &report);

  // 2. Versions in the order received; work folders; then the instance goes.
  std::size_t rescued_versions = 0, stored_versions = 0, left_versions = 0, taken = 0;
  std::size_t wf_removed = 0, wf_stored = 0, wf_rescued = 0, wf_left = 0, wf_count = 0;
  for (DeadInstance& d : dead) {
    if (d.unsettled) {
      // A store whose end could not be recorded: nothing of the instance
      // is stored before it can be (a later start, or a later store).
      for (const auto& [id, v] : d.versions)
        if (IsRegular(v.path)) ++taken, ++left_versions;
      if (d.journal_fd >= 0) ::close(d.journal_fd);
      ::close(d.lock_fd);
      continue;
    }
    // How each source's last store ended.
    std::map<std::string, StoreEnd> ends;
    for (const DeadStore& s : d.stores)
      if (s.ended) ends[s.intent.source] = s.end;
    for (auto& [id, v] : d.versions) {
      if (!IsRegular(v.path)) continue;
      ++taken;
      auto e = ends.find(v.path);
      StoreOutcome outcome = StoreOutcome::kKept;
      if (e != ends.end() && e->second == StoreEnd::kStored) {
        // Stored (and logged) before; only its spool file was left.
        RemoveForGood(v.path);
        outcome = Exists(v.path) ? StoreOutcome::kKept : StoreOutcome::kStored;
      } else if (e != ends.end() && e->second == StoreEnd::kStoredUnsynced) {
        // It stands where it was stored, but may not have lasted: the
        // operator has it.
        outcome = RescueKeptFile(v.path, ShownLeaf(v.meta)) ? StoreOutcome::kRescued : StoreOutcome::kKept;
      } else {
        StoreTakenOverVersion(v, &outcome);
      }
      if (outcome == StoreOutcome::kStored) ++stored_versions;
      if (outcome == StoreOutcome::kRescued) ++rescued_versions;
      if (outcome == StoreOutcome::kKept) ++left_versions;
    }
    // The stores begun from a work folder are done again; a file kept for
    // the operator is rescued; any other file there never reached a
    // terminal's OK (or the terminal still has it) and goes.
    std::map<std::string, const DeadStore*> begun;
    for (const DeadStore& s : d.stores)
      if (!s.complete && (s.end == StoreEnd::kPutBack || !s.ended)) begun[s.intent.source] = &s;
    for (const std::string& w : d.work_folders) {
      std::string folder = AddBackslash(w);
      struct stat st;
      if (::stat(folder.c_str(), &st) != 0) continue;
      ++wf_count;
      std::vector<std::string> files = FilesBelow(folder, false);
      for (const std::string& rel : files) {
        const std::string path = folder + rel;
        if (d.kept.count(path) > 0) {
          if (RescueKeptFile(path, rel.substr(rel.rfind('/') + 1))) {
            ++wf_rescued;
          } else {
            ++wf_left;
          }
          continue;
        }
        auto b = begun.find(path);
        if (b != begun.end() && IsRegular(path)) {
          int error = 0;
          StoreOutcome outcome = StoreOutcome::kKept;
          StoreReceivedFile(path, b->second->intent.destination, b->second->intent.mode, &error, nullptr, &outcome);
          if (outcome == StoreOutcome::kKept) {
            ++wf_left;
          } else {
            ++wf_stored;
          }
          continue;
        }
        if (::unlink(path.c_str()) == 0) ++wf_removed;
      }
      RemoveFolderTree(folder);
    }
    // What is left of the instance: spool files no version names go (taken
    // before the terminal heard OK). When a damaged line may have named
    // one, it is rescued instead: its terminal may have heard OK.
    std::set<std::string> named;
    for (const auto& [id, v] : d.versions) named.insert(v.path);
    std::vector<std::string> rest = FilesBelow(d.folder, false);
    bool empty = true;
    for (const std::string& rel : rest) {
      if (rel == kLockName || rel == kJournalName) continue;
      const std::string path = d.folder + rel;
      if (named.count(path) > 0) {
        if (Exists(path)) empty = false;
        continue;
      }
      if (d.damaged && rel != kJournalNewName) {
        const std::size_t cut = rel.find('_');
        if (RescueKeptFile(path, cut == std::string::npos ? rel : rel.substr(cut + 1))) {
          ++rescued_versions;
          ++taken;
        } else {
          ++left_versions;
          ++taken;
          empty = false;
        }
        continue;
      }
      if (::unlink(path.c_str()) != 0) empty = false;
    }
    if (d.journal_fd >= 0) ::close(d.journal_fd);
    if (empty) RemoveInstanceFolder(d.folder);
    ::close(d.lock_fd);
  }
  SyncFolder(root);
  report.versions = taken;
  report.stored = stored_versions;
  report.rescued = rescued_versions + wf_rescued;
  report.left = left_versions + wf_left;
  report.work_folders = wf_count;
  report.work_files_removed = wf_removed;
  report.work_files_stored = wf_stored;
  if (taken > 0) {
    Log(qk::strings::FormatPositional(kTakenOverText,
                                      {std::to_string(taken), std::to_string(stored_versions),
                                       std::to_string(rescued_versions), std::to_string(left_versions)}));
  }
  if (wf_count > 0) {
    Log(qk::strings::FormatPositional(kWorkFoldersText,
                                      {std::to_string(wf_count), std::to_string(wf_removed), std::to_string(wf_stored),
                                       std::to_string(wf_rescued), std::to_string(wf_left)}));
  }
  return report;
}

}  // namespace tesseldesk
