#include "tesseldesk/ui/widgets/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {

MessageBoxHandler& Handler() {
  static MessageBoxHandler handler;
  return handler;
}

QMessageBox::StandardButton ButtonFor(int id) {
  switch (id) {
    case IDOK: return QMessageBox::Ok;
    case IDCANCEL: return QMessageBox::Cancel;
    case IDABORT: return QMessageBox::Abort;
    case IDRETRY: return QMessageBox::Retry;
    case IDIGNORE: return QMessageBox::Ignore;
    case IDYES: return QMessageBox::Yes;
    case IDNO: return QMessageBox::No;
    default: return QMessageBox::NoButton;
  }
}

// The captions a Japanese desktop gives the standard answers.
const char* CaptionFor(int id) {
  switch (id) {
    case IDOK: return "OK";
    case IDCANCEL: return "キャンセル";
    case IDABORT: return "中止(&A)";
    case IDRETRY: return "再試行(&R)";
    case IDIGNORE: return "無視(&I)";
    case IDYES: return "はい(&Y)";
    case IDNO: return "いいえ(&N)";
    default: return "";
  }
}

QMessageBox::Icon IconFor(unsigned style) {
  switch (style & MB_ICONMASK) {
    case MB_ICONHAND: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case MB_ICONASTERISK: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

}  // namespace

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
  MessageBoxHandler previous = std::move(Handler());
  Handler() = std::move(handler);
  return previous;
}

int ShowMessageBox(QWidget* parent, const QString& text, unsigned style) {
  if (!parent) parent = QApplication::activeWindow();
  if (Handler()) return Handler()(parent, text, style);
  return QtMessageBox(parent, text, style);
}

int QtMessageBox(QWidget* parent, const QString& text, unsigned style) {
  QMessageBox box(IconFor(style), U8(ApplicationTitle()), text, QMessageBox::NoButton, parent);
  const std::vector<int> ids = MessageBoxButtons(style);
  std::vector<QAbstractButton*> buttons;
  for (int id : ids) {
    QPushButton* b = box.addButton(ButtonFor(id));
    b->setText(QString::fromUtf8(CaptionFor(id)));
    buttons.push_back(b);
  }
  const std::size_t def = (style & MB_DEFMASK) >> 8;
  box.setDefaultButton(static_cast<QPushButton*>(buttons[def < buttons.size() ? def : 0]));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == IDCANCEL || ids.size() == 1) box.setEscapeButton(buttons[i]);
  }
  box.exec();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (box.clickedButton() == buttons[i]) return ids[i];
  }
  return ids.size() == 1 ? ids[0] : IDCANCEL;
}

int MessageBoxFmt(uint32_t id, const std::string& arg, unsigned style, QWidget* parent) {
  return ShowMessageBox(parent, U8(FormatStringResource(id, {arg})), style);
}

int MessageBoxFmt2(uint32_t id, const std::string& arg1, const std::string& arg2, unsigned style, QWidget* parent) {
  return ShowMessageBox(parent, U8(FormatStringResource(id, {arg1, arg2})), style);
}

}  // namespace tesseldesk::ui
