#pragma once
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class QListWidget;

// A tooltip shown at a place its owner chooses (for example over a list item
// whose text is cut) that stays while the mouse is over it. A click on it
// pops it and reaches the window below. The owner decides when to show it
// (ShowTip on a mouse move over an item) and when to pop it.
namespace tesseldesk::ui {

class CToolTipCtrlOnCursor : public QWidget {
  Q_OBJECT
 public:
  // Delay kinds (the Windows TTDT_ values).
  enum DelayKind { TTDT_AUTOMATIC = 0, TTDT_RESHOW = 1, TTDT_AUTOPOP = 2, TTDT_INITIAL = 3 };
  static constexpr int kAutoPopTimerId = 200;
  static constexpr int kLeaveTimerId = 210;

  explicit CToolTipCtrlOnCursor(QWidget* owner = nullptr);

  // Stores the auto-pop or reshow time (milliseconds; the low 16 bits count).
  void SetDelayTime(int which, int milliseconds);
  // Where the tooltip shows next (screen coordinates).
  void SetPosition(const QPoint& screen_point);
  // Shows `text` at the stored position, topmost and without activation;
  // the auto-pop timer (re)starts.
  void ShowTip(const QString& text);
  // Hides the tooltip.
  void Pop();

  bool IsInside() const { return inside_; }
  int AutoPopTime() const { return autopop_ms_; }
  int ReshowTime() const { return reshow_ms_; }
  QString Text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void Enter();
  // Sends a mouse event to the widget under `global` (the tooltip hidden).
  void Replay(QMouseEvent* event);

  QString text_;
  QPoint position_;
  bool inside_ = false;
  int autopop_ms_ = 0;
  int reshow_ms_ = 0;
  QTimer autopop_timer_;
  QTimer leave_timer_;
  QPointer<QWidget> replay_target_;
};

// The tooltip over a list entry whose text the list cuts: for the entry of
// `list` under `at` (viewport coordinates) whose text is wider than its
// rectangle (which ends at the list's edge), shows the whole text over the
// entry; anywhere else pops the tooltip. `shown` is the text shown now (""
// for none), so moving within one entry does not show it again.
void FollowCutListItem(CToolTipCtrlOnCursor& tip, QListWidget& list, const QPoint& at,
                       QString& shown);

}  // namespace tesseldesk::ui
