/*
 * Moves the group tab's values between the settings, where addresses are dotted text, and the
 * view, where they are fields. RefillTargets fixes up the Select flags in the settings' target
 * list and records the listed targets in combo_targets_. Store maps the combo selection back
 * through combo_targets_, so it depends on RefillTargets having run for the current list. Validate
 * checks the controls in page order and stops at the first failure through Fail.
 */
#include "tesseldesk/ui/logic/term_set_group_info.h"

#include "tesseldesk/engine/term_names.h"
#include "tesseldesk/ui/logic/subnet_mask.h"
#include "tesseldesk/ui/logic/target_check_list.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

constexpr std::size_t kMaxSsidBytes = 32;

enum : uint32_t {
  kMsgBadIpAddress = 7042,
  kMsgNoSsid = 7045,
  kMsgBadSsid = 7046,
  kMsgBadSubnet = 7049,
  kMsgBadGateway = 7050,
  kStrCom = 61206,
  kStrUsb = 61207,
  kStrLan = 61208,
};

// The modem kind shares the COM text; 0 marks a kind that is not listed.
uint32_t KindText(int kind) {
  switch (kind) {
    case QKPORT_COM:
    case QKPORT_MODEM115K:
      return kStrCom;
    case QKPORT_USB:
      return kStrUsb;
    case QKPORT_LAN:
      return kStrLan;
    default:
      return 0;
  }
}

// The refusal hook runs first to bring the tab forward, then the message, then the focus; it
// always returns false, so callers return it directly.
bool Fail(const std::function<void()>& on_refusal, ITermSetGroupInfoView& view, uint32_t message,
          int control, int field = -1) {
  if (on_refusal) on_refusal();
  ShowErrorMessage(message);
  view.FocusControl(control, field);
  return false;
}

}  // namespace

std::string TargetComboText(const SCommTarget& target) {
  const uint32_t kind = KindText(target.head.kind);
  return kind == 0 ? std::string() : target.name + " (" + UiText(kind) + ")";
}

void TermSetGroupInfoController::Load() {
  const auto& p = doc_.TermSetParam();
  TermSetGroupValues v;
  v.ssid = p.SSID;
  v.host_ip = IpFieldsOf(p.HostIP);
  v.subnet = IpFieldsOf(p.HostSubnet);
  v.gateway = IpFieldsOf(p.HostGateway);
  v.term_ip = IpFieldsOf(p.TermIP);
  v.send_term_ip = p.SendTermIP != 0;
  view_.WriteGroupValues(v);
  RefillTargets();
}

void TermSetGroupInfoController::RefillTargets() {
  auto& targets = doc_.TermSetParam().targets;
  bool any_selected = false;
  for (const SCommTarget& t : targets) any_selected = any_selected || t.Select != 0;
  // Runs before kinds are filtered, so if the first target is of an unlisted kind the loop clears
  // its flag again and the combo falls back to entry 0 with no target marked.
  if (!targets.empty() && !any_selected) targets.front().Select = 1;

  combo_targets_.clear();
  std::vector<std::string> items;
  int selection = -1;
  // The loop writes into the settings' own targets: unlisted ones lose their Select flag there.
  for (SCommTarget& t : targets) {
    std::string text = TargetComboText(t);
    if (text.empty()) {
      t.Select = 0;
      continue;
    }
    // A later selected target overwrites an earlier one, so the last listed one wins.
    if (t.Select != 0) selection = static_cast<int>(items.size());
    items.push_back(std::move(text));
    combo_targets_.push_back(t);
  }
  if (selection < 0 && !items.empty()) selection = 0;
  view_.FillTargetCombo(items, selection);
}

bool TermSetGroupInfoController::Validate() {
  const TermSetGroupValues v = view_.ReadGroupValues();
  if (v.ssid.empty()) return Fail(on_refusal_, view_, kMsgNoSsid, kIdcSsid);
  bool printable = v.ssid.size() <= kMaxSsidBytes;
  // For example a 33-byte SSID, or any non-ASCII UTF-8 byte (0x80 and up), is refused.
  for (unsigned char c : v.ssid) printable = printable && c >= 0x20 && c <= 0x7E;
  if (!printable) return Fail(on_refusal_, view_, kMsgBadSsid, kIdcSsid);

  // An address with a blank field, or with a field IsValidIpAddress refuses.
  auto bad_field = [](const IpFields& f) {
    // Gives the field to focus: the first blank one, or else the one IsValidIpAddress reports; -1
    // when the address passes.
    int field = FirstBlankField(f);
    if (field >= 0) return field;
    int bad = -1;
    return IsValidIpAddress(f[0], f[1], f[2], f[3], &bad) ? -1 : bad;
  };
  if (int f = bad_field(v.host_ip); f >= 0) return Fail(on_refusal_, view_, kMsgBadIpAddress, kIdcHostIp, f);
  // Blanks are caught first, so no -1 reaches the byte cast below.
  if (int f = FirstBlankField(v.subnet); f >= 0) return Fail(on_refusal_, view_, kMsgBadSubnet, kIdcSubnet, f);
  uint8_t mask[4];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(v.subnet[i]);
  int bad_byte = 0;
  // The mask byte CheckSubnetMask reports is used as the field to focus.
  if (!CheckSubnetMask(mask, &bad_byte)) return Fail(on_refusal_, view_, kMsgBadSubnet, kIdcSubnet, bad_byte);
  if (int f = bad_field(v.gateway); f >= 0) return Fail(on_refusal_, view_, kMsgBadGateway, kIdcGateway, f);
  // The terminal's address is checked only when it is to be sent.
  if (v.send_term_ip) {
    if (int f = bad_field(v.term_ip); f >= 0) return Fail(on_refusal_, view_, kMsgBadIpAddress, kIdcTermIp, f);
  }
  return true;
}

void TermSetGroupInfoController::Store() {
  const TermSetGroupValues v = view_.ReadGroupValues();
  auto& p = doc_.TermSetParam();
  p.SSID = v.ssid;
  p.HostIP = DottedText(v.host_ip);
  p.HostSubnet = DottedText(v.subnet);
  p.HostGateway = DottedText(v.gateway);
  // TermIP is stored even when it is not sent; blank fields become 0.
  p.TermIP = DottedText(v.term_ip);
  p.SendTermIP = v.send_term_ip ? 1 : 0;
  // Only the item at target_selection gets Select 1; the other listed targets get 0, and a
  // selection of -1 clears them all; targets outside the combo keep their flags.
  for (std::size_t i = 0; i < combo_targets_.size(); ++i) {
    const SCommTarget* listed = FindListedTarget(p.targets, combo_targets_[i]);
    if (listed != nullptr)
      p.targets[listed - p.targets.data()].Select =
          static_cast<int>(i) == v.target_selection ? 1 : 0;
  }
}

}  // namespace tesseldesk::ui
