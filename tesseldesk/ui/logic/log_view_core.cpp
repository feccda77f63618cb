/*
 * Keeps the log page's rows in step with the communication log. Reload rebuilds the rows from the
 * log file and registers a fresh mailbox with the installed log, OnMessage hands WM_COMMLOG_ENTRY
 * to OnCommLogEntry to drain that mailbox, and Stop unregisters the mailbox.
 */
#include "tesseldesk/ui/logic/log_view_core.h"

#include <mutex>
#include <string>
#include <vector>

#include "tesseldesk/engine/folders.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {

// The window exists from construction, so Reload can register a mailbox. Without a handle it
// registers none.
LogViewCore::LogViewCore(LogViewView& view) : view_(view) { Create("CLogViewDlg", ""); }

LogViewCore::~LogViewCore() { Stop(); }

void LogViewCore::Reload() {
  view_.SetWaitCursor(true);
  mode_ = view_.ReadMode();
  std::shared_ptr<CCommLog> log = InstalledCommLog();
  std::unique_lock<std::recursive_mutex> hold;
  if (log) hold = log->Hold();

  view_.DeleteAllRows();
  rows_ = 0;
  std::vector<CCommLogEntry> entries;
  LoadCommLogFile(GetAppFolder() + kCommLogFileName, &entries);
  for (const CCommLogEntry& e : entries) {
    // Mode 0 (simple) skips detail records.
    if (mode_ == 0 && e.level == kLogDetail) continue;
    view_.AppendRow(e);
    ++rows_;
  }
  if (rows_ > 0) view_.ScrollToLastRow();

  // A fresh mailbox: records queued for the page before this point are in
  // the file just read and go with the old one.
  if (log_ && log_ != log) log_->SetLogViewWnd(nullptr);
  log_ = log;
  mailbox_.reset();
  if (log_ && handle() != 0) {
    mailbox_ = std::make_shared<CommLogMailbox>(handle());
    log_->SetLogViewWnd(mailbox_);
  }
  // The log's lock is released before the cursor is restored.
  hold = {};
  view_.SetWaitCursor(false);
}

void LogViewCore::Stop() {
  if (log_) log_->SetLogViewWnd(nullptr);
  log_.reset();
  mailbox_.reset();
}

void LogViewCore::OnCommLogEntry() {
  if (!mailbox_) return;  // a message that arrived after Stop
  bool added = false;
  for (const CCommLogEntry& e : mailbox_->TakeAll()) {
    if (mode_ == 0 && e.level == kLogDetail) continue;
    view_.AppendRow(e);
    ++rows_;
    // At 300 rows a new record makes 301 and the first row goes. Rows from Reload are not capped,
    // so a list of 500 rows stays at 500 as live records arrive.
    if (rows_ > kMaxLiveRows) {
      view_.DeleteFirstRow();
      --rows_;
    }
    added = true;
  }
  if (added) view_.ScrollToLastRow();
}

void LogViewCore::OnBackToTop() {
  view_.ShowTopPage();
  RegisterUiTexts();
  WriteCommLogRes(kLogDetail, kStrTopButtonPressed);
}

int64_t LogViewCore::OnMessage(qk::Message& m) {
  if (m.message == WM_COMMLOG_ENTRY) {
    OnCommLogEntry();
    return 0;
  }
  return DefaultOnMessage(m);
}

}  // namespace tesseldesk::ui
