#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/message_window.h"
#include "tesseldesk/engine/file_trans_thread.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/engine/recv_spool.h"
#include "tesseldesk/engine/recv_store.h"
#include "tesseldesk/engine/trans_records.h"

// The Qt-free core of a transfer page (the automatic, manual, listen and
// terminal-setup pages): it owns the run setting, the target and command
// lists and the page's sessions (CFileTransThread), starts, stops, aborts
// and ends them, answers their replies, follows the communication library's
// notifications while listening (received files are queued and stored by
// the page's save worker), turns result codes into the texts the operator
// sees and reports the page's overall state to the main view.
//
// The core is a window of platform/message_window.h created on the UI
// thread; OnMessage is its message map. A page derives from it, handles its
// own messages in its OnMessage and passes everything else to
// CFileTransManagerBaseDlg::OnMessage; it may replace single entries (the
// On*End handlers are virtual) and call the base handler from its own.
//
// Everything here runs on the UI thread, except RemoveSession (sessions
// call it while they quit), PopReceivedFile (the save worker) and what the
// header says otherwise. The page lock (recursive) guards the session list
// and the received-file queue; it is taken before a session's lock and the
// communication library's, and never held while a message box is shown or a
// thread is waited for.
namespace tesseldesk {

// What the core needs of the program around it.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // Dispatches every message waiting for the UI thread: the thread queue
  // (qk::ThreadQueue::Current().PumpPending()) and, in the program, the
  // toolkit's events too.
  virtual void PumpMessages() = 0;
  // Dispatches what keeps the screen painted while the page aborts its
  // sessions one after the other (the program: paint events); may do
  // nothing.
  virtual void PumpPaintMessages() {}
  // The main view's window, which receives WM_COMM_STATE; 0 when there is
  // none (nothing is posted then).
  virtual uint32_t MainViewWindow() const = 0;
};

// A host for programs without a toolkit and for tests: pumps the thread
// queue only and posts the overall state to `view` (0: nowhere).
class ThreadQueuePageHost : public PageHost {
 public:
  explicit ThreadQueuePageHost(uint32_t view = 0) : view_(view) {}
  void PumpMessages() override;
  uint32_t MainViewWindow() const override { return view_; }
  void set_view(uint32_t view) { view_ = view; }

 private:
  std::atomic<uint32_t> view_;
};

// A file a listening session received, waiting in the spool to be stored.
struct ReceivedFile {
  SpooledVersion version;
};

// Timer id of the connection watchdog (10 000 ms, armed by the manual page).
inline constexpr uint32_t kWatchdogTimer = 2;
inline constexpr uint32_t kWatchdogMs = 10000;
// Period of a listening session's re-resolution timer (id = its notify
// message).
inline constexpr uint32_t kReresolveMs = 20000;
// Last notify message a listening page can hand out.
inline constexpr uint32_t kListenNotifyLast = 0x10912;

class CFileTransManagerBaseDlg : public qk::MessageWindow {
 public:
  // `host` (not owned) must outlive the page; null uses a ThreadQueuePageHost
  // without a view.
  explicit CFileTransManagerBaseDlg(PageHost* host = nullptr);
  // Stops the save worker and stores what is still queued; asks every
  // session still running to cancel and quit (they end on their own and
  // never call into the page again).
  ~CFileTransManagerBaseDlg() override;

  // Creates the page's window on the calling (UI) thread. Derived pages call
  // this, not MessageWindow::Create. The window is the notify window a
  // listening page hands to the library (setting.notify_window).
  bool CreatePageWindow(std::string_view class_name, std::string_view title);

  // The message map: the sessions' replies, WM_TIMER and the library's
  // notifications for the targets of this page (messages kListenNotifyBase
  // to kListenNotifyLast that a target or session of the page carries);
  // everything else goes to DefaultOnMessage.
  int64_t OnMessage(qk::Message& m) override;

