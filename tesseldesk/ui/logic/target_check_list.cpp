/*
 * Helpers for a page's target check list. They label port kinds, key targets by name plus kind
 * label, and match list rows against stored targets, counting a COM port and a 115K modem with the
 * same port number as one target. RebuildTargetList turns rows back into targets, WasChecked tells
 * whether a row matches an earlier checked target, and FolderTextError checks a folder edit.
 */
#include "tesseldesk/ui/logic/target_check_list.h"

#include <algorithm>

#include "tesseldesk/ui/logic/path_checks.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

// The port number of a COM name ("COM%d"): the number after its first three
// characters.
long long ComNumber(const std::string& name) {
  // For "COM12", LeadingNumber gets "12". Names of three characters or fewer give 0.
  return name.size() > 3 ? LeadingNumber(std::string_view(name).substr(3)) : 0;
}

}  // namespace

// COM and both modem kinds share the COM label. An unknown kind gets an empty label, so its
// TargetKey is the bare name.
std::string PortKindLabel(int kind) {
  switch (kind) {
    case QKPORT_COM:
    case QKPORT_MODEM:
    case QKPORT_MODEM115K:
      return UiText(kStrTypeCom);
    case QKPORT_USB:
      return UiText(kStrTypeUsb);
    case QKPORT_LAN:
      return UiText(kStrTypeLan);
    case QKPORT_RF:
      return UiText(kStrTypeWireless);
    default:
      return std::string();
  }
}

std::string TargetKey(const SCommTarget& target) { return target.name + PortKindLabel(target.head.kind); }

// Only a COM and MODEM115K pair, in either order, can match here. A plain MODEM never does, and
// equal kinds are compared by name in the callers.
bool SameComPort(const SCommTarget& a, const SCommTarget& b) {
  if (a.head.kind == QKPORT_COM && b.head.kind == QKPORT_MODEM115K) return ComNumber(a.name) == ModemNumber(b.name);
  if (a.head.kind == QKPORT_MODEM115K && b.head.kind == QKPORT_COM) return ModemNumber(a.name) == ComNumber(b.name);
  return false;
}

const SCommTarget* FindListedTarget(const std::vector<SCommTarget>& list, const SCommTarget& item) {
  for (const SCommTarget& t : list) {
    // The first match wins. The pointer refers into `list` and stays valid only while `list` is
    // unchanged.
    if ((t.name == item.name && t.head.kind == item.head.kind) || SameComPort(t, item)) return &t;
  }
  return nullptr;
}

std::vector<SCommTarget> RebuildTargetList(const std::vector<SCommTarget>& rows,
                                           const std::vector<SCommTarget>& stored) {
  std::vector<SCommTarget> out;
  out.reserve(rows.size());
  for (const SCommTarget& row : rows) {
    SCommTarget target;
    // A known row keeps every stored field except Select, which comes from the row. A new row gets
    // only its name and kind, with Select 0 whatever the row held. Stored targets missing from
    // `rows` are dropped.
    if (const SCommTarget* listed = FindListedTarget(stored, row)) {
      target = *listed;
      target.Select = row.Select;
    } else {
      target.name = row.name;
      target.head.kind = row.head.kind;
      target.Select = 0;
    }
    out.push_back(std::move(target));
  }
  return out;
}

bool WasChecked(const std::vector<SCommTarget>& checked_before, const SCommTarget& row) {
  const std::string key = TargetKey(row);
  return std::any_of(checked_before.begin(), checked_before.end(),
                     [&](const SCommTarget& c) { return TargetKey(c) == key || SameComPort(c, row); });
}

uint32_t FolderTextError(const std::string& text, uint32_t empty_id, uint32_t bad_id) {
  // 0 means the text is acceptable. An empty edit is reported before any path is resolved.
  if (text.empty()) return empty_id;
  std::string full;
  if (!GetFullFolderPath(text, &full) || full.empty() || !IsValidPcPath(full)) return bad_id;
  return 0;
}

}  // namespace tesseldesk::ui
