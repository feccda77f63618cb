#pragma once
// The update manager behind CRaptIF: one per process. It keeps three stores
// shared by every process that opens them (terminal records, application
// identities, windows to notify), keeps the application store equal to the
// watch folder's application files, recomputes every terminal's STATE when
// the applications change, and posts the registered message
// "_RAPT_UNIQUE_MESSAGE_ID_" to the registered windows after every change.
//
// Stores (the prefix resolved as LoadSettings describes):
//   <prefix>_INFO.bin  terminal store, file-backed, 1024 CRaptInfo, version 100
//   <prefix>_APP.bin   application store, file-backed, 128 CAPPInfo
//   <prefix>_HWND.bin  window store, memory only, 16 window handles
//   <prefix>_RAPT.bin  the earlier terminal store, read once to migrate
//
// Locking: a read-change-write of the terminal store holds its mutex for the
// whole sequence; inside it the application store's mutex may be taken, never
// the other way round. Notifications are posted after the mutexes are
// released.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "raptlib/app_file.h"
#include "raptlib/app_info.h"
#include "raptlib/folder_watcher.h"
#include "raptlib/mylist.h"
#include "raptlib/rapt_info.h"
#include "raptlib/shared_store.h"

// Result codes of the manager, returned unchanged by CRaptIF.
constexpr int RAPT_OK = 0;
constexpr int RAPT_NOT_FOUND = 1;          // not found, or two records match
constexpr int RAPT_READ_FAILED = 2;        // a store cannot be read (not open)
constexpr int RAPT_WRITE_FAILED = 3;       // a store cannot be written, is full, or no memory
constexpr int RAPT_NO_NAME = 4;            // no file name given
constexpr int RAPT_DUPLICATE = 5;          // window already registered, or address exists
constexpr int RAPT_FILE_WRITE_FAILED = 6;  // the terminal-management file cannot be written
constexpr int RAPT_FILE_READ_FAILED = 7;   // the terminal-management file cannot be read

// Notification wParam values.
constexpr uint64_t kNotifyTerminals = 1;      // lParam: the address concerned, or 0
constexpr uint64_t kNotifyApps = 2;           // lParam: the number of applications
constexpr uint64_t kNotifyAppsAndStates = 3;  // lParam: the number of applications

constexpr int kTerminalCapacity = 1024;
constexpr int kAppCapacity = 128;
constexpr int kWindowCapacity = 16;
constexpr int kOldTerminalCapacity = 100;

inline constexpr char kRaptMessageName[] = "_RAPT_UNIQUE_MESSAGE_ID_";
inline constexpr char kRaptRegistryKey[] = "Software\\Zorvane\\QK-N5\\RAPT";
inline constexpr char kValueWatchFolder[] = "WatchFolder";
inline constexpr char kValueDataFilePrefix[] = "DataFilePrefix";
inline constexpr char kDefaultPrefix[] = "rapt_";
inline constexpr char kDefaultWatchSubFolder[] = "Apps";

// The settings as the manager uses them.
struct RaptSettings {
  std::string watch_folder;  // absolute
  std::string prefix;        // store file prefix, absolute
};

// Resolves a data-file prefix: '\' separators become '/'; an absolute prefix
// is used as given; a relative one lies in the data folder (QK_DATA_DIR,
// platform/paths.h). A prefix with control bytes, a drive prefix, or a ".."
// part in a relative prefix is replaced by the default "rapt_".
std::string ResolvePrefix(const std::string& prefix);
// A relative watch folder lies in the data folder; an absolute one is used
// as given.
std::string ResolveWatchFolder(const std::string& folder);

class CUpdateManager {
 public:
  CUpdateManager();
  // Teardown: stops the watcher, deregisters this process's window, closes
  // the stores.
  ~CUpdateManager();
  CUpdateManager(const CUpdateManager&) = delete;
  CUpdateManager& operator=(const CUpdateManager&) = delete;

  // The process's one manager, made on first use.
  static CUpdateManager& Instance();
  // The id of the registered message (the same in every process).
  static uint32_t MessageId();

  // Reads the settings from HKCU `Software\Zorvane\QK-N5\RAPT`: without the
  // key or a WatchFolder text, both defaults (the data folder + "/Apps" and
  // "rapt_"); with WatchFolder but no DataFilePrefix text, the prefix
  // default. Texts of 260 bytes or more count as missing.
  static RaptSettings LoadSettings();

  // Reads the settings, opens the stores, migrates an old store, scans the
  // watch folder and starts the watch thread. Only the first call does
  // anything. The default watch folder is created when missing.
  void Start();
  // The same with the given settings (tests).
  void Start(const RaptSettings& settings);
  // Undoes Start (teardown; a later Start starts afresh).
  void Stop();
  bool started() const { return started_; }
  // The watch folder ("" before Start).
  const char* WatchFolder() const { return watch_folder_.c_str(); }
  const std::string& Prefix() const { return prefix_; }

  // Lists a store into `out`: 0, or 2 when it cannot be read.
  int GetTerminalList(std::vector<CRaptInfo>* out);
  int GetAppList(std::vector<CAPPInfo>* out);

