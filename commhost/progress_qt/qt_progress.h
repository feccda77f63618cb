#pragma once
// The progress dialog's window in Qt 6 Widgets: the library the host
// programs load when they first need the dialog (commhost/progress_abi.h).
// The dialog's logic stays in the host; the window only shows the state the
// host applies and reports what the user does through the host's calls.
#include <QDialog>
#include <QString>

#include "commhost/progress_abi.h"
#include "platform/export.h"

class QCheckBox;
class QLabel;
class QProgressBar;

// Dialog 113: state text (1003), file name (1000), byte counter (1001),
// progress bar (1002), the "transfer bytes" label (1004), "always on top"
// (1006) and the port name (1007).
class ProgressWidget : public QDialog {
 public:
  // Hidden, titled `title`; user actions go to `host` (kept by value).
  ProgressWidget(const QkProgressHostCalls& host, const QString& title);

  // Shows `state` without reporting the changes back as user actions.
  void ApplyState(const QkProgressViewState& state);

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
  const QkProgressHostCalls host_;
  bool applying_ = false;
  QLabel* state_;
  QLabel* file_;
  QLabel* counter_;
  QProgressBar* bar_;
  QLabel* bytes_label_;
  QCheckBox* topmost_;
  QLabel* port_;
};

// The library's entry (QK_PROGRESS_ENTRY), the only symbol it exports.
QK_EXTERN_C int32_t QkProgressOpen(uint32_t version, uint32_t host_calls_size, uint32_t state_size,
                                   uint32_t module_calls_size,
                                   QkProgressModuleCalls* module) noexcept;
