#include "tesseldesk/engine/recv_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/codepage.h"
#include "platform/string_table.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/recv_wait.h"
#include "tesseldesk/engine/recv_watch.h"

namespace tesseldesk {
namespace {

using recvfs::Fd;

constexpr char kSpoolName[] = "_spool/";
constexpr char kJournalName[] = "journal";
constexpr char kJournalNewName[] = "journal.new";
constexpr char kLockName[] = "lock";
constexpr char kTurnName[] = "turn";
// How much of an appended file before its old length identifies it.
constexpr int64_t kHeadSumBytes = 4096;
// The journal's lock is held for a read or an append: a holder that keeps
// it longer is stopped or hung, and the caller fails (a terminal is
// refused, a record is written later).
constexpr std::chrono::seconds kJournalLockWait{5};
// ... and a second more once the program stops.
constexpr std::chrono::seconds kJournalLockAfterStop{1};

// Our own texts (the system has none for these): what a wait on another
// process waits for (%1: the process, "?" when not known; %2: the file).
constexpr char kWaitJournalText[] =
    "受信ファイルの記録を他のプロセス（%1）が使用中のため、待っています %2";
constexpr char kWaitTurnText[] =
    "他のプロセス（%1）が受信ファイルを保存中のため、保存を待っています %2";
constexpr char kWaitFileLockText[] =
    "他のプログラム（プロセス%1）がファイルをロックしているため、保存を待っています %2";

std::atomic<uint64_t> g_compact_bytes{256 * 1024};

recvfs::Fs& F() { return recvfs::Get(); }

// The process holding a lock on the file open at `fd`, for the log.
std::string HolderName(int fd) {
  const long pid = FlockHolder(fd);
  return pid > 0 ? std::to_string(pid) : std::string("?");
}

// ------------------------------------------------------------- owners

struct SelfIdentity {
  long pid = 0;
  unsigned long long start = 0;  // the process's start, in clock ticks after boot
  std::string boot;              // 8 hex digits of the boot's id
};

// The start time of process `pid` (field 22 of /proc/<pid>/stat), and
// whether it is a zombie. False when it is not there.
bool ProcStart(long pid, unsigned long long* start, bool* zombie) {
  std::string text;
  if (!recvfs::ReadFile("/proc/" + std::to_string(pid) + "/stat", &text)) return false;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  // After "pid (comm) ": state, then fields 4 and on; start time is 22.
  const char* p = text.c_str() + close + 2;
  *zombie = *p == 'Z' || *p == 'X';
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return false;
    ++p;
  }
  *start = std::strtoull(p, nullptr, 10);
  return true;
}

const SelfIdentity& Self() {
  static const SelfIdentity self = [] {
    SelfIdentity s;
    s.pid = static_cast<long>(::getpid());
    bool zombie = false;
    ProcStart(s.pid, &s.start, &zombie);
    s.boot = BootId();
    if (s.boot.empty()) s.boot = "0";
    return s;
  }();
  return self;
}

std::string OwnerTag(uint64_t instance) {
  const SelfIdentity& s = Self();
  char tag[96];
  std::snprintf(tag, sizeof tag, "o%ld.%llu.%s.%" PRIu64, s.pid, s.start, s.boot.c_str(), instance);
  return tag;
}

// The journals open in this process, by instance number (0: the process
// itself, always alive), and by owner.
std::mutex g_instances_mu;
std::set<uint64_t> g_live_instances;
uint64_t g_next_instance = 1;
std::map<std::string, std::weak_ptr<RecvJournal>> g_journals;

// What a watch of this process saw taken is recorded at once, as the end
// of its store: a stop or a kill after it must not make it a second copy.
void RecordTaken(const std::string& root, uint64_t store, const std::string& owner,
                 const std::string& mount) {
  std::shared_ptr<RecvJournal> journal;
  {
    std::lock_guard<std::mutex> lock(g_instances_mu);
    auto it = g_journals.find(owner);
    if (it != g_journals.end()) journal = it->second.lock();
  }
  if (journal && journal->root() == root) journal->NoteTaken(store, mount);
}

// A take a watch of this process saw may be undone by the unmount it
// heard after it: the take counts no more.
void RecordUndone(const std::string& root, uint64_t store, const std::string& owner) {
  std::shared_ptr<RecvJournal> journal;
  {
    std::lock_guard<std::mutex> lock(g_instances_mu);
    auto it = g_journals.find(owner);
    if (it != g_journals.end()) journal = it->second.lock();
  }
  if (journal && journal->root() == root) journal->NoteTakeUndone(store);
}

// ---------------------------------------------------------- line codec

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

// The fields of a journal line (without its line end); nullopt for a torn
// or damaged one.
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

// Goes through the whole lines of `text` (a last one without its line end
// is torn, and not one): `line` gets each one's fields (nullopt when it
// does not read), whether it is the last, and the offset just after it;
// it returns false to stop.
template <typename Visit>
void EachLine(const std::string& text, Visit line) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return;
    std::optional<std::vector<std::string>> f = Fields(text.substr(at, end - at));
    if (f && f->empty()) f.reset();
    at = end + 1;
    if (!line(f, at == text.size(), at)) return;
  }
}

std::string Num(uint64_t v) { return std::to_string(v); }
std::string SNum(int64_t v) { return std::to_string(v); }