  // Windows. NotifyHWnd: 5 when this process registered a window already
  // (a failed registration blocks later ones too), 2 the store cannot be
  // read, 3 it cannot be written or holds 16 windows; windows of processes
  // that have ended are dropped first. `*message_id` is set before the
  // store is touched.
  int NotifyHWnd(uint32_t hwnd, uint32_t* message_id);
  void DeleteHWnd();
  // Posts the registered message to every registered window.
  void PostNotify(uint64_t wparam, uint64_t lparam);

  // Look-ups: 0 found (copied out), 1 none or ambiguous, 2 store unreadable.
  // `honour_monitor` skips records whose MONITOR_STATE has bit value 4.
  int FindByIp(uint32_t ip, CRaptInfo* out, bool honour_monitor);
  int FindByMac(const uint8_t* mac, CRaptInfo* out);
  int FindByNickname(const char* nickname, CRaptInfo* out, bool honour_monitor);

  // Changes: each reads the terminal store, changes the list and writes it
  // back under the store's mutex; a successful write notifies wParam 1.
  // Results 0, 1 (no unique match and no appending), 2, 3.
  int SetByIp(uint32_t ip, const CRaptInfo& record, bool may_append, bool honour_monitor);
  int SetByMac(const uint8_t* mac, const CRaptInfo& record, bool may_append);
  int SetByNickname(const char* nickname, const CRaptInfo& record, bool may_append,
                    bool honour_monitor);
  int DeleteByIp(uint32_t ip, bool honour_monitor);
  int DeleteByMac(const uint8_t* mac);
  int DeleteByNickname(const char* nickname, bool honour_monitor);
  // Appends a record (STATE computed): 5 when duplicates are not allowed and
  // a record has its address; 2, 3 as above.
  int AddTerminal(const CRaptInfo& record, bool duplicates_allowed);
  // Replaces the terminal store by `list`: 0, 2 not open, 3 too long.
  int StoreTerminalList(const std::vector<CRaptInfo>& list, uint64_t lparam);

  // Applications.
  int FindAppByFilename(const char* name, CAPPInfo* out);
  // Recomputes every record's STATE and writes the store when one changed;
  // whether one did.
  bool UpdateAllStates(const std::vector<CAPPInfo>& apps);
  // Writes the application store (2 on failure) when it differs, recomputes
  // the states and notifies wParam 3 (a STATE changed) or 2 (only the
  // applications changed); nothing changed: no notification.
  int StoreAppList(const std::vector<CAPPInfo>& apps);
  // Lists "*.sb2", "*.xho" and "*.sb3" in the watch folder (in that order,
  // each sorted by name, extensions without regard to case), reads each
  // header and stores the first 128 applications. A file whose name CP932
  // cannot hold (StoredAppName) is left out, with one line on stderr per
  // name and process.
  void ScanWatchFolder();

  // Header readers: true when the entry is an application of that kind.
  // Folders are refused, and names longer than 5 characters that do not
  // end in the extension. The file is `folder` + "/" + the entry's name.
  static bool ReadSB2Header(const FoundFileEntry& entry, const std::string& folder, CAPPInfo* out);
  static bool ReadXhoHeader(const FoundFileEntry& entry, const std::string& folder, CAPPInfo* out);
  static bool ReadSB3Header(const FoundFileEntry& entry, const std::string& folder, CAPPInfo* out);

  // Holds the terminal store's mutex for a caller's read-change-write
  // sequence built from the members above (they take it again).
  CSharedStore::Hold HoldTerminals() { return CSharedStore::Hold(stores_.terminals); }

 private:
  struct CStoreSet {
    CSharedStore terminals;
    CSharedStore apps;
    CSharedStore windows;
    void Open(const std::string& prefix);
    void MigrateOldStore(const std::string& prefix);
    void Close();
  };

  // Read-change-write of the terminal store. `change` returns kWrite to have
  // the list written (and wParam 1 posted with *lparam), or a result.
  static constexpr int kWrite = -1;
  template <class F>
  int ChangeTerminals(F change);
  // Replaces the record `find` picks (unless equal), or appends.
  template <class Find>
  int SetRecord(Find find, const CRaptInfo& record, bool may_append, uint64_t replace_lparam);
  // Appends with STATE computed; kWrite or a result.
  int AppendTo(std::vector<CRaptInfo>& list, const CRaptInfo& record, uint64_t* lparam);
  int RecomputeState(CRaptInfo* record);
  // The line for a file the scan leaves out for its name. REQUIRES: scan_mu_.
  void ReportRefusedName(const std::string& name);

  std::mutex start_mu_;
  std::mutex scan_mu_;
  std::set<std::string> refused_names_;  // guarded by scan_mu_
  std::atomic<bool> started_{false};
  std::string watch_folder_;
  std::string prefix_;
  CStoreSet stores_;
  CFolderWatcher watcher_;
  std::atomic<uint32_t> my_window_{0};
};

// Searches a list: the index of the one match, or -1 (none, or a second
// match, which sets *ambiguous). By address among fixed-address records; by
// nickname (exact bytes) among DHCP records.
int FindTerminalByIp(const std::vector<CRaptInfo>& list, uint32_t ip, bool honour_monitor,
                     bool* ambiguous);
int FindTerminalByNickname(const std::vector<CRaptInfo>& list, const char* nickname,
                           bool honour_monitor, bool* ambiguous);
