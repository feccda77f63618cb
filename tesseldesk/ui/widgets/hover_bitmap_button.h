#pragma once
#include <QAbstractButton>
#include <QPixmap>

// A picture button drawn from a strip of equal frames (0 normal, 1 pressed,
// 2 disabled, 3 hovering in four-frame strips). The frame is drawn at the
// top-left corner, never stretched. Clicks arrive as clicked().
namespace tesseldesk::ui {

class CHoverBitmapButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit CHoverBitmapButton(QWidget* parent = nullptr);

  // Replaces the strip by bitmap resource `bitmap_id`; frame width = strip
  // width / 4 with `four_frames`, / 3 without; frame height = strip height.
  // An id that does not load leaves the button without a picture. Returns 1.
  int SetBitmap(int bitmap_id, bool four_frames);

  int FrameWidth() const { return frame_width_; }
  int FrameHeight() const { return frame_height_; }
  bool IsHovering() const { return hovering_; }
  bool IsPressed() const { return pressed_; }
  // The frame the button shows now.
  int CurrentFrame() const;

  QSize sizeHint() const override { return QSize(frame_width_, frame_height_); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void StartHover();

  QPixmap strip_;
  bool four_frames_ = false;
  int frame_width_ = 0;
  int frame_height_ = 0;
  bool hovering_ = false;
  bool pressed_ = false;
};

}  // namespace tesseldesk::ui
