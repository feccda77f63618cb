#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "commapi/qkcomm.h"
#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/engine/trans_records.h"

// The communication targets every page works with, as the registration
// dialog edits them: the search for the units present on this PC, merging
// found units into a block's list, the master list that all five settings
// blocks are rebuilt from, the LAN-unit address file and the imports of
// wireless-terminal lists. Names are UTF-8 (as the settings store them).
namespace tesseldesk::ui {

// Texts and messages of target registration.
enum TargetRegistrationTextId : uint32_t {
  kStrToModem = 110,                 // "モデムに変更"
  kStrToCom = 111,                   // "COMに変更"
  kStrNoteIpMode = 112,
  kStrNotePortMode = 113,
  kMsgConfirmDeleteTarget = 7040,    // "接続先[%1]を削除します。よろしいですか？"
  kMsgTooManyLanUnits = 7041,        // "QK-MA4/QK-MAXXは最大64台までです。"
  kMsgBadIpAddress = 7042,           // "IPアドレスが不正です。"
  kMsgAlreadyRegistered = 7044,      // "既に登録済みです。"
  kMsgImportFailed = 7059,           // "無線端末情報の読み込みに失敗しました｡"
  kMsgImportSkippedBroken = 7090,
  kMsgImportOverLimit = 7091,
  kMsgTooManyTerminals = 7099,       // "無線端末・LAN通信ユニット・PPPは、合計1000台までです。"
  kMsgEnterTerminalName = 7106,      // "端末名を設定してください。"
  kMsgBadTerminalName = 7108,        // "端末名に誤りがあります。"
  kStrDefaultTerminalName = 8210,    // "HANDY"
  kStrIpModeTitle = 61204,
  kStrPortModeTitle = 61205,
  kStrImportFilter = 61218,
};

inline constexpr std::size_t kMaxWirelessTerminals = 1000;
inline constexpr std::size_t kMaxLanUnits = 64;
// Terminal names are shorter than 64 bytes in CP932.
inline constexpr std::size_t kTerminalNameLimit = 64;
// MergeFoundUnits' selector for COM ports and USB cradles together.
inline constexpr int kSelectComAndUsb = 99;
// The address file the communication library reads LAN units from.
inline constexpr char kAddressFileName[] = "_IPADRS.TXT";

// The units of one kind that the communication library finds on this PC.
class UnitEnumerator {
 public:
  virtual ~UnitEnumerator() = default;
  // The units of one QKCOMM_UNIT_* bit in the library's order; none when
  // the search fails.
  virtual std::vector<QKCOMM_HTInfo> Units(uint32_t unit_bit) = 0;
};

// Through the communication library (FindUnits of the engine).
class CommUnitEnumerator : public UnitEnumerator {
 public:
  std::vector<QKCOMM_HTInfo> Units(uint32_t unit_bit) override;
};

// The units present now, in this order: the serial COM ports ("COM%d",
// kind 1; a port whose number a name of `modem_names` carries,
// "MODEM(COM%d)", is that name with kind 12), the USB cradles
// ("USB(COM%d)", kind 2), then `lan_names` as LAN units (kind 3). Records
// hold name and kind only (terminal id 0xFFFF). At most 64 LAN units are
// taken; `too_many` tells whether more were given. `result` is replaced.
void SearchUnits(UnitEnumerator& units, const std::vector<std::string>& modem_names,
                 std::vector<SCommTarget>& result, const std::vector<std::string>& lan_names, bool& too_many);

// The port number and address a record gets from its name before it enters
// a settings list: COM%d, USB(COM%d) and MODEM(COM%d) their number; a LAN
// unit `def_rf_port` and its name as address; a wireless terminal
// `def_rf_port` and its name as address, or "0.0.0.0" when the name is a
// terminal name. Other kinds stay as they are.
void CompleteFromName(SCommTarget& record, uint16_t def_rf_port);

// Lets the first target of `list` that is the same target as `record` (the
// same name, byte for byte, and kind; or a COM port and a modem on the same
// port number) donate its Select, terminal id, port number and address.
void MatchAgainst(SCommTarget& record, const std::vector<SCommTarget>& list);

// Merges found units into one block's target list. `selector` is a port
// kind, or kSelectComAndUsb for COM ports and USB cradles. The new list
// holds, kind by kind in the order 1, 12, 2, 3, 10: for a selected kind the
// found units of that kind (with kSelectComAndUsb also the block's selected
// COM ports and USB cradles that were not found), each completed from its
// name and matched against the block; for any other kind the block's own
// targets of that kind. Returns 1 and replaces `block` when the names
// differ in number or at any position, else 0 and `block` stays.
int MergeFoundUnits(const std::vector<SCommTarget>& found, std::vector<SCommTarget>& block, int selector,
                    uint16_t def_rf_port);

// The kinds a mode of the registration dialog edits: IP mode (1) the
// wireless terminals (10), port mode (0) COM ports, modems, USB cradles and
// LAN units (1, 12, 2, 3).
bool KindShownInMode(int kind, int mode);

// OK of the registration dialog without the window: the master list (the
// dialog's `items`, then the terminal-setup targets of the kinds the mode
// does not show) rebuilds the target lists of the terminal-setup, manual,
// listen and both automatic blocks; each block keeps the Select flags,
// terminal ids, port numbers and addresses of targets it already had.
void RebuildTargetLists(CParamData& params, const std::vector<SCommTarget>& items, int mode);

// The address file's text: "%s:%d\r\n" of name and port number for each LAN
// unit (kind 3) of `targets`, in order.
std::string AddressFileText(const std::vector<SCommTarget>& targets);
// Replaces "<folder>/_IPADRS.TXT" (folder default: the data folder, where
// the communication library reads it) with AddressFileText. False (errno
// set, an old file unchanged) when it cannot be written.
bool WriteAddressFile(const std::vector<SCommTarget>& targets, const std::string& folder = "");

// Whether a terminal name can be registered: its CP932 form exists, is
// shorter than 64 bytes and holds no control byte.
bool IsRegistrableTerminalName(const std::string& name);

// Imports of wireless-terminal lists. Each reads the names of a file that
// are not among `current` and not taken already, in file order, into
// `*names`. Result 1: the file cannot be read; otherwise 0 or
// kImportSkippedBroken when entries were broken and left out.
inline constexpr int kImportUnreadable = 1;
inline constexpr int kImportSkippedBroken = 0x10;
inline constexpr int kImportOverLimit = 0x100;
// The INI form ("*.Vemo"): [GroupInfo] TermCount, then IP_Address of each
// [TermInfo_No<i>], i = 1..TermCount; names compare without regard to case.
int ReadVemoFile(const std::string& path, const std::vector<std::string>& current, std::vector<std::string>* names);
// The terminal-management XML file: a DHCP terminal by its nickname, a
// fixed-address one by its dotted address; names compare byte for byte.
int ReadTermManageNames(const std::string& path, const std::vector<std::string>& current,
                        std::vector<std::string>* names);
// Appends wireless terminals named `names` to `items` until it holds 1000,
// then sorts it: kImportOverLimit when names were left over, else 0.
int AddImportedTerminals(std::vector<SCommTarget>& items, const std::vector<std::string>& names);

}  // namespace tesseldesk::ui
