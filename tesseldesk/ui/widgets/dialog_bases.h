#pragma once
#include <QDialog>
#include <QPixmap>
#include <QWidget>

#include "tesseldesk/ui/logic/colorref.h"

class QPainter;

// The three background bases of TesselDesk's pages. Each paints its
// background in EraseBackground, called first by paintEvent; a page that
// wants more (fill, then the bitmap) overrides EraseBackground and calls the
// base. The bases are child windows by default (the pages and sub-pages sit
// inside the view or a tab control).
namespace tesseldesk::ui {

// A dialog or page whose Enter and Esc go through OnOK and OnCancel, as the
// dialog templates' ids 1 and 2 do. OnOK accepts and OnCancel rejects; the
// pages override both to do nothing, so Enter and Esc never close a page.
class CPageDialog : public QDialog {
  Q_OBJECT
 public:
  CPageDialog(int template_id, QWidget* parent, Qt::WindowFlags flags);
  int TemplateId() const { return template_id_; }
  void accept() override { OnOK(); }
  void reject() override { OnCancel(); }

 protected:
  virtual void OnOK() { QDialog::accept(); }
  virtual void OnCancel() { QDialog::reject(); }
  virtual void EraseBackground(QPainter&) {}
  void paintEvent(QPaintEvent* event) override;

 private:
  int template_id_;
};

// A dialog filled with one solid colour (the system button-face colour until
// SetColor).
class CColoringDialog : public CPageDialog {
  Q_OBJECT
 public:
  explicit CColoringDialog(int template_id, QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::Widget);
  // Background colour for the next paint.
  void SetColor(ColorRef color);
  ColorRef Color() const { return color_; }

 protected:
  void EraseBackground(QPainter& p) override;

 private:
  ColorRef color_;
};

// A dialog whose background is a bitmap drawn at (0, 0) in its own size;
// nothing else is painted, and nothing at all without a bitmap.
class CBitmapDialog : public CPageDialog {
  Q_OBJECT
 public:
  explicit CBitmapDialog(int template_id, QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::Widget);
  // Replaces the bitmap by bitmap resource `bitmap_id`; an id that does not
  // load leaves the dialog without a bitmap. Returns 1.
  int SetBitmap(int bitmap_id);
  const QPixmap& Bitmap() const { return bitmap_; }

 protected:
  void EraseBackground(QPainter& p) override;

 private:
  QPixmap bitmap_;
};

// The form the view is built on: its whole client area in the system
// button-face colour.
class CColorFormView : public QWidget {
  Q_OBJECT
 public:
  explicit CColorFormView(int form_template_id, QWidget* parent = nullptr);
  int TemplateId() const { return template_id_; }
  ColorRef Color() const { return color_; }

 protected:
  virtual void EraseBackground(QPainter& p);
  void paintEvent(QPaintEvent* event) override;

 private:
  int template_id_;
  ColorRef color_;
};

}  // namespace tesseldesk::ui
