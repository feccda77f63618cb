/*
 * Builds the file tab page's widgets and forwards every user action to controller_, which drives
 * the page back through the view methods below. The widgets are a send-folder edit with a browse
 * button, a three-column command list, and add, edit, delete, up and down buttons. The controller
 * writes the folder text and the list rows, reads the current row, and asks this view to open the
 * command editor or the folder browser. The command editor is a replaceable std::function that
 * defaults to CInputFileNameDlg.
 */
#include "tesseldesk/ui/term_sel_file_dlg.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "tesseldesk/ui/dialogs/command_dialogs.h"
#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/file_dialogs.h"
#include "tesseldesk/ui/widgets/owner_draw_list_ctrl.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {

CTermSelFileDlg::CTermSelFileDlg(ITermSetDocument& doc, QWidget* parent)
    : CColoringDialog(kTemplateId, parent), controller_(doc, *this) {
  SetColor(kPageColor);
  setFont(DefaultGuiFont());
  auto* frame = MakeControl<QGroupBox>(this, 1076, {10, 10, 410, 55});
  frame->setTitle(QStringLiteral("送信フォルダ"));
  folder_ = MakeControl<CColorEdit>(this, kIdcSendFolder, {20, 30, 310, 20});
  // Sends the group box to the bottom of the sibling stacking order, so it stays behind the edit
  // and the browse button inside its rectangle.
  frame->lower();
  list_ = MakeControl<COwnerDrawListCtrl>(this, kIdcCommandList, {10, 80, 410, 220});
  // ShowRows fills columns 0 to 2, so this table is expected to define three columns.
  for (std::size_t c = 0; c < kCommandListColumns.size(); ++c)
    list_->InsertColumn(static_cast<int>(c), U8(UiText(kCommandListColumns[c].heading)), COwnerDrawListCtrl::kLeft,
                        kCommandListColumns[c].width);

  // Each entry pairs a control id, caption and geometry with a controller member function; the
  // loop below connects each button's click to that member.
  struct Button {
    int id;
    const char* text;
    QRect at;
    void (TermSelFileController::*handler)();
  } const buttons[] = {
      {kIdcBrowseSendFolder, "参照...", {335, 30, 45, 20}, &TermSelFileController::OnBrowse},
      {kIdcAddCommand, "追加", {470, 115, 80, 30}, &TermSelFileController::OnAdd},
      {kIdcEditCommand, "編集", {470, 150, 80, 30}, &TermSelFileController::OnEdit},
      {kIdcDeleteCommand, "削除", {470, 185, 80, 30}, &TermSelFileController::OnDelete},
      {kIdcCommandUp, "▲", {490, 230, 40, 35}, &TermSelFileController::OnUp},
      {kIdcCommandDown, "▼", {490, 265, 40, 35}, &TermSelFileController::OnDown},
  };
  for (const Button& b : buttons) {
    QPushButton* w = MakeButton(this, b.id, b.text, b.at);
    // The member pointer is captured by value and called on controller_ only when the button is
    // clicked.
    connect(w, &QPushButton::clicked, this, [this, h = b.handler] { (controller_.*h)(); });
  }
  // Double-clicking a row does the same as the Edit button.
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { controller_.OnEdit(); });
  // textEdited fires only for typing, not for setText in WriteFolder, so the controller's own
  // writes do not come back as changes.
  connect(folder_, &QLineEdit::textEdited, this, [this] { controller_.OnFolderChanged(); });

  // The default editor runs the input dialog modally with both folder pairs. Only on Accepted is
  // the result copied into *cmd, so a cancel leaves the command unchanged.
  editor_ = [](QWidget* owner, CFileCmd* cmd, const CommandDialogFolders& folders) {
    CInputFileNameDlg dlg(owner);
    dlg.SetSendFolder(folders.send_dir, folders.send_sub);
    dlg.SetRecvFolder(folders.recv_dir, folders.recv_sub);
    dlg.SetCommand(*cmd);
    if (dlg.exec() != QDialog::Accepted) return false;
    dlg.GetCommand(cmd);
    return true;
  };
}

void CTermSelFileDlg::WriteFolder(const std::string& folder) { folder_->setText(U8(folder)); }

std::string CTermSelFileDlg::ReadFolder() { return ToU8(folder_->text()); }

// Rebuilds the list from scratch: row r's first string becomes the item text, and the other two
// become columns 1 and 2.
void CTermSelFileDlg::ShowRows(const std::vector<std::array<std::string, 3>>& rows) {
  list_->DeleteAllItems();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const int row = list_->InsertItem(static_cast<int>(r), U8(rows[r][0]));
    list_->SetItemText(row, 1, U8(rows[r][1]));
    list_->SetItemText(row, 2, U8(rows[r][2]));
  }
}

// -1 when no row is current.
int CTermSelFileDlg::SelectionMark() {
  QTreeWidgetItem* item = list_->currentItem();
  return item ? list_->indexOfTopLevelItem(item) : -1;
}

// A row out of range gives a null item and changes nothing. The list takes the focus before the
// row is made current and scrolled into view.
void CTermSelFileDlg::SelectRow(int row) {
  QTreeWidgetItem* item = list_->topLevelItem(row);
  if (!item) return;
  list_->setFocus();
  list_->setCurrentItem(item);
  list_->scrollToItem(item);
}

void CTermSelFileDlg::FocusControl(int control_id) {
  if (QWidget* w = FindControl(this, control_id)) w->setFocus();
}

bool CTermSelFileDlg::EditCommand(CFileCmd* cmd, const CommandDialogFolders& folders) {
  // An empty editor, set through SetCommandEditor, returns false without opening anything.
  return editor_ && editor_(this, cmd, folders);
}

std::optional<std::string> CTermSelFileDlg::BrowseFolder(const std::string& start) {
  std::string chosen;
  // Only a result of 1 counts as a chosen folder; any other result gives nullopt.
  if (ui::BrowseForFolder(this, start, chosen) != 1) return std::nullopt;
  return chosen;
}

}  // namespace tesseldesk::ui
