/*
 * Runs one per-process manager over three shared stores: terminal records, application identities
 * and windows to notify. Start resolves the settings, opens the stores, scans the watch folder and
 * lets the watcher rescan on each change. A scan rebuilds the application list, StoreAppList
 * writes it when it differs, UpdateAllStates recomputes every terminal's STATE, and PostNotify
 * posts to the registered windows. Every terminal change goes through ChangeTerminals, which
 * reads, changes and writes the list under the terminal store's hold and posts only after that
 * hold ends.
 */
#include "raptlib/update_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "platform/message_window.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registered_message.h"
#include "platform/registry.h"

namespace {

// Registered when the library is loaded, as every process that loads it
// knows the message.
[[maybe_unused]] const uint32_t g_message_registered = CUpdateManager::MessageId();

constexpr std::size_t kMaxSettingText = 259;  // REG_SZ of at most 260 bytes

// Bytes 0x80 and above pass, so multibyte texts are not refused here.
bool HasControlBytes(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Splits on '/' and tests each whole part, so "a/../b" is caught but "a..b" is not; the <= bound
// also visits the empty part after a trailing '/'.
bool HasDotDotPart(const std::string& s) {
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    if (s.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

bool SameMac(const CRaptInfo& r, const uint8_t* mac) {
  return std::memcmp(r.GetHostInfo().MACAddress, mac, 6) == 0;
}

// Returns the first match; later records with the same MAC are not reported, unlike FindUnique.
int FindFirstByMac(const std::vector<CRaptInfo>& list, const uint8_t* mac) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (SameMac(list[i], mac)) return int(i);
  return -1;
}

bool Hidden(const CRaptInfo& r, bool honour_monitor) {
  return honour_monitor && (r.GetMonitorState() & MONITOR_STATE_HIDDEN) != 0;
}

// Stops at the second match and returns -1, so one duplicate is enough to make a search ambiguous;
// *ambiguous is cleared first, so it is true only in that case.
template <class Match>
int FindUnique(const std::vector<CRaptInfo>& list, bool* ambiguous, Match match) {
  if (ambiguous) *ambiguous = false;
  int found = -1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!match(list[i])) continue;
    if (found >= 0) {
      if (ambiguous) *ambiguous = true;
      return -1;
    }
    found = int(i);
  }
  return found;
}

}  // namespace

int FindTerminalByIp(const std::vector<CRaptInfo>& list, uint32_t ip, bool honour_monitor,
                     bool* ambiguous) {
  return FindUnique(list, ambiguous, [&](const CRaptInfo& r) {
    // Only records with GetUseDHCP() == 0 take part, so a DHCP record is never found by address.
    return r.GetUseDHCP() == 0 && r.GetIp() == ip && !Hidden(r, honour_monitor);
  });
}

int FindTerminalByNickname(const std::vector<CRaptInfo>& list, const char* nickname,
                           bool honour_monitor, bool* ambiguous) {
  // Cleared before the null check, so a null nickname reports plain not-found rather than
  // ambiguity.
  if (ambiguous) *ambiguous = false;
  if (nickname == nullptr) return -1;
  return FindUnique(list, ambiguous, [&](const CRaptInfo& r) {
    return r.GetUseDHCP() != 0 && std::strcmp(r.GetNickname(), nickname) == 0 &&
           !Hidden(r, honour_monitor);
  });
}

// Example: "data\..\x" becomes "data/../x", a relative prefix with a ".." part, so it is replaced
// and the result is the data folder + "/rapt_". "C:\x" is replaced for its drive; "/srv/../p" is
// absolute and kept as given.
std::string ResolvePrefix(const std::string& prefix_in) {
  std::string prefix = prefix_in;
  for (char& c : prefix)
    if (c == '\\') c = '/';
  bool drive = prefix.size() >= 2 && prefix[1] == ':';
  if (HasControlBytes(prefix) || drive ||
      (!prefix.empty() && prefix[0] != '/' && HasDotDotPart(prefix)))
    prefix = kDefaultPrefix;
  if (!prefix.empty() && prefix[0] == '/') return prefix;
  return qk::paths::DataFolder() + "/" + prefix;
}

