#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commapi/qkcomm.h"

// The value records of a transfer run: a communication target, one transfer
// command, and the per-run setting a transfer page hands to its sessions.
// All are copied freely; nothing refers to a record across threads.
namespace tesseldesk {

// One communication target (a cradle, a LAN unit or a wireless terminal)
// with the folders and options of a run against it.
struct SCommTarget {
  // What the library needs to reach the target (terminal id 0xFFFF = any);
  // a session overwrites it with the library's view after connecting or
  // listening.
  QKCOMM_HTInfo head{0xFFFF, 0, 0, {}};
  // "COM%d", "USB(COM%d)", "MODEM(COM%d)", a LAN unit's address text, or a
  // wireless terminal's dotted address or terminal name.
  std::string name;
  int Select = 0;               // 1: takes part in the next run
  std::string recv_folder;      // received files are stored here
  std::string work_folder;      // the session's private folder, files land here first
  int ExistSubRecvDir = 0;      // 1: store into the sub-folder "%05d" of the terminal id
  int GetSameFile = 0;          // 0 append, 1 new numbered name, 2 overwrite
  uint32_t notify_message = 0;  // while listening: 0x914 + the target's position
  QKCOMM_HANDLE session_handle = 0;
  int direction = -1;           // last transfer while listening: -1 none, 0 sending, 1 receiving

  // True for a wireless terminal (kind 10 or 11) whose name is not a valid
  // dotted address: its address is looked up by name before each connect or
  // listen.
  bool IsTerminalName() const;
  std::string AddressText() const;
  // Copies at most 15 bytes of `text` into the head's address field.
  void SetAddressText(const std::string& text);
};

// Whether two target names are the same: ASCII letters without regard to
// case, other bytes (UTF-8 sequences included) as they are.
bool SameTargetName(const std::string& a, const std::string& b);

// Command codes of CFileCmd::code.
enum FileCmdCode : int {
  kCmdNone = -1,
  kCmdSend = 0,
  kCmdReceive = 1,
  kCmdReceiveLogFiles = 2,
  kCmdRename = 3,
  kCmdDelete = 4,
  kCmdFind = 5,
  kCmdCheckConnection = 6,
};

// One transfer command; carries its result back after a run. The settings
// file keeps only code and the three names.
struct CFileCmd {
  int done = 1;   // after a run: 1 succeeded, 0 failed or not run
  int error = 0;  // the QKCOMM_RESULT of a failed command (done 0)
  int code = kCmdNone;
  std::string LocalFileName;   // PC side: source of a send, target name of a receive
  std::string RemoteFileName;  // terminal side: drive digit, ':', name
  std::string NewFile;         // new terminal name of a rename
  std::string send_folder;     // set by the pages, not read by the engine
  std::string recv_folder;     // where received files of this command go
  std::string work_folder;     // the session's work folder
  int same_file_mode = 0;      // the target's GetSameFile
  int compress = 0;            // 1: the compressed library calls
};

// The per-run setting a transfer page owns and hands to its sessions.
class CFileTransSetting {
 public:
  // The defaults; SendDir and RecvDir are the current folder plus "Data/";
  // the targets are the detected units (LoadDetectedUnits), so the first
  // setting made in the process runs the unit search.
  CFileTransSetting();

  // targets = a copy of the detected-unit list (DetectedUnits: searched on
  // its first use in the process).
  void LoadDetectedUnits();
  // Every target: receive folder = RecvDir, work folder = a fresh name
  // below SystemTempFolder() with prefix "get" and a trailing '/',
  // ExistSubRecvDir = the setting's.
  void PrepareTargets();

  std::string name_text = "UNKNOWN";  // not read by the engine
  uint32_t notify_window = 0;         // 0: every library call is synchronous
  uint32_t notify_message = 0;
  std::string SendDir;
  std::string RecvDir;
  int ExistSubSendDir = 0;
  int ExistSubRecvDir = 0;
  int GetSameFile = 0;
  int PopupCommState = 0;
  int AdjustTime = 1;
  int SearchTimeout = 0;  // seconds
  int CommTimeout = 0;    // seconds
  int LogFormat = 0;
  int RetryCount = 0;
  int StopOnErr = 1;
  std::vector<SCommTarget> targets;
};

// The communication units found on this PC (COM ports, then USB cradles,
// then LAN units of the address file), searched once per process on the
// first call and never refreshed. Thread-safe.
const std::vector<SCommTarget>& DetectedUnits();

// The units of the QKCOMM_UNIT_* bits the communication library finds, in
// its order: qkcommSearchCradle, then qkcommGetCradleNext per unit (a call
// that does not return 1 skips that unit). None when the search fails.
std::vector<QKCOMM_HTInfo> FindUnits(uint32_t unit_bits);

// How a found unit counts as already listed.
enum class UnitMatch {
  kSameKind,  // a COM port or USB cradle: same name and the same kind
  kAnyKind,   // a COM port or USB cradle: same name whatever the kind
};
// Searches the units of `kind` (1 COM ports, 2 USB cradles, 3 LAN units;
// any other kind does nothing) with the communication library and appends
// each one `list` does not yet name as a target with terminal id 0xFFFF,
// the unit's kind, port number and address text, and Select 0. Names
// compare without regard to ASCII case. A COM port is also known when a
// modem target (kind 12) carries its number; a LAN unit only by a kind-3
// target of its name. Failures of the search are ignored.
void AppendNewUnits(std::vector<SCommTarget>& list, int kind, UnitMatch rule);

// The number of a modem name "MODEM(COM<n>)": the name without its first
// nine and its last byte, read as a decimal number (0 when none).
long long ModemNumber(const std::string& name);
// atoi: leading blanks, a sign and decimal digits; 0 when none.
long long LeadingNumber(std::string_view text);

namespace testing {
// Forgets the detected-unit list, so the next DetectedUnits searches again.
// Tests only.
void ResetDetectedUnits();
}  // namespace testing

}  // namespace tesseldesk
