/*
 * Turns the communication units found on this PC and the names the registration dialog holds into
 * the target lists of the settings blocks, and writes or imports the files around those lists.
 * SearchUnits yields records that carry only a name and a kind. MergeFoundUnits and
 * RebuildTargetLists then pass each record through CompleteFromName, which sets its port and
 * address from the name, and then MatchAgainst, which copies over what the block already knew
 * about that target. The import readers collect new wireless-terminal names, and
 * AddImportedTerminals appends them up to the 1000 cap.
 */
#include "tesseldesk/ui/logic/target_registration.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/ini_profile.h"
#include "platform/string_table.h"
#include "raptlib/tessel_rapt.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/target_lists.h"
#include "tesseldesk/engine/term_names.h"

namespace tesseldesk::ui {
namespace {

// The value of the 20-byte buffer the address of a .Vemo entry is read
// into.
constexpr std::size_t kVemoAddressBuffer = 20;

// Only the kind and the name are set; every other field keeps SCommTarget's default.
SCommTarget Record(std::string name, int kind) {
  SCommTarget t;
  t.head.kind = static_cast<uint16_t>(kind);
  t.name = std::move(name);
  return t;
}

// The number inside a name: from `skip` characters on to the end less
// `tail` characters, as atoi reads it.
uint16_t NumberIn(const std::string& name, std::size_t skip, std::size_t tail) {
  // This guard keeps substr from being given a start or length past the end. For example,
  // "USB(COM3)" with skip 7 and tail 1 has size 9, so substr(7, 1) is "3", which gives 3.
  if (name.size() < skip + tail) return 0;
  return static_cast<uint16_t>(LeadingNumber(std::string_view(name).substr(skip, name.size() - skip - tail)));
}

// The COM port number a COM (kind 1) or modem (kind 12) name carries.
uint16_t ComNumberOf(const SCommTarget& t) {
  // For any kind other than modem, the name is read as "COM" followed by digits. This is only used
  // where one side of a match is a COM port or a modem.
  return t.head.kind == QKPORT_MODEM115K ? static_cast<uint16_t>(ModemNumber(t.name)) : NumberIn(t.name, 3, 0);
}

bool IsComOrUsb(int kind) { return kind == QKPORT_COM || kind == QKPORT_USB; }

std::string Dotted(uint32_t ip) {
  return qk::strings::Printf("%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF, ip >> 24);
}

// The numbers i (1..count) for which a section "TermInfo_No<i>" exists.
std::set<long long> EntryNumbers(const std::string& path, long long count) {
  // Sections are matched against the upper-case prefix without regard to case.
  static constexpr char kPrefix[] = "TERMINFO_NO";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  std::set<long long> out;
  for (const std::string& section : qk::ini::SectionNames(path)) {
    // Skips sections with no digits, more than 10 digits (so stoll cannot overflow), another
    // prefix, or a leading zero. So "TermInfo_No01" is never counted as entry 1, which keeps each
    // counted number matched to the one spelling that "TermInfo_No%lld" builds when it is read.
    if (section.size() <= kPrefixLength || section.size() > kPrefixLength + 10 ||
        strncasecmp(section.c_str(), kPrefix, kPrefixLength) != 0 || section[kPrefixLength] == '0')
      continue;
    std::string digits = section.substr(kPrefixLength);
    // Only digits remain, so stoll cannot throw.
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    long long i = std::stoll(digits);
    // The set drops duplicates and keeps the numbers ascending, so entries are read in number
    // order.
    if (i >= 1 && i <= count) out.insert(i);
  }
  return out;
}

}  // namespace

std::vector<QKCOMM_HTInfo> CommUnitEnumerator::Units(uint32_t unit_bit) { return FindUnits(unit_bit); }

void SearchUnits(UnitEnumerator& units, const std::vector<std::string>& modem_names,
                 std::vector<SCommTarget>& result, const std::vector<std::string>& lan_names, bool& too_many) {
  result.clear();
  too_many = false;
  // When several modem names carry this port number, the first one is taken.
  for (const QKCOMM_HTInfo& unit : units.Units(QKCOMM_UNIT_SERIAL)) {
    auto modem = std::find_if(modem_names.begin(), modem_names.end(),
                              [&](const std::string& m) { return ModemNumber(m) == unit.port; });
    if (modem != modem_names.end())
      result.push_back(Record(*modem, QKPORT_MODEM115K));
    else
      result.push_back(Record("COM" + std::to_string(unit.port), QKPORT_COM));
  }
  for (const QKCOMM_HTInfo& unit : units.Units(QKCOMM_UNIT_USB))
    result.push_back(Record("USB(COM" + std::to_string(unit.port) + ")", QKPORT_USB));
  for (std::size_t i = 0; i < lan_names.size(); ++i) {
    // Reaching i == 64 means a 65th name exists. Exactly 64 names leave too_many false.
    if (i == kMaxLanUnits) {
      too_many = true;
      break;
    }
    result.push_back(Record(lan_names[i], QKPORT_LAN));
  }
}

void CompleteFromName(SCommTarget& r, uint16_t def_rf_port) {
  switch (r.head.kind) {
    case QKPORT_COM: r.head.port = NumberIn(r.name, 3, 0); break;
    // Skips the 7 characters "USB(COM" and drops the closing ")".
    case QKPORT_USB: r.head.port = NumberIn(r.name, 7, 1); break;
    case QKPORT_MODEM115K: r.head.port = static_cast<uint16_t>(ModemNumber(r.name)); break;
    case QKPORT_LAN:
      r.head.port = def_rf_port;
      r.SetAddressText(r.name);
      break;
    case QKPORT_RF:
      r.head.port = def_rf_port;
      // A wireless terminal that is named, not addressed, gets the placeholder address.
      r.SetAddressText(IsTerminalNameText(r.name) ? "0.0.0.0" : r.name);
      break;
    default: break;
  }
}

void MatchAgainst(SCommTarget& r, const std::vector<SCommTarget>& list) {
  const int kind = r.head.kind;
  for (const SCommTarget& t : list) {
    const bool same = t.name == r.name && t.head.kind == kind;
    const bool com_modem = ((t.head.kind == QKPORT_COM && kind == QKPORT_MODEM115K) ||
                            (t.head.kind == QKPORT_MODEM115K && kind == QKPORT_COM)) &&
                           t.head.port == ComNumberOf(r);
    if (!same && !com_modem) continue;
    // Only these four fields are taken. The record keeps its own name and kind.
    r.Select = t.Select;
    r.head.id = t.head.id;
    r.head.port = t.head.port;
    std::memcpy(r.head.ipaddr, t.head.ipaddr, sizeof r.head.ipaddr);
    // The first match wins.
    return;
  }
}

int MergeFoundUnits(const std::vector<SCommTarget>& found, std::vector<SCommTarget>& block, int selector,
                    uint16_t def_rf_port) {
  auto selected = [selector](int kind) { return selector == kSelectComAndUsb ? IsComOrUsb(kind) : kind == selector; };
  std::vector<SCommTarget> kept;
  for (const SCommTarget& f : found)
    if (selected(f.head.kind)) kept.push_back(f);
  if (selector == kSelectComAndUsb) {
    // A selected COM port or cradle that is away for the moment keeps its
    // place and its check.
    const std::size_t found_count = kept.size();
    for (const SCommTarget& t : block) {
      // Only targets whose Select is exactly 1 are kept when they are not found.
      if (!IsComOrUsb(t.head.kind) || t.Select != 1) continue;
      auto end = kept.begin() + static_cast<std::ptrdiff_t>(found_count);
      if (std::none_of(kept.begin(), end, [&](const SCommTarget& k) { return k.name == t.name; })) kept.push_back(t);
    }
    SortTargets(kept);
  }
  std::vector<SCommTarget> merged;
  // This kind order sets the output order. A target of any kind outside these five is not carried
  // into the new list.
  for (int kind : {QKPORT_COM, QKPORT_MODEM115K, QKPORT_USB, QKPORT_LAN, QKPORT_RF}) {
    const bool from_found = selected(kind);
    for (const SCommTarget& t : from_found ? kept : block) {
      if (t.head.kind != kind) continue;
      SCommTarget r = t;
      // Found records, including unfound block targets kept above, are completed and matched. A
      // kept block target matches itself, so it keeps its own check, id, port and address. Targets
      // of other kinds are copied unchanged.
      if (from_found) {
        CompleteFromName(r, def_rf_port);
        MatchAgainst(r, block);
      }
      merged.push_back(std::move(r));
    }
  }
  // The comparison uses names only. If a merge differs only in checks, ports or addresses, it
  // returns 0 and the block is left as it was.
  const bool same = merged.size() == block.size() &&
                    std::equal(merged.begin(), merged.end(), block.begin(),
                               [](const SCommTarget& a, const SCommTarget& b) { return a.name == b.name; });
  if (same) return 0;
  block = std::move(merged);
  return 1;
}

bool KindShownInMode(int kind, int mode) {
  // Any mode other than 1 counts as port mode.
  if (mode == 1) return kind == QKPORT_RF;
  return kind == QKPORT_COM || kind == QKPORT_MODEM115K || kind == QKPORT_USB || kind == QKPORT_LAN;
}

void RebuildTargetLists(CParamData& params, const std::vector<SCommTarget>& items, int mode) {
  std::vector<SCommTarget> master;
  // Only the name and kind of each dialog item enter the master list.
  for (const SCommTarget& item : items) master.push_back(Record(item.name, item.head.kind));
  const int other_mode = mode == 1 ? 0 : 1;
  for (const SCommTarget& t : params.TermSetParam.targets)
    if (KindShownInMode(t.head.kind, other_mode)) master.push_back(t);
  SortTargets(master);

  const uint16_t port = params.SysParam.DefRfPort;
  for (std::vector<SCommTarget>* block :
       {&params.TermSetParam.targets, &params.ManualParam.targets, &params.ListenParam.targets,
        &params.AutoParam[0].targets, &params.AutoParam[1].targets}) {
    // A fresh copy for each block keeps one block's matches from leaking into the next.
    std::vector<SCommTarget> rebuilt = master;
    for (SCommTarget& r : rebuilt) {
      CompleteFromName(r, port);
      MatchAgainst(r, *block);
    }
    *block = std::move(rebuilt);
  }
}

std::string AddressFileText(const std::vector<SCommTarget>& targets) {
  std::string text;
  for (const SCommTarget& t : targets)
    if (t.head.kind == QKPORT_LAN) text += qk::strings::Printf("%s:%d\r\n", t.name.c_str(), t.head.port);
  return text;
}

bool WriteAddressFile(const std::vector<SCommTarget>& targets, const std::string& folder) {
  const std::string path = AddBackslash(folder.empty() ? GetAppFolder() : folder) + kAddressFileName;
  return qk::fileio::WriteFileAtomic(path, AddressFileText(targets), 0644);
}

bool IsRegistrableTerminalName(const std::string& name) {
  auto cp = qk::cp::Utf8ToCp932(name);
  // An empty optional means the name has no CP932 form. Sizes of 64 and up are refused, so at most
  // 63 bytes pass.
  if (!cp || cp->empty() || cp->size() >= kTerminalNameLimit) return false;
  // A trail byte of CP932 is never below 0x40 nor 0x7F.
  return std::none_of(cp->begin(), cp->end(), [](char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

int ReadVemoFile(const std::string& path, const std::vector<std::string>& current, std::vector<std::string>* names) {
  names->clear();
  qk::ini::Snapshot ini(path);
  // A file that cannot be opened, a missing TermCount or a negative TermCount all count as
  // unreadable.
  const int32_t count = ini.ok() ? ini.GetInt("GroupInfo", "TermCount", -1) : -1;
  if (count < 0) return kImportUnreadable;
  // Only the entries the file holds are read, however large the count; an
  // entry it lacks has no address.
  const std::set<long long> entries = EntryNumbers(path, count);
  // For example, TermCount 5 with sections 1, 2 and 4 gives entries {1, 2, 4} and starts the
  // result at kImportSkippedBroken.
  int result = static_cast<long long>(entries.size()) < count ? kImportSkippedBroken : 0;
  // Checks both the current names and the names already taken from this file, so an address
  // repeated in the file is kept once.
  auto known = [&](const std::string& name) {
    auto same = [&](const std::string& other) { return SameTargetName(other, name); };
    return std::any_of(current.begin(), current.end(), same) || std::any_of(names->begin(), names->end(), same);
  };
  for (long long i : entries) {
    std::string address = ini.GetString(qk::strings::Printf("TermInfo_No%lld", i), "IP_Address", "");
    if (address.size() >= kVemoAddressBuffer) address.resize(kVemoAddressBuffer - 1);
    IpOctets o;
    if (address.empty() || !ParseIpAddress(address, &o)) {
      result |= kImportSkippedBroken;
      continue;
    }
    // The name is rebuilt from the parsed octets, not copied from the file's text.
    std::string name = qk::strings::Printf("%d.%d.%d.%d", o.a, o.b, o.c, o.d);
    if (!known(name)) names->push_back(std::move(name));
  }
  return result;
}

int ReadTermManageNames(const std::string& path, const std::vector<std::string>& current,
                        std::vector<std::string>* names) {
  names->clear();
  mylist<CRaptInfo> list;
  // Frees the list on every return, including the early return for an unreadable file.
  struct Release {
    mylist<CRaptInfo>& list;
    ~Release() { list.Free(); }
  } release{list};
  int skipped = 0;
  if (ReadTermManageFile(path.c_str(), &list, &skipped) != 0) return kImportUnreadable;
  int result = skipped > 0 ? kImportSkippedBroken : 0;
  for (int i = 0; i < list.count; ++i) {
    const SRaptBaseInfo& b = list.data[i].GetBaseInfo();
    std::string name;
    if (b.useDHCP) {
      // The nickname may fill its buffer with no terminator, so its length is bounded by the
      // buffer size.
      const std::size_t length = strnlen(b.nickname, sizeof b.nickname);
      // A nickname of 64 or more bytes, or one with no UTF-8 form, is counted as broken.
      auto text = length < kTerminalNameLimit ? qk::cp::Cp932ToUtf8(std::string_view(b.nickname, length))
                                              : std::nullopt;
      if (!text || !IsRegistrableTerminalName(*text)) {
        result |= kImportSkippedBroken;
        continue;
      }
      name = *text;
    } else {
      name = Dotted(b.ip);
    }
    // Unlike the .Vemo import, names here are compared byte for byte.
    if (std::find(current.begin(), current.end(), name) == current.end() &&
        std::find(names->begin(), names->end(), name) == names->end())
      names->push_back(std::move(name));
  }
  return result;
}

int AddImportedTerminals(std::vector<SCommTarget>& items, const std::vector<std::string>& names) {
  std::vector<SCommTarget> added;
  for (const std::string& n : names) added.push_back(Record(n, QKPORT_RF));
  // Sorting first means that when the cap cuts the list, the names kept are the first ones in
  // SortTargets' order.
  SortTargets(added);
  int result = 0;
  for (SCommTarget& t : added) {
    // The cap counts every item, whatever its kind.
    if (items.size() >= kMaxWirelessTerminals) {
      result = kImportOverLimit;
      break;
    }
    items.push_back(std::move(t));
  }
  SortTargets(items);
  return result;
}

}  // namespace tesseldesk::ui
