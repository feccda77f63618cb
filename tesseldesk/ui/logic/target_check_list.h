#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tesseldesk/engine/trans_records.h"

// The check-box list of communication targets that the listen page and the
// automatic setting's target sub-page show ("接続先一覧"): one row per target
// (its name and port-kind label), the row's check box being the target's
// Select flag, with popup menu 182 "CommListPopUp". The helpers turn a
// settings list into rows and rows back into a settings list, carry the
// checks across a refill, and check the folder texts beside the list.
namespace tesseldesk::ui {

// Commands of popup menu 182.
enum TargetListMenuCommand : int {
  kTargetListMenuId = 182,
  kCmdCheckAllTargets = 32775,    // "すべて選択"
  kCmdUncheckAllTargets = 32776,  // "すべて解除"
  kCmdAddWirelessTarget = 32777,  // "無線端末の追加"
  kCmdAddUnitTarget = 32778,      // "ユニットの追加"
};

// Messages of the checks of the list and the folders beside it.
enum TargetListMessageId : uint32_t {
  kMsgEnterRecvFolder = 7004,  // "受信フォルダのパスを指定してください。"
  kMsgBadRecvFolder = 7029,    // "受信フォルダの指定に誤りがあります。"
  kMsgBadSendFolder = 7030,    // "送信フォルダの指定に誤りがあります。"
  kMsgEnterSendFolder = 7031,  // "送信フォルダのパスを指定してください。"
  kMsgChooseTarget = 7033,     // "接続先を指定してください。"
};

// The label of a port kind: "COM" for kinds 1, 6 and 12, "USB" 2, "LAN" 3,
// "無線" 10, "" for any other kind (strings 61206 to 61209).
std::string PortKindLabel(int kind);

// A row's key: its name followed directly by its label ("%s%s").
std::string TargetKey(const SCommTarget& target);

// A COM port (kind 1) and a modem (kind 12) on the same port number, in
// either order (the number after "COM" in a COM name, inside
// "MODEM(COM...)" in a modem name).
bool SameComPort(const SCommTarget& a, const SCommTarget& b);

// The target of `list` that a row of `item`'s name and kind stands for: the
// first with the same name (byte for byte) and kind, or a COM port and a
// modem on the same port number. Null when there is none.
const SCommTarget* FindListedTarget(const std::vector<SCommTarget>& list, const SCommTarget& item);

// The settings list rows stand for, in row order: each row takes its listed
// target of `stored` (FindListedTarget), copied whole, with Select = the
// row's Select; a row without one becomes a new target with the row's name
// and kind and Select 0.
std::vector<SCommTarget> RebuildTargetList(const std::vector<SCommTarget>& rows,
                                           const std::vector<SCommTarget>& stored);

// After a refill: whether `row` is to be checked again, given the rows that
// were checked before (the same key, or a COM port and its modem form).
bool WasChecked(const std::vector<SCommTarget>& checked_before, const SCommTarget& row);

// The check of a folder text beside the list: 0 when it is given and its
// full path is a valid PC path; `empty_id` for an empty text, `bad_id`
// otherwise.
uint32_t FolderTextError(const std::string& text, uint32_t empty_id, uint32_t bad_id);

}  // namespace tesseldesk::ui
