#pragma once
#include <QDialog>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "tesseldesk/engine/trans_records.h"
#include "tesseldesk/ui/logic/command_dialogs.h"

class QCalendarWidget;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The transfer-command input dialogs. Each is modal (exec()), captioned with
// the application title; the checks live in ui/logic/command_dialogs.h.
namespace tesseldesk::ui {

// Dialog 144: edits one command of a command list.
//   CInputFileNameDlg dlg(parent);
//   dlg.SetSendFolder(setting.SendDir, sub_send); dlg.SetRecvFolder(...);
//   dlg.SetCommand(cmd);                      // a new CFileCmd opens as a send
//   if (dlg.exec() == QDialog::Accepted) dlg.GetCommand(&cmd);
class CInputFileNameDlg : public QDialog, private InputFileNameLogic::View {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 144;
  explicit CInputFileNameDlg(QWidget* parent = nullptr);

  void SetCommand(const CFileCmd& cmd) { logic_.SetCommand(cmd); }
  void GetCommand(CFileCmd* cmd) const { logic_.GetCommand(cmd); }
  void SetCommandFixed(bool fixed) { logic_.SetCommandFixed(fixed); }
  void SetSendFolder(const std::string& folder, int sub_folder_per_terminal) {
    logic_.SetSendFolder(folder, sub_folder_per_terminal);
  }
  void SetRecvFolder(const std::string& folder, int sub_folder_per_terminal) {
    logic_.SetRecvFolder(folder, sub_folder_per_terminal);
  }
  void SetPcNameLimit(int limit) { logic_.SetPcNameLimit(limit); }

  // The control of a dialog id (1132, 1133, 1135, 1137, 1138, 1140, 1118,
  // 1134, 1136, 1139, 1 OK, 2 Cancel); null for another id.
  QWidget* Control(int id) const;

  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Show(const InputFileNameControls& c) override;
  void Message(uint32_t id) override;
  std::optional<std::string> ChooseFile(const std::string& folder) override;

  InputFileNameLogic logic_;
  bool initialised_ = false;
  bool writing_ = false;
  QComboBox* command_ = nullptr;
  QComboBox* drive_ = nullptr;
  QLineEdit* term_ = nullptr;
  QLineEdit* pc_ = nullptr;
  QLineEdit* renamed_ = nullptr;
  QLabel* arrow_ = nullptr;
  QLabel* term_label_ = nullptr;
  QLabel* pc_label_ = nullptr;
  QLabel* renamed_label_ = nullptr;
  QPushButton* browse_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// Dialog 148: asks for the terminal file name a PC file is sent under. It
// starts with `first` + `second`; after OK, GetFileName() is the name in
// the terminal's form ("\DIR\NAME"). kMsgCloseInputTermFileNameDlg closes
// it as Cancel does.
class CInputTermFileNameDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 148;
  CInputTermFileNameDlg(const std::string& first, const std::string& second, QWidget* parent = nullptr);

  std::string GetFileName() const { return name_; }
  // Posts a window message to the dialog; thread-safe. Only
  // kMsgCloseInputTermFileNameDlg does something.
  void PostMessage(uint32_t message);

  QLineEdit* NameEdit() const { return edit_; }      // 1141
  QLabel* PromptStatic() const { return prompt_; }   // 1142
  void accept() override;

 private:
  std::string name_;
  QLineEdit* edit_ = nullptr;
  QLabel* prompt_ = nullptr;
};

// Dialog 183 "フォルダを指定して送信": asks for the terminal folder a send
// goes to. After OK, GetFolder() is the folder ("\" for the root).
// kMsgCloseSelectDirDlg closes it as Cancel does.
class CSelectDirDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 183;
  explicit CSelectDirDlg(QWidget* parent = nullptr);

  std::string GetFolder() const { return folder_; }
  // Posts a window message to the dialog; thread-safe. Only
  // kMsgCloseSelectDirDlg does something.
  void PostMessage(uint32_t message);

  QLineEdit* FolderEdit() const { return edit_; }  // 1119
  QPushButton* SendButton() const { return ok_; }  // OK "送信"
  void accept() override;

 private:
  std::string folder_;
  QLineEdit* edit_ = nullptr;
  QPushButton* ok_ = nullptr;
};

// Dialog 143: picks a day within a year before or after today. The date is
// a time value; OK keeps the chosen day at 00:00:00 local time.
class CInputDateDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 143;
  explicit CInputDateDlg(QWidget* parent = nullptr);

  void SetDate(std::time_t date) { date_ = date; }
  std::time_t GetDate() const { return date_; }
  QCalendarWidget* Calendar() const { return calendar_; }  // 1131
  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::time_t date_ = 0;
  QCalendarWidget* calendar_ = nullptr;
};

// The file-open dialog behind the command editor's browse button: the
// chosen path, or nullopt. Tests replace it.
using CommandFileChooser = std::function<std::optional<std::string>(QWidget* owner, const std::string& folder)>;
// Installs `chooser` (null: the real dialog again); the previous one.
CommandFileChooser SetCommandFileChooser(CommandFileChooser chooser);

}  // namespace tesseldesk::ui