  // --- Operations for the pages and the view ------------------------------
  // One connecting session per selected target (nothing when sessions
  // exist: the overall state is posted again).
  void StartConnect();
  // One listening session per selected target; target i gets the notify
  // message kListenNotifyBase + i. The derived page sets
  // setting.notify_window to its window first.
  void StartListen();
  // Hands the command list to every session and has it executed.
  void RunCommands();
  // The operator's abort (also the watchdog's): every session is cancelled
  // and disconnected. Posts WM_COMM_STATE 2 to the view first.
  void AbortAll();
  // Ends listening: stops re-resolution, (quiet mode) waits for the listen
  // loops and closes every session still listening. The save worker goes
  // on while a session of the page is left, so every file a closing host
  // still reports is stored; it stops, after storing everything queued,
  // once the page's last session has ended.
  void StopAll();
  // Every session ends (WM_FT_QUIT).
  void QuitAll();
  // Removes `session` from the list and kills its re-resolution timer; the
  // list empty, the watchdog stops. The page still holds the session until
  // it has handled its WM_FT_QUIT_END. Any thread (a quitting session calls
  // it).
  void RemoveSession(CFileTransThread* session);
  // WM_COMM_STATE (wParam = kCommState*) to the main view.
  void PostOverallState();
  // The overall state code PostOverallState posts.
  uint64_t OverallState();
  // True while the page has sessions, and while the WM_FT_QUIT_END of a
  // session that has left the list is still to be handled: a run never
  // looks finished before the page has handled its end.
  bool IsBusy();
  // The first session's found files into found_files.
  void FetchFileList();
  // Shows the text of `code` (quiet-aware) when `show` and there is one;
  // remembers the first nonzero code since StartConnect.
  void ReportError(int code, int show);
  // The operator's text of a result code; "" for codes without one.
  std::string GetCommErrorText(int code) const;
  // The received-file queue. QueueReceivedFile takes the file `name` of
  // the target's work folder into the spool (durably: once it returns
  // true, a kill or power cut loses it no more) and queues it for the save
  // worker; false (errno set) when it could not, the file staying where it
  // was. PopReceivedFile: any thread.
  bool QueueReceivedFile(const SCommTarget& target, const std::string& name,
                         qk::NameEncoding encoding = qk::NameEncoding::kCp932);
  bool PopReceivedFile(ReceivedFile* out);
  // The first target in [first, last) whose notify message is `msg`, or last.
  static std::vector<SCommTarget>::iterator FindTargetByMsg(
      std::vector<SCommTarget>::iterator first, std::vector<SCommTarget>::iterator last,
      uint32_t msg);

  // The sessions, in start order. Each pointer keeps its session alive,
  // also after the session has quit.
  std::vector<std::shared_ptr<CFileTransThread>> Sessions();
  std::shared_ptr<CFileTransThread> FirstSession();
  // The session with reply wParam `id`, in the list or quitting, as long as
  // the page has not handled its WM_FT_QUIT_END: every earlier reply of a
  // session finds it, whatever its thread is doing meanwhile. Null when the
  // page has no such session.
  std::shared_ptr<CFileTransThread> FindSession(uint64_t id);
  // The storing messages posted to this page (WM_FT_ERRTEXT), oldest first.
  std::vector<std::string> TakeErrTexts();
  // The page's error window for storing (valid while the page exists).
  ErrTextReceiver* ErrTextWindow() const { return errtext_.get(); }
  // True while the save worker runs.
  bool SaveWorkerRunning() const { return save_worker_.joinable(); }
  // What sessions use to reach the page.
  std::shared_ptr<SessionPageLink> SessionLink() const { return link_; }

  // --- The page's data (UI thread) ----------------------------------------
  CFileTransSetting setting;
  std::vector<SCommTarget> targets;
  std::vector<CFileCmd> commands;
  std::vector<FoundFile> found_files;
  // 1: a connected session executes the commands, is disconnected after
  // them, and a failed list stops the terminal's remote server.
  std::atomic<int> run_commands{0};
  // 1: targets of port kind 10 are listened on as kind 11.
  int socket_server = 0;
  // 1: ReportError shows message boxes.
  int show_error = 1;
  // The first nonzero result reported since the last StartConnect.
  int first_error = 0;

