/*
 * Implements CRaptIF as a thin layer over the process's CUpdateManager, translating between the
 * manager's vectors and the caller's mylist blocks. Members that write take the manager's terminal
 * hold first and keep it until they return, so the look-up, the build and the store call all run
 * under one hold. The protected SetRaptInfo forms only build a record. The public forms and
 * SetRaptInfoList wrap them with the hold and a store call. File import runs WriteTermInfoList,
 * which recomputes each STATE against the application store, before WriteTermInfoFile stores the
 * result.
 */
#include "raptlib/rapt_if.h"

#include <cstring>
#include <vector>

#include "raptlib/term_manage_file.h"
#include "raptlib/update_manager.h"

namespace {

// Every member goes through this accessor to CUpdateManager::Instance().
CUpdateManager& Manager() { return CUpdateManager::Instance(); }

// Copies `items` into `list` through its own storage rules.
template <class T>
bool FillList(const std::vector<T>& items, mylist<T>* list) {
  // SetSize(0) on a list that never had a block returns null without failing, so null means no
  // memory only when there are items. A block that is already big enough is reused with its count
  // set and its cursor untouched.
  if (list->SetSize(int(items.size())) == nullptr && !items.empty()) return false;
  for (std::size_t i = 0; i < items.size(); ++i) list->data[i] = items[i];
  return true;
}

// Passes the found record's new application, priority and STATE to the non-null outs. On any other
// result the outs stay as they were and the result passes through.
int GiveApp(int result, const CRaptInfo& record, CAPPInfo* app, int16_t* priority, int* state) {
  if (result != RAPT_OK) return result;
  if (app) record.GetNewInfo(app);
  if (priority) *priority = record.GetPriority();
  if (state) *state = record.GetState();
  return RAPT_OK;
}

using Reader = bool (*)(const FoundFileEntry&, const std::string&, CAPPInfo*);

// Reads the entry's header into a scratch CAPPInfo through the given reader, with a null folder
// becoming the empty path. Accepts the entry only when the read succeeds and the header's model
// equals `model`.
bool IsValidFor(Reader read, const FoundFileEntry& entry, const char* folder, int model) {
  CAPPInfo app;
  return read(entry, folder ? folder : "", &app) && app.GetModel() == model;
}

}  // namespace

CRaptIF::CRaptIF() { Manager().Start(); }

// Has no data to copy and, unlike the default constructor, does not call Manager().Start().
CRaptIF::CRaptIF(const CRaptIF&) {}

CRaptIF& CRaptIF::operator=(const CRaptIF&) { return *this; }

CRaptIF::~CRaptIF() = default;

int CRaptIF::NotifyHWnd(uint32_t hwnd, uint32_t* message_id) {
  return Manager().NotifyHWnd(hwnd, message_id);
}

void CRaptIF::DeleteHWnd() { Manager().DeleteHWnd(); }

const char* CRaptIF::GetFolderPath() { return Manager().WatchFolder(); }

// A null list gives 2, the same result as an unreadable store. The copy goes into a vector first,
// so the caller's list is touched only after the manager has answered.
int CRaptIF::GetRaptInfoList(mylist<CRaptInfo>* list) {
  if (list == nullptr) return RAPT_READ_FAILED;
  std::vector<CRaptInfo> items;
  if (Manager().GetTerminalList(&items) != RAPT_OK) return RAPT_READ_FAILED;
  return FillList(items, list) ? RAPT_OK : RAPT_READ_FAILED;
}

int CRaptIF::GetAPPInfoList(mylist<CAPPInfo>* list) {
  if (list == nullptr) return RAPT_READ_FAILED;
  std::vector<CAPPInfo> items;
  if (Manager().GetAppList(&items) != RAPT_OK) return RAPT_READ_FAILED;
  return FillList(items, list) ? RAPT_OK : RAPT_READ_FAILED;
}

// The record is a scratch copy; GiveApp fills the outs only when FindByIp returned 0.
int CRaptIF::GetAPPInfo(uint32_t ip, CAPPInfo* app, int16_t* priority, int* state) {
  CRaptInfo record;
  return GiveApp(Manager().FindByIp(ip, &record, true), record, app, priority, state);
}

int CRaptIF::GetAPPInfoByMac(const uint8_t* mac, CAPPInfo* app, int16_t* priority, int* state) {
  CRaptInfo record;
  return GiveApp(Manager().FindByMac(mac, &record), record, app, priority, state);
}

int CRaptIF::GetAPPInfoByNickname(const char* nickname, CAPPInfo* app, int16_t* priority,
                                  int* state) {
  CRaptInfo record;
  return GiveApp(Manager().FindByNickname(nickname, &record, true), record, app, priority, state);
}

int CRaptIF::SetAPPInfo(uint32_t ip, CAPPInfo app) {
  CUpdateManager& m = Manager();
  // The hold lives until return, so the look-up, the comparison and SetByIp below run under one
  // hold of the terminal store.
  auto hold = m.HoldTerminals();
  CRaptInfo record;
  if (int r = m.FindByIp(ip, &record, true); r != RAPT_OK) return r;
  if (record.GetBaseInfo().curApp == app) return RAPT_OK;
  record.GetBaseInfo().curApp = app;
  return m.SetByIp(ip, record, false, true);
}

