#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/ui/logic/target_registration.h"

// The logic of the target registration dialog (CUCAddDlg) and of its small
// address-or-name input (CUCIpInputDlg).
namespace tesseldesk::ui {

// Modes of the registration dialog.
inline constexpr int kUCAddPortMode = 0;  // COM ports, modems, USB cradles, LAN units
inline constexpr int kUCAddIpMode = 1;    // wireless terminals

// What the dialog shows in a mode.
struct UCAddLayout {
  std::string title;        // string 61204 (IP mode) or 61205 (port mode)
  std::string note;         // string 112 or 113, for the hidden note edit 1144
  bool refresh_shown;       // 1123 "更新" (unit search)
  bool refresh_enabled;
  bool register_shown;      // 1125 "登録"
  bool import_shown;        // 1128 "ﾌｧｲﾙから読込み", in the place of 1123
  bool import_enabled;
  bool modem_shown;         // 1140, disabled until a COM or modem item is selected
};
// IP mode: registration and import; port mode: unit search, registration
// of LAN units and the modem switch.
UCAddLayout LayoutForMode(int mode);

class UCAddLogic {
 public:
  class View {
   public:
    virtual ~View() = default;
    // Refills list 1126: item text = name, item data = kind; `selection`
    // -1 for none.
    virtual void ShowItems(const std::vector<SCommTarget>& items, int selection) = 0;
    virtual void SetModemButton(bool enabled, const std::string& text) = 0;
    virtual void FocusList() = 0;
    // A message box (application title); the answer (IDYES, IDOK, ...).
    virtual int Message(const std::string& text, unsigned style) = 0;
    // Runs CUCIpInputDlg (terminal names allowed or not) over the names of
    // the list: its result, or nullopt when cancelled.
    virtual std::optional<std::string> RunIpInput(bool names_allowed, const std::vector<std::string>& names) = 0;
    // The import file dialog (default extension "Vemo", filter string
    // 61218) in `folder`: the chosen path, or nullopt.
    virtual std::optional<std::string> ChooseImportFile(const std::string& folder) = 0;
    // The modeless "saving" wait dialog with the wait cursor, and its end.
    virtual void ShowWait() = 0;
    virtual void HideWait() = 0;
  };

  // `units` serves the unit search. The settings are touched only by OK.
  UCAddLogic(CParamData& params, View& view, UnitEnumerator& units);

  // 1 IP mode, 0 port mode; set before the dialog opens.
  void SetMode(int mode) { mode_ = mode == kUCAddIpMode ? kUCAddIpMode : kUCAddPortMode; }
  int Mode() const { return mode_; }
  // Called after OK saved the settings (the document clears its modified
  // flag); not called when saving failed.
  void SetOnSaved(std::function<void()> on_saved) { on_saved_ = std::move(on_saved); }

  // Fills the list from the terminal-setup targets of the mode's kinds.
  void OnInitDialog();
  void OnSelChange(int index);
  void OnModemSwitch();
  void OnDelete();
  void OnRegister();
  void OnSearch();
  void OnImport();
  // Rebuilds every block's target list from the list, takes the last
  // imported file as Vemo_Dir and saves the settings, then writes the
  // address file: true closes the dialog with OK. When the settings file
  // cannot be written, says so and gives false: the settings stay as they
  // were and the dialog stays open with its list.
  bool OnOK();

  const std::vector<SCommTarget>& Items() const { return items_; }
  int Selection() const { return selection_; }

 private:
  void Refill(int selection);
  void UpdateModemButton();
  std::vector<std::string> Names() const;
  int CountKind(int kind) const;

  CParamData& params_;
  View& view_;
  UnitEnumerator& units_;
  int mode_ = kUCAddIpMode;
  std::function<void()> on_saved_;
  std::vector<SCommTarget> items_;  // name and kind of each list item
  std::string vemo_dir_;            // the last import file; into the settings on OK
  int selection_ = -1;
  bool modem_enabled_ = false;
  std::string modem_text_;
};

// The four fields of an IP address control; nullopt for a blank field.
using IpAddressFields = std::array<std::optional<int>, 4>;

// CUCIpInputDlg: a wireless terminal's or LAN unit's address, or (when the
// caller allows it) a terminal name.
class UCIpInputLogic {
 public:
  class View {
   public:
    virtual ~View() = default;
    virtual void Message(uint32_t id, unsigned style) = 0;
    // Puts the focus on the address control's first field.
    virtual void FocusAddress() = 0;
  };

  // `names`: the items of the caller's list, for the duplicate check.
  UCIpInputLogic(bool names_allowed, std::vector<std::string> names);

  // The start values: radio 0 (address), a blank address, name "HANDY".
  bool NamesAllowed() const { return names_allowed_; }
  std::string InitialName() const;

  // OK with the controls' values (radio 0 address, 1 terminal name). True
  // closes the dialog; Result then holds the dotted address or the name.
  bool OnOK(View& view, int radio, const IpAddressFields& address, const std::string& name);
  const std::string& Result() const { return result_; }

 private:
  bool names_allowed_;
  std::vector<std::string> names_;
  std::string result_;
};

}  // namespace tesseldesk::ui