std::string ResolveWatchFolder(const std::string& folder) {
  // Unlike ResolvePrefix, no control-byte or ".." check is made; an empty text means the data
  // folder itself.
  if (!folder.empty() && folder[0] == '/') return folder;
  if (folder.empty()) return qk::paths::DataFolder();
  return qk::paths::Join(qk::paths::DataFolder(), folder);
}

// ---- CStoreSet ----

void CUpdateManager::CStoreSet::Open(const std::string& prefix) {
  // Only the terminal store reports whether it was created, so migration runs just when that file
  // first appears.
  bool created = false;
  terminals.Open(prefix + "_INFO.bin", kTerminalCapacity, kRaptInfoSize, true, true, &created);
  apps.Open(prefix + "_APP.bin", kAppCapacity, kAppInfoSize, false, true);
  windows.Open(prefix + "_HWND.bin", kWindowCapacity, 4, false, false);
  if (created) MigrateOldStore(prefix);
}

void CUpdateManager::CStoreSet::MigrateOldStore(const std::string& prefix) {
  std::vector<uint8_t> bytes;
  int count = 0;
  if (!ReadOldStoreFile(prefix + "_RAPT.bin", kOldTerminalCapacity, kRaptOldInfoSize, &bytes,
                        &count))
    return;
  std::vector<CRaptInfo> list(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    DecodeOldRecord(bytes.data() + std::size_t(i) * kRaptOldInfoSize, &list[std::size_t(i)]);
  terminals.Write(list);
}

void CUpdateManager::CStoreSet::Close() {
  terminals.Close();
  apps.Close();
  windows.Close();
}

// ---- CUpdateManager ----

CUpdateManager::CUpdateManager() = default;

CUpdateManager::~CUpdateManager() { Stop(); }

// A function-local static: built on first use with thread-safe initialisation, and destroyed at
// exit, where the destructor runs Stop.
CUpdateManager& CUpdateManager::Instance() {
  static CUpdateManager manager;
  return manager;
}

uint32_t CUpdateManager::MessageId() {
  static const uint32_t id = qk::RegisterWindowMessage(kRaptMessageName);
  return id;
}

RaptSettings CUpdateManager::LoadSettings() {
  qk::reg::Registry reg(qk::reg::Hive::kCurrentUser);
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto v = reg.ReadString(kRaptRegistryKey, name);
    // A text longer than kMaxSettingText counts as missing, which sends the caller to the
    // defaults.
    if (v && v->size() > kMaxSettingText) return std::nullopt;
    return v;
  };
  RaptSettings s;
  std::optional<std::string> watch = text(kValueWatchFolder);
  std::optional<std::string> prefix = watch ? text(kValueDataFilePrefix) : std::nullopt;
  if (watch) {
    s.watch_folder = ResolveWatchFolder(*watch);
  } else {
    s.watch_folder = qk::paths::Join(qk::paths::DataFolder(), kDefaultWatchSubFolder);
    // Only the default folder is created; a configured WatchFolder is used whether or not it
    // exists.
    qk::paths::MakeFolders(s.watch_folder);
  }
  s.prefix = ResolvePrefix(prefix ? *prefix : std::string(kDefaultPrefix));
  return s;
}

void CUpdateManager::Start() {
  // Quick unlocked check. The overload repeats it under start_mu_, so two racing callers still
  // open the stores once; the settings are read before that lock.
  if (started_) return;
  Start(LoadSettings());
}

void CUpdateManager::Start(const RaptSettings& settings) {
  std::lock_guard<std::mutex> lock(start_mu_);
  if (started_) return;
  watch_folder_ = settings.watch_folder;
  prefix_ = settings.prefix;
  stores_.Open(prefix_);
  // The callback is set before the first scan and the watcher starts after it, so the store
  // reflects the folder before any change event; started_ is set last.
  watcher_.SetFolder(watch_folder_, [this] { ScanWatchFolder(); });
  ScanWatchFolder();
  watcher_.Start();
  started_ = true;
}

