/*
 * Supplies the pages' edit controls: a palette helper for black-on-white colours, a focus-driven
 * mask for secret fields, an edit that posts Enter and Esc as signals, and the wireless-key edit.
 * In the key edit, each setter gets a limit from HexKeyTextLimit and ApplyLimit stores it.
 * FollowLength, also run on every text change, raises the maximum length whenever the text is
 * longer, so a new limit never cuts existing text. Typed keys and input-method text pass the same
 * per-character check.
 */
#include "tesseldesk/ui/widgets/edits.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMetaObject>

#include "tesseldesk/ui/logic/hex_key.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {

void ApplyEditColors(QWidget* edit) {
  QPalette p = edit->palette();
  // Base and Window are set in all three groups, so disabled and read-only edits keep the white
  // background too.
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(g, QPalette::Base, ToQColor(kWhite));
    p.setColor(g, QPalette::Window, ToQColor(kWhite));
  }
  // Text is set only for Active and Inactive, so a disabled edit keeps the palette's disabled text
  // colour.
  p.setColor(QPalette::Active, QPalette::Text, ToQColor(kBlack));
  p.setColor(QPalette::Inactive, QPalette::Text, ToQColor(kBlack));
  edit->setPalette(p);
}

namespace {

// Switches its edit between shown and masked with the focus.
class FocusEcho : public QObject {
 public:
  explicit FocusEcho(QLineEdit* edit) : QObject(edit), edit_(edit) {}

 protected:
  // Returning false lets the edit handle the focus event as usual; the filter only switches the
  // echo mode alongside it.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == edit_) {
      if (event->type() == QEvent::FocusIn) edit_->setEchoMode(QLineEdit::Normal);
      if (event->type() == QEvent::FocusOut) edit_->setEchoMode(QLineEdit::Password);
    }
    return false;
  }

 private:
  QLineEdit* edit_;
};

}  // namespace

void MaskWhenUnfocused(QLineEdit* edit) {
  // Starts in the mode that matches the current focus, since the filter only reacts to later focus
  // changes.
  edit->setEchoMode(edit->hasFocus() ? QLineEdit::Normal : QLineEdit::Password);
  // The filter is parented to the edit and is deleted with it.
  edit->installEventFilter(new FocusEcho(edit));
}

CColorEdit::CColorEdit(QWidget* parent) : QLineEdit(parent) { ApplyEditColors(this); }

CColorMultiEdit::CColorMultiEdit(QWidget* parent) : QPlainTextEdit(parent) { ApplyEditColors(this); }

CNotifyEdit::CNotifyEdit(QWidget* parent) : QLineEdit(parent) {}

void CNotifyEdit::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Queued, so the signal arrives after this key handler has returned rather than inside it.
      QMetaObject::invokeMethod(this, [this] { emit enterPressed(this); }, Qt::QueuedConnection);
      event->accept();
      return;
    case Qt::Key_Escape:
      QMetaObject::invokeMethod(this, [this] { emit escapePressed(this); }, Qt::QueuedConnection);
      event->accept();
      return;
    default:
      QLineEdit::keyPressEvent(event);
  }
}

CHexKeyEdit::CHexKeyEdit(QWidget* parent) : QLineEdit(parent) {
  // Any text change, typed or set, re-runs FollowLength so the maximum keeps up with the text.
  connect(this, &QLineEdit::textChanged, this, [this] { FollowLength(); });
}

void CHexKeyEdit::ApplyLimit(int limit) {
  limit_ = limit;
  FollowLength();
}

// The line edit cuts its text to its maximum length, the key edit must not:
// the maximum never falls below the length of the text already there.
void CHexKeyEdit::FollowLength() {
  // Before the first successful setter limit_ is 0 and the line edit's own maximum length is left
  // alone.
  if (limit_ <= 0) return;
  // Example: a limit of 10 with 13 characters of text gives a maximum of 13; with 5 characters it
  // gives 10.
  int wanted = std::max(limit_, static_cast<int>(text().length()));
  if (maxLength() != wanted) setMaxLength(wanted);
}

void CHexKeyEdit::SetWindowText(const QString& text) {
  // Raised before setText, which would otherwise cut text longer than the current maximum.
  if (maxLength() < text.length()) setMaxLength(static_cast<int>(text.length()));
  setText(text);
}

int CHexKeyEdit::SetInputMode(int mode) {
  auto limit = HexKeyTextLimit(mode, size_);
  // A nullopt limit refuses the mode; the limit and mode_ stay as they were.
  if (!limit) return 0;
  ApplyLimit(*limit);
  mode_ = mode;
  return 1;
}

int CHexKeyEdit::SetKeySize(int size) {
  auto limit = HexKeyTextLimit(mode_, size);
  if (!limit) return 0;
  ApplyLimit(*limit);
  size_ = size;
  return 1;
}

int CHexKeyEdit::SetModeAndSize(int mode, int size) {
  // The mode is checked against the current size first, then the size against the new mode.
  if (!SetInputMode(mode)) return 0;
  return SetKeySize(size);
}

bool CHexKeyEdit::Accepts(const QString& typed) const {
  // toUcs4 yields whole code points, so a character outside the basic plane is checked once. Empty
  // text, as from Backspace or arrow keys, passes and is accepted.
  for (char32_t c : typed.toUcs4()) {
    if (!HexKeyAcceptsChar(mode_, c)) return false;
  }
  return true;
}

void CHexKeyEdit::keyPressEvent(QKeyEvent* event) {
  if (!Accepts(event->text())) {
    event->accept();  // swallowed
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void CHexKeyEdit::inputMethodEvent(QInputMethodEvent* event) {
  if (!Accepts(event->commitString())) {
    // Only the commit string is dropped; the event itself still reaches the edit.
    event->setCommitString(QString());
  }
  QLineEdit::inputMethodEvent(event);
}

}  // namespace tesseldesk::ui
