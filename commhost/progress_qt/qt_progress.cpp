/*
 * Builds the progress dialog's fixed-size window and keeps it in step with the host. ApplyState
 * copies a QkProgressViewState into the labels, bar, checkbox, title, stays-on-top flag, minimised
 * state and visibility. The event overrides turn the user's close box, Esc, minimise, restore and
 * checkbox clicks into calls on the host's table, which is copied at construction; each pointer is
 * checked for null before use. The applying_ flag is set for the length of ApplyState, so the
 * window's own changes during an apply are not reported back as user actions.
 */
#include "commhost/progress_qt/qt_progress.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QWindowStateChangeEvent>

namespace {

// A zero size gives a null QString without reading data, which the interface allows to be null in
// that case.
QString FromText(const QkProgressText& t) {
  return t.size == 0 ? QString() : QString::fromUtf8(t.data, static_cast<qsizetype>(t.size));
}

}  // namespace

ProgressWidget::ProgressWidget(const QkProgressHostCalls& host, const QString& title)
    : host_(host) {
  setWindowTitle(title);
  setFixedSize(320, 150);
  state_ = new QLabel(this);
  state_->setGeometry(12, 10, 296, 18);
  file_ = new QLabel(this);
  file_->setGeometry(12, 32, 296, 18);
  bytes_label_ = new QLabel(QStringLiteral("転送バイト："), this);
  bytes_label_->setGeometry(12, 54, 90, 18);
  counter_ = new QLabel(this);
  counter_->setGeometry(104, 54, 204, 18);
  bar_ = new QProgressBar(this);
  bar_->setGeometry(12, 78, 296, 20);
  bar_->setRange(0, 100);
  bar_->setValue(0);
  topmost_ = new QCheckBox(QStringLiteral("常に手前に表示"), this);
  topmost_->setGeometry(12, 110, 150, 22);
  port_ = new QLabel(this);
  port_->setGeometry(170, 112, 138, 18);
  port_->setVisible(false);
  // The host's calls catch everything and report failure as a result; the
  // window has nothing better to do with one than go on.
  QObject::connect(topmost_, &QCheckBox::clicked, this, [this](bool checked) {
    if (!applying_ && host_.topmost_clicked) host_.topmost_clicked(host_.context, checked ? 1 : 0);
  });
}

void ProgressWidget::ApplyState(const QkProgressViewState& s) {
  // Reset clears the flag on every exit from ApplyState, including an exception thrown by a
  // setter, so user actions are reported again afterwards.
  applying_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{applying_};
  state_->setText(FromText(s.state_text));
  file_->setText(FromText(s.file_name));
  counter_->setText(FromText(s.counter));
  // For example, a percent of -1 or 101 leaves the bar at its last value.
  if (s.percent >= 0 && s.percent <= 100) bar_->setValue(s.percent);
  const bool topmost = s.topmost != 0;
  const bool visible = s.visible != 0;
  topmost_->setChecked(topmost);
  port_->setText(FromText(s.port_name));
  port_->setVisible(s.port_name_visible != 0);
  if (s.title.size != 0) setWindowTitle(FromText(s.title));
  const bool on_top = (windowFlags() & Qt::WindowStaysOnTopHint) != 0;
  if (on_top != topmost) setWindowFlag(Qt::WindowStaysOnTopHint, topmost);  // hides the window
  Qt::WindowStates ws = windowState();
  ws.setFlag(Qt::WindowMinimized, s.minimised != 0);
  if (ws != windowState()) setWindowState(ws);
  // Also runs when the top flag just changed, because setWindowFlag left the window hidden even if
  // it should stay visible.
  if (visible != isVisible() || on_top != topmost) setVisible(visible);
  if (visible) update();
}

void ProgressWidget::closeEvent(QCloseEvent* event) {
  // The window never closes itself. The host's close_box decides what happens, and any hiding
  // comes from the state the host applies next.
  event->ignore();
  if (host_.close_box) host_.close_box(host_.context);
}

// Overridden so that Esc also goes to close_box, instead of QDialog hiding the window on its own.
void ProgressWidget::reject() {
  if (host_.close_box) host_.close_box(host_.context);
}

void ProgressWidget::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // Changes made inside ApplyState are skipped. Only a user's change of the minimised bit reaches
  // the host, as minimise or restore.
  if (applying_ || event->type() != QEvent::WindowStateChange) return;
  auto* e = static_cast<QWindowStateChangeEvent*>(event);
  const bool was = (e->oldState() & Qt::WindowMinimized) != 0;
  const bool now = (windowState() & Qt::WindowMinimized) != 0;
  if (now && !was && host_.minimise) host_.minimise(host_.context);
  if (!now && was && host_.restore) host_.restore(host_.context);
}
