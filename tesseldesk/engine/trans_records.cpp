/*
 * Builds, caches and de-duplicates the list of communication units found on the PC. DetectedUnits
 * searches each unit kind once, under a mutex, through AppendNewUnits. AppendNewUnits asks
 * FindUnits for the library's units and skips any that the list already names. Every later call,
 * and so every new CFileTransSetting, copies the same cached list until ResetDetectedUnits drops
 * it. Name comparison, address text and modem-number parsing are the helpers that de-duplication
 * relies on.
 */
#include "tesseldesk/engine/trans_records.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "tesseldesk/engine/comm_library.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/term_names.h"

namespace tesseldesk {
namespace {

constexpr char kSendSubFolder[] = "Data/";

std::mutex g_units_mu;
// Null until the first DetectedUnits call and again after ResetDetectedUnits; only touched under
// g_units_mu.
std::unique_ptr<std::vector<SCommTarget>> g_units;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string UnitName(int kind, const QKCOMM_HTInfo& unit) {
  switch (kind) {
    case QKPORT_COM: return "COM" + std::to_string(unit.port);
    case QKPORT_USB: return "USB(COM" + std::to_string(unit.port) + ")";
    default: return GetText(unit.ipaddr);
  }
}

bool Known(const std::vector<SCommTarget>& list, int kind, const std::string& name, uint16_t port,
           UnitMatch rule) {
  for (const SCommTarget& t : list) {
    bool same_name = SameTargetName(t.name, name);
    if (kind == QKPORT_COM) {
      if (same_name && (rule == UnitMatch::kAnyKind || t.head.kind == QKPORT_COM)) return true;
      // A modem target also covers the COM port its name carries, under either rule; a name with
      // no number yields 0, so it covers only port 0.
      if (t.head.kind == QKPORT_MODEM115K && ModemNumber(t.name) == port) return true;
    } else if (kind == QKPORT_USB) {
      if (same_name && (rule == UnitMatch::kAnyKind || t.head.kind == QKPORT_USB)) return true;
    } else if (same_name && t.head.kind == QKPORT_LAN) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool SameTargetName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool SCommTarget::IsTerminalName() const {
  return (head.kind == QKPORT_RF || head.kind == QKPORT_RFSV) && IsTerminalNameText(name);
}

std::string SCommTarget::AddressText() const { return GetText(head.ipaddr); }

void SCommTarget::SetAddressText(const std::string& text) {
  SetText(head.ipaddr, std::string_view(text).substr(0, sizeof head.ipaddr - 1));
}

CFileTransSetting::CFileTransSetting() {
  char* cwd = ::getcwd(nullptr, 0);
  SendDir = AddBackslash(cwd ? cwd : "") + kSendSubFolder;
  std::free(cwd);
  RecvDir = SendDir;
  LoadDetectedUnits();
}

void CFileTransSetting::LoadDetectedUnits() { targets = DetectedUnits(); }

void CFileTransSetting::PrepareTargets() {
  const std::string temp = SystemTempFolder();
  for (SCommTarget& t : targets) {
    t.recv_folder = RecvDir;
    t.work_folder = UniqueTempName(temp, "get") + "/";
    t.ExistSubRecvDir = ExistSubRecvDir;
  }
}

const std::vector<SCommTarget>& DetectedUnits() {
  std::lock_guard<std::mutex> lock(g_units_mu);
  // The lock is held through the whole search, so callers arriving meanwhile wait and then get
  // this list rather than searching again.
  if (!g_units) {
    auto units = std::make_unique<std::vector<SCommTarget>>();
    for (int kind : {QKPORT_COM, QKPORT_USB, QKPORT_LAN}) AppendNewUnits(*units, kind, UnitMatch::kSameKind);
    g_units = std::move(units);
  }
  return *g_units;
}

std::vector<QKCOMM_HTInfo> FindUnits(uint32_t unit_bits) {
  std::vector<QKCOMM_HTInfo> units;
  std::shared_ptr<CommLibrary> comm = Comm();
  int count = 0;
  if (comm->SearchCradle(unit_bits, &count) != QKCOMM_OK) return units;
  for (int i = 0; i < count; ++i) {
    QKCOMM_HTInfo unit{};
    // Units for which GetCradleNext does not return 1 are left out, so the result can be shorter
    // than count.
    if (comm->GetCradleNext(&unit) == 1) units.push_back(unit);
  }
  return units;
}

void AppendNewUnits(std::vector<SCommTarget>& list, int kind, UnitMatch rule) {
  uint32_t bits = kind == QKPORT_COM ? QKCOMM_UNIT_SERIAL
                  : kind == QKPORT_USB ? QKCOMM_UNIT_USB
                  : kind == QKPORT_LAN ? QKCOMM_UNIT_ADDRESS_FILE
                                       : 0;
  if (bits == 0) return;
  for (const QKCOMM_HTInfo& unit : FindUnits(bits)) {
    std::string name = UnitName(kind, unit);
    // The check includes units appended earlier in this loop, so a unit reported twice is added
    // once.
    if (Known(list, kind, name, unit.port, rule)) continue;
    SCommTarget t;
    t.head.id = 0xFFFF;
    t.head.kind = uint16_t(kind);
    t.head.port = unit.port;
    std::memcpy(t.head.ipaddr, unit.ipaddr, sizeof t.head.ipaddr);
    t.name = name;
    t.Select = 0;
    list.push_back(std::move(t));
  }
}

long long LeadingNumber(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    if (v < 100000000000LL) v = v * 10 + (s[i] - '0');
  return negative ? -v : v;
}

long long ModemNumber(const std::string& name) {
  if (name.size() <= 10) return 0;
  // The prefix is not checked: any name over ten bytes is read from its tenth byte up to its last,
  // exclusive.
  return LeadingNumber(std::string_view(name).substr(9, name.size() - 10));
}

namespace testing {
void ResetDetectedUnits() {
  std::lock_guard<std::mutex> lock(g_units_mu);
  g_units.reset();
}
}  // namespace testing

}  // namespace tesseldesk
