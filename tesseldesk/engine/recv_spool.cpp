#include "tesseldesk/engine/recv_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// A journal larger than this is rewritten with the facts still open.
constexpr uint64_t kCompactBytes = 256 * 1024;

// Our own log texts (the system has none for these).
constexpr char kSpoolUnavailableText[] = "受信ファイルの一時保存フォルダを用意できませんでした %1 (%2)";
constexpr char kTakenOverText[] =
    "前回終了できなかった受信処理を引き継ぎました（ファイル%1件：保存%2件、退避%3件、未処理%4件）";
constexpr char kRepairedText[] = "中断された保存を元に戻しました %1";
constexpr char kWorkFoldersText[] =
    "前回終了できなかった作業フォルダ%1個を片付けました（削除%2件、保存%3件、退避%4件、未処理%5件）";

// ------------------------------------------------------------ sync seam

std::mutex& SyncMu() {
  static std::mutex mu;
  return mu;
}
std::function<bool(const std::string&)>& SyncHook() {
  static std::function<bool(const std::string&)> hook;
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

// Whether the file at `path` holds exactly the bytes of `other` from
// `offset` on (to its end when `whole`).
bool SameBytes(const std::string& path, int64_t offset, const std::string& other, bool whole) {
  qk::UniqueFd a(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  qk::UniqueFd b(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
  if (a.get() < 0 || b.get() < 0) return false;
  struct stat sa, sb;
  if (::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0) return false;
  if (sa.st_size - offset < sb.st_size) return false;
  if (whole && sa.st_size - offset != sb.st_size) return false;
  if (::lseek(a.get(), offset, SEEK_SET) != offset) return false;
  char ba[1 << 15], bb[1 << 15];
  int64_t left = sb.st_size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(left, sizeof ba));
    if (qk::fileio::ReadFull(a.get(), ba, want) != static_cast<ssize_t>(want) ||
        qk::fileio::ReadFull(b.get(), bb, want) != static_cast<ssize_t>(want))
      return false;
    if (std::memcmp(ba, bb, want) != 0) return false;
    left -= static_cast<int64_t>(want);
  }
  return true;
}


void Log(const std::string& text) { WriteCommLog(kLogSummary, 0, text, 0); }

// --------------------------------------------------- the process's instance

std::mutex g_current_mu;
std::shared_ptr<RecvJournal> g_current;
std::string g_unavailable_logged;  // the data folder whose failure was logged
std::mutex g_recover_mu;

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

void RetireRecvJournal() {
  std::shared_ptr<RecvJournal> journal;
  {
    std::lock_guard<std::mutex> lock(g_current_mu);
    if (!g_current || g_current->pid_ != ::getpid()) return;
    journal = g_current;
    std::lock_guard<std::mutex> inner(journal->mu_);
    for (auto it = journal->kept_.begin(); it != journal->kept_.end();)
      it = Exists(*it) ? std::next(it) : journal->kept_.erase(it);
    if (!journal->versions_.empty() || !journal->stores_.empty() || !journal->work_folders_.empty() ||
        !journal->kept_.empty())
      return;
    g_current.reset();
  }
  const std::string folder = journal->folder_;
  ::unlink((folder + kJournalName).c_str());
  ::unlink((folder + kLockName).c_str());
  ::rmdir(folder.c_str());
  // The lock goes with the last reference.
}

namespace testing {
void SetStoreSync(std::function<bool(const std::string& path)> sync) {
  std::lock_guard<std::mutex> lock(SyncMu());
  SyncHook() = std::move(sync);
}

void ForgetRecvJournal() {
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

std::shared_ptr<RecvJournal> RecvJournal::Current() {
  bool made = false;
  std::shared_ptr<RecvJournal> journal = Instance(&made);
  // A new instance first takes over what dead ones left.
  if (made) RecoverReceivedFiles();
  return journal;
}

std::shared_ptr<RecvJournal> RecvJournal::Instance(bool* made_new) {
  const std::string data = GetAppFolder();
  std::lock_guard<std::mutex> lock(g_current_mu);
  if (g_current && g_current->pid_ == ::getpid() && g_current->data_folder_ == data) return g_current;
  int error = 0;
  std::shared_ptr<RecvJournal> made = Open(data, &error);
  if (!made) {
    if (g_unavailable_logged != data) {
      g_unavailable_logged = data;
      Log(qk::strings::FormatPositional(kSpoolUnavailableText, {data + kRootName, std::to_string(error)}));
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
  const std::string fresh = buf.data();
  auto journal = std::shared_ptr<RecvJournal>(new RecvJournal());
  journal->data_folder_ = data_folder;
  journal->pid_ = pid;
  journal->lock_fd_ = ::open((fresh + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (journal->lock_fd_ < 0 || ::flock(journal->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    RemoveFolderTree(fresh);  // (a lock file stays; the next start removes it)
    errno = e;
    return fail();
  }
  journal->journal_fd_ =
      ::open((fresh + "/" + kJournalName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (journal->journal_fd_ < 0) return fail();
  const std::string leaf = fresh.substr(fresh.rfind('/') + 1);  // ".new-p<pid>-XXXXXX"
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%" PRIx64, static_cast<uint64_t>(std::time(nullptr)));
  journal->tag_ = "p" + std::to_string(pid) + "-" + stamp + "-" + leaf.substr(leaf.size() - 6);
  const std::string final_folder = root + journal->tag_;
  if (::rename(fresh.c_str(), final_folder.c_str()) != 0) return fail();
  if (!SyncFolder(final_folder + "/") || !SyncFolder(root)) return fail();
  journal->folder_ = final_folder + "/";
  return journal;
}

bool RecvJournal::Append(const std::string& line, bool durable) {
  if (qk::fileio::WriteAll(journal_fd_, line.data(), line.size())) {
    bytes_ += line.size();
    if (!durable) return true;
    if (std::optional<bool> hooked = HookedSync(folder_ + kJournalName)) return *hooked;
    return ::fdatasync(journal_fd_) == 0;
  }
  return false;
}

void RecvJournal::CompactIfLarge() {
  if (bytes_ < kCompactBytes) return;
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
  const std::string path = folder_ + kJournalName;
  const std::string fresh = path + ".new";
  qk::UniqueFd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0 || !qk::fileio::WriteAll(out.get(), text.data(), text.size()) ||
      !SyncFile(out.get(), fresh)) {
    ::unlink(fresh.c_str());
    return;  // the long journal stays; nothing is lost
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return;
  }
  SyncFolder(folder_);
  qk::UniqueFd appended(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (appended.get() < 0) return;  // the old descriptor still writes the unlinked file: next time
  ::close(journal_fd_);
  journal_fd_ = appended.release();
  bytes_ = text.size();
}

std::optional<SpooledVersion> RecvJournal::Spool(const std::string& file, const VersionMeta& meta, int* error) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
  }
  SpooledVersion v;
  v.id = id;
  v.meta = meta;
  v.path = folder_ + SpoolLeaf(id, meta);
  auto fail = [&](int e) -> std::optional<SpooledVersion> {
    if (error) *error = e;
    return std::nullopt;
  };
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

void RecvJournal::VersionDone(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = versions_.find(id);
  if (it == versions_.end()) return;
  versions_.erase(it);
  Append(Line({"D", Num(id)}), false);
  CompactIfLarge();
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
            SNum(s.source_length), s.existed ? "1" : "0"});
  std::lock_guard<std::mutex> lock(mu_);
  if (!Append(line, true)) return false;
  stores_[id].push_back(line);
  return true;
}

void RecvJournal::NoteFinal(uint64_t id, const std::string& final_path) {
  const std::string line = Line({"F", Num(id), Enc(final_path)});
  std::lock_guard<std::mutex> lock(mu_);
  // Not synced on its own: the rename it names is synced after it, and a
  // power cut that loses both leaves the source to be stored again.
  Append(line, false);
  auto it = stores_.find(id);
  if (it != stores_.end()) it->second.push_back(line);
}

void RecvJournal::EndStore(uint64_t id, bool stored) {
  std::lock_guard<std::mutex> lock(mu_);
  Append(Line({"E", Num(id), stored ? "1" : "0"}), false);
  stores_.erase(id);
  CompactIfLarge();
}

void RecvJournal::AddWorkFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!work_folders_.insert(folder).second) return;
  Append(Line({"W", Enc(folder)}), true);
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
  Append(Line({"X", Enc(path)}), true);
}

// ------------------------------------------------------------- recovery

namespace {

struct DeadStore {
  uint64_t id = 0;
  StoreIntent intent;
  std::string final_path;
  bool ended = false;
  bool stored = false;
  bool settled = false;   // put back by a start that died before storing it again
  bool complete = false;  // found complete: its source goes
};

struct DeadVersion {
  SpooledVersion v;
};

struct DeadInstance {
  std::string folder;  // ends in '/'
  int lock_fd = -1;
  std::map<uint64_t, DeadVersion> versions;
  std::vector<DeadStore> stores;  // in journal order
  std::set<std::string> work_folders;
  std::set<std::string> kept;
};

// Reads the journal of a dead instance; torn or damaged lines are passed
// over (what they would have said never happened).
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
    std::optional<std::vector<std::string>> f = Fields(line);
    if (!f || f->empty()) continue;
    const std::vector<std::string>& v = *f;
    const std::string& kind = v[0];
    uint64_t id = 0;
    if (kind == "V" && v.size() == 9 && ToU64(v[1], &id)) {
      DeadVersion dv;
      int64_t enc = 0, mode = 0, sub = 0, term = 0;
      auto recv = Dec(v[6]), name = Dec(v[7]), path = Dec(v[8]);
      if (!ToI64(v[2], &enc) || !ToI64(v[3], &mode) || !ToI64(v[4], &sub) || !ToI64(v[5], &term) || !recv ||
          !name || !path)
        continue;
      dv.v.id = id;
      dv.v.path = *path;
      dv.v.meta.encoding = enc == 1 ? qk::NameEncoding::kUtf8 : qk::NameEncoding::kCp932;
      dv.v.meta.same_file_mode = static_cast<int>(mode);
      dv.v.meta.exist_sub_recv_dir = static_cast<int>(sub);
      dv.v.meta.terminal_id = static_cast<uint16_t>(term);
      dv.v.meta.recv_folder = *recv;
      dv.v.meta.name = *name;
      d->versions[id] = dv;
    } else if (kind == "D" && v.size() == 2 && ToU64(v[1], &id)) {
      d->versions.erase(id);
    } else if (kind == "S" && v.size() == 12 && ToU64(v[1], &id)) {
      DeadStore s;
      s.id = id;
      int64_t k = 0, mode = 0;
      auto src = Dec(v[4]), dest = Dec(v[5]), temp = Dec(v[6]);
      if (!ToI64(v[2], &k) || !ToI64(v[3], &mode) || !src || !dest || !temp ||
          !ToI64(v[7], &s.intent.old_length) || !ToU64(v[8], &s.intent.device) ||
          !ToU64(v[9], &s.intent.inode) || !ToI64(v[10], &s.intent.source_length))
        continue;
      s.intent.kind = static_cast<StoreKind>(k);
      s.intent.mode = static_cast<int>(mode);
      s.intent.source = *src;
      s.intent.destination = *dest;
      s.intent.temp = *temp;
      s.intent.existed = v[11] == "1";
      store_at[id] = d->stores.size();
      d->stores.push_back(s);
    } else if (kind == "F" && v.size() == 3 && ToU64(v[1], &id)) {
      auto final_path = Dec(v[2]);
      auto it = store_at.find(id);
      if (final_path && it != store_at.end()) d->stores[it->second].final_path = *final_path;
    } else if (kind == "E" && v.size() == 3 && ToU64(v[1], &id)) {
      auto it = store_at.find(id);
      if (it != store_at.end()) {
        d->stores[it->second].ended = true;
        d->stores[it->second].stored = v[2] == "1";
        d->stores[it->second].settled = v[2] == "2";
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

// Puts an interrupted store back as it was, or finds it complete. Only the
// last store of an appended file may have changed it: an earlier one had
// ended before the next began.
void ResolveStore(DeadStore& s, bool last_on_file, RecoveryReport* report) {
  const StoreIntent& in = s.intent;
  if (!in.temp.empty() && IsRegular(in.temp)) ::unlink(in.temp.c_str());
  if (!IsRegular(in.source)) return;  // the source went after the store was safe
  struct stat st;
  switch (in.kind) {
    case StoreKind::kAppend: {
      if (!IsRegular(in.destination, &st) || uint64_t(st.st_dev) != in.device || uint64_t(st.st_ino) != in.inode)
        return;
      if (st.st_size == in.old_length + in.source_length &&
          SameBytes(in.destination, in.old_length, in.source, true)) {
        s.complete = true;
      } else if (last_on_file && st.st_size > in.old_length) {
        const int fd = ::open(in.destination.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
          if (::ftruncate(fd, in.old_length) == 0 && SyncFile(fd, in.destination)) {
            ++report->repaired;
            Log(qk::strings::FormatPositional(kRepairedText, {in.destination}));
          }
          ::close(fd);
        }
      }
      return;
    }
    case StoreKind::kCreate:
      if (!s.final_path.empty() && IsRegular(s.final_path) && SameBytes(s.final_path, 0, in.source, true))
        s.complete = true;
      return;
    case StoreKind::kReplace:
      if (IsRegular(in.destination) && SameBytes(in.destination, 0, in.source, true)) s.complete = true;
      return;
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
      if (pid > 0 && qk::QueryPid(pid) != qk::PidState::kRunning) {
        ::unlink((root + name + "/" + kLockName).c_str());
        ::unlink((root + name + "/" + kJournalName).c_str());
        ::rmdir((root + name).c_str());
      }
      continue;
    }
    if (name.empty() || name[0] != 'p') continue;
    const std::string folder = root + name + "/";
    if (folder == own) continue;
    const int fd = ::open((folder + kLockName).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // a live instance
      continue;
    }
    DeadInstance d;
    d.folder = folder;
    d.lock_fd = fd;
    out.push_back(std::move(d));
  }
  // "p<pid>-<start time>-...": by start time.
  auto started = [](const DeadInstance& d) {
    const std::string name = d.folder.substr(0, d.folder.size() - 1);
    const std::size_t a = name.find('-', name.rfind('/'));
    const std::size_t b = a == std::string::npos ? a : name.find('-', a + 1);
    if (b == std::string::npos) return uint64_t{0};
    return static_cast<uint64_t>(std::strtoull(name.substr(a + 1, b - a - 1).c_str(), nullptr, 16));
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const DeadInstance& a, const DeadInstance& b) { return started(a) < started(b); });
  return out;
}

}  // namespace

RecoveryReport RecoverReceivedFiles() {
  std::lock_guard<std::mutex> one_at_a_time(g_recover_mu);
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
  for (DeadInstance& d : dead) {
    std::map<std::pair<uint64_t, uint64_t>, std::size_t> last_append;
    for (std::size_t i = 0; i < d.stores.size(); ++i)
      if (d.stores[i].intent.kind == StoreKind::kAppend)
        last_append[{d.stores[i].intent.device, d.stores[i].intent.inode}] = i;
    std::string settled;
    for (std::size_t i = 0; i < d.stores.size(); ++i) {
      DeadStore& s = d.stores[i];
      if (s.ended) continue;
      const bool last = s.intent.kind != StoreKind::kAppend ||
                        last_append[{s.intent.device, s.intent.inode}] == i;
      ResolveStore(s, last, &report);
      if (s.complete && ::unlink(s.intent.source.c_str()) == 0) {
        ++report.completed;
        // The store was whole when the process died, before it could say so.
        LogStored(s.intent.destination, s.intent.mode, s.intent.existed);
      }
      // "2": put back, its source still to be stored.
      settled += Line({"E", Num(s.id), s.complete ? "1" : "2"});
    }
    // Settled once for all: should this process die before the instance
    // is gone, the next start must not put back what was appended since.
    if (!settled.empty()) {
      const int fd = ::open((d.folder + kJournalName).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0) {
        if (qk::fileio::WriteAll(fd, settled.data(), settled.size())) SyncFile(fd, d.folder + kJournalName);
        ::close(fd);
      }
    }
  }

  // 2. Versions in the order received; work folders; then the instance goes.
  std::size_t rescued_versions = 0, stored_versions = 0, left_versions = 0, taken = 0;
  std::size_t wf_removed = 0, wf_stored = 0, wf_rescued = 0, wf_left = 0, wf_count = 0;
  for (DeadInstance& d : dead) {
    // A version whose store ended with the file at its destination (the
    // source was kept because a sync failed) is not stored twice.
    std::set<std::string> stored_sources;
    for (const DeadStore& s : d.stores)
      if (s.ended && s.stored) stored_sources.insert(s.intent.source);
    for (auto& [id, dv] : d.versions) {
      if (!IsRegular(dv.v.path)) continue;
      ++taken;
      StoreOutcome outcome = StoreOutcome::kKept;
      if (stored_sources.count(dv.v.path) > 0) {
        outcome = RescueKeptFile(dv.v.path, ShownLeaf(dv.v.meta)) ? StoreOutcome::kRescued
                                                                                 : StoreOutcome::kKept;
      } else {
        StoreVersion(dv.v, nullptr, &outcome);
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
      if ((!s.ended || s.settled) && !s.complete) begun[s.intent.source] = &s;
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
    // What is left of the instance: spool files no version names (taken
    // before the terminal heard OK) go; the instance goes once empty.
    std::set<std::string> named;
    for (const auto& [id, dv] : d.versions) named.insert(dv.v.path);
    std::vector<std::string> rest = FilesBelow(d.folder, false);
    bool empty = true;
    for (const std::string& rel : rest) {
      if (rel == kLockName || rel == kJournalName) continue;
      const std::string path = d.folder + rel;
      if (named.count(path) > 0 || ::unlink(path.c_str()) != 0) empty = false;
    }
    if (empty) {
      ::unlink((d.folder + kJournalName).c_str());
      ::unlink((d.folder + kJournalName + std::string(".new")).c_str());
      ::unlink((d.folder + kLockName).c_str());
      ::rmdir(d.folder.c_str());
    }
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
