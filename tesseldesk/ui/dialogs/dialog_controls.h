#pragma once
#include <QDialog>
#include <QMetaObject>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <QSize>
#include <cstdint>
#include <utility>

#include "tesseldesk/ui/widgets/group_box.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"

// Small helpers the dialogs of this folder share to place their controls as
// a dialog template would: each control carries its dialog id as object name
// and sits at a fixed rectangle.
namespace tesseldesk::ui {

template <class W>
W* MakeControl(QWidget* parent, int id, const QRect& at) {
  auto* w = new W(parent);
  w->setObjectName(QString::number(id));
  w->setGeometry(at);
  return w;
}

// A control showing `text` (a label, check box or radio button).
template <class W>
W* MakeTextControl(QWidget* parent, int id, const char* text, const QRect& at) {
  auto* w = MakeControl<W>(parent, id, at);
  w->setText(QString::fromUtf8(text));
  return w;
}

// The control with dialog id `id` below `root`, or null.
template <class W = QWidget>
W* FindControl(const QWidget* root, int id) {
  return root->findChild<W*>(QString::number(id));
}

// A push button that is not the default button.
inline QPushButton* MakeButton(QWidget* parent, int id, const char* text, const QRect& at) {
  auto* b = MakeControl<QPushButton>(parent, id, at);
  b->setText(QString::fromUtf8(text));
  b->setAutoDefault(false);
  return b;
}

// A picture button drawn from the four-frame strip `bitmap`. `text` is its
// caption; the picture already shows it, so it is not drawn.
inline CHoverBitmapButton* MakeBitmapButton(QWidget* parent, int id, int bitmap, const char* text,
                                            const QRect& at) {
  auto* b = MakeControl<CHoverBitmapButton>(parent, id, at);
  b->SetBitmap(bitmap, true);
  b->setText(QString::fromUtf8(text));
  return b;
}

// A group box framing the controls made after it (they lie above it).
inline CGroupBox* MakeGroupBox(QWidget* parent, int id, const char* title, const QRect& at) {
  auto* g = new CGroupBox(QString::fromUtf8(title), parent);
  g->setObjectName(QString::number(id));
  g->setGeometry(at);
  return g;
}

// OK (id 1, the default button) and Cancel (id 2) at the bottom right of a
// dialog `size` wide and high, wired to accept() and reject().
inline std::pair<QPushButton*, QPushButton*> MakeOkCancel(QDialog* dlg, const QSize& size, const char* ok_text,
                                                          const char* cancel_text) {
  const int y = size.height() - 36;
  auto* ok = MakeButton(dlg, 1, ok_text, QRect(size.width() - 188, y, 84, 26));
  ok->setDefault(true);
  ok->setAutoDefault(true);
  auto* cancel = MakeButton(dlg, 2, cancel_text, QRect(size.width() - 96, y, 84, 26));
  QObject::connect(ok, &QPushButton::clicked, dlg, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, dlg, &QDialog::reject);
  return {ok, cancel};
}

// A window message posted to a dialog (thread-safe, handled on its thread):
// `message` equal to `closing_message` ends it as Cancel does.
inline void PostCloseMessage(QDialog* dialog, uint32_t message, uint32_t closing_message) {
  QMetaObject::invokeMethod(
      dialog,
      [dialog, message, closing_message] {
        if (message == closing_message) dialog->reject();
      },
      Qt::QueuedConnection);
}

}  // namespace tesseldesk::ui