void CUpdateManager::Stop() {
  std::lock_guard<std::mutex> lock(start_mu_);
  // The watcher is stopped before the stores close, and the window is deregistered while the
  // window store is still open.
  watcher_.Stop();
  DeleteHWnd();
  stores_.Close();
  started_ = false;
}

int CUpdateManager::GetTerminalList(std::vector<CRaptInfo>* out) {
  return stores_.terminals.Read(out) == kStoreOk ? RAPT_OK : RAPT_READ_FAILED;
}

int CUpdateManager::GetAppList(std::vector<CAPPInfo>* out) {
  return stores_.apps.Read(out) == kStoreOk ? RAPT_OK : RAPT_READ_FAILED;
}

// ---- windows ----

namespace {

// Drops windows whose process has ended; true when one was dropped.
bool PruneDeadWindows(std::vector<uint32_t>* windows) {
  std::size_t before = windows->size();
  std::erase_if(*windows, [](uint32_t h) {
    // Handle 0 is kept; for any other handle the owning process is queried, and anything but
    // kRunning is dropped.
    return h != 0 && qk::QueryPid(qk::WindowProcessId(h)) != qk::PidState::kRunning;
  });
  return windows->size() != before;
}

}  // namespace

int CUpdateManager::NotifyHWnd(uint32_t hwnd, uint32_t* message_id) {
  uint32_t none = 0;
  // compare_exchange claims the one slot atomically, so of two concurrent calls only one reaches
  // the store.
  if (!my_window_.compare_exchange_strong(none, hwnd)) return RAPT_DUPLICATE;
  if (message_id) *message_id = MessageId();
  // The hold covers read, prune, append and write, so a registration by another process cannot be
  // lost between this read and this write.
  CSharedStore::Hold hold(stores_.windows);
  std::vector<uint32_t> windows;
  if (stores_.windows.Read(&windows) != kStoreOk) return RAPT_READ_FAILED;
  PruneDeadWindows(&windows);
  windows.push_back(hwnd);
  if (stores_.windows.Write(windows) != kStoreOk) return RAPT_WRITE_FAILED;
  return RAPT_OK;
}

void CUpdateManager::DeleteHWnd() {
  // exchange(0) clears the slot first, so a second call, or Stop after DeleteHWnd, returns here;
  // only the first matching entry is removed.
  uint32_t mine = my_window_.exchange(0);
  if (mine == 0) return;
  CSharedStore::Hold hold(stores_.windows);
  std::vector<uint32_t> windows;
  if (stores_.windows.Read(&windows) != kStoreOk) return;
  auto it = std::find(windows.begin(), windows.end(), mine);
  if (it != windows.end()) windows.erase(it);
  stores_.windows.Write(windows);
}

void CUpdateManager::PostNotify(uint64_t wparam, uint64_t lparam) {
  std::vector<uint32_t> windows;
  {
    CSharedStore::Hold hold(stores_.windows);
    if (stores_.windows.Read(&windows) != kStoreOk) return;
    if (PruneDeadWindows(&windows)) stores_.windows.Write(windows);
  }
  // Messages go out from the copy after the hold has ended, so the window store is not locked
  // while posting.
  for (uint32_t h : windows) qk::PostMessage(h, MessageId(), wparam, lparam);
}

// ---- terminal records ----

int CUpdateManager::FindByIp(uint32_t ip, CRaptInfo* out, bool honour_monitor) {
  std::vector<CRaptInfo> list;
  // Each look-up reads a fresh copy of the store; an ambiguous match gives RAPT_NOT_FOUND, just
  // like no match.
  if (GetTerminalList(&list) != RAPT_OK) return RAPT_READ_FAILED;
  int i = FindTerminalByIp(list, ip, honour_monitor, nullptr);
  if (i < 0) return RAPT_NOT_FOUND;
  if (out) *out = list[std::size_t(i)];
  return RAPT_OK;
}

