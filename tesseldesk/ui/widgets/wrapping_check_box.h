#pragma once
#include <QCheckBox>
#include <QRect>

// A check box whose caption wraps inside the control (a multi-line check
// box): the text is kept as given and broken into lines where the control's
// width ends, between words or, in Japanese text, between characters. A
// click anywhere on the control toggles it.
namespace tesseldesk::ui {

class CWrappingCheckBox : public QCheckBox {
  Q_OBJECT
 public:
  explicit CWrappingCheckBox(QWidget* parent = nullptr);

  // Where the caption is drawn: right of the indicator, the control's full
  // height, the lines centred vertically.
  QRect TextRect() const;
  // The rectangle the wrapped caption takes inside TextRect.
  QRect WrappedTextBounds() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
};

}  // namespace tesseldesk::ui
