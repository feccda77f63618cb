#pragma once
#include <QObject>
#include <QPointer>
#include <QWidget>

// Makes a window a drop target for plain text: while something is dragged
// over it, the copy effect is offered when the data holds plain text and the
// target is accepting, nothing otherwise. A drop with text reports
// textDropped(window); the text itself is not handed on.
namespace tesseldesk::ui {

class CTextDropTarget : public QObject {
  Q_OBJECT
 public:
  explicit CTextDropTarget(QObject* parent = nullptr);
  ~CTextDropTarget() override;

  // Registers `window` (false when one is registered already or `window` is
  // null); Revoke undoes it.
  bool Register(QWidget* window);
  void Revoke();
  QWidget* Window() const { return window_; }

  void SetAccepting(bool on) { accepting_ = on; }
  bool IsAccepting() const { return accepting_; }

 signals:
  // Sent (a direct call) when text was dropped on `window`.
  void textDropped(QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  bool had_accept_drops_ = false;
  bool accepting_ = true;
};

}  // namespace tesseldesk::ui