int CUpdateManager::FindByMac(const uint8_t* mac, CRaptInfo* out) {
  std::vector<CRaptInfo> list;
  if (GetTerminalList(&list) != RAPT_OK) return RAPT_READ_FAILED;
  // The store is read before the null check, so a null mac still yields RAPT_READ_FAILED when the
  // store cannot be read.
  int i = mac ? FindFirstByMac(list, mac) : -1;
  if (i < 0) return RAPT_NOT_FOUND;
  if (out) *out = list[std::size_t(i)];
  return RAPT_OK;
}

int CUpdateManager::FindByNickname(const char* nickname, CRaptInfo* out, bool honour_monitor) {
  std::vector<CRaptInfo> list;
  if (GetTerminalList(&list) != RAPT_OK) return RAPT_READ_FAILED;
  int i = FindTerminalByNickname(list, nickname, honour_monitor, nullptr);
  if (i < 0) return RAPT_NOT_FOUND;
  if (out) *out = list[std::size_t(i)];
  return RAPT_OK;
}

int CUpdateManager::RecomputeState(CRaptInfo* record) {
  std::vector<CAPPInfo> apps;
  // Reads the application store; AppendTo and SetRecord call this under the terminal store's hold,
  // which keeps the terminals-then-applications lock order.
  if (GetAppList(&apps) != RAPT_OK) return RAPT_READ_FAILED;
  record->ChangeState(apps.data(), int(apps.size()));
  return RAPT_OK;
}

template <class F>
int CUpdateManager::ChangeTerminals(F change) {
  uint64_t lparam = 0;
  {
    CSharedStore::Hold hold(stores_.terminals);
    std::vector<CRaptInfo> list;
    if (GetTerminalList(&list) != RAPT_OK) return RAPT_READ_FAILED;
    try {
      // `change` runs under the hold and may return RAPT_OK instead of kWrite, as SetRecord does
      // for an equal record; then nothing is written and nothing is posted.
      int r = change(list, &lparam);
      if (r != kWrite) return r;
    } catch (const std::bad_alloc&) {
      return RAPT_WRITE_FAILED;
    }
    int w = stores_.terminals.Write(list);
    if (w == kStoreNotOpen) return RAPT_READ_FAILED;
    if (w != kStoreOk) return RAPT_WRITE_FAILED;
  }
  PostNotify(kNotifyTerminals, lparam);
  return RAPT_OK;
}

int CUpdateManager::AppendTo(std::vector<CRaptInfo>& list, const CRaptInfo& record,
                             uint64_t* lparam) {
  // Works on a copy, so the caller's record keeps its STATE; the new STATE comes from the current
  // application store.
  CRaptInfo added = record;
  if (int r = RecomputeState(&added); r != RAPT_OK) return r;
  list.push_back(added);
  *lparam = added.GetIp();
  return kWrite;
}

int CUpdateManager::AddTerminal(const CRaptInfo& record, bool duplicates_allowed) {
  return ChangeTerminals([&](std::vector<CRaptInfo>& list, uint64_t* lparam) {
    if (!duplicates_allowed) {
      // The duplicate test compares the addresses of all records, DHCP and hidden ones included,
      // unlike FindTerminalByIp.
      for (const CRaptInfo& r : list)
        if (r.GetIp() == record.GetIp()) return RAPT_DUPLICATE;
    }
    return AppendTo(list, record, lparam);
  });
}