// Same sequence as SetAPPInfo, keyed by MAC address through FindByMac and SetByMac.
int CRaptIF::SetAPPInfoByMac(const uint8_t* mac, CAPPInfo app) {
  CUpdateManager& m = Manager();
  auto hold = m.HoldTerminals();
  CRaptInfo record;
  if (int r = m.FindByMac(mac, &record); r != RAPT_OK) return r;
  if (record.GetBaseInfo().curApp == app) return RAPT_OK;
  record.GetBaseInfo().curApp = app;
  return m.SetByMac(mac, record, false);
}

int CRaptIF::SetAPPInfoByNickname(const char* nickname, CAPPInfo app) {
  CUpdateManager& m = Manager();
  auto hold = m.HoldTerminals();
  CRaptInfo record;
  if (int r = m.FindByNickname(nickname, &record, true); r != RAPT_OK) return r;
  if (record.GetBaseInfo().curApp == app) return RAPT_OK;
  record.GetBaseInfo().curApp = app;
  return m.SetByNickname(nickname, record, false, true);
}

int CRaptIF::SetRaptInfo(CRaptInfo* out, uint32_t ip, const char* comment, int16_t priority,
                         const char* filename) {
  CUpdateManager& m = Manager();
  CRaptInfo record;
  int r = m.FindByIp(ip, &record, true);
  if (r == RAPT_READ_FAILED) return r;
  if (r != RAPT_OK) {
    record = CRaptInfo();
    record.GetBaseInfo().ip = ip;
  }
  SRaptBaseInfo& b = record.GetBaseInfo();
  CopyTextField(b.comment, sizeof b.comment, comment);
  b.priority = priority;
  if (filename != nullptr) {
    CAPPInfo app;
    // A name missing from the store (result 1) leaves newApp as it was: the earlier assignment for
    // a known record, or invalid for a fresh one.
    r = m.FindAppByFilename(filename, &app);
    if (r == RAPT_READ_FAILED) return r;
    if (r == RAPT_OK) b.newApp = app;
  } else {
    b.newApp.SetInvalid();
  }
  // Nothing is stored here; the caller receives the built record and stores it.
  if (out) *out = record;
  return RAPT_OK;
}

int CRaptIF::SetRaptInfo(CRaptInfo* out, const SRaptBaseInfo& base, const SRaptHostInfo& host,
                         const SRaptSecurityInfo& security, const SRaptAdvanceInfo& advance) {
  CUpdateManager& m = Manager();
  // Only probes the store. Any outcome other than a read failure, found or not, goes on, because
  // the record is built from the arguments alone.
  if (m.FindByMac(host.MACAddress, nullptr) == RAPT_READ_FAILED) return RAPT_READ_FAILED;
  CRaptInfo record;
  record.Set(base, host, security, advance);
  CAPPInfo& wanted = record.GetBaseInfo().newApp;
  // An invalid new application is kept as is. A valid one is replaced by the store entry with the
  // same file name when there is one, and otherwise kept as passed.
  if (!wanted.IsInvalid()) {
    CAPPInfo app;
    int r = m.FindAppByFilename(wanted.GetFilename(), &app);
    if (r == RAPT_READ_FAILED) return r;
    if (r == RAPT_OK) wanted = app;
  }
  if (out) *out = record;
  return RAPT_OK;
}

int CRaptIF::SetRaptInfo(uint32_t ip, const char* comment, int16_t priority, const char* filename) {
  CUpdateManager& m = Manager();
  auto hold = m.HoldTerminals();
  CRaptInfo record;
  // The builder's read failure returns before any write.
  if (int r = SetRaptInfo(&record, ip, comment, priority, filename); r != RAPT_OK) return r;
  return m.SetByIp(ip, record, true, true);
}

int CRaptIF::SetRaptInfo(const SRaptBaseInfo& base, const SRaptHostInfo& host,
                         const SRaptSecurityInfo& security, const SRaptAdvanceInfo& advance) {
  CUpdateManager& m = Manager();
  auto hold = m.HoldTerminals();
  CRaptInfo record;
  if (int r = SetRaptInfo(&record, base, host, security, advance); r != RAPT_OK) return r;
  // Stored under the host part's MAC address, the same key the builder probed.
  return m.SetByMac(host.MACAddress, record, true);
}

int CRaptIF::DeleteRaptInfo(uint32_t ip) { return Manager().DeleteByIp(ip, true); }

int CRaptIF::DeleteRaptInfoByMac(const uint8_t* mac) { return Manager().DeleteByMac(mac); }

int CRaptIF::DeleteRaptInfoByNickname(const char* nickname) {
  return Manager().DeleteByNickname(nickname, true);
}

