#include "tesseldesk/ui/logic/target_check_list.h"

#include <algorithm>

#include "platform/string_table.h"
#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

bool IsModem(const SCommTarget& t) { return t.head.kind == QKPORT_MODEM115K; }
bool IsCom(const SCommTarget& t) { return t.head.kind == QKPORT_COM; }

}  // namespace

std::string TargetTypeText(int kind) {
  switch (kind) {
    case QKPORT_COM:
    case QKPORT_MODEM:
    case QKPORT_MODEM115K:
      return UiText(kStrTargetTypeCom);
    case QKPORT_USB:
      return UiText(kStrTargetTypeUsb);
    case QKPORT_LAN:
      return UiText(kStrTargetTypeLan);
    case QKPORT_RF:
      return UiText(kStrTargetTypeWireless);
    default:
      return "";
  }
}

std::string TargetKey(const SCommTarget& target) { return target.name + TargetTypeText(target.head.kind); }

long long ComPortNumber(const SCommTarget& target) {
  if (IsModem(target)) return ModemNumber(target.name);
  return target.name.size() > 3 ? LeadingNumber(std::string_view(target.name).substr(3)) : 0;
}

std::vector<SCommTarget> RebuildTargetList(const std::vector<SCommTarget>& rows,
                                           const std::vector<SCommTarget>& stored) {
  std::vector<SCommTarget> out;
  out.reserve(rows.size());
  for (const SCommTarget& row : rows) {
    auto same = std::find_if(stored.begin(), stored.end(), [&](const SCommTarget& t) {
      return t.name == row.name && t.head.kind == row.head.kind;
    });
    if (same == stored.end()) {
      same = std::find_if(stored.begin(), stored.end(), [&](const SCommTarget& t) {
        const bool pair = (IsModem(t) && IsCom(row)) || (IsCom(t) && IsModem(row));
        return pair && ComPortNumber(t) == ComPortNumber(row);
      });
    }
    SCommTarget target;
    if (same != stored.end()) {
      target = *same;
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

std::vector<std::string> CheckedKeys(const std::vector<SCommTarget>& rows) {
  std::vector<std::string> keys;
  for (const SCommTarget& row : rows)
    if (row.Select == 1) keys.push_back(TargetKey(row));
  return keys;
}

void RestoreChecks(std::vector<SCommTarget>& rows, const std::vector<std::string>& keys) {
  auto known = [&keys](const std::string& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  const std::string com = UiText(kStrTargetTypeCom);
  for (SCommTarget& row : rows) {
    bool checked = known(TargetKey(row));
    if (!checked && TargetTypeText(row.head.kind) == com) {
      const std::string port = "COM" + std::to_string(ComPortNumber(row));
      if (IsModem(row)) {
        checked = known(port + com);
      } else if (row.name.rfind("COM", 0) == 0) {
        checked = known(qk::strings::Printf(EngineText(kStrModemName).c_str(), port.c_str()) + com);
      }
    }
    row.Select = checked ? 1 : 0;
  }
}

}  // namespace tesseldesk::ui