template <class Find>
int CUpdateManager::SetRecord(Find find, const CRaptInfo& record, bool may_append,
                              uint64_t replace_lparam) {
  return ChangeTerminals([&](std::vector<CRaptInfo>& list, uint64_t* lparam) {
    bool ambiguous = false;
    int i = find(list, &ambiguous);
    if (i < 0) {
      // An ambiguous match is never resolved by appending, even with may_append set. A null
      // nickname is plain not-found, so it appends when allowed.
      if (ambiguous || !may_append) return RAPT_NOT_FOUND;
      return AppendTo(list, record, lparam);
    }
    CRaptInfo& stored = list[std::size_t(i)];
    // Compared with the stored record, STATE included; an equal record returns RAPT_OK with no
    // write and no notification.
    if (stored == record) return RAPT_OK;
    stored = record;
    if (int r = RecomputeState(&stored); r != RAPT_OK) return r;
    *lparam = replace_lparam;
    return kWrite;
  });
}

int CUpdateManager::SetByIp(uint32_t ip, const CRaptInfo& record, bool may_append,
                            bool honour_monitor) {
  auto find = [&](const std::vector<CRaptInfo>& list, bool* ambiguous) {
    return FindTerminalByIp(list, ip, honour_monitor, ambiguous);
  };
  return SetRecord(find, record, may_append, ip);
}

int CUpdateManager::SetByMac(const uint8_t* mac, const CRaptInfo& record, bool may_append) {
  if (mac == nullptr) return RAPT_NOT_FOUND;
  auto find = [&](const std::vector<CRaptInfo>& list, bool*) { return FindFirstByMac(list, mac); };
  return SetRecord(find, record, may_append, 0);
}

int CUpdateManager::SetByNickname(const char* nickname, const CRaptInfo& record, bool may_append,
                                  bool honour_monitor) {
  auto find = [&](const std::vector<CRaptInfo>& list, bool* ambiguous) {
    return FindTerminalByNickname(list, nickname, honour_monitor, ambiguous);
  };
  return SetRecord(find, record, may_append, 0);
}

int CUpdateManager::DeleteByIp(uint32_t ip, bool honour_monitor) {
  return ChangeTerminals([&](std::vector<CRaptInfo>& list, uint64_t* lparam) {
    int i = FindTerminalByIp(list, ip, honour_monitor, nullptr);
    if (i < 0) return RAPT_NOT_FOUND;
    list.erase(list.begin() + i);
    *lparam = ip;
    return kWrite;
  });
}

int CUpdateManager::DeleteByMac(const uint8_t* mac) {
  // A null mac returns before the store is read, so no hold is taken and nothing is posted.
  if (mac == nullptr) return RAPT_NOT_FOUND;
  // Only DeleteByIp sets the lparam; deletes by MAC or nickname post 0.
  return ChangeTerminals([&](std::vector<CRaptInfo>& list, uint64_t*) {
    int i = FindFirstByMac(list, mac);
    if (i < 0) return RAPT_NOT_FOUND;
    list.erase(list.begin() + i);
    return kWrite;
  });
}

int CUpdateManager::DeleteByNickname(const char* nickname, bool honour_monitor) {
  return ChangeTerminals([&](std::vector<CRaptInfo>& list, uint64_t*) {
    int i = FindTerminalByNickname(list, nickname, honour_monitor, nullptr);
    if (i < 0) return RAPT_NOT_FOUND;
    list.erase(list.begin() + i);
    return kWrite;
  });
}

int CUpdateManager::StoreTerminalList(const std::vector<CRaptInfo>& list, uint64_t lparam) {
  return ChangeTerminals([&](std::vector<CRaptInfo>& stored, uint64_t* lp) {
    // The length is checked inside the change, so an over-long list fails before anything is
    // written; STATE values are stored as given, not recomputed.
    if (list.size() > std::size_t(kTerminalCapacity)) return RAPT_WRITE_FAILED;
    stored = list;
    *lp = lparam;
    return kWrite;
  });
}

// ---- applications ----

int CUpdateManager::FindAppByFilename(const char* name, CAPPInfo* out) {
  if (name == nullptr) return RAPT_NO_NAME;
  std::vector<CAPPInfo> apps;
  if (GetAppList(&apps) != RAPT_OK) return RAPT_READ_FAILED;
  for (const CAPPInfo& a : apps) {
    // The first application in store order for which CompareNoCaseCp932 returns 0 is the one
    // copied out.
    if (CompareNoCaseCp932(a.GetFilename(), name) == 0) {
      if (out) *out = a;
      return RAPT_OK;
    }
  }
  return RAPT_NOT_FOUND;
}