int CRaptIF::SetRaptInfoList(mylist<CRaptInfo>* list) {
  if (list == nullptr) return RAPT_WRITE_FAILED;
  CUpdateManager& m = Manager();
  auto hold = m.HoldTerminals();
  std::vector<CAPPInfo> apps;
  // The application list is read once and shared by every record's ChangeState below.
  if (m.GetAppList(&apps) != RAPT_OK) return RAPT_READ_FAILED;
  std::vector<CRaptInfo> records;
  for (int i = 0; i < list->count; ++i) {
    CRaptInfo& r = list->data[i];
    CRaptInfo rebuilt;
    int b = SetRaptInfo(&rebuilt, r.GetBaseInfo(), r.GetHostInfo(), r.GetSecurityInfo(),
                        r.GetAdvanceInfo());
    // The first record that fails to rebuild ends the call with its result. The records before it
    // have already been rewritten in the caller's list, and the terminal store is left untouched.
    if (b != RAPT_OK) return b;
    rebuilt.ChangeState(apps.data(), int(apps.size()));
    // Writes the rebuilt record back, so the caller sees the new STATE and any application taken
    // from the store.
    r = rebuilt;
    records.push_back(rebuilt);
  }
  // The whole vector goes to the store in one call; a list with count 0 passes an empty vector.
  return m.StoreTerminalList(records, 0);
}

int CRaptIF::ReadTermInfoFile(const char* path) {
  // A null path counts as a write failure (6), as does any non-zero result from
  // CreateTermManageFile.
  if (path == nullptr) return RAPT_FILE_WRITE_FAILED;
  std::vector<CRaptInfo> records;
  if (Manager().GetTerminalList(&records) != RAPT_OK) return RAPT_READ_FAILED;
  return CreateTermManageFile(std::string(path), records.data(), int(records.size())) == 0
             ? RAPT_OK
             : RAPT_FILE_WRITE_FAILED;
}

int CRaptIF::WriteTermInfoList(const char* path, mylist<CRaptInfo>* list, int* skipped) {
  // Zeroed first, so *skipped is 0 even when the arguments are rejected.
  if (skipped) *skipped = 0;
  if (path == nullptr || list == nullptr) return RAPT_FILE_READ_FAILED;
  std::vector<CRaptInfo> records;
  // Records read before a failure are still appended below; r decides only the final result.
  int r = ReadTermManageFile(std::string(path), &records, skipped);
  // In a process whose manager never started the application store is not
  // open: the list stays empty and every named application shows missing.
  std::vector<CAPPInfo> apps;
  if (Manager().GetAppList(&apps) != RAPT_OK) apps.clear();
  for (CRaptInfo& rec : records) {
    rec.ChangeState(apps.data(), int(apps.size()));
    // When Add runs out of memory, the records appended so far stay in the list and 7 is returned.
    if (list->Add(rec) < 0) return RAPT_FILE_READ_FAILED;
  }
  return r == 0 ? RAPT_OK : RAPT_FILE_READ_FAILED;
}

int CRaptIF::WriteTermInfoFile(const char* path) {
  mylist<CRaptInfo> list;
  int skipped = 0;
  // The list is a local staging area. It is stored only when the whole file was read and appended
  // without error, and it is freed on every path. The skipped count is not passed on.
  int r = WriteTermInfoList(path, &list, &skipped);
  if (r == RAPT_OK) {
    std::vector<CRaptInfo> records(list.data, list.data + list.count);
    r = Manager().StoreTerminalList(records, 0);
  }
  list.Free();
  return r;
}

bool CRaptIF::IsValidSB2ForQKR2R6(const FoundFileEntry& entry, const char* folder) {
  return IsValidFor(&CUpdateManager::ReadSB2Header, entry, folder, ModelGroup0);
}

bool CRaptIF::IsValidXhoForQKR2R6(const FoundFileEntry& entry, const char* folder) {
  return IsValidFor(&CUpdateManager::ReadXhoHeader, entry, folder, ModelGroup0);
}

bool CRaptIF::IsValidXhoForQKT4(const FoundFileEntry& entry, const char* folder) {
  return IsValidFor(&CUpdateManager::ReadXhoHeader, entry, folder, ModelGroup1);
}

bool CRaptIF::IsValidXhoForQKL7(const FoundFileEntry& entry, const char* folder) {
  return IsValidFor(&CUpdateManager::ReadXhoHeader, entry, folder, ModelGroup2);
}

// QKV9 files are judged exactly as QKL7 ones, against ModelGroup2.
bool CRaptIF::IsValidXhoForQKV9(const FoundFileEntry& entry, const char* folder) {
  return IsValidXhoForQKL7(entry, folder);
}

bool CRaptIF::IsValidSB3ForQKT4(const FoundFileEntry& entry, const char* folder) {
  return IsValidFor(&CUpdateManager::ReadSB3Header, entry, folder, ModelGroup1);
}

bool CRaptIF::IsValidSB3ForQKL7(const FoundFileEntry& entry, const char* folder) {
  return IsValidFor(&CUpdateManager::ReadSB3Header, entry, folder, ModelGroup2);
}

// Same group as the QKL7 check, through the SB3 header reader.
bool CRaptIF::IsValidSB3ForQKV9(const FoundFileEntry& entry, const char* folder) {
  return IsValidSB3ForQKL7(entry, folder);
}
