#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tick.h"
#include "tesseldesk/engine/mailbox.h"
#include "tesseldesk/engine/messages.h"

// The communication log: every communication step as one line of
// "commlog.txt" (in the data folder, UTF-8), and the same record handed by
// value to the log page and to the main view.
//
// Line: level ('S' summary, 'D' detail), TAB, "%Y/%m/%d", TAB, "%H:%M:%S"
// (local time of writing), TAB, the terminal id as "%05u" of its 16 bits,
// TAB, the text, "(" code ")" when the code is not 0, CR LF. So the level is
// at byte 0, the date at 2, the time at 13, the id at 22 and the text from 28.
namespace tesseldesk {

inline constexpr char kLogSummary = 'S';
inline constexpr char kLogDetail = 'D';
inline constexpr char kCommLogFileName[] = "commlog.txt";

struct CCommLogEntry {
  char level = kLogSummary;
  std::string date;  // "YYYY/MM/DD"
  std::string time;  // "HH:MM:SS"
  std::string id;    // five digits
  std::string text;  // without the code
};

// Receives the records of the log. Deliver runs on the logging thread with
// the log's lock held, in file order: it must only hand the copy on (queue
// it for its own thread), never log or wait for another thread.
class CommLogReceiver {
 public:
  virtual ~CommLogReceiver() = default;
  virtual void Deliver(const CCommLogEntry& entry) = 0;
};

// A CommLogReceiver that queues the records for a window of
// platform/message_window.h and posts WM_COMMLOG_ENTRY to it; the window's
// handler takes them with TakeAll.
class CommLogMailbox : public CommLogReceiver, public WindowMailbox<CCommLogEntry> {
 public:
  explicit CommLogMailbox(uint32_t hwnd) : WindowMailbox(hwnd, WM_COMMLOG_ENTRY) {}
  void Deliver(const CCommLogEntry& entry) override { Put(entry); }
};

// The file may be unwritable for a while (a read-only mount, a missing
// folder, a full disk). The log then says once on stderr which file and
// why, drops the records for the file and tries to open it again on a
// later Write, at most once a reopen interval; once it opens, that record
// and the ones after it reach the file. The next failure after a line
// reached the file is told again.
class CCommLog {
 public:
  static constexpr uint64_t kReopenIntervalMs = 60 * 1000;

  // `clock` times the reopening and must outlive the log.
  explicit CCommLog(const qk::Clock& clock = qk::Clock::System());
  ~CCommLog();
  CCommLog(const CCommLog&) = delete;
  CCommLog& operator=(const CCommLog&) = delete;

  // Opens `path` for appending (created when missing). True on success.
  // On failure it says so on stderr and returns false; the log stays
  // disabled, and Write opens the file again once the interval has passed.
  // A file whose last line has no line end gets one before the next record.
  bool Open(const std::string& path);
  // True once the file was opened, by Open or later by Write: from then on
  // the receivers get every record, also while the file cannot take it.
  // Before that a record goes nowhere.
  bool IsEnabled() const;

  // Writes one record and delivers it to the receivers. Any thread; the log
  // lock is the last lock its callers take. `id` is cut to 16 bits. A write
  // error closes the file until a later Write opens it again (see above).
  void Write(char level, int id, const std::string& text, int code);
  // The text of string `string_id`, with terminal id 0 and code 0.
  void WriteRes(char level, uint32_t string_id);

  // The log page's and the view's receivers (null: none). After the call
  // returns the previous receiver gets no further record.
  void SetLogViewWnd(std::shared_ptr<CommLogReceiver> receiver);
  void SetViewWnd(std::shared_ptr<CommLogReceiver> receiver);

  // Holds the log lock (for the log page while it reloads the file, so no
  // record is written half-way through). The holder may still log itself.
  std::unique_lock<std::recursive_mutex> Hold();

 private:
  // Opens path_ at `now_ms`. On failure returns the stderr text to write
  // once the lock is released (empty when this outage was told already).
  // REQUIRES: mu_ held, fd_ closed.
  std::string OpenLocked(uint64_t now_ms);
  // Closes the file after a failed write of error `err`; the text as above.
  // REQUIRES: mu_ held.
  std::string CloseAfterErrorLocked(int err, uint64_t now_ms);
  // REQUIRES: mu_ held.
  std::string ComplainLocked(const char* what, int err);

  const qk::Clock& clock_;
  mutable std::recursive_mutex mu_;
  std::string path_;  // empty until Open: records go nowhere
  int fd_ = -1;
  bool enabled_ = false;    // the file was opened once
  bool told_ = false;       // this outage was told on stderr
  bool line_open_ = false;  // the file ends inside a line
  uint64_t reopen_at_ms_ = 0;
  std::shared_ptr<CommLogReceiver> log_view_;
  std::shared_ptr<CommLogReceiver> view_;
};

// The process's log, used by WriteCommLog and WriteCommLogRes (null: none,
// records are dropped). Returns the log installed before. Callers that log
// concurrently keep the old log alive until their record is written.
std::shared_ptr<CCommLog> InstallCommLog(std::shared_ptr<CCommLog> log);
std::shared_ptr<CCommLog> InstalledCommLog();

void WriteCommLog(char level, int id, const std::string& text, int code);
void WriteCommLogRes(char level, uint32_t string_id);

// The line of one record as written to the file (with CR LF); `when` is the
// local time to stamp it with.
std::string FormatCommLogLine(char level, int id, const std::string& text, int code, const std::tm& when);

// Appends the records of the last 30 000 bytes of `path` to `*list` (the
// first, partial line of that tail is dropped; a file of at most 30 000
// bytes is read whole). Lines end in CR LF or LF; empty lines are skipped
// and short ones give short or empty fields. False when the file cannot be
// opened or read.
bool LoadCommLogFile(const std::string& path, std::vector<CCommLogEntry>* list);

}  // namespace tesseldesk