bool CUpdateManager::UpdateAllStates(const std::vector<CAPPInfo>& apps) {
  CSharedStore::Hold hold(stores_.terminals);
  std::vector<CRaptInfo> list;
  if (GetTerminalList(&list) != RAPT_OK) return false;
  bool changed = false;
  for (CRaptInfo& r : list)
    if (r.ChangeState(apps.data(), int(apps.size()))) changed = true;
  if (changed) stores_.terminals.Write(list);
  return changed;
}

int CUpdateManager::StoreAppList(const std::vector<CAPPInfo>& apps) {
  bool apps_changed = false;
  {
    CSharedStore::Hold hold(stores_.apps);
    std::vector<CAPPInfo> stored;
    if (stores_.apps.Read(&stored) != kStoreOk) return RAPT_READ_FAILED;
    // A size difference settles the question without comparing; otherwise records are compared
    // pairwise in their encoded byte form.
    apps_changed = stored.size() != apps.size();
    for (std::size_t i = 0; !apps_changed && i < apps.size(); ++i) {
      uint8_t a[kAppInfoSize];
      uint8_t b[kAppInfoSize];
      EncodeRecord(stored[i], a);
      EncodeRecord(apps[i], b);
      apps_changed = std::memcmp(a, b, kAppInfoSize) != 0;
    }
    if (apps_changed && stores_.apps.Write(apps) != kStoreOk) return RAPT_READ_FAILED;
  }
  // Runs after the application hold ends, so the terminal store is never taken while the
  // application store is held; states are recomputed even when the applications did not change.
  bool states_changed = UpdateAllStates(apps);
  if (states_changed)
    PostNotify(kNotifyAppsAndStates, apps.size());
  else if (apps_changed)
    PostNotify(kNotifyApps, apps.size());
  return RAPT_OK;
}

void CUpdateManager::ReportRefusedName(const std::string& name) {
  // refused_names_ limits the line to one per name for the life of this manager.
  if (!refused_names_.insert(name).second) return;  // said once per name
  std::string shown;
  for (unsigned char c : name) shown += c < 0x20 || c == 0x7F ? '?' : char(c);
  std::fprintf(stderr,
               "TesselRapt: \"%s\" in the watch folder %s is left out: the terminals' code page "
               "(CP932) cannot hold its name; rename the file\n",
               shown.c_str(), watch_folder_.c_str());
  std::fflush(stderr);
}

void CUpdateManager::ScanWatchFolder() {
  // scan_mu_ serialises the scans from Start and from the watcher thread, and guards
  // refused_names_.
  std::lock_guard<std::mutex> lock(scan_mu_);
  using Reader = bool (*)(const FoundFileEntry&, const std::string&, CAPPInfo*);
  const struct {
    const char* ext;
    Reader read;
  } kinds[] = {{".sb2", &ReadSB2Header}, {".xho", &ReadXhoHeader}, {".sb3", &ReadSB3Header}};
  std::vector<CAPPInfo> apps;
  for (const auto& kind : kinds) {
    for (const FoundFileEntry& e : ListFolderEntries(watch_folder_, kind.ext)) {
      // The cap is on the total: once 128 are kept, each later kind breaks on its first entry.
      if (apps.size() >= std::size_t(kAppCapacity)) break;
      // Folders skip the name check and go to the reader; only files whose names StoredAppName
      // refuses are reported.
      if (!e.is_folder && !StoredAppName(e.name)) {
        ReportRefusedName(e.name);
        continue;
      }
      CAPPInfo app;
      if (kind.read(e, watch_folder_, &app)) apps.push_back(app);
    }
  }
  // An empty list is stored like any other, so a folder without applications empties the store and
  // notifies when it held some.
  StoreAppList(apps);
}
