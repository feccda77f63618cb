#pragma once
#include <string>
#include <vector>

#include "tesseldesk/engine/trans_records.h"

// The check-box list of communication targets that the automatic setting's
// target sub-page and the listen page show: one row per target ("Name" and
// the port-kind label), the row's check box is the target's Select flag.
// The helpers here turn a settings list into rows, rows back into a
// settings list, and carry the checks across a refill.
namespace tesseldesk::ui {

// Texts of the "Ttype" column.
enum TargetTypeTextId : uint32_t {
  kStrTargetTypeCom = 61206,       // port kinds 1, 6 and 12
  kStrTargetTypeUsb = 61207,       // 2
  kStrTargetTypeLan = 61208,       // 3
  kStrTargetTypeWireless = 61209,  // 10
};

// The port-kind label of a target's row; "" for kinds without one.
std::string TargetTypeText(int kind);

// A row's key: its name followed directly by its type text ("%s%s").
std::string TargetKey(const SCommTarget& target);

// The port number a COM name ("COM<n>": the number after its first three
// characters) or a modem name ("MODEM(COM<n>)": between its first nine and
// its last character) carries; 0 when none.
long long ComPortNumber(const SCommTarget& target);

// The settings list a row list stands for, in row order: each row takes the
// target of `stored` with the same name (case-sensitive) and port kind, or
// else the COM target (kind 1) or modem target (kind 12) of the other kind
// that carries the same port number; the found target is copied and gets
// Select = the row's check. A row without such a target becomes a new target
// with the row's name and kind and Select 0.
std::vector<SCommTarget> RebuildTargetList(const std::vector<SCommTarget>& rows,
                                           const std::vector<SCommTarget>& stored);

// The keys of the checked rows (before a refill).
std::vector<std::string> CheckedKeys(const std::vector<SCommTarget>& rows);

// After a refill: a row is checked when its key is one of `keys`
// (case-sensitive), or when it is a COM row and a key names the modem form
// of its port ("MODEM(COM<n>)" + "COM"), or it is a modem row and a key names
// the plain COM port ("COM<n>" + "COM"). Other rows are unchecked.
void RestoreChecks(std::vector<SCommTarget>& rows, const std::vector<std::string>& keys);

}  // namespace tesseldesk::ui
