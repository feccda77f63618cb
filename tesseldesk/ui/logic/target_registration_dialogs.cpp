/*
 * Holds the registration dialog's editing state apart from its window and talks to the window
 * through View. OnInitDialog loads names and kinds of the mode's targets from the terminal-setup
 * block. The handlers edit items_ and then call Refill to redraw the list and set selection_. OnOK
 * rebuilds all blocks inside ApplyAndSaveAll and then writes the address file. UCIpInputLogic
 * checks the input sub-dialog's terminal name or address against the names the list already holds.
 */
#include "tesseldesk/ui/logic/target_registration_dialogs.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>

#include "platform/string_table.h"
#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/target_lists.h"
#include "tesseldesk/engine/term_names.h"
#include "tesseldesk/ui/logic/dialog_texts.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

constexpr unsigned kWarning = MB_OK | MB_ICONEXCLAMATION;

// "MODEM(%s)" of a COM port's name.
std::string ModemNameOf(const std::string& com) {
  // The first "%s" of the engine text takes the COM name, so with "MODEM(%s)", "COM3" gives
  // "MODEM(COM3)".
  std::string text = EngineText(kStrModemName);
  std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, com);
  return text;
}

// The extension of a path's file name (after its last '.'), "" when none.
std::string ExtensionOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, so "/a.b/file" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

// The folder part of a path, up to and including its last '/'.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A bare file name gives "", so the file chooser gets no starting folder.
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

// IP mode shows import and hides refresh and the modem button. Port mode does the reverse.
// Register is always shown.
UCAddLayout LayoutForMode(int mode) {
  UCAddLayout l{};
  const bool ip = mode == kUCAddIpMode;
  l.title = UiText(ip ? kStrIpModeTitle : kStrPortModeTitle);
  l.note = UiText(ip ? kStrNoteIpMode : kStrNotePortMode);
  l.refresh_shown = l.refresh_enabled = !ip;
  l.register_shown = true;
  l.import_shown = l.import_enabled = ip;
  l.modem_shown = !ip;
  return l;
}

UCAddLogic::UCAddLogic(CParamData& params, View& view, UnitEnumerator& units)
    : params_(params), view_(view), units_(units), modem_text_(UiText(kStrToModem)) {}

void UCAddLogic::OnInitDialog() {
  vemo_dir_ = params_.SysParam.Vemo_Dir;
  items_.clear();
  // Only the name and kind are copied. Checks, ids, ports and addresses come back on OK through
  // MatchAgainst.
  for (const SCommTarget& t : params_.TermSetParam.targets) {
    if (!KindShownInMode(t.head.kind, mode_)) continue;
    SCommTarget item;
    item.name = t.name;
    item.head.kind = t.head.kind;
    items_.push_back(std::move(item));
  }
  modem_enabled_ = false;
  modem_text_ = UiText(kStrToModem);
  view_.SetModemButton(false, modem_text_);
  Refill(-1);
}

void UCAddLogic::Refill(int selection) {
  // An index out of range, such as one past the end after a delete, becomes no selection.
  selection_ = selection >= 0 && selection < static_cast<int>(items_.size()) ? selection : -1;
  view_.ShowItems(items_, selection_);
}

void UCAddLogic::OnSelChange(int index) {
  selection_ = index >= 0 && index < static_cast<int>(items_.size()) ? index : -1;
  UpdateModemButton();
}

void UCAddLogic::UpdateModemButton() {
  // In IP mode the modem button is left as it is.
  if (mode_ != kUCAddPortMode) return;
  const int kind = selection_ >= 0 ? items_[selection_].head.kind : 0;
  if (kind == QKPORT_COM || kind == QKPORT_MODEM115K) {
    modem_enabled_ = true;
    modem_text_ = UiText(kind == QKPORT_COM ? kStrToModem : kStrToCom);
  } else {
    modem_enabled_ = false;
  }
  view_.SetModemButton(modem_enabled_, modem_text_);
}

