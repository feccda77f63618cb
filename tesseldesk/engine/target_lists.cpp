/*
 * Reads and writes the target and command lists of a settings section as numbered keys, and orders
 * target lists. The readers cap the stored count and fill each entry from its numbered keys with
 * fixed defaults. ReadTargetList may append units detected on this PC, then sorts the whole list
 * with CompareTargets. KeyOf turns each target's kind and name into a sort position. SortKey's
 * string_view points into the target's name, so a key lives only as long as its target.
 */
#include "tesseldesk/engine/target_lists.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "tesseldesk/engine/term_names.h"

namespace tesseldesk {
namespace {

constexpr char kUnknownName[] = "???";

// Builds numbered key names: Key("Port", 3) is "Port3".
std::string Key(const char* name, std::size_t i) { return name + std::to_string(i); }

// A count read as unsigned, capped.
std::size_t Count(const qk::ini::Snapshot& ini, const std::string& section, const char* key, std::size_t cap) {
  // The stored int is reinterpreted as uint32_t before capping, so a count of -1 becomes
  // 4294967295 and then reads the full cap (1000 targets or 32 commands).
  return std::min<std::size_t>(uint32_t(ini.GetInt(section, key, 0)), cap);
}

struct SortKey {
  int kind;
  bool unnumbered;
  long long number;
  std::string_view name;
  // Fields compare in order: kind outranks everything, numbered (false) sorts before unnumbered
  // (true), and the name breaks ties byte by byte.
  bool operator<(const SortKey& o) const {
    return std::tie(kind, unnumbered, number, name) < std::tie(o.kind, o.unnumbered, o.number, o.name);
  }
};

SortKey KeyOf(const SCommTarget& t) {
  const std::string& name = t.name;
  // A modem sorts as a COM port. Every key starts unnumbered, and only a number found below
  // changes that.
  SortKey k{t.head.kind == QKPORT_MODEM115K ? int(QKPORT_COM) : int(t.head.kind), true, 0, name};
  switch (k.kind) {
    case QKPORT_COM:
      if (t.head.kind == QKPORT_MODEM115K) {
        k.unnumbered = false;
        k.number = ModemNumber(name);
      } else if (std::size_t com = name.find("COM"); com != std::string::npos) {
        k.unnumbered = false;
        k.number = LeadingNumber(std::string_view(name).substr(com + 3));
      }
      break;
    case QKPORT_USB: {
      std::size_t com = name.find("COM"), close = name.find(')');
      // ')' must lie at least three bytes after the start of "COM", so the substring length cannot
      // go negative. For "USB (COM12)" the text given to LeadingNumber is "12".
      if (com != std::string::npos && close != std::string::npos && close >= com + 3) {
        k.unnumbered = false;
        k.number = LeadingNumber(std::string_view(name).substr(com + 3, close - com - 3));
      }
      break;
    }
    case QKPORT_LAN:
    case QKPORT_RF:
      if (!IsTerminalNameText(name)) {
        long long o[4];
        ScanDottedNumbers(name, o);
        k.unnumbered = false;
        k.number = (o[0] << 24) | (o[1] << 16) | (o[2] << 8) | o[3];
      }
      break;
    default:
      break;
  }
  return k;
}

}  // namespace

std::vector<SCommTarget> ReadTargetList(const qk::ini::Snapshot& ini, const std::string& section,
                                        const std::vector<SCommTarget>& current) {
  std::vector<SCommTarget> list;
  const std::size_t n = Count(ini, section, "PortNum", kMaxTargets);
  for (std::size_t i = 0; i < n; ++i) {
    SCommTarget t;
    t.name = ini.GetString(section, Key("Port", i), kUnknownName);
    t.Select = ini.GetInt(section, Key("Select", i), -1);
    // A missing key gives -1, which becomes 0xFFFF in the 16-bit head fields.
    t.head.id = uint16_t(ini.GetInt(section, Key("ID", i), -1));
    t.head.kind = uint16_t(ini.GetInt(section, Key("CradleType", i), -1));
    t.head.port = uint16_t(ini.GetInt(section, Key("PortNo", i), -1));
    t.SetAddressText(ini.GetString(section, Key("TermIP", i), ""));
    list.push_back(std::move(t));
  }
  // Detection runs only when `current` is empty. Detected units are appended before the sort, so
  // they take their ordered place.
  if (current.empty()) {
    for (int kind : {QKPORT_COM, QKPORT_USB, QKPORT_LAN}) MergeDetectedUnits(list, kind);
  }
  SortTargets(list);
  return list;
}

void WriteTargetCount(qk::ini::Batch& ini, const std::string& section, const std::vector<SCommTarget>& list) {
  ini.WriteInt(section, "PortNum", int32_t(list.size()));
}

void WriteTargetKeys(qk::ini::Batch& ini, const std::string& section, const std::vector<SCommTarget>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const SCommTarget& t = list[i];
    ini.WriteString(section, Key("Port", i), t.name);
    ini.WriteInt(section, Key("Select", i), t.Select);
    // The id is written as int16_t, so 0xFFFF is stored as -1, and the uint16_t cast in
    // ReadTargetList restores 0xFFFF.
    ini.WriteInt(section, Key("ID", i), int16_t(t.head.id));
    ini.WriteInt(section, Key("CradleType", i), t.head.kind);
    ini.WriteInt(section, Key("PortNo", i), t.head.port);
    ini.WriteString(section, Key("TermIP", i), t.AddressText());
  }
}

void WriteTargetList(qk::ini::Batch& ini, const std::string& section, const std::vector<SCommTarget>& list) {
  WriteTargetCount(ini, section, list);
  WriteTargetKeys(ini, section, list);
}

std::vector<CFileCmd> ReadCommandList(const qk::ini::Snapshot& ini, const std::string& section) {
  std::vector<CFileCmd> list;
  const std::size_t n = Count(ini, section, "CmdNum", kMaxCommands);
  for (std::size_t i = 0; i < n; ++i) {
    CFileCmd c;
    c.code = ini.GetInt(section, Key("Cmd", i), -1);
    c.LocalFileName = ini.GetString(section, Key("LocalFileName", i), kUnknownName);
    c.RemoteFileName = ini.GetString(section, Key("RemoteFileName", i), kUnknownName);
    c.NewFile = ini.GetString(section, Key("NewFile", i), kUnknownName);
    list.push_back(std::move(c));
  }
  return list;
}

void WriteCommandList(qk::ini::Batch& ini, const std::string& section, const std::vector<CFileCmd>& list) {
  ini.WriteInt(section, "CmdNum", int32_t(list.size()));
  for (std::size_t i = 0; i < list.size(); ++i) {
    ini.WriteInt(section, Key("Cmd", i), list[i].code);
    ini.WriteString(section, Key("LocalFileName", i), list[i].LocalFileName);
    ini.WriteString(section, Key("RemoteFileName", i), list[i].RemoteFileName);
    ini.WriteString(section, Key("NewFile", i), list[i].NewFile);
  }
}

void MergeDetectedUnits(std::vector<SCommTarget>& list, int kind) { AppendNewUnits(list, kind, UnitMatch::kAnyKind); }

// Both keys are built again on every comparison.
bool CompareTargets(const SCommTarget& a, const SCommTarget& b) { return KeyOf(a) < KeyOf(b); }

// stable_sort keeps the read order of targets whose keys are equal, such as two unnumbered targets
// of the same kind and name.
void SortTargets(std::vector<SCommTarget>& list) { std::stable_sort(list.begin(), list.end(), CompareTargets); }

}  // namespace tesseldesk
