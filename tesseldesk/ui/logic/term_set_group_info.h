#pragma once
#include <functional>
#include <string>
#include <vector>

#include "tesseldesk/engine/trans_records.h"
#include "tesseldesk/ui/logic/term_set_document.h"

// The group tab page of the terminal setup page ("グループ情報"): SSID, the
// terminal's and the host's addresses and the communication target the
// terminal is set up through.
namespace tesseldesk::ui {

// Control ids of the page (dialog template 149).
enum TermSetGroupControl : int {
  kIdcSsid = 1018,
  kIdcSendTermIp = 1084,
  kIdcTermIp = 1023,
  kIdcHostIp = 1025,
  kIdcSubnet = 1027,
  kIdcGateway = 1029,
  kIdcTargetCombo = 1060,
};

// The values the page's controls hold.
struct TermSetGroupValues {
  std::string ssid;  // UTF-8 as typed
  bool send_term_ip = false;
  IpFields term_ip = kBlankIpFields;
  IpFields host_ip = kBlankIpFields;
  IpFields subnet = kBlankIpFields;
  IpFields gateway = kBlankIpFields;
  int target_selection = -1;  // index into the combo, -1 none
};

// What the controller needs of the page's window.
class ITermSetGroupInfoView {
 public:
  virtual ~ITermSetGroupInfoView() = default;
  // Every control but the combo (target_selection is not written).
  virtual void WriteGroupValues(const TermSetGroupValues& values) = 0;
  virtual TermSetGroupValues ReadGroupValues() = 0;
  virtual void FillTargetCombo(const std::vector<std::string>& items, int selection) = 0;
  // Gives the focus to a control; `field` picks a field of an address
  // control (-1: the control as such).
  virtual void FocusControl(int control_id, int field) = 0;
};

// The combo text of a target: "%s (%s)" of its name and "COM" (kinds 1 and
// 12), "USB" (2) or "LAN" (3); empty for any other kind, which is not listed.
std::string TargetComboText(const SCommTarget& target);

class TermSetGroupInfoController {
 public:
  TermSetGroupInfoController(ITermSetDocument& doc, ITermSetGroupInfoView& view) : doc_(doc), view_(view) {}

  // The controls from the settings (SSID, the four addresses, the check
  // box), then the combo refilled.
  void Load();
  // Refills the combo from the terminal-setup target list: a list with no
  // target selected gets its first target selected; kinds other than COM,
  // USB, LAN and modem are left out and lose their selection; the last
  // listed selected target is the combo's selection (entry 0 when none).
  void RefillTargets();
  // Checks in the page's order, stopping at the first failure with its
  // message and the focus on the failing control: SSID empty (7045), longer
  // than 32 bytes or with a byte outside 0x20-0x7E (7046); host address
  // (7042); subnet mask (7049); gateway (7050); the terminal's address when
  // it is to be sent (7042). True when all pass.
  bool Validate();
  // Called when Validate refuses a value, before its message: the page
  // brings this tab to the front, so the message and the focus land on a
  // shown field.
  void SetOnRefusal(std::function<void()> on_refusal) { on_refusal_ = std::move(on_refusal); }
  // The controls into the settings: SSID, the addresses as "%d.%d.%d.%d",
  // SendTermIP, and the combo's selection into the targets' Select flags.
  void Store();
  // A control changed: the document is modified.
  void OnControlChanged() { doc_.SetModifiedFlag(true); }

  // The targets behind the combo's items, in item order.
  const std::vector<SCommTarget>& ComboTargets() const { return combo_targets_; }

 private:
  ITermSetDocument& doc_;
  ITermSetGroupInfoView& view_;
  std::function<void()> on_refusal_;
  std::vector<SCommTarget> combo_targets_;
};

}  // namespace tesseldesk::ui