void UCAddLogic::OnModemSwitch() {
  if (selection_ < 0 || !modem_enabled_) return;
  SCommTarget& item = items_[selection_];
  // The direction comes from the button text, which UpdateModemButton set from the selected kind.
  if (modem_text_ == UiText(kStrToModem)) {
    item.name = ModemNameOf(item.name);
    item.head.kind = QKPORT_MODEM115K;
  } else {
    // "MODEM(" and ")" go.
    item.name = item.name.size() >= 7 ? item.name.substr(6, item.name.size() - 7) : item.name;
    item.head.kind = QKPORT_COM;
  }
  Refill(selection_);
  UpdateModemButton();
  view_.FocusList();
}

void UCAddLogic::OnDelete() {
  if (selection_ < 0) return;
  const std::string text = FormatStringResource(kMsgConfirmDeleteTarget, {items_[selection_].name});
  if (view_.Message(text, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
  items_.erase(items_.begin() + selection_);
  // The selection stays at the same index, or moves to the new last row. An empty list gives
  // min(..., -1), so nothing is selected.
  Refill(std::min(selection_, static_cast<int>(items_.size()) - 1));
  UpdateModemButton();
  view_.FocusList();
}

int UCAddLogic::CountKind(int kind) const {
  return static_cast<int>(std::count_if(
      items_.begin(), items_.end(), [kind](const SCommTarget& t) { return t.head.kind == kind; }));
}

std::vector<std::string> UCAddLogic::Names() const {
  std::vector<std::string> names;
  for (const SCommTarget& t : items_) names.push_back(t.name);
  return names;
}

void UCAddLogic::OnRegister() {
  const bool ip = mode_ == kUCAddIpMode;
  const int kind = ip ? QKPORT_RF : QKPORT_LAN;
  // IP mode caps wireless terminals, and port mode caps LAN units.
  if (ip && CountKind(kind) >= static_cast<int>(kMaxWirelessTerminals)) {
    view_.Message(UiText(kMsgTooManyTerminals), kWarning);
    return;
  }
  if (!ip && CountKind(kind) >= static_cast<int>(kMaxLanUnits)) {
    view_.Message(UiText(kMsgTooManyLanUnits), kWarning);
    return;
  }
  std::optional<std::string> name = view_.RunIpInput(ip, Names());
  if (!name) return;
  modem_enabled_ = false;
  view_.SetModemButton(false, modem_text_);
  SCommTarget item;
  item.name = *name;
  item.head.kind = static_cast<uint16_t>(kind);
  items_.push_back(std::move(item));
  // Sorting moves the indices, so nothing stays selected.
  SortTargets(items_);
  Refill(-1);
}

void UCAddLogic::OnSearch() {
  if (mode_ != kUCAddPortMode) return;
  modem_enabled_ = false;
  view_.SetModemButton(false, modem_text_);
  // Modem names are recognised by the first three characters of the modem-name text.
  const std::string modem_prefix = EngineText(kStrModemName).substr(0, 3);
  std::vector<std::string> modems, lans;
  for (const SCommTarget& t : items_) {
    const std::string head = t.name.substr(0, 3);
    // Names starting with "COM" or "USB" are left out, and the search finds those units again.
    // Every other name is passed on as a LAN unit.
    if (head == modem_prefix)
      modems.push_back(t.name);
    else if (head != "COM" && head != "USB")
      lans.push_back(t.name);
  }
  bool too_many = false;
  // items_ is replaced. A COM port or cradle that is not found is dropped. A modem name survives
  // only when a serial port with its number is found.
  SearchUnits(units_, modems, items_, lans, too_many);
  Refill(-1);
  if (too_many) view_.Message(UiText(kMsgTooManyLanUnits), kWarning);
}

void UCAddLogic::OnImport() {
  if (mode_ != kUCAddIpMode) return;
  // The cap is checked before a file is chosen, so a full list never opens the chooser.
  if (items_.size() >= kMaxWirelessTerminals) {
    view_.Message(UiText(kMsgTooManyTerminals), kWarning);
    return;
  }
  std::optional<std::string> path = view_.ChooseImportFile(FolderOf(vemo_dir_));
  if (!path) return;
  const std::string ext = ExtensionOf(*path);
  std::vector<std::string> names;
  // Any extension other than .Vemo or .XML leaves the result as unreadable and shows the failure
  // message.
  int result = kImportUnreadable;
  if (strcasecmp(ext.c_str(), "Vemo") == 0)
    result = ReadVemoFile(*path, Names(), &names);
  else if (strcasecmp(ext.c_str(), "XML") == 0)
    result = ReadTermManageNames(*path, Names(), &names);
  if (result == kImportUnreadable) {
    view_.Message(UiText(kMsgImportFailed), kWarning);
    return;
  }
  result |= AddImportedTerminals(items_, names);
  Refill(-1);
  if (result & kImportSkippedBroken) view_.Message(UiText(kMsgImportSkippedBroken), kWarning);
  if (result & kImportOverLimit) view_.Message(UiText(kMsgImportOverLimit), kWarning);
  // The full path is remembered. FolderOf takes its folder next time, and OK stores it in the
  // settings.
  vemo_dir_ = *path;
}

bool UCAddLogic::OnOK() {
  view_.ShowWait();
  // The lists of all five blocks change together or not at all: a file that
  // does not take them leaves the settings as they were and the dialog open
  // with its list, to try again or cancel.
  const bool saved = params_.ApplyAndSaveAll([this](CParamData& p) {
    RebuildTargetLists(p, items_, mode_);
    p.SysParam.Vemo_Dir = vemo_dir_;
  });
  // errno is read at once, before later calls can change it.
  const int save_error = saved ? 0 : errno;
  // The address file follows the stored manual list only.
  const bool address_written = !saved || WriteAddressFile(params_.ManualParam.targets);
  const int address_error = address_written ? 0 : errno;
  // The callback runs only after a successful save.
  if (saved && on_saved_) on_saved_();
  view_.HideWait();
  if (!saved) {
    view_.Message(params_.SaveFailureText(save_error), kWarning);
    return false;
  }
  if (!address_written) {
    // The path in the message is built from GetAppFolder, the folder WriteAddressFile defaults to.
    const std::string path = GetAppFolder() + kAddressFileName;
    view_.Message(
        qk::strings::Printf(EngineText(kStrCreateFailed).c_str(), path.c_str(), address_error),
        kWarning);
  }
  // True even when the address file failed, since the settings were saved.
  return true;
}

UCIpInputLogic::UCIpInputLogic(bool names_allowed, std::vector<std::string> names)
    : names_allowed_(names_allowed), names_(std::move(names)) {}

std::string UCIpInputLogic::InitialName() const { return UiText(kStrDefaultTerminalName); }

bool UCIpInputLogic::OnOK(View& view, int radio, const IpAddressFields& address,
                          const std::string& name) {
  // With radio 1 but names not allowed, the fields are read as an address.
  if (radio == 1 && names_allowed_) {
    if (name.empty()) {
      view.Message(kMsgEnterTerminalName, MB_OK | MB_ICONEXCLAMATION);
      return false;
    }
    if (!IsRegistrableTerminalName(name)) {
      view.Message(kMsgBadTerminalName, MB_OK | MB_ICONEXCLAMATION);
      return false;
    }
    // Terminal names are compared byte for byte here, while addresses use SameTargetName below.
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
      view.Message(kMsgAlreadyRegistered, kWarning);
      return false;
    }
    result_ = name;
    return true;
  }
  // Every field must be filled: a blank one is not taken as 0.
  if (std::any_of(address.begin(), address.end(), [](const std::optional<int>& f) { return !f; })) {
    view.Message(kMsgBadIpAddress, kWarning);
    return false;
  }
  int part[4];
  for (int i = 0; i < 4; ++i) part[i] = *address[i];
  std::string text = qk::strings::Printf("%d.%d.%d.%d", part[0], part[1], part[2], part[3]);
  if (!IsValidIpAddress(part[0], part[1], part[2], part[3])) {
    view.Message(kMsgBadIpAddress, kWarning);
    return false;
  }
  if (std::any_of(names_.begin(), names_.end(),
                  [&](const std::string& n) { return SameTargetName(n, text); })) {
    view.Message(kMsgAlreadyRegistered, kWarning);
    // Only the duplicate case puts focus back on the address fields.
    view.FocusAddress();
    return false;
  }
  result_ = std::move(text);
  return true;
}

}  // namespace tesseldesk::ui
