#pragma once
#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/ui/logic/target_registration_dialogs.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

// The target registration dialog and its address-or-name input; the logic
// lives in ui/logic/target_registration_dialogs.h.
namespace tesseldesk::ui {

class CIpAddressCtrl;
class CToolTipCtrlOnCursor;
class CWaitDlg;

// Dialog 139: edits the communication targets of every settings block.
//   CUCAddDlg dlg(doc.params, parent);
//   dlg.SetMode(kUCAddIpMode);                     // or kUCAddPortMode
//   dlg.SetOnSaved([&] { doc.SetModifiedFlag(false); });
//   if (dlg.exec() == QDialog::Accepted) view.RefreshTargetLists();
// On OK every block's target list is rebuilt, "_IPADRS.TXT" written and the
// settings saved; Cancel changes nothing.
class CUCAddDlg : public QDialog, private UCAddLogic::View {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 139;
  // `units` (default: the communication library) serves the unit search.
  explicit CUCAddDlg(CParamData& params, QWidget* parent = nullptr, UnitEnumerator* units = nullptr);
  ~CUCAddDlg() override;

  void SetMode(int mode) { logic_.SetMode(mode); }
  int Mode() const { return logic_.Mode(); }
  void SetOnSaved(std::function<void()> on_saved) { logic_.SetOnSaved(std::move(on_saved)); }

  // The control of a dialog id (1126, 1123, 1124, 1125, 1128, 1140, 1088,
  // 2, 1144); null for another id.
  QWidget* Control(int id) const;
  const UCAddLogic& Logic() const { return logic_; }

  // The address-or-name input the register button runs; tests replace it.
  using IpInputRunner = std::function<std::optional<std::string>(QWidget* owner, bool names_allowed,
                                                                 const std::vector<std::string>& names)>;
  static IpInputRunner SetIpInputRunner(IpInputRunner runner);

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowItems(const std::vector<SCommTarget>& items, int selection) override;
  void SetModemButton(bool enabled, const std::string& text) override;
  void FocusList() override;
  int Message(const std::string& text, unsigned style) override;
  std::optional<std::string> RunIpInput(bool names_allowed, const std::vector<std::string>& names) override;
  std::optional<std::string> ChooseImportFile(const std::string& folder) override;
  void ShowWait() override;
  void HideWait() override;
  void OnInitDialog();
  void OnMouseMoveOverList(const QPoint& at);

  std::unique_ptr<UnitEnumerator> own_units_;
  UCAddLogic logic_;
  bool initialised_ = false;
  bool filling_ = false;
  QListWidget* list_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* register_ = nullptr;
  QPushButton* import_ = nullptr;
  QPushButton* modem_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPlainTextEdit* note_ = nullptr;
  CToolTipCtrlOnCursor* tooltip_ = nullptr;
  QString tip_text_;
  QPointer<CWaitDlg> wait_;
};

// Dialog 140 "手動登録": an IP address, or a terminal name when the caller
// allows names (IP mode). After OK, GetResult() is the dotted address or
// the name.
class CUCIpInputDlg : public QDialog, private UCIpInputLogic::View {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 140;
  // `names`: the items of the caller's list, for the duplicate check.
  CUCIpInputDlg(bool names_allowed, std::vector<std::string> names, QWidget* parent = nullptr);

  std::string GetResult() const { return logic_.Result(); }

  QRadioButton* AddressRadio() const { return address_radio_; }  // 1120
  QRadioButton* NameRadio() const { return name_radio_; }        // 1121
  CIpAddressCtrl* Address() const { return address_; }           // 1127
  QLineEdit* NameEdit() const { return name_; }                   // 1122
  void accept() override;

 private:
  void Message(uint32_t id, unsigned style) override;
  void FocusAddress() override;
  void OnRadio();

  UCIpInputLogic logic_;
  QRadioButton* address_radio_ = nullptr;
  QRadioButton* name_radio_ = nullptr;
  CIpAddressCtrl* address_ = nullptr;
  QLineEdit* name_ = nullptr;
};

}  // namespace tesseldesk::ui
