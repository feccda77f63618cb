#pragma once
#include <QDialog>
#include <QString>
#include <array>

#include "tesseldesk/ui/logic/detail_settings.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// The small dialogs several pages share.
namespace tesseldesk::ui {

// Dialog 189 "詳細設定": nine check boxes over settings of the store. "保存"
// (id 3) stores the nine values and saves every section, only when a box
// was clicked, and closes; a save the store refuses keeps the dialog open.
// "キャンセル" (id 2) and Esc close without storing; Enter does nothing.
// Run it with exec().
class CDetailDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 189;
  // The check boxes' control ids, in the order of DetailSettings.
  static constexpr std::array<int, 9> kCheckIds = {1016, 1015, 1126, 1014, 1125, 1133, 1134, 1124, 1185};

  explicit CDetailDialog(IDetailSettingsStore& store, QWidget* parent = nullptr);

  QCheckBox* Check(int control_id) const;
  QPushButton* SaveButton() const { return save_; }
  QPushButton* CancelButton() const { return cancel_; }
  bool IsChanged() const { return changed_; }

  void reject() override { OnCancel(); }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OnInitDialog();
  void OnSave();
  void OnCancel();
  DetailSettings Read() const;

  IDetailSettingsStore& store_;
  std::array<QCheckBox*, 9> checks_{};
  QPushButton* save_ = nullptr;
  QPushButton* cancel_ = nullptr;
  bool changed_ = false;
};

// Dialog 192: shows a received-file storing error. Modeless; it deletes
// itself when it is closed (OK or Esc).
class CShowTransDataErrMsgDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 192;
  // Creates the window with `text`, owned by `owner`, and shows it.
  static CShowTransDataErrMsgDlg* Show(const QString& text, QWidget* owner);

  CShowTransDataErrMsgDlg(const QString& text, QWidget* owner);
  QPlainTextEdit* TextEdit() const { return edit_; }  // 1151
  QPushButton* OkButton() const { return ok_; }       // 1


 private:
  QPlainTextEdit* edit_ = nullptr;
  QPushButton* ok_ = nullptr;
};

// Dialog 142: "please wait" with a text set before it is created.
class CWaitDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 142;
  explicit CWaitDlg(QWidget* parent = nullptr);

  QString text;  // shown by static 1130; set before Create

  // Builds the window with the text, shows it modeless and paints it at once.
  void Create();
  QLabel* TextStatic() const { return static_; }

 private:
  QLabel* static_ = nullptr;
};

}  // namespace tesseldesk::ui
