#pragma once
#include <QLineEdit>
#include <QPlainTextEdit>

#include "tesseldesk/ui/logic/colorref.h"
#include "tesseldesk/ui/logic/hex_key.h"

// The edit controls of the pages.
namespace tesseldesk::ui {

// Black text on white, editable or read-only: the plain edits of the pages
// and the target dialog. CColorEdit is the one-line form, CColorMultiEdit the
// multi-line form (explanation texts).
class CColorEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit CColorEdit(QWidget* parent = nullptr);
};

class CColorMultiEdit : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit CColorMultiEdit(QWidget* parent = nullptr);
};

// Applies the edits' colours (text 0x000000 on 0xFFFFFF, also when read-only).
void ApplyEditColors(QWidget* edit);

// Masks `edit`'s characters while it does not have the focus and shows them
// while it has, so a stored secret is not left on the screen yet can be
// edited in place: focusing the edit keeps its text (unlike the toolkit's
// echo-on-edit mode, which empties the edit on the first keystroke).
void MaskWhenUnfocused(QLineEdit* edit);

// An edit that reports Enter and Esc to its page instead of handling them.
// Both signals are posted (they arrive after the key event has been handled)
// and both keys are consumed.
class CNotifyEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit CNotifyEdit(QWidget* parent = nullptr);

 signals:
  void enterPressed(tesseldesk::ui::CNotifyEdit* edit);
  void escapePressed(tesseldesk::ui::CNotifyEdit* edit);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// The edit of a wireless key: text or hexadecimal input of a 5- or 13-byte
// key. The text limit follows mode and size (5/13 characters as text, 10/26
// in hexadecimal); text already in the edit is never cut by a new limit. In
// hexadecimal mode typed characters other than 0-9, a-f, A-F are swallowed
// (control characters such as Backspace pass).
class CHexKeyEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit CHexKeyEdit(QWidget* parent = nullptr);

  // Each returns 1 when applied, 0 when the value is refused (nothing changes).
  int SetInputMode(int mode);
  int SetKeySize(int size);
  int SetModeAndSize(int mode, int size);

  int InputMode() const { return mode_; }
  int KeySize() const { return size_; }
  // The current text limit (0 before the first setter).
  int TextLimit() const { return limit_; }
  // Sets the text without cutting it to the limit.
  void SetWindowText(const QString& text);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  // Text composed by an input method passes the same filter as typed keys.
  void inputMethodEvent(QInputMethodEvent* event) override;

 private:
  bool Accepts(const QString& typed) const;
  void ApplyLimit(int limit);
  void FollowLength();

  int mode_ = 0;
  int size_ = 1;
  int limit_ = 0;
};

}  // namespace tesseldesk::ui