 protected:
  // Reply handlers (wParam = the session's id, lParam = its last result).
  virtual void OnConnectEnd(uint64_t session_id, int result);
  virtual void OnDisconnectEnd(uint64_t session_id, int result);
  virtual void OnExecuteEnd(uint64_t session_id, int result);
  virtual void OnListenEnd(uint64_t session_id, int result);
  virtual void OnCloseEnd(uint64_t session_id, int result);
  virtual void OnQuitEnd(uint64_t session_id, int result);
  virtual void OnTimer(uint32_t id);
  // A library notification for notify message `msg` (code = wParam); the
  // answer to the host (kProgressRefused when a received version could not
  // be taken: the terminal then hears an error and keeps its file).
  virtual int64_t OnListenNotify(uint32_t msg, uint64_t code, uint64_t lparam);

  PageHost& host() const { return *host_; }

 private:
  friend class SessionPageLink;
  bool IsPageNotify(uint32_t msg);
  // The session with reply wParam `id` while it is in the list (REQUIRES:
  // the page lock).
  std::shared_ptr<CFileTransThread> Listed(uint64_t id);
  // The sessions in the list whose notify message is `msg`.
  std::vector<std::shared_ptr<CFileTransThread>> SessionsOf(uint32_t msg);
  int64_t OnProgress(uint32_t msg, uint64_t address);
  // True while a session of the page (in the list, or quitting and its end
  // not handled yet) carries notify message `msg`: its host may still
  // report.
  bool HasSessionFor(uint32_t msg);
  // Takes the version of `name` a session just received into the spool
  // while its host waits for this record to be answered, so the next file
  // of the same name cannot replace it before it is stored and the
  // terminal hears OK only for a file that lasts. False when it could not
  // be taken (it is dropped: the terminal keeps its file and sends it
  // again).
  bool TakeReceivedVersion(const SCommTarget& target, const std::string& name);
  // Takes every finished file below the target's work folder (the text
  // files a log image was turned into) the same way, under its name there
  // (name order; UTF-8 names relative to the folder). Hidden temp files,
  // which another party is still writing, are left alone. False when one
  // could not be taken: the rest are dropped.
  bool TakeWorkFolderFiles(const SCommTarget& target);
  // A finished file of a work folder about to be taken.
  struct Taking {
    std::string path;
    std::string name;  // as the version's name: the terminal's, or relative to the folder
    qk::NameEncoding encoding;
  };
  // Takes `files` into the spool as one (all or none) and queues them for
  // the save worker, in order; the page hears what becomes of each. False
  // (errno set) when they could not be taken: they are deleted, logged,
  // and the terminal sends them again.
  bool SpoolAll(const SCommTarget& target, const std::vector<Taking>& files);
  // The finished files below the target's work folder (name order; UTF-8
  // names relative to the folder), hidden temp files left alone.
  std::vector<Taking> WorkFolderFiles(const SCommTarget& target);
  // After the last session ended: the worker stores what is queued and
  // stops.
  void EndSaving();
  void StartSaveWorker();
  void StopSaveWorker();
  void SaveWorker();
  void StartSessions(bool listen);
  void PumpAndWait();
  // Reports the errors collected while the page lock was held.
  void Report(const std::vector<int>& codes);

  ThreadQueuePageHost default_host_;
  PageHost* host_;
  std::shared_ptr<SessionPageLink> link_;
  std::shared_ptr<ErrTextMailbox> errtext_;
  std::recursive_mutex page_mu_;
  std::vector<std::shared_ptr<CFileTransThread>> sessions_;
  std::set<uint64_t> listen_answered_;  // sessions whose WM_FT_LISTEN_END was handled
  // Sessions gone from the list whose WM_FT_QUIT_END is not handled yet.
  std::vector<std::shared_ptr<CFileTransThread>> quitting_;
  std::deque<ReceivedFile> received_;
  std::condition_variable_any received_cv_;
  std::thread save_worker_;
  std::atomic<bool> save_run_{false};
};

}  // namespace tesseldesk
