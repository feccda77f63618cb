#pragma once
// The progress dialog's window in Qt 6 Widgets, linked only by the host
// programs. A host without a display uses the offscreen platform.
#include <memory>

#include <QDialog>

#include "commcore/proxy/progress_dialog.h"
#include "commhost/host_ui.h"

class QCheckBox;
class QLabel;
class QProgressBar;

// Dialog 113: state text (1003), file name (1000), byte counter (1001),
// progress bar (1002), the "transfer bytes" label (1004), "always on top"
// (1006) and the port name (1007).
class ProgressWidget : public QDialog {
 public:
  explicit ProgressWidget(ProgressDialog* logic);

  // Shows `state` without reporting the changes back as user actions.
  void ApplyState(const ProgressDialogState& state);

  QLabel* state_label() const { return state_; }
  QLabel* file_label() const { return file_; }
  QLabel* counter_label() const { return counter_; }
  QProgressBar* bar() const { return bar_; }
  QCheckBox* topmost_box() const { return topmost_; }
  QLabel* port_label() const { return port_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void reject() override;  // Esc hides like the close box

 private:
  ProgressDialog* logic_;
  bool applying_ = false;
  QLabel* state_;
  QLabel* file_;
  QLabel* counter_;
  QProgressBar* bar_;
  QLabel* bytes_label_;
  QCheckBox* topmost_;
  QLabel* port_;
};

// The view the dialog logic drives.
class QtProgressView : public ProgressView {
 public:
  explicit QtProgressView(ProgressDialog* logic);
  ~QtProgressView() override;
  void Apply(const ProgressDialogState& state) override;
  void BringToFront() override;
  ProgressWidget* widget() const { return widget_.get(); }

 private:
  std::unique_ptr<ProgressWidget> widget_;
};

// The host's window system: makes the application object (offscreen when
// there is no display) the first time a view is wanted. The host programs
// reach it through the dialog library's entry, QkCreateHostUi.
std::unique_ptr<HostUi> MakeQtHostUi();