bool ToU64(const std::string& s, uint64_t* out) {
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

// A boot as journal lines and owner tags write it: 1 to 15 hex digits.
bool IsBoot(const std::string& s) {
  return !s.empty() && s.size() < 16 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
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

// ------------------------------------------------------------- records

std::string VersionLine(const JournalVersion& v, uint64_t group, uint64_t index) {
  const VersionMeta& m = v.version.meta;
  return Line({"V", Num(v.version.id), Num(group), Num(index), Enc(v.owner),
               std::to_string(static_cast<int>(m.encoding)), std::to_string(m.same_file_mode),
               std::to_string(m.exist_sub_recv_dir), std::to_string(m.terminal_id),
               Enc(m.recv_folder), Enc(m.name), Enc(v.version.path)});
}

std::string StoreLine(uint64_t id, const std::string& owner, const StoreIntent& s) {
  std::vector<std::string> fields = {"S",
                                     Num(id),
                                     Enc(owner),
                                     Num(s.version),
                                     std::to_string(static_cast<int>(s.kind)),
                                     std::to_string(s.mode),
                                     Enc(s.source),
                                     Enc(s.destination),
                                     Enc(s.temp),
                                     SNum(s.old_length),
                                     Num(s.device),
                                     Num(s.inode),
                                     SNum(s.birth_ns),
                                     Num(s.head_sum),
                                     SNum(s.source_length),
                                     s.existed ? "1" : "0",
                                     Num(s.source_device),
                                     Num(s.source_inode)};
  // The mount, the birth time and the file system of the folder changed
  // (lines without them read as "not known").
  if (!s.mount.empty() || s.folder_birth != 0 || !s.filesystem.empty() || !s.boot.empty())
    fields.push_back(Enc(s.mount));
  if (s.folder_birth != 0 || !s.filesystem.empty() || !s.boot.empty())
    fields.push_back(SNum(s.folder_birth));
  if (!s.filesystem.empty() || !s.boot.empty()) fields.push_back(Enc(s.filesystem));
  if (!s.boot.empty()) fields.push_back(s.boot);
  return Line(fields);
}

// The end of store `id`; an unconfirmed one names its boot, its watcher
// and its file's birth time (when it has them).
std::string EndLine(uint64_t id, StoreEnd end, const std::string& boot, const std::string& watcher,
                    int64_t birth) {
  std::vector<std::string> fields = {"E", Num(id), std::to_string(static_cast<int>(end))};
  if (end == StoreEnd::kUnconfirmed && !boot.empty()) {
    fields.push_back(boot);
    if (!watcher.empty() || birth != 0) fields.push_back(Enc(watcher));
    if (birth != 0) fields.push_back(SNum(birth));
  }
  return Line(fields);
}

std::string FinalLine(uint64_t id, const std::string& path, uint64_t device, uint64_t inode,
                      int64_t birth) {
  std::vector<std::string> fields = {"F", Num(id), Enc(path), Num(device), Num(inode)};
  if (birth != 0) fields.push_back(SNum(birth));
  return Line(fields);
}

// The lines of a store that has not ended for good (`s`), as store `id` of
// `owner` with `intent`.
std::string OpenStoreLines(uint64_t id, const std::string& owner, const StoreIntent& intent,
                           const JournalStore& s) {
  std::string text = StoreLine(id, owner, intent);
  if (!s.final_path.empty() || s.unrenamed)
    text += FinalLine(id, s.final_path, s.final_device, s.final_inode,
                      s.intent.kind == StoreKind::kCreate ? s.birth : 0);
  if (s.unconfirmed)
    text += EndLine(id, StoreEnd::kUnconfirmed, s.unconfirmed_boot, s.unconfirmed_watcher, s.birth);
  if (s.unconfirmed && !s.taken_boot.empty())
    text += Line({"T", Num(id), s.taken_boot, Enc(s.taken_mount), Enc(s.taken_owner)});
  if (s.done) text += Line({"E", Num(id), std::to_string(static_cast<int>(StoreEnd::kStored))});
  return text;
}

// A mount's record: the point is left out where the floor names it.
std::string MountLine(const std::string& floor, const std::string& point,
                      const std::string& identity) {
  std::vector<std::string> fields = {"M", Enc(floor), Enc(identity)};
  if (point != floor) fields.push_back(Enc(point));
  return Line(fields);
}

std::string OrphanLine(uint64_t id, const JournalState::Orphan& o) {
  std::vector<std::string> fields = {"O", Num(id), Enc(o.temp), SNum(o.folder_birth)};
  if (!o.filesystem.empty()) fields.push_back(Enc(o.filesystem));
  return Line(fields);
}

// Every line a journal written anew holds: what is still to do.
std::string StateLines(const JournalState& st) {
  std::string text = Line({"N", Num(st.next_id)});
  if (st.damaged) text += Line({"Z"});
  for (const auto& [id, v] : st.versions) {
    text += VersionLine(v, 1, 0);
    if (v.kept) text += Line({"K", Num(id)});
    if (v.done) text += Line({"R", Num(id)});
  }
  for (const auto& [id, s] : st.stores) text += OpenStoreLines(id, s.owner, s.intent, s);
  for (const auto& [owner, folders] : st.work_folders)
    for (const std::string& w : folders) text += Line({"W", Enc(owner), Enc(w)});
  for (const std::string& folder : st.adopted) text += Line({"A", Enc(folder)});
  for (const auto& [id, o] : st.orphans) text += OrphanLine(id, o);
  for (const auto& [floor, m] : st.mounts) text += MountLine(floor, m.point, m.identity);
  return text;
}

// Applies lines to a state. A group of versions counts only once all its
// lines are there.
class Replay {
 public:
  explicit Replay(JournalState* st) : st_(st) {}

  // One line's fields; false when it makes no sense (a damaged record).
  bool Apply(const std::vector<std::string>& f) {
    const std::string& kind = f[0];
    if (kind != "V" && !group_.empty()) {
      group_.clear();  // a group cut short
      st_->damaged = true;
    }
    uint64_t id = 0;
    if (kind == "N" && f.size() == 2) {
      uint64_t n = 0;
      if (!ToU64(f[1], &n)) return false;
      st_->next_id = std::max(st_->next_id, n);
      return true;
    }
    if (kind == "Z" && f.size() == 1) {
      st_->damaged = true;
      return true;
    }
    if (kind == "z" && f.size() == 1) {
      st_->damaged = false;
      return true;
    }
    if (kind == "V" && f.size() == 12) return ApplyVersion(f);
    if (f.size() < 2) return false;
    if (kind == "W" || kind == "w") {
      auto owner = Dec(f[1]);
      auto path = f.size() == 3 ? Dec(f[2]) : std::nullopt;
      if (!owner || !path) return false;
      auto& map = st_->work_folders;
      if (kind == "W") {
        map[*owner].insert(*path);
      } else {
        auto it = map.find(*owner);
        if (it != map.end()) {
          it->second.erase(*path);
          if (it->second.empty()) map.erase(it);
        }
      }
      return true;
    }
    if ((kind == "A" || kind == "a") && f.size() == 2) {
      auto folder = Dec(f[1]);
      if (!folder) return false;
      if (kind == "A") {
        st_->adopted.insert(*folder);
      } else {
        st_->adopted.erase(*folder);
      }
      return true;
    }
    if (kind == "M" && (f.size() == 3 || f.size() == 4)) {
      auto floor = Dec(f[1]), identity = Dec(f[2]);
      auto point = f.size() == 4 ? Dec(f[3]) : floor;
      if (!floor || !identity || !point) return false;
      st_->mounts[*floor] = {*point, *identity};
      return true;
    }
    if (!ToU64(f[1], &id)) return false;
    Bump(id);
    if (kind == "O" && (f.size() == 4 || f.size() == 5)) {
      auto temp = Dec(f[2]);
      auto filesystem = f.size() == 5 ? Dec(f[4]) : std::string();
      int64_t birth = 0;
      if (!temp || !filesystem || !ToI64(f[3], &birth)) return false;
      st_->orphans[id] = {*temp, birth, *filesystem};
      return true;
    }
    if (kind == "o" && f.size() == 2) {
      st_->orphans.erase(id);
      return true;
    }
    if (kind == "K" && f.size() == 2) {
      auto it = st_->versions.find(id);
      if (it != st_->versions.end()) it->second.kept = true;
      return true;
    }
    if (kind == "R" && f.size() == 2) {
      auto it = st_->versions.find(id);
      if (it != st_->versions.end()) it->second.done = true;
      return true;
    }
    if (kind == "D" && f.size() == 2) {
      st_->versions.erase(id);
      return true;
    }
    if (kind == "S" && f.size() >= 18 && f.size() <= 22) return ApplyStore(id, f);
    auto store = st_->stores.find(id);
    if (kind == "F" && (f.size() == 5 || f.size() == 6)) {
      auto path = Dec(f[2]);
      uint64_t dev = 0, ino = 0;
      int64_t birth = 0;
      if (!path || !ToU64(f[3], &dev) || !ToU64(f[4], &ino) ||
          (f.size() == 6 && !ToI64(f[5], &birth)))
        return false;
      if (store != st_->stores.end()) {
        store->second.final_path = *path;
        store->second.final_device = dev;
        store->second.final_inode = ino;
        store->second.birth = birth;
        store->second.unrenamed = path->empty();
      }
      return true;
    }
    if (kind == "E" && f.size() >= 3 && f.size() <= 6) {
      int64_t end = 0, birth = 0;
      if (!ToI64(f[2], &end) || end < 0 || end > 4) return false;
      // The boot an unconfirmed store's file was in place in, the owner
      // watching it and the file's birth time (older lines have none, or
      // not all: unknown).
      std::optional<std::string> watcher = f.size() >= 5 ? Dec(f[4]) : std::string();
      if (f.size() >= 4 && (end != int64_t(StoreEnd::kUnconfirmed) || !IsBoot(f[3]) || !watcher))
        return false;
      if (f.size() == 6 && !ToI64(f[5], &birth)) return false;
      if (store != st_->stores.end()) {
        End(store, static_cast<StoreEnd>(end));
        if (f.size() >= 4 && store->second.unconfirmed) {
          store->second.unconfirmed_boot = f[3];
          store->second.unconfirmed_watcher = *watcher;
          if (birth != 0) store->second.birth = birth;
        }
      }
      return true;
    }
    if (kind == "T" && (f.size() == 3 || f.size() == 5)) {
      // (An older line names neither the mount nor the owner.)
      std::optional<std::string> mount = f.size() == 5 ? Dec(f[3]) : std::string();
      std::optional<std::string> owner = f.size() == 5 ? Dec(f[4]) : std::string();
      if (!IsBoot(f[2]) || !mount || !owner) return false;
      if (store != st_->stores.end()) {
        store->second.taken_boot = f[2];
        store->second.taken_mount = *mount;
        store->second.taken_owner = *owner;
      }
      return true;
    }
    if (kind == "t" && f.size() == 2) {
      if (store != st_->stores.end()) {
        store->second.taken_boot.clear();
        store->second.taken_mount.clear();
        store->second.taken_owner.clear();
      }
      return true;
    }
    if (kind == "C" && f.size() == 2) {
      if (store != st_->stores.end()) End(store, StoreEnd::kStored);
      return true;
    }
    if (kind == "G" && f.size() == 2) {
      if (store != st_->stores.end() && store->second.done) st_->stores.erase(store);
      return true;
    }
    return false;
  }

  // What a group still waiting for its lines holds: nothing of it counts.
  bool InGroup() const { return !group_.empty(); }

 private:
  void Bump(uint64_t id) {
    if (id >= st_->next_id) st_->next_id = id + 1;
  }

  bool ApplyVersion(const std::vector<std::string>& f) {
    JournalVersion v;
    uint64_t id = 0, count = 0, index = 0;
    int64_t enc = 0, mode = 0, sub = 0, term = 0;
    auto owner = Dec(f[4]), recv = Dec(f[9]), name = Dec(f[10]), path = Dec(f[11]);
    if (!ToU64(f[1], &id) || !ToU64(f[2], &count) || !ToU64(f[3], &index) || !ToI64(f[5], &enc) ||
        !ToI64(f[6], &mode) || !ToI64(f[7], &sub) || !ToI64(f[8], &term) || !owner || !recv ||
        !name || !path || count == 0 || index >= count)
      return false;
    v.version.id = id;
    v.version.path = *path;
    v.owner = *owner;
    v.version.meta.encoding = enc == 1 ? qk::NameEncoding::kUtf8 : qk::NameEncoding::kCp932;
    v.version.meta.same_file_mode = static_cast<int>(mode);
    v.version.meta.exist_sub_recv_dir = static_cast<int>(sub);
    v.version.meta.terminal_id = static_cast<uint16_t>(term);
    v.version.meta.recv_folder = *recv;
    v.version.meta.name = *name;
    Bump(id);
    if (index != group_.size() || (!group_.empty() && count != group_count_)) {
      // Not the next line of the group under way: that group was cut short.
      if (!group_.empty()) st_->damaged = true;
      group_.clear();
      if (index != 0) return false;
    }
    group_count_ = count;
    group_.push_back(std::move(v));
    if (group_.size() == count) {
      for (JournalVersion& g : group_) st_->versions[g.version.id] = std::move(g);
      group_.clear();
    }
    return true;
  }

  bool ApplyStore(uint64_t id, const std::vector<std::string>& f) {
    JournalStore s;
    s.id = id;
    int64_t kind = 0, mode = 0;
    auto owner = Dec(f[2]), src = Dec(f[6]), dest = Dec(f[7]), temp = Dec(f[8]);
    StoreIntent& in = s.intent;
    if (!owner || !ToU64(f[3], &in.version) || !ToI64(f[4], &kind) || kind < 0 || kind > 3 ||
        !ToI64(f[5], &mode) || !src || !dest || !temp || !ToI64(f[9], &in.old_length) ||
        !ToU64(f[10], &in.device) || !ToU64(f[11], &in.inode) || !ToI64(f[12], &in.birth_ns) ||
        !ToU64(f[13], &in.head_sum) || !ToI64(f[14], &in.source_length) ||
        !ToU64(f[16], &in.source_device) || !ToU64(f[17], &in.source_inode))
      return false;
    if (f.size() >= 19) {
      std::optional<std::string> mount = Dec(f[18]);
      if (!mount) return false;
      in.mount = *mount;
    }
    if (f.size() >= 20 && !ToI64(f[19], &in.folder_birth)) return false;
    if (f.size() >= 21) {
      std::optional<std::string> filesystem = Dec(f[20]);
      if (!filesystem) return false;
      in.filesystem = *filesystem;
    }
    if (f.size() == 22) {
      if (!IsBoot(f[21])) return false;
      in.boot = f[21];
    }
    s.owner = *owner;
    in.kind = static_cast<StoreKind>(kind);
    in.mode = static_cast<int>(mode);
    in.source = *src;
    in.destination = *dest;
    in.temp = *temp;
    in.existed = f[15] == "1";
    if (in.version != 0) {
      auto v = st_->versions.find(in.version);
      if (v != st_->versions.end()) v->second.store = id;
    }
    st_->stores[id] = std::move(s);
    return true;
  }

  void End(std::map<uint64_t, JournalStore>::iterator store, StoreEnd end) {
    const uint64_t version = store->second.intent.version;
    auto v = version != 0 ? st_->versions.find(version) : st_->versions.end();
    if (end == StoreEnd::kUnconfirmed) {
      // A store ended for good meanwhile (a watch saw its file taken) stays
      // so.
      if (store->second.done) return;
      store->second.unconfirmed = true;
      store->second.unconfirmed_boot.clear();
      store->second.unconfirmed_watcher.clear();
      return;
    }
    const bool done = end == StoreEnd::kStored || end == StoreEnd::kRescued;
    if (v != st_->versions.end() && v->second.store == store->first) {
      v->second.store = 0;
      if (done) v->second.done = true;
    }
    if (done && version == 0) {
      // A work-folder file: its store stays until its source has gone, so
      // a start never takes the source for a file no one stored.
      store->second.unconfirmed = false;
      store->second.done = true;
      return;
    }
    st_->stores.erase(store);
  }

  JournalState* st_;
  std::vector<JournalVersion> group_;
  uint64_t group_count_ = 0;
};

// ------------------------------------------------------ the older layout

constexpr char kOlderLockName[] = "lock";

// One line of an older journal as this journal writes it, its ids mapped
// (new ones from *next): nullopt when it does not read, an empty record
// when nothing of it is still to do.
class OlderRecords {
 public:
  explicit OlderRecords(const std::string& owner) : owner_(owner) {}

  std::optional<std::vector<std::string>> Translate(const std::vector<std::string>& v) {
    const std::string& kind = v[0];
    if ((kind == "W" || kind == "w") && v.size() == 2)
      return std::vector<std::string>{kind, Enc(owner_), v[1]};
    if (kind == "X" && v.size() == 2)
      return std::vector<std::string>{};  // its work folder is rescued whole
    uint64_t id = 0;
    if (v.size() < 2 || !ToU64(v[1], &id)) return std::nullopt;
    if (kind == "V" && v.size() == 9) {
      auto path = Dec(v[8]);
      if (!path) return std::nullopt;
      const uint64_t n = next_++;
      versions_[id] = n;
      version_at_[*path] = n;
      return std::vector<std::string>{"V",  Num(n), "1",  "0",  Enc(owner_), v[2],
                                      v[3], v[4],   v[5], v[6], v[7],        v[8]};
    }
    if (kind == "D" && v.size() == 2) {
      auto it = versions_.find(id);
      if (it == versions_.end()) return std::vector<std::string>{};
      return std::vector<std::string>{"D", Num(it->second)};
    }
    if (kind == "S" && (v.size() == 12 || v.size() == 14)) {
      auto source = Dec(v[4]);
      if (!source) return std::nullopt;
      const uint64_t n = next_++;
      stores_[id] = n;
      auto version = version_at_.find(*source);
      // A record without the file's birth time and checksum: nothing more
      // is known of the file it appended to.
      const std::string birth = v.size() == 14 ? v[12] : "-1";
      const std::string head = v.size() == 14 ? v[13] : "0";
      return std::vector<std::string>{
          "S",   Num(n), Enc(owner_), Num(version == version_at_.end() ? 0 : version->second),
          v[2],  v[3],   v[4],        v[5],
          v[6],  v[7],   v[8],        v[9],
          birth, head,   v[10],       v[11],
          "0",   "0"};
    }
    auto store = stores_.find(id);
    if (kind == "F" && (v.size() == 3 || v.size() == 5)) {
      if (store == stores_.end()) return std::vector<std::string>{};
      return std::vector<std::string>{"F", Num(store->second), v[2], v.size() == 5 ? v[3] : "0",
                                      v.size() == 5 ? v[4] : "0"};
    }
    if (kind == "E" && v.size() == 3) {
      if (store == stores_.end()) return std::vector<std::string>{};
      return std::vector<std::string>{"E", Num(store->second), v[2]};
    }
    return std::nullopt;
  }

 private:
  std::string owner_;
  uint64_t next_ = 1;
  std::map<uint64_t, uint64_t> versions_, stores_;  // older ids -> ids of the replay
  std::map<std::string, uint64_t> version_at_;      // a version's spool file -> its id
};

// What an older journal `text` says is still to do, as the dead owner
// `owner` of this journal (ids of its own, from 1).
void ReplayOlder(const std::string& text, const std::string& owner, JournalState* out) {
  OlderRecords older(owner);
  Replay replay(out);
  EachLine(text, [&](const std::optional<std::vector<std::string>>& f, bool last, std::size_t) {
    std::optional<std::vector<std::string>> record;
    if (f) record = older.Translate(*f);
    const bool applied = record && (record->empty() || replay.Apply(*record));
    if (!applied && !last) out->damaged = true;  // a line that does not read before others
    return true;
  });
}

// The lines that take `older` (the state of the older folder `owner`) into
// the journal whose state is `current`, with ids from *next; *added counts
// the versions. What an earlier take of the same folder cut short by a
// power cut already wrote is not written again.
std::string AdoptedLines(const JournalState& older, const JournalState& current,
                         const std::string& owner, uint64_t* next, std::size_t* added) {
  *added = 0;
  if (current.adopted.count(owner) > 0) return "";
  std::map<uint64_t, uint64_t> ids;
  std::string text;
  for (const auto& [id, v] : older.versions) {
    uint64_t same = 0;
    for (const auto& [cid, cv] : current.versions)
      if (cv.owner == owner && cv.version.path == v.version.path) same = cid;
    if (same != 0) {
      ids[id] = same;
      continue;
    }
    JournalVersion taken = v;
    taken.version.id = (*next)++;
    ids[id] = taken.version.id;
    text += VersionLine(taken, 1, 0);
    if (v.done) text += Line({"R", Num(taken.version.id)});
    ++*added;
  }
  for (const auto& [id, s] : older.stores) {
    bool same = false;
    for (const auto& [cid, cs] : current.stores)
      same = same ||
             (cs.owner == owner && cs.intent.kind == s.intent.kind &&
              cs.intent.source == s.intent.source &&
              cs.intent.destination == s.intent.destination && cs.intent.temp == s.intent.temp);
    if (same) continue;
    StoreIntent intent = s.intent;
    if (intent.version != 0) {
      auto m = ids.find(intent.version);
      intent.version = m == ids.end() ? 0 : m->second;
    }
    text += OpenStoreLines((*next)++, owner, intent, s);
  }
  for (const auto& [o, folders] : older.work_folders)
    for (const std::string& w : folders) text += Line({"W", Enc(owner), Enc(w)});
  if (older.damaged) text += Line({"Z"});
  return text + Line({"A", Enc(owner)});
}

// The version's file name as the operator would read it, without folders,
// cut to a sane length.
std::string ShownLeaf(const VersionMeta& meta) {
  std::string shown;
  if (meta.encoding == qk::NameEncoding::kCp932) {
    if (auto utf8 = qk::cp::Cp932ToUtf8(meta.name)) {
      shown = *utf8;
    } else {
      for (unsigned char c : meta.name) shown += c < 0x80 ? char(c) : '?';
    }
  } else {
    shown = meta.name;
  }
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

// Copies `from` into a new file `to` (created exclusively) and syncs it.
// False with errno; nothing of `to` is left then.
bool CopySynced(const std::string& from, const std::string& to) {
  Fd in(F().Open(from, O_RDONLY));
  if (!in.ok()) return false;
  Fd out(F().Open(to, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (!out.ok()) return false;
  bool ok = recvfs::CopyRest(in.get(), out.get()) && F().Fsync(out.get()) == 0;
  int e = errno;
  ok = out.Close() && ok;
  if (!ok) {
    e = e != 0 ? e : errno;
    F().Unlink(to);
    errno = e != 0 ? e : EIO;
  }
  return ok;
}

}  // namespace

// ------------------------------------------------------------- owners

namespace {

// The fields of an owner tag ("o<pid>.<start>.<boot>.<instance>").
struct OwnerFields {
  long pid = 0;
  unsigned long long start = 0, instance = 0;
  char boot[16] = {};
};

// False for a string that is no owner tag (one of the older layout).
bool ParseOwner(const std::string& owner, OwnerFields* f) {
  return std::sscanf(owner.c_str(), "o%ld.%llu.%15[0-9a-fA-F].%llu", &f->pid, &f->start, f->boot,
                     &f->instance) == 4;
}

}  // namespace

bool OwnerAlive(const std::string& owner, const std::string& spool_root) {
  OwnerFields o;
  if (!ParseOwner(owner, &o)) return false;
  const long pid = o.pid;
  const unsigned long long start = o.start, instance = o.instance;
  const std::string boot = o.boot;
  const SelfIdentity& self = Self();
  // Only a process of this boot can be looked up; one of another (an
  // earlier boot, or another machine sharing the data folder) is told by
  // its folder's lock alone.
  if (self.boot == boot) {
    if (pid == self.pid && start == self.start) {
      if (instance == 0) return true;
      std::lock_guard<std::mutex> lock(g_instances_mu);
      return g_live_instances.count(instance) > 0;
    }
    unsigned long long now = 0;
    bool zombie = false;
    if (ProcStart(pid, &now, &zombie) && !zombie && now == start) return true;
  }
  // Not a process of this PID namespace or boot, or gone: its folder's
  // lock tells.
  Fd folder(F().Open(spool_root + owner, O_RDONLY | O_DIRECTORY));
  if (!folder.ok()) return false;
  if (F().Flock(folder.get(), LOCK_SH | LOCK_NB) == 0) {
    F().Flock(folder.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

std::string BootId() {
  std::string id, boot;
  if (!recvfs::ReadFile("/proc/sys/kernel/random/boot_id", &id)) return "";
  for (char c : id) {
    if (std::isxdigit(static_cast<unsigned char>(c))) boot.push_back(c);
    if (boot.size() == 8) break;
  }
  return boot;
}

std::string BootOfOwner(const std::string& owner) {
  OwnerFields o;
  return ParseOwner(owner, &o) ? std::string(o.boot) : std::string();
}

bool OwnerOfThisProcess(const std::string& owner) {
  OwnerFields o;
  const SelfIdentity& self = Self();
  return ParseOwner(owner, &o) && o.pid == self.pid && o.start == self.start && self.boot == o.boot;
}

std::string OwnerOfWorkFolder(const std::string& leaf) {
  if (leaf.rfind("geto", 0) != 0) return "";
  const std::size_t dot = leaf.rfind('.');
  if (dot == std::string::npos || dot <= 3) return "";
  return leaf.substr(3, dot - 3);
}

std::string ProcessOwner() { return OwnerTag(0); }

bool ListeningWorkFolder(const std::string& folder) {
  std::string leaf = folder;
  while (!leaf.empty() && leaf.back() == '/') leaf.pop_back();
  leaf = leaf.substr(leaf.rfind('/') + 1);
  const std::size_t dot = leaf.rfind('.');
  return !OwnerOfWorkFolder(leaf).empty() && dot + 1 < leaf.size() && leaf[dot + 1] == 'L';
}

std::string WorkFolderTemplate(const std::string& temp_root, const std::string& owner,
                               bool listening) {
  std::string path = temp_root;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + "get" + owner + (listening ? ".L" : ".T") + "XXXXXX";
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string NormalPath(const std::string& path) {
  std::string out;
  std::size_t at = 0;
  const bool absolute = !path.empty() && path[0] == '/';
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string step = path.substr(at, end - at);
    if (!step.empty() && step != ".") {
      if (!out.empty() || absolute) out.push_back('/');
      out += step;
    }
    at = end + 1;
  }
  if (out.empty()) return absolute ? "/" : path.empty() ? "" : ".";
  if (path.back() == '/' || (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0))
    out.push_back('/');
  return out;
}

std::set<std::string> RecvJournal::KnownOwners() {
  std::lock_guard<std::mutex> guard(mu_);
  std::set<std::string> owners;
  for (const auto& [id, v] : state_.versions) owners.insert(v.owner);
  for (const auto& [id, st] : state_.stores) owners.insert(st.owner);
  for (const auto& [owner, folders] : state_.work_folders) owners.insert(owner);
  return owners;
}

bool MakeFolderPath(const std::string& folder, std::vector<std::string>* made,
                    const std::string& floor, int floor_dir) {
  std::string p = folder;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return true;
  struct stat st;
  if (F().Stat(p, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = EEXIST;  // something else has the folder's name
    return false;
  }
  if (!floor.empty() && floor != "/" && p.compare(0, floor.size() + 1, floor + "/") != 0) {
    errno = ENOENT;  // at or above the floor: not made
    return false;
  }
  const std::size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0 &&
      !MakeFolderPath(p.substr(0, slash), made, floor, floor_dir))
    return false;
  // (Through the floor's descriptor: on its file system, whatever its path
  // shows by now.)
  const bool below = floor_dir >= 0 && !floor.empty() && floor != "/";
  if ((below ? F().MkdirAt(floor_dir, p.substr(floor.size() + 1), 0777) : F().Mkdir(p, 0777)) ==
      0) {
    if (made) made->push_back(p + "/");
    return true;
  }
  const int e = errno;
  if (below && e == EEXIST) return true;
  if (F().Stat(p, &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = e;
  return false;
}

void UnmakeFolders(const std::vector<std::string>& made) {
  const int e = errno;
  for (auto it = made.rbegin(); it != made.rend(); ++it) F().Rmdir(*it);
  errno = e;
}

bool SyncMadeFolders(const std::vector<std::string>& made, std::string* failed) {
  // Innermost first: a new folder, then the folder holding its entry.
  std::vector<std::string> folders;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    std::string parent = *it;
    parent.pop_back();
    parent = FolderOf(parent);
    for (const std::string& g : {*it, parent})
      if (std::find(folders.begin(), folders.end(), g) == folders.end()) folders.push_back(g);
  }
  for (const std::string& f : folders) {
    if (!recvfs::SyncFolder(f)) {
      if (failed) *failed = f;
      return false;
    }
  }
  return true;
}

bool RemoveForGood(const std::string& path) {
  // The folder is opened before the file goes, and synced through that
  // descriptor: a remount between the two fails the sync rather than
  // syncing a folder the removal never reached.
  const std::string folder = FolderOf(path);
  Fd dir(F().Open(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY));
  if (!dir.ok()) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    // No folder: no file either.
    errno = ENOENT;
    return F().Unlink(path) != 0 && (errno == ENOENT || errno == ENOTDIR);
  }
  if (F().Unlink(path) != 0 && errno != ENOENT) return false;
  return recvfs::SyncFolderFd(dir.get(), folder) && dir.Close();
}

bool LockWholeFile(int fd, const std::string& path) {
  const std::string key = "file " + path;
  // One try: its caller holds the turn, and a wait here would hold up
  // every other file of the data folder. The version waits instead.
  WaitSpec spec;
  spec.bound = std::chrono::milliseconds(0);
  if (WaitForFlock(fd, LOCK_EX, spec) == 0) {
    ForgetSaid(key);
    return true;
  }
  const int e = errno;
  if (e == EAGAIN)
    SayOnce(key, qk::strings::FormatPositional(kWaitFileLockText, {HolderName(fd), path}));
  errno = e;
  return false;
}

bool AppendIdentity(int fd, int64_t length, StoreIntent* intent) {
  struct stat st;
  if (F().Fstat(fd, &st) != 0) return false;
  intent->device = uint64_t(st.st_dev);
  intent->inode = uint64_t(st.st_ino);
  intent->birth_ns = F().BirthNs(fd);
  intent->mount = F().MountTag(fd);
  const int64_t from = std::max<int64_t>(0, length - kHeadSumBytes);
  std::string head(static_cast<std::size_t>(length - from), '\0');
  if (!head.empty()) {
    const ssize_t got = F().Pread(fd, head.data(), head.size(), from);
    if (got != static_cast<ssize_t>(head.size())) {
      if (got >= 0 || errno != EBADF) {
        if (got >= 0) errno = EIO;
        return false;
      }
      head.clear();  // a file open for writing only: known by the rest
    }
  }
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : head) h = (h ^ c) * 1099511628211ull;
  intent->head_sum = h;
  return true;
}

// ------------------------------------------------------------ the journal

void RecvJournal::SetCompactBytesForTest(uint64_t bytes) { g_compact_bytes = bytes; }

std::shared_ptr<RecvJournal> RecvJournal::Open(const std::string& data_folder, int* error) {
  auto fail = [error]() -> std::shared_ptr<RecvJournal> {
    if (error) *error = errno != 0 ? errno : EIO;
    return nullptr;
  };
  errno = 0;
  std::shared_ptr<RecvJournal> j(new RecvJournal());
  j->data_folder_ = data_folder;
  j->root_ = data_folder + kSpoolName;
  std::vector<std::string> made;
  if (!MakeFolderPath(j->root_, &made)) return fail();
  if (!made.empty() && !SyncMadeFolders(made, nullptr)) return fail();
  j->SyncDataFolderEntry();
  for (const char* name : {kLockName, kTurnName}) {
    Fd made_file(F().Open(j->root_ + name, O_RDWR | O_CREAT, 0600));
    if (!made_file.ok()) return fail();
  }
  {
    int held = -1;
    if (!j->LockJournal(&held)) return fail();
    Fd lock(held);
    std::lock_guard<std::mutex> guard(j->mu_);
    if (!j->CatchUp()) return fail();
  }
  {
    std::lock_guard<std::mutex> lock(g_instances_mu);
    j->instance_ = g_next_instance++;
    g_live_instances.insert(j->instance_);
    j->owner_ = OwnerTag(j->instance_);
    g_journals[j->owner_] = j;
  }
  SetTakenSink(&RecordTaken);
  SetUndoneSink(&RecordUndone);
  // Its folder, locked while it lives. Not made now (a full disk): made
  // when it first takes a file, and then the owner is told alive by its
  // process alone.
  std::vector<std::string> owner_made;
  if (MakeFolderPath(j->OwnerFolder(), &owner_made)) {
    if (SyncMadeFolders(owner_made, nullptr)) {
      j->LockOwnerFolder();
    } else {
      UnmakeFolders(owner_made);
    }
  }
  return j;
}

RecvJournal::~RecvJournal() {
  // What its process saw of its stores dies with it.
  ForgetWatchedOwner(owner_);
  if (owner_fd_ >= 0) F().Close(owner_fd_);
  if (journal_fd_ >= 0) F().Close(journal_fd_);
  std::lock_guard<std::mutex> lock(g_instances_mu);
  g_live_instances.erase(instance_);
  g_journals.erase(owner_);
}

bool RecvJournal::SyncDataFolderEntry() {
  if (data_entry_synced_.load()) return true;
  std::string folder = data_folder_;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!recvfs::SyncFolder(FolderOf(folder))) return false;
  data_entry_synced_ = true;
  return true;
}

bool RecvJournal::LockOwnerFolder() {
  // Whether the folder locked is the one at its name (not one made again
  // since).
  auto locked = [this] {
    std::lock_guard<std::mutex> guard(mu_);
    struct stat held, named;
    return owner_fd_ >= 0 && F().Fstat(owner_fd_, &held) == 0 &&
           F().Stat(OwnerFolder(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
  };
  if (locked()) return true;
  Fd fd(F().Open(OwnerFolder(), O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) return false;
  // Held for life: a process of another PID namespace (or machine) is told
  // alive by it alone. Another process looking at it holds it a moment.
  // Waited for without mu_, so the records of other threads go on; one of
  // them locking it meanwhile ends the wait.
  bool by_another = false;
  WaitSpec spec;
  spec.bound = std::chrono::seconds(1);
  spec.fd = fd.get();
  const int e = BoundedWait(
      [&] {
        if (F().Flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return 0;
        const int error = errno;
        by_another = locked();
        return by_another ? 0 : error;
      },
      spec);
  if (e != 0) return false;
  if (by_another) return true;
  std::lock_guard<std::mutex> guard(mu_);
  if (owner_fd_ >= 0) F().Close(owner_fd_);
  owner_fd_ = fd.release();
  return true;
}

int RecvJournal::WaitForSpoolLock(const char* name, std::chrono::milliseconds bound,
                                  std::chrono::milliseconds after_stop,
                                  const std::atomic<bool>* stop, const char* text,
                                  const std::string& what) {
  Fd fd(F().Open(root_ + name, O_RDWR | O_CREAT, 0600));
  if (!fd.ok()) return -1;
  const std::string key = root_ + name;
  WaitSpec spec;
  spec.bound = bound;
  spec.after_stop = after_stop;
  spec.stop = stop;
  // The journal's lock is held for one record at a time by many writers.
  if (std::string(name) == kLockName) spec.max_pause = std::chrono::microseconds(500);
  spec.say = [&] {
    SayOnce(key, qk::strings::FormatPositional(text, {HolderName(fd.get()), what}));
  };
  if (WaitForFlock(fd.get(), LOCK_EX, spec) != 0) return -1;
  ForgetSaid(key);
  return fd.release();
}

bool RecvJournal::LockJournal(int* held) {
  *held = WaitForSpoolLock(kLockName, kJournalLockWait, kJournalLockAfterStop, nullptr,
                           kWaitJournalText, root_ + kJournalName);
  return *held >= 0;
}

bool RecvJournal::CatchUp() {
  const std::string path = root_ + kJournalName;
  struct stat named;
  if (F().Stat(path, &named) != 0) {
    if (errno != ENOENT) return false;
    named.st_ino = 0;  // none yet: made below
  }
  if (journal_fd_ < 0 || uint64_t(named.st_ino) != journal_inode_) {
    // Written anew by another owner (or not open yet): read from its start.
    const int fd = F().Open(path, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return false;
    struct stat st;
    if (F().Fstat(fd, &st) != 0) {
      const int e = errno;
      F().Close(fd);
      errno = e;
      return false;
    }
    if (journal_fd_ >= 0) F().Close(journal_fd_);
    journal_fd_ = fd;
    journal_inode_ = uint64_t(st.st_ino);
    read_to_ = 0;
    state_ = JournalState{};
  }
  struct stat st;
  if (F().Fstat(journal_fd_, &st) != 0) return false;
  const uint64_t size = uint64_t(st.st_size);
  if (size < read_to_) {
    // Cut by someone else: nothing read can be trusted to be there.
    read_to_ = 0;
    state_ = JournalState{};
  }
  if (size == read_to_) return true;
  std::string text(static_cast<std::size_t>(size - read_to_), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t r = F().Pread(journal_fd_, text.data() + got, text.size() - got,
                                static_cast<off_t>(read_to_ + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  text.resize(got);
  Replay replay(&state_);
  std::size_t whole = 0;
  EachLine(text, [&](const std::optional<std::vector<std::string>>& f, bool last, std::size_t at) {
    if (!f || !replay.Apply(*f)) {
      // A line cut by a power cut in the middle of a record when last;
      // one with lines after it is damaged.
      if (last) return false;
      state_.damaged = true;
    }
    if (!replay.InGroup()) whole = at;
    return true;
  });
  // A group whose lines are not all there does not count, and its lines go
  // with the next record.
  read_to_ += whole;
  return true;
}

bool RecvJournal::State(JournalState* out) {
  int held = -1;
  if (!LockJournal(&held)) return false;
  Fd lock(held);
  std::lock_guard<std::mutex> guard(mu_);
  const bool ok = CatchUp();
  if (ok) *out = state_;
  return ok;
}

bool RecvJournal::Append(const std::function<std::string(uint64_t* next_id)>& build, bool durable) {
  int held = -1;
  if (!LockJournal(&held)) return false;
  Fd lock(held);
  std::lock_guard<std::mutex> guard(mu_);
  if (!CatchUp()) return false;
  struct stat st;
  if (F().Fstat(journal_fd_, &st) != 0) return false;
  // What follows the last whole record is a dead writer's torn one: it goes
  // first, or the next line would be glued to it.
  if (uint64_t(st.st_size) > read_to_ &&
      F().Ftruncate(journal_fd_, static_cast<off_t>(read_to_)) != 0)
    return false;
  if (durable && rewrite_owed_) {
    // A sync of the journal or of its folder failed before: on a disk that
    // writes through the page cache what it covered is dropped, and the next
    // sync says nothing of it (lines before a later one could read as glued
    // to their gap, or the journal's entry be gone). What is still to do is
    // written anew, and lasts, before the record.
    rewrite_owed_ = false;
    if (!Rewrite() || rewrite_owed_) {
      rewrite_owed_ = true;
      return false;
    }
  }
  std::string text;
  for (const std::string& w : unrecorded_) text += w;
  uint64_t next = state_.next_id;
  text += build(&next);
  if (durable && synced_folder_for_ != journal_inode_) {
    // A journal written anew lasts only once its entry does.
    if (!recvfs::SyncFolder(root_)) {
      rewrite_owed_ = true;
      return false;
    }
    synced_folder_for_ = journal_inode_;
  }
  auto cut_back = [&]() {
    const int e = errno != 0 ? errno : EIO;
    // No part of it may stay; when even this fails, the next writer cuts
    // it (it follows the last whole line).
    if (F().Ftruncate(journal_fd_, static_cast<off_t>(read_to_)) == 0 && durable)
      F().Fdatasync(journal_fd_);
    errno = e;
    return false;
  };
  if (!recvfs::WriteAll(journal_fd_, text)) return cut_back();
  if (durable && F().Fdatasync(journal_fd_) != 0) {
    rewrite_owed_ = true;
    return cut_back();
  }
  unrecorded_.clear();
  if (!CatchUp()) return true;  // written; read again at the next record
  // Written anew once it has grown well beyond what is still to do; a
  // failure leaves the long journal, and nothing is lost.
  if (read_to_ >= std::max<uint64_t>(g_compact_bytes.load(), 2 * rewritten_size_)) Rewrite();
  return true;
}

bool RecvJournal::Rewrite() {
  const std::string text = StateLines(state_);
  const std::string path = root_ + kJournalName;
  const std::string fresh = root_ + kJournalNewName;
  Fd out(F().Open(fresh, O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0600));
  if (!out.ok() || !recvfs::WriteAll(out.get(), text) || F().Fsync(out.get()) != 0 ||
      F().Rename(fresh, path) != 0) {
    const int e = errno != 0 ? errno : EIO;
    if (out.ok()) F().Unlink(fresh);
    errno = e;
    return false;
  }
  // The descriptor that wrote it goes on writing it: the journal is never
  // replaced by a file this owner could not open.
  struct stat st;
  if (F().Fstat(out.get(), &st) != 0) return false;
  if (journal_fd_ >= 0) F().Close(journal_fd_);
  journal_fd_ = out.release();
  journal_inode_ = uint64_t(st.st_ino);
  read_to_ = 0;
  rewritten_size_ = text.size();
  state_ = JournalState{};
  if (recvfs::SyncFolder(root_)) {
    synced_folder_for_ = journal_inode_;
  } else {
    rewrite_owed_ = true;  // its entry may be dropped: written anew again
  }
  return CatchUp();
}

// ------------------------------------------------------------- the spool

std::optional<std::vector<SpooledVersion>> RecvJournal::Spool(const std::vector<Incoming>& files,
                                                              int* error) {
  struct Moved {
    std::string from, to;
    bool copied = false;
  };
  std::vector<Moved> moved;
  auto fail = [&](int e) -> std::optional<std::vector<SpooledVersion>> {
    // Back where they were, newest first; a file that cannot go back goes:
    // the terminal sends it again.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (it->copied || F().Rename(it->to, it->from) != 0) F().Unlink(it->to);
    }
    if (error) *error = e != 0 ? e : EIO;
    return std::nullopt;
  };
  const std::string folder = OwnerFolder();
  std::vector<std::string> made;
  if (!MakeFolderPath(folder, &made)) return fail(errno);
  if (!made.empty() && !SyncMadeFolders(made, nullptr)) {
    const int e = errno;
    UnmakeFolders(made);
    return fail(e);
  }
  // Files in a folder no lock shows alive could be taken for a dead
  // owner's by another machine. A file system without locks has none.
  if (!LockOwnerFolder() && errno == EAGAIN) return fail(EAGAIN);
  // The data folder itself may be new (made before the journal was): its
  // entry lasts before a terminal hears OK for a file kept in it.
  if (!SyncDataFolderEntry()) return fail(errno);
  std::vector<SpooledVersion> out;
  for (const Incoming& in : files) {
    uint64_t seq;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seq = next_seq_++;
    }
    char head[24];
    std::snprintf(head, sizeof head, "%016" PRIx64 "_", seq);
    SpooledVersion v;
    v.meta = in.meta;
    v.path = folder + head + ShownLeaf(in.meta);
    if (F().Rename(in.file, v.path) == 0) {
      moved.push_back({in.file, v.path, false});
      // The bytes last before a terminal hears OK.
      Fd fd(F().Open(v.path, O_RDONLY));
      if (!fd.ok() || F().Fsync(fd.get()) != 0) return fail(errno);
    } else {
      if (errno != EXDEV) return fail(errno);
      if (!CopySynced(in.file, v.path)) return fail(errno);
      moved.push_back({in.file, v.path, true});
    }
    out.push_back(std::move(v));
  }
  if (!recvfs::SyncFolder(folder)) return fail(errno);
  const std::string owner = owner_;
  const bool written = Append(
      [&](uint64_t* next) {
        std::string text;
        for (std::size_t i = 0; i < out.size(); ++i) {
          out[i].id = (*next)++;
          JournalVersion jv;
          jv.version = out[i];
          jv.owner = owner;
          text += VersionLine(jv, out.size(), i);
        }
        return text;
      },
      true);
  if (!written) return fail(errno);
  // The copies' sources go once the versions are safe.
  for (const Moved& m : moved)
    if (m.copied) F().Unlink(m.from);
  return out;
}

std::optional<SpooledVersion> RecvJournal::Spool(const std::string& file, const VersionMeta& meta,
                                                 int* error) {
  std::optional<std::vector<SpooledVersion>> v = Spool(std::vector<Incoming>{{file, meta}}, error);
  if (!v) return std::nullopt;
  return v->front();
}

// ------------------------------------------------------------- records

bool RecvJournal::MarkKept(uint64_t version) { return Append(Line({"K", Num(version)}), false); }

bool RecvJournal::VersionGone(uint64_t version) { return Append(Line({"D", Num(version)}), false); }

bool RecvJournal::BeginStore(StoreIntent* intent, const std::string& folder,
                             const std::string& file, uint64_t* id) {
  return BeginStores({{intent, folder, file, id}});
}

bool RecvJournal::BeginStores(const std::vector<NewStore>& stores) {
  const std::string owner = owner_;
  const std::string boot = BootId();
  return Append(
      [&](uint64_t* next) {
        std::string text;
        for (const NewStore& s : stores) {
          *s.id = (*next)++;
          s.intent->boot = boot;
          if (s.intent->kind == StoreKind::kCreate || s.intent->kind == StoreKind::kReplace) {
            const std::string leaf = s.file.size() > 150 ? s.file.substr(0, 150) : s.file;
            char tail[40];
            std::snprintf(tail, sizeof tail, ".%" PRIx64 ".tmp", *s.id);
            s.intent->temp = s.folder + "." + leaf + ".qk" + owner + tail;
          }
          text += StoreLine(*s.id, owner, *s.intent);
        }
        return text;
      },
      true);
}

bool RecvJournal::NoteFinal(uint64_t id, const std::string& final_path, uint64_t device,
                            uint64_t inode, int64_t birth) {
  return Append(FinalLine(id, final_path, device, inode, birth), true);
}

bool RecvJournal::NoteRescue(uint64_t id, const std::string& path) {
  return Append(Line({"Q", Num(id), Enc(path)}), true);
}

bool RecvJournal::EndStore(uint64_t id, StoreEnd end, bool durable, bool watched, int64_t birth) {
  return EndStores({{id, end, watched, birth}}, durable);
}

bool RecvJournal::EndStores(const std::vector<Ended>& ends, bool durable) {
  // An unconfirmed store's file stands now: in a later boot it may not (a
  // crash undoes the rename), and only its watcher can tell a reader that
  // took it from a remount that undid it.
  const std::string boot = BootId();
  std::string text;
  for (const Ended& e : ends) text += EndLine(e.id, e.end, boot, e.watched ? owner_ : "", e.birth);
  return Append(text, durable);
}

bool RecvJournal::Confirm(uint64_t id) { return Append(Line({"C", Num(id)}), false); }

bool RecvJournal::NoteTaken(uint64_t id, const std::string& mount) {
  const std::string boot = BootId();
  if (boot.empty()) return false;  // no boot to tie it to: no evidence
  // Seen all the same: recorded with the next record that is (the retries
  // try every second), unless this owner ends first.
  return AppendOrKeep(Line({"T", Num(id), boot, Enc(mount), Enc(owner_)}));
}

bool RecvJournal::NoteTakeUndone(uint64_t id) { return AppendOrKeep(Line({"t", Num(id)})); }

bool RecvJournal::SourceGone(uint64_t id) { return Append(Line({"G", Num(id)}), false); }

bool RecvJournal::SourcesGone(const std::vector<uint64_t>& ids) {
  std::string text;
  for (uint64_t id : ids) text += Line({"G", Num(id)});
  return Append(text, false);
}

bool RecvJournal::AddWorkFolder(const std::string& folder) {
  return AppendOrKeep(Line({"W", Enc(owner_), Enc(folder)}));
}

bool RecvJournal::AppendOrKeep(const std::string& line) {
  if (Append(line, true)) return true;
  const int e = errno;
  std::lock_guard<std::mutex> lock(mu_);
  unrecorded_.push_back(line);
  errno = e;
  return false;
}

bool RecvJournal::ForgetWorkFolder(const std::string& owner, const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string line = Line({"W", Enc(owner), Enc(folder)});
    unrecorded_.erase(std::remove(unrecorded_.begin(), unrecorded_.end(), line), unrecorded_.end());
  }
  return Append(Line({"w", Enc(owner), Enc(folder)}), false);
}

bool RecvJournal::ClearDamaged() { return Append(Line({"z"}), true); }

bool RecvJournal::NoteOrphan(uint64_t id, const std::string& temp, int64_t folder_birth,
                             const std::string& filesystem) {
  return Append(OrphanLine(id, {temp, folder_birth, filesystem}), true);
}

bool RecvJournal::NoteMount(const std::string& floor, const std::string& point,
                            const std::string& identity) {
  // Durably: a drive pulled after a crash that lost it would find its
  // folder's path on the file system above it.
  return Append(MountLine(floor, point, identity), true);
}

bool RecvJournal::OrphanGone(uint64_t id) { return Append(Line({"o", Num(id)}), false); }

bool RecvJournal::Flush() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (unrecorded_.empty()) return true;
  }
  return Append(std::string(), true);
}

void RecvJournal::RemoveStaleRewrite() {
  int held = -1;
  if (!LockJournal(&held)) return;
  Fd lock(held);
  // Only ever made under this lock: one there now was left by a writer
  // that died.
  F().Unlink(root_ + kJournalNewName);
}

// ------------------------------------------------------ the older layout

std::size_t RecvJournal::AdoptOlderFolders() {
  std::vector<std::string> names;
  if (F().ListDir(root_, &names) != 0) return 0;
  const bool any = std::any_of(names.begin(), names.end(),
                               [](const std::string& n) { return n.size() > 1 && n[0] == 'p'; });
  JournalState now;
  if (!State(&now) || (!any && now.adopted.empty())) return 0;
  std::size_t taken = 0;
  for (const std::string& name : names) {
    if (name.size() < 2 || name[0] != 'p') continue;
    const std::string folder = root_ + name + "/";
    struct stat st;
    if (F().Lstat(root_ + name, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Its process held the lock for life: one that can be taken has died.
    Fd lock(F().Open(folder + kOlderLockName, O_RDWR));
    if (!lock.ok() && errno != ENOENT) continue;
    if (lock.ok() && F().Flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    bool marked = now.adopted.count(name) > 0;
    std::string text;
    if (recvfs::ReadFile(folder + kJournalName, &text)) {
      JournalState older;
      ReplayOlder(text, name, &older);
      std::size_t added = 0;
      // Durably, with the mark that it was taken in, before its journal goes.
      if (!Append([&](uint64_t* next) { return AdoptedLines(older, state_, name, next, &added); },
                  true))
        continue;
      taken += added;
      marked = true;
      if (!RemoveForGood(folder + kJournalName)) continue;
    } else if (errno != ENOENT) {
      continue;
    }
    F().Unlink(folder + kJournalNewName);
    if (lock.ok() && F().Unlink(folder + kOlderLockName) != 0 && errno != ENOENT) continue;
    // What is left in it are spool files: the takeover clears the folder
    // once no line names them.
    if (marked) Append(Line({"a", Enc(name)}), false);
  }
  for (const std::string& gone : now.adopted)
    if (std::find(names.begin(), names.end(), gone) == names.end())
      Append(Line({"a", Enc(gone)}), false);
  return taken;
}

bool ClearableOwnerFolder(const std::string& spool_root, const std::string& name) {
  if (name.size() > 1 && name[0] == 'o') return true;
  // A folder of the older layout, once taken into the journal.
  return name.size() > 1 && name[0] == 'p' &&
         !recvfs::Exists(spool_root + name + "/" + kJournalName) &&
         !recvfs::Exists(spool_root + name + "/" + kOlderLockName);
}

// ------------------------------------------------------------- the turn

RecvJournal::Turn::~Turn() { F().Close(fd_); }

std::unique_ptr<RecvJournal::Turn> RecvJournal::TakeTurn(std::chrono::milliseconds wait,
                                                         const std::atomic<bool>* stop) {
  const int fd = WaitForSpoolLock(kTurnName, wait, std::chrono::milliseconds(0), stop,
                                  kWaitTurnText, data_folder_);
  if (fd < 0) return nullptr;
  return std::unique_ptr<Turn>(new Turn(*this, fd));
}

std::optional<std::string> RecvJournal::MakeWorkFolder(const std::string& temp_root,
                                                       bool listening) {
  std::string path = WorkFolderTemplate(temp_root, owner_, listening);
  if (F().Mkdtemp(&path) != 0) return std::nullopt;
  return path + "/";
}

}  // namespace tesseldesk
