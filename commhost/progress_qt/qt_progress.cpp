#include "commhost/progress_qt/qt_progress.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QWindowStateChangeEvent>

#include "platform/display.h"
#include "platform/export.h"
#include "platform/string_table.h"

ProgressWidget::ProgressWidget(ProgressDialog* logic) : logic_(logic) {
  setWindowTitle(QString::fromStdString(qk::strings::Load(kStrProgressTitle)));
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
  QObject::connect(topmost_, &QCheckBox::clicked, this, [this](bool checked) {
    if (!applying_ && logic_) logic_->OnTopmostClicked(checked);
  });
}

void ProgressWidget::ApplyState(const ProgressDialogState& s) {
  applying_ = true;
  state_->setText(QString::fromStdString(s.state_text));
  file_->setText(QString::fromStdString(s.file_name));
  counter_->setText(QString::fromStdString(s.counter));
  if (s.percent >= 0 && s.percent <= 100) bar_->setValue(s.percent);
  topmost_->setChecked(s.topmost);
  port_->setText(QString::fromStdString(s.port_name));
  port_->setVisible(s.port_name_visible);
  if (!s.title.empty()) setWindowTitle(QString::fromStdString(s.title));
  const bool on_top = (windowFlags() & Qt::WindowStaysOnTopHint) != 0;
  if (on_top != s.topmost) setWindowFlag(Qt::WindowStaysOnTopHint, s.topmost);  // hides the window
  Qt::WindowStates ws = windowState();
  ws.setFlag(Qt::WindowMinimized, s.minimised);
  if (ws != windowState()) setWindowState(ws);
  if (s.visible != isVisible() || on_top != s.topmost) setVisible(s.visible);
  if (s.visible) update();
  applying_ = false;
}

void ProgressWidget::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (logic_) logic_->OnCloseBox();
}

void ProgressWidget::reject() {
  if (logic_) logic_->OnCloseBox();
}

void ProgressWidget::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (applying_ || logic_ == nullptr || event->type() != QEvent::WindowStateChange) return;
  auto* e = static_cast<QWindowStateChangeEvent*>(event);
  const bool was = (e->oldState() & Qt::WindowMinimized) != 0;
  const bool now = (windowState() & Qt::WindowMinimized) != 0;
  if (now && !was) logic_->OnMinimise();
  if (!now && was) logic_->OnRestore();
}

QtProgressView::QtProgressView(ProgressDialog* logic) : widget_(std::make_unique<ProgressWidget>(logic)) {}

QtProgressView::~QtProgressView() = default;

void QtProgressView::Apply(const ProgressDialogState& state) { widget_->ApplyState(state); }

void QtProgressView::BringToFront() {
  widget_->raise();
  widget_->activateWindow();
}

namespace {

class QtHostUi : public HostUi {
 public:
  ~QtHostUi() override = default;

  std::unique_ptr<ProgressView> MakeView(ProgressDialog* dialog) override {
    if (QApplication::instance() == nullptr) {
      // A host started without a display still runs its dialog.
      qk::display::UseOffscreenWithoutDisplay();
      app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    return std::make_unique<QtProgressView>(dialog);
  }

  void ProcessEvents() override {
    if (QApplication::instance() != nullptr) QApplication::processEvents();
  }

 private:
  int argc_ = 1;
  char name_[16] = "QKCommHost";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

}  // namespace

std::unique_ptr<HostUi> MakeQtHostUi() { return std::make_unique<QtHostUi>(); }

// The entry of the dialog library the host programs load when they first
// need the dialog (commhost/host_ui_module.h).
extern "C" QK_EXPORT HostUi* QkCreateHostUi() {
  // The library has its own copy of the text table.
  RegisterProgressTexts();
  return new QtHostUi();
}
