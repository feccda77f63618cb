#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/ini_profile.h"
#include "tesseldesk/engine/trans_records.h"

// The target and command lists of the settings file, stored as numbered
// keys inside a block's section:
//   PortNum, then per target i: Port<i> (name), Select<i>, ID<i> (terminal
//   id, written signed), CradleType<i> (port kind), PortNo<i> (port number),
//   TermIP<i> (address text);
//   CmdNum, then per command i: Cmd<i> (code), LocalFileName<i>,
//   RemoteFileName<i>, NewFile<i>.
// Nothing else of a target or command is stored.
namespace tesseldesk {

// A damaged count cannot make start-up read without end: lists are read up
// to these lengths.
inline constexpr std::size_t kMaxTargets = 1000;
inline constexpr std::size_t kMaxCommands = 32;

// Reads the target list of `section`: missing keys give "???", Select -1
// and all-ones head fields, nothing is validated. When `current` (the
// block's list in memory) is empty, the communication units found on this
// PC that the list does not name are added (COM ports, USB cradles, LAN
// units). The list comes back sorted by CompareTargets.
std::vector<SCommTarget> ReadTargetList(const qk::ini::Snapshot& ini, const std::string& section,
                                        const std::vector<SCommTarget>& current);
// PortNum alone, and the six keys of every target; WriteTargetList is both.
void WriteTargetCount(qk::ini::Batch& ini, const std::string& section, const std::vector<SCommTarget>& list);
void WriteTargetKeys(qk::ini::Batch& ini, const std::string& section, const std::vector<SCommTarget>& list);
void WriteTargetList(qk::ini::Batch& ini, const std::string& section, const std::vector<SCommTarget>& list);

// Reads the command list of `section` in the order written (code -1 and
// names "???" for missing keys).
std::vector<CFileCmd> ReadCommandList(const qk::ini::Snapshot& ini, const std::string& section);
void WriteCommandList(qk::ini::Batch& ini, const std::string& section, const std::vector<CFileCmd>& list);

// Appends the units of `kind` (1 COM ports, 2 USB cradles, 3 LAN units) the
// list does not name: a COM port or USB cradle is known by a target of its
// name whatever its kind (a COM port also by a modem target of its number),
// a LAN unit only by a LAN target of its name.
void MergeDetectedUnits(std::vector<SCommTarget>& list, int kind);

// The order of a target list, a strict weak order: by effective kind (a
// modem, kind 12, counts as a COM port), then numbered targets before the
// others, then by number, then by name (bytes). The number of a COM port is
// the one after "COM" in its name (a modem's: its modem number), of a USB
// cradle the one between "COM" and ")", of a LAN unit or wireless terminal
// its dotted address (octet by octet); a name that is no valid address is
// unnumbered, so addresses come first.
bool CompareTargets(const SCommTarget& a, const SCommTarget& b);
// Stable sort by CompareTargets.
void SortTargets(std::vector<SCommTarget>& list);

}  // namespace tesseldesk
