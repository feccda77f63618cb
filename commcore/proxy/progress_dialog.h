#pragma once
// The communication-progress dialog a host may show while files move.
//
// ProgressDialog holds what the dialog shows and decides when it shows; a
// ProgressView puts that on a screen. The core has only the null view; the
// host programs plug in their window (a small Qt library of their own).
// Everything here runs on the host's main thread.
#include <cstdint>
#include <memory>
#include <string>

#include "commcore/qkcomm_records.h"
#include "platform/export.h"

// Numbers of the dialog's texts.
constexpr uint32_t kStrProgressTitle = 207;  // "通信状況"
constexpr uint32_t kStrReceiving = 208;      // "受信中・・・"
constexpr uint32_t kStrSending = 209;        // "送信中・・・"
constexpr uint32_t kStrSaving = 210;         // "保存中・・・"
// Registers the core's texts 207 to 210 (idempotent).
QK_EXPORT void RegisterProgressTexts();

// Progress-dialog mode word (QKCOMM_Param::progress_mode).
constexpr uint32_t kProgressModeMinimised = 0x49;  // top byte 'I'
constexpr uint32_t kProgressModeTopmost = 0x54;    // top byte 'T'
constexpr uint32_t kProgressModePortName = 0x53;   // low 16 bits 'S'

// What the dialog shows.
struct ProgressDialogState {
  bool visible = false;     // the window is shown
  bool minimised = false;
  bool topmost = false;     // "always on top" box ticked and applied
  bool port_name_visible = false;
  std::string title;        // window title
  std::string state_text;   // control 1003
  std::string file_name;    // control 1000
  std::string counter;      // control 1001: "done/total" or empty
  int percent = 0;          // control 1002
  std::string port_name;    // control 1007
};

class ProgressDialog;

class QK_EXPORT ProgressView {
 public:
  virtual ~ProgressView();
  // The dialog changed; show `state`.
  virtual void Apply(const ProgressDialogState& state) = 0;
  // The dialog was shown by Show: bring it to the foreground.
  virtual void BringToFront() {}
};

class QK_EXPORT ProgressDialog {
 public:
  // Hidden, not shown, no kept title. A null view shows nothing.
  explicit ProgressDialog(std::unique_ptr<ProgressView> view = nullptr);
  ~ProgressDialog();
  ProgressDialog(const ProgressDialog&) = delete;
  ProgressDialog& operator=(const ProgressDialog&) = delete;

  // Replaces the view (the host makes its window once it knows a nonzero
  // mode) and shows the current state on it.
  void SetView(std::unique_ptr<ProgressView> view);
  bool HasView() const { return view_ != nullptr; }

  void Show();
  void Hide();
  void SetInitMode(int32_t mode);
  void ShowProgress(const QKCOMM_TransProgress2& record);
  void SetPortName(const char* name);

  // What the user did with the window.
  void OnCloseBox();             // the close box only hides it
  void OnRestore();              // restored from minimised
  void OnMinimise();
  void OnTopmostClicked(bool checked);

  bool IsShown() const { return shown_; }
  const ProgressDialogState& state() const { return state_; }

 private:
  void Update();

  std::unique_ptr<ProgressView> view_;
  ProgressDialogState state_;
  bool shown_ = false;
  std::string minimised_title_;  // the last state text
};
