#include "tesseldesk/ui/widgets/message_box.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <algorithm>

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

// Room the window manager's title bar takes beside the title: the window's
// icon and its buttons.
constexpr int kTitleBarRoom = 130;

// The toolkit's box, sized as the desktop's own boxes are: wide enough for
// the whole title in the window manager's bar, the text on one line while
// that fits the screen, and longer texts broken into lines of about equal
// length (never one or two characters left alone on the last line).
//
// The toolkit sizes its box again at every layout request (after show too,
// with a title estimate of its own that is too narrow for the window
// managers' bars): once shown, the box answers those requests with its own
// size instead, so the window never shrinks and grows back on the screen.
class CMessageBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);  // the toolkit's own size first
    shown_ = true;
    ApplySize();
  }

  bool event(QEvent* e) override {
    // The layout itself has seen the request before the box does.
    if (shown_ && !sizing_ && e->type() == QEvent::LayoutRequest) {
      ApplySize();
      return true;
    }
    const bool handled = QMessageBox::event(e);
    if (shown_ && !sizing_ && (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange))
      ApplySize();
    return handled;
  }

 private:
  // What the window manager's title bar needs: the title in a bold sans
  // face (window managers draw titles in the desktop's sans, which is wider
  // than the dialog font for Latin text) or in the dialog font, whichever is
  // wider, plus the bar's icon and buttons.
  int TitleWidth() const {
    QFont dialog_font = font();
    dialog_font.setBold(true);
    QFont sans(QStringLiteral("Sans"));
    sans.setPointSizeF(std::max(8.0, font().pointSizeF()));
    sans.setBold(true);
    return std::max(QFontMetrics(dialog_font).horizontalAdvance(windowTitle()),
                    QFontMetrics(sans).horizontalAdvance(windowTitle())) +
           kTitleBarRoom;
  }

  void ApplySize() {
    auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!label || !layout()) return;
    sizing_ = true;
    const QFontMetrics fm(label->font());
    int one_line = 0;
    for (const QString& line : text().split(QLatin1Char('\n')))
      one_line = std::max(one_line, fm.horizontalAdvance(line));
    // The toolkit's limit for the whole box, less what is beside the label.
    const QSize screen_size = screen()->availableGeometry().size();
    const int box_limit = screen_size.width() <= 1024 ? screen_size.width()
                                                      : std::min(screen_size.width() - 480, 1000);
    layout()->activate();  // the label at its place in the toolkit's size
    const int beside = std::max(0, width() - label->width());
    const int cap = std::max(fm.horizontalAdvance(QString(8, QChar(0x3042))), box_limit - beside);
    int want = one_line;
    if (one_line > cap) {
      const int lines = (one_line + cap - 1) / cap;
      want = (one_line + lines - 1) / lines + fm.horizontalAdvance(QChar(0x3042));
    }
    label->setWordWrap(true);
    label->setMinimumWidth(want + 2);  // a line that just fits is not broken
    layout()->activate();
    const int w = std::max(layout()->totalMinimumSize().width(), TitleWidth());
    const QSize size(w, layout()->totalHeightForWidth(w));
    if (this->size() != size || minimumSize() != size || maximumSize() != size) setFixedSize(size);
    sizing_ = false;
  }

  bool shown_ = false;
  bool sizing_ = false;
};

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
  CMessageBox box(IconFor(style), U8(ApplicationTitle()), text, QMessageBox::NoButton, parent);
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
