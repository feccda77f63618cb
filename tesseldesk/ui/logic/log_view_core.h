#pragma once
#include <cstdint>
#include <memory>

#include "platform/message_window.h"
#include "tesseldesk/engine/comm_log.h"

// The logic of the log page (page 7 of the main view): the rows of the
// communication log, reloaded from the tail of "commlog.txt" each time the
// page is shown and then appended live while it stays shown. The simple mode
// shows the summary records ('S') only, the detail mode every record.
namespace tesseldesk::ui {

// What the page's window does for its logic. Called on the UI thread only.
class LogViewView {
 public:
  virtual ~LogViewView() = default;
  // The radio group: 0 simple ("簡易"), 1 detail ("詳細").
  virtual int ReadMode() = 0;
  virtual void SetWaitCursor(bool on) = 0;
  virtual void DeleteAllRows() = 0;
  // A new last row: date, time, terminal id and text (the level not shown).
  virtual void AppendRow(const CCommLogEntry& entry) = 0;
  virtual void DeleteFirstRow() = 0;
  virtual void ScrollToLastRow() = 0;
  // The main view's ShowPage(0); does nothing while the page has no view.
  virtual void ShowTopPage() = 0;
};

// The page's window core. Records reach it by value: while it is the
// receiver of the process's communication log (InstalledCommLog) the log
// queues a copy of each record in the page's mailbox and posts
// WM_COMMLOG_ENTRY to this window.
//
// REQUIRES: created, used and destroyed on the UI thread (the window's
// owner); the view outlives the core.
class LogViewCore : public qk::MessageWindow {
 public:
  // Live appending stops the list at this many rows.
  static constexpr int kMaxLiveRows = 300;

  // Creates the window on the calling thread.
  explicit LogViewCore(LogViewView& view);
  // Stops receiving records.
  ~LogViewCore() override;

  // Shows the page's records anew: reads the mode, clears the rows, appends
  // the records of the last 30 000 bytes of GetAppFolder() + "commlog.txt"
  // that the mode shows (no row limit; an unreadable file gives no rows),
  // scrolls to the last row and becomes the log's receiver. All of this
  // holds the log's lock, so the file's tail and the live records that
  // follow neither overlap nor leave a gap. The view calls it when it shows
  // the page; either radio button calls it too.
  void Reload();
  // What the view calls when it shows the page: Reload.
  void Start() { Reload(); }
  // What the view calls before it hides the page: the log stops handing
  // records to the page and the records still queued for it are dropped.
  // The rows stay until the next Reload.
  void Stop();
  bool IsReceiving() const { return mailbox_ != nullptr; }

  // Appends the records queued for the page (WM_COMMLOG_ENTRY): in simple
  // mode detail records are skipped; beyond kMaxLiveRows rows the first
  // (oldest) row goes for each new one; the last row is scrolled into view.
  void OnCommLogEntry();

  // "トップへ": the launcher page, then the detail log line 9057.
  void OnBackToTop();

  int Mode() const { return mode_; }
  int RowCount() const { return rows_; }

  int64_t OnMessage(qk::Message& m) override;

 private:
  LogViewView& view_;
  int mode_ = 0;
  int rows_ = 0;
  // The log the page receives from and its mailbox there (null while the
  // page does not receive).
  std::shared_ptr<CCommLog> log_;
  std::shared_ptr<CommLogMailbox> mailbox_;
};

}  // namespace tesseldesk::ui
