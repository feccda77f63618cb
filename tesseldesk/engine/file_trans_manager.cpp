/*
 * Drives the transfer sessions of one page: it starts a CFileTransThread per selected target,
 * posts commands to their threads, and turns their WM_FT_*_END replies and each target's notify
 * message into state posts to the main view, error reports and log lines. A session stays in
 * sessions_ until it removes itself, then waits in quitting_ until its WM_FT_QUIT_END is handled.
 * page_mu_ guards both lists, the received queue and the set of answered listens. Finished
 * received files are spooled through the process journal into received_. A save worker thread
 * stores them until the last session goes, and EndSaving then stores whatever is left on the
 * calling thread.
 */
#include "tesseldesk/engine/file_trans_manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "commcore/transport/host_messages.h"
#include "platform/codepage.h"
#include "platform/string_table.h"
#include "tesseldesk/engine/comm_library.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/mode_flags.h"
#include "tesseldesk/engine/recv_fs.h"

namespace tesseldesk {
namespace {

// Ids of the page's own texts in the process-wide table, read through EngineText.
enum : uint32_t {
  kStrLogFileHint = 114,
  kStrDisconnectedBox = 7028,
  kStrTerminalAccepted = 9035,
  kStrSendStart = 9029,
  kStrRecvStart = 9030,
  kStrSavingBoth = 9031,
  kStrTransferFailed = 9033,
  kStrDisconnectDetected = 9088,
  kStrLateEvent = 9101,
  kStrSavingSent = 9105,
  kStrSendDone = 9106,
  kStrSendFailedState = 9107,
  kStrSavingReceived = 9108,
  kStrRecvDone = 9109,
  kStrRecvFailedState = 9110,
  kStrErrorCode = 9313,
};

// Progress record states.
enum : uint32_t {
  // Values of a QKCOMM_TransProgress2 record's state field, as OnProgress reads them.
  kProgressSending = 0,
  kProgressReceiving = 1,
  kProgressSaving = 2,
  kProgressDone = 3,
  kProgressFailed = 4,
  kProgressConverting = 5,
  kProgressImageStored = 6,
};

// Longest sleep of the save worker between checks of the queue and save_run_. PumpAndWait waits
// kPumpWaitMs per round while StopAll waits for listen loops in quiet mode.
constexpr std::chrono::milliseconds kSaveWorkerPoll{100};
constexpr int64_t kPumpWaitMs = 20;

// A progress record the library could not hand over (its address resolved
// to nothing): the target's name and the address.
constexpr char kProgressUnreadText[] = "進捗情報を読み出せませんでした %1 (0x%2)";

// A received version that could not be taken into the spool: the target's
// name, the file and the error number.
constexpr char kNotTakenText[] = "受信したファイルを一時保存できませんでした %1 %2 (%3)";

// window is errtext_.get(), which stays null until CreatePageWindow succeeds.
void Store(const ReceivedFile& f, ErrTextReceiver* window) { StoreVersion(f.version, window); }

// A temp file another party still writes (the hidden staging files of a
// converter, ".NAME.<...>.tmp"): never a finished file.
bool IsHiddenTemp(const std::string& relative) {
  // Example: "sub/.a.b.tmp" gives leaf ".a.b.tmp", which is longer than 5, starts with '.' and
  // ends in ".tmp", so it is true. ".tmp" alone (size 4) and "a.tmp" (no leading dot) are false.
  const std::size_t slash = relative.rfind('/');
  const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  return leaf.size() > 5 && leaf[0] == '.' && leaf.compare(leaf.size() - 4, 4, ".tmp") == 0;
}

// The target's receive folder, sub-folder flag, terminal id and same-file mode are copied as they
// stand when the file is spooled, so later changes to the target do not reach versions already
// queued.
VersionMeta MetaOf(const SCommTarget& target, const std::string& name, qk::NameEncoding encoding) {
  VersionMeta m;
  m.name = name;
  m.encoding = encoding;
  m.recv_folder = target.recv_folder;
  m.exist_sub_recv_dir = target.ExistSubRecvDir;
  m.terminal_id = target.head.id;
  m.same_file_mode = target.GetSameFile;
  return m;
}

}  // namespace

// ------------------------------------------------------------ the link

void SessionPageLink::Detach() {
  // page_ is cleared under mu_, so a PostReply, RunCommandsFlag or RemoveSession on a session
  // thread either finishes before this returns or sees null afterwards.
  std::lock_guard<std::mutex> lock(mu_);
  page_ = nullptr;
}

// session_id and result travel as wparam and lparam. OnMessage reads the low 32 bits of lparam
// back as a signed result, so negative codes survive the unsigned cast.
bool SessionPageLink::PostReply(uint32_t message, uint64_t session_id, int64_t result) {
  std::lock_guard<std::mutex> lock(mu_);
  return page_ != nullptr &&
         qk::PostMessage(page_->handle(), message, session_id, static_cast<uint64_t>(result));
}

// Gives 0 once the page is detached, so no session runs commands for a page that is gone.
int SessionPageLink::RunCommandsFlag() {
  std::lock_guard<std::mutex> lock(mu_);
  return page_ ? page_->run_commands.load() : 0;
}

void SessionPageLink::RemoveSession(CFileTransThread* session) {
  std::lock_guard<std::mutex> lock(mu_);
  if (page_) page_->RemoveSession(session);
}

ErrTextReceiver* SessionPageLink::ErrText() { return errtext_.get(); }

// The default host pumps whatever is pending in the calling thread's queue.
void ThreadQueuePageHost::PumpMessages() { qk::ThreadQueue::Current().PumpPending(); }

// ------------------------------------------------------------ the page

CFileTransManagerBaseDlg::CFileTransManagerBaseDlg(PageHost* host)
    : host_(host ? host : &default_host_), link_(std::make_shared<SessionPageLink>(this)) {}

// The destructor works in order: it cancels and quits each session, detaches the link so no
// session thread reaches this object, drops both lists, then stops the save worker and stores what
// is still queued.
CFileTransManagerBaseDlg::~CFileTransManagerBaseDlg() {
  {
    std::lock_guard<std::recursive_mutex> lock(page_mu_);
    for (const auto& s : sessions_) {
      s->Cancel();
      s->MarkEnding();
      s->PostThreadMessage(WM_FT_QUIT);
    }
  }
  // A session quitting right now finishes its RemoveSession first; none
  // reaches the page afterwards.
  link_->Detach();
  {
    std::lock_guard<std::recursive_mutex> lock(page_mu_);
    sessions_.clear();
    quitting_.clear();
  }
  EndSaving();
}

bool CFileTransManagerBaseDlg::CreatePageWindow(std::string_view class_name,
                                                std::string_view title) {
  if (!Create(class_name, title)) return false;
  // The mailbox is shared with the link so session threads can deliver error texts to this window.
  // Until this runs, errtext_ is null and TakeErrTexts returns an empty list.
  errtext_ = std::make_shared<ErrTextMailbox>(handle());
  link_->errtext_ = errtext_;
  return true;
}

std::vector<std::string> CFileTransManagerBaseDlg::TakeErrTexts() {
  return errtext_ ? errtext_->TakeAll() : std::vector<std::string>{};
}

int64_t CFileTransManagerBaseDlg::OnMessage(qk::Message& m) {
  // The signed QKCOMM result that PostReply packed into lparam.
  const int result = static_cast<int32_t>(m.lparam);
  switch (m.message) {
    case WM_FT_CONNECT_END:
      OnConnectEnd(m.wparam, result);
      return 0;
    case WM_FT_DISCONNECT_END:
      OnDisconnectEnd(m.wparam, result);
      return 0;
    case WM_FT_EXECUTE_END:
      OnExecuteEnd(m.wparam, result);
      return 0;
    case WM_FT_LISTEN_END:
      OnListenEnd(m.wparam, result);
      return 0;
    case WM_FT_CLOSE_END:
      OnCloseEnd(m.wparam, result);
      return 0;
    case WM_FT_QUIT_END: {
      // Its last reply: the page lets the session go.
      std::shared_ptr<CFileTransThread> gone;
      {
        std::lock_guard<std::recursive_mutex> lock(page_mu_);
        auto it = std::find_if(quitting_.begin(), quitting_.end(),
                               [&m](const auto& s) { return s->id() == m.wparam; });
        if (it != quitting_.end()) {
          // Moving the pointer into gone keeps the session alive past the lock. Its last reference
          // is dropped at the end of this case, not while page_mu_ is held.
          gone = std::move(*it);
          quitting_.erase(it);
        }
      }
      // No host of the page is left to report a file.
      if (!IsBusy()) EndSaving();
      OnQuitEnd(m.wparam, result);
      return 0;
    }
    // Timer messages still go on to DefaultOnMessage.
    case qk::WM_TIMER:
      OnTimer(static_cast<uint32_t>(m.wparam));
      break;
    default:
      // A message counts as a notify only if it lies in the listen range and a target or listed
      // session carries it. A nonzero answer such as kProgressRefused goes back to the sender;
      // zero falls through to the default handling.
      if (m.message >= kListenNotifyBase && m.message <= kListenNotifyLast && IsPageNotify(m.message)) {
        const int64_t answer = OnListenNotify(m.message, m.wparam, m.lparam);
        if (answer != 0) return answer;
      }
      break;
  }
  return DefaultOnMessage(m);
}

bool CFileTransManagerBaseDlg::IsPageNotify(uint32_t msg) {
  std::lock_guard<std::recursive_mutex> lock(page_mu_);
  for (const SCommTarget& t : targets)
    if (t.notify_message == msg) return true;
  for (const auto& s : sessions_)
    if (s->GetNotifyMsg() == msg) return true;
  return false;
}

// --------------------------------------------------------- sessions

std::vector<std::shared_ptr<CFileTransThread>> CFileTransManagerBaseDlg::Sessions() {
  std::lock_guard<std::recursive_mutex> lock(page_mu_);
  return sessions_;
}

std::shared_ptr<CFileTransThread> CFileTransManagerBaseDlg::FirstSession() {
  std::lock_guard<std::recursive_mutex> lock(page_mu_);
  return sessions_.empty() ? nullptr : sessions_.front();
}

// The caller must hold page_mu_, and every caller here does. Only sessions_ is searched, so
// replies from a session that already moved to quitting_ are ignored by the reply handlers.
std::shared_ptr<CFileTransThread> CFileTransManagerBaseDlg::Listed(uint64_t id) {
  for (const auto& s : sessions_)
    if (s->id() == id) return s;
  return nullptr;
}

// Unlike Listed, this also finds sessions that are quitting.
std::shared_ptr<CFileTransThread> CFileTransManagerBaseDlg::FindSession(uint64_t id) {
  std::lock_guard<std::recursive_mutex> lock(page_mu_);
  if (auto s = Listed(id)) return s;
  for (const auto& s : quitting_)
    if (s->id() == id) return s;
  return nullptr;
}

// Copies of the pointers are returned, so callers can use them after the lock is released.
std::vector<std::shared_ptr<CFileTransThread>> CFileTransManagerBaseDlg::SessionsOf(uint32_t msg) {
  std::vector<std::shared_ptr<CFileTransThread>> out;
  std::lock_guard<std::recursive_mutex> lock(page_mu_);
  for (const auto& s : sessions_)
    if (s->GetNotifyMsg() == msg) out.push_back(s);
  return out;
}

// The page stays busy until every quitting session's WM_FT_QUIT_END is handled, not only until
// sessions_ is empty.
bool CFileTransManagerBaseDlg::IsBusy() {
  std::lock_guard<std::recursive_mutex> lock(page_mu_);
  return !sessions_.empty() || !quitting_.empty();
}

void CFileTransManagerBaseDlg::StartConnect() { StartSessions(false); }

void CFileTransManagerBaseDlg::StartListen() { StartSessions(true); }

void CFileTransManagerBaseDlg::StartSessions(bool listen) {
  // While sessions run or quit, a second start only reposts the state.
  if (IsBusy()) {
    PostOverallState();
    return;
  }
  // A connect start clears first_error so ReportError keeps the first error of this run. A listen
  // start leaves it as it was.
  if (!listen) first_error = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(page_mu_);
    sessions_.clear();
    listen_answered_.clear();
    const std::string temp = GetTempFolder();
    // Each target's message is kListenNotifyBase plus its index, counted for unselected targets
    // too. For example, if only targets 0 and 2 are selected, they get base and base+2.
    uint32_t msg = kListenNotifyBase;
    for (SCommTarget& target : targets) {
      const uint32_t own = msg++;
      if (target.Select != 1) continue;
      if (listen) {
        // In listen mode, setting.notify_message is set to this target's message just before Setup
        // receives setting, and the receive options in setting are copied into the target.
        setting.notify_message = own;
        target.notify_message = own;
        target.recv_folder = setting.RecvDir;
        target.GetSameFile = setting.GetSameFile;
        target.ExistSubRecvDir = setting.ExistSubRecvDir;
      }
      std::shared_ptr<CFileTransThread> s = CFileTransThread::Create();
      // A target whose session cannot be created is skipped, but its message number is still used
      // up.
      if (s == nullptr) continue;
      // The session is marked starting before its thread gets work, so OverallState counts it at
      // once.
      s->MarkStarting();
      s->Setup(setting, target, commands, temp, listen);
      s->SetOwner(this);
      if (listen && socket_server == 1) s->UseSocketServer();
      sessions_.push_back(s);
      s->PostThreadMessage(listen ? WM_FT_LISTEN : WM_FT_CONNECT);
    }
  }
  PostOverallState();
}

// Each session gets its own copy of commands before the post. With no sessions, only the state is
// posted.
void CFileTransManagerBaseDlg::RunCommands() {
  {
    std::lock_guard<std::recursive_mutex> lock(page_mu_);
    for (const auto& s : sessions_) {
      s->SetCommands(commands);
      s->PostThreadMessage(WM_FT_EXECUTE);
    }
    if (!sessions_.empty()) return;
  }
  PostOverallState();
}

void CFileTransManagerBaseDlg::AbortAll() {
  // The main view hears "ending" and the queue is pumped before any session is touched, so the
  // state shows first.
  if (uint32_t view = host_->MainViewWindow())
    qk::PostMessage(view, WM_COMM_STATE, kCommStateEnding, 0);
  host_->PumpMessages();
  {
    std::lock_guard<std::recursive_mutex> lock(page_mu_);
    // The loop walks a copy, so a change to sessions_ made while pumping on this thread, which the
    // recursive mutex allows, cannot invalidate it.
    for (const auto& s : std::vector<std::shared_ptr<CFileTransThread>>(sessions_)) {
      host_->PumpPaintMessages();
      // Sessions that already ended are only cancelled; the others are also told to disconnect.
      if (!s->ended()) {
        s->Cancel();
        s->MarkEnding();
        s->PostThreadMessage(WM_FT_DISCONNECT);
      } else {
        s->Cancel();
      }
    }
  }
  PostOverallState();
}

void CFileTransManagerBaseDlg::PumpAndWait() {
  host_->PumpMessages();
  qk::ThreadQueue::Current().WaitMessage(kPumpWaitMs);
}

void CFileTransManagerBaseDlg::StopAll() {
  if (!IsBusy()) {
    PostOverallState();
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(page_mu_);
    for (const auto& s : sessions_) {
      // Timers are stopped before the stop request, so no re-resolve attempt runs on a stopping
      // session.
      if (uint32_t id = s->GetTimerId()) KillTimer(id);
      s->SetTimerId(0);
      s->RequestStop();
    }
  }
  if (IsQuietMode()) {
    // count is read again each round because sessions may leave the list while the queue is
    // pumped.
    for (;;) {
      std::size_t done = 0, count = 0;
      {
        std::lock_guard<std::recursive_mutex> lock(page_mu_);
        count = sessions_.size();
        for (const auto& s : sessions_) done += s->IsListenLoopDone() ? 1 : 0;
      }
      if (done == count) break;
      PumpAndWait();
    }
  }
  // The save worker goes on: a host that closes may still report files
  // the terminal is told were received; it stops with the last session.
  {
    std::lock_guard<std::recursive_mutex> lock(page_mu_);
    bool posted = false;
    for (const auto& s : sessions_) {
      // Sessions already closed are skipped. If none was sent a close, no WM_FT_CLOSE_END will
      // arrive to call QuitAll, so it is called here.
      if (s->listen_ended()) continue;
      s->MarkListenEnded();
      s->PostThreadMessage(WM_FT_CLOSE);
      posted = true;
    }
    if (!posted) QuitAll();
  }
  PostOverallState();
}

void CFileTransManagerBaseDlg::QuitAll() {
  {
    std::lock_guard<std::recursive_mutex> lock(page_mu_);
    for (const auto& s : sessions_) {
      s->MarkEnding();
      s->PostThreadMessage(WM_FT_QUIT);
    }
  }
  PostOverallState();
}

// Reached from a session thread through SessionPageLink. A session not in sessions_ is ignored, so
// a second call does nothing.
void CFileTransManagerBaseDlg::RemoveSession(CFileTransThread* session) {
  std::lock_guard<std::recursive_mutex> lock(page_mu_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [session](const auto& s) { return s.get() == session; });
  if (it == sessions_.end()) return;
  // Its timer ends with it; none is armed for it once it left the list.
  if (uint32_t id = (*it)->GetTimerId()) KillTimer(id);
  (*it)->SetTimerId(0);
  quitting_.push_back(std::move(*it));  // until its WM_FT_QUIT_END is handled
  sessions_.erase(it);
  // The watchdog runs only while some session is listed.
  if (sessions_.empty()) KillTimer(kWatchdogTimer);
}

uint64_t CFileTransManagerBaseDlg::OverallState() {
  std::lock_guard<std::recursive_mutex> lock(page_mu_);
  std::size_t connected = 0, starting = 0, ending = 0, listening = 0;
  for (const auto& s : sessions_) {
    switch (s->state()) {
      case kSessionConnected:
        ++connected;
        break;
      case kSessionStarting:
        ++starting;
        break;
      case kSessionEnding:
        ++ending;
        break;
      case kSessionListening:
        ++listening;
        break;
      default:
        break;
    }
  }
  // Priority order: connected, then starting, then ending. Listening is reported only when every
  // session listens. For example, two listening and one ending give ending; two listening and one
  // in another state give idle.
  if (connected > 0) return kCommStateConnected;
  if (starting > 0) return kCommStateStarting;
  if (ending > 0) return kCommStateEnding;
  if (!sessions_.empty() && listening == sessions_.size()) return kCommStateListening;
  return kCommStateIdle;
}

void CFileTransManagerBaseDlg::PostOverallState() {
  const uint64_t code = OverallState();
  if (uint32_t view = host_->MainViewWindow()) qk::PostMessage(view, WM_COMM_STATE, code, 0);
}

void CFileTransManagerBaseDlg::FetchFileList() {
  std::lock_guard<std::recursive_mutex> lock(page_mu_);
  // Only the first session's list is fetched.
  if (!sessions_.empty()) sessions_.front()->GetFileList(&found_files);
}

// ------------------------------------------------------------- errors

std::string CFileTransManagerBaseDlg::GetCommErrorText(int code) const {
  auto numbered = [code] {
    // Text 9313 with the code as its first positional argument.
    return qk::strings::FormatPositional(EngineText(kStrErrorCode), {std::to_string(code)});
  };
  // A failed receive of log files (drives 3 and 4) has its own advice.
  auto log_receive = [this] {
    if (commands.empty() || commands.front().code != kCmdReceive) return false;
    const std::string& r = commands.front().RemoteFileName;
    // Example: "3:A.LOG" and "4:B" match; "5:C" and "3" do not.
    return r.size() >= 2 && r[1] == ':' && (r[0] == '3' || r[0] == '4');
  };
  switch (code) {
    case QKCOMM_INVALID_VALUE:
      return numbered();
    case QKCOMM_NOTINITIALISED:
      return EngineText(9310);
    case QKCOMM_INUSE:
      return EngineText(9301);
    case QKCOMM_NOTCONNECT:
      return EngineText(9311);
    case QKCOMM_NOTFOUND:
      return EngineText(9302);
    case QKCOMM_REFUSED:
      return EngineText(9303);
    case QKCOMM_CANCELED:
      return EngineText(9304);
    case QKCOMM_TIMEOUT:
      return EngineText(9305);
    case QKCOMM_NETDOWN:
      return EngineText(9306);
    case QKCOMM_BIGDATA:
      return EngineText(9307);
    case QKCOMM_FILENOTFOUND:
      return EngineText(log_receive() ? uint32_t{kStrLogFileHint} : 9308u);
    case QKCOMM_INCOMPLETE:
      return EngineText(log_receive() ? uint32_t{kStrLogFileHint} : 9309u);
    case QKCOMM_CONVERT_FAILED:
      return EngineText(9312);
    case QKCOMM_OTHER:
      return numbered();
    default:
      return std::string();  // WOULDBLOCK, 0 and anything unknown
  }
}

void CFileTransManagerBaseDlg::ReportError(int code, int show) {
  const std::string text = GetCommErrorText(code);
  // A box appears only for a known code when show is 1. first_error records the code even when no
  // box is shown.
  if (!text.empty() && show == 1) QuietMessageBoxText(text, MB_OK, IDOK);
  if (first_error == 0) first_error = code;
}

void CFileTransManagerBaseDlg::Report(const std::vector<int>& codes) {
  for (int code : codes) ReportError(code, show_error);
}

// ------------------------------------------------------------ replies

void CFileTransManagerBaseDlg::OnConnectEnd(uint64_t session_id, int result) {
  std::vector<int> errors;
  {
    std::lock_guard<std::recursive_mutex> lock(page_mu_);
    if (std::shared_ptr<CFileTransThread> s = Listed(session_id)) {
      // Errors are collected under the lock and reported after it is released, so a message box
      // does not hold page_mu_.
      if (result != QKCOMM_OK) {
        errors.push_back(result);
      } else if (run_commands == 1) {
        s->SetCommands(commands);
        s->PostThreadMessage(WM_FT_EXECUTE);
      }
    }
    // When every listed session has ended (also true for an empty list), the watchdog stops and
    // every session is told to quit.
    if (std::all_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->ended(); })) {
      KillTimer(kWatchdogTimer);
      QuitAll();
    }
  }
  Report(errors);
  PostOverallState();
}

void CFileTransManagerBaseDlg::OnExecuteEnd(uint64_t session_id, int result) {
  std::vector<int> errors;
  {
    std::lock_guard<std::recursive_mutex> lock(page_mu_);
    if (std::shared_ptr<CFileTransThread> s = Listed(session_id)) {
      if (result != QKCOMM_OK) errors.push_back(result);
      // When run_commands is 1, a session disconnects after its commands whatever their result.
      if (run_commands == 1) {
        s->Cancel();
        if (!s->ended()) {
          s->MarkEnding();
          s->PostThreadMessage(WM_FT_DISCONNECT);
        }
      }
    }
  }
  Report(errors);
}

void CFileTransManagerBaseDlg::OnDisconnectEnd(uint64_t, int) {
  std::lock_guard<std::recursive_mutex> lock(page_mu_);
  if (std::all_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->ended(); })) {
    KillTimer(kWatchdogTimer);
    QuitAll();
  }
}

void CFileTransManagerBaseDlg::OnListenEnd(uint64_t session_id, int) {
  std::vector<int> errors;
  enum { kNothing, kQuit, kStop } then = kNothing;
  {
    std::lock_guard<std::recursive_mutex> lock(page_mu_);
    // Decided once, on the last answer: every session may have returned
    // before the first answer is handled.
    listen_answered_.insert(session_id);
    // Example: sessions A and B. If A's answer is handled while B has not returned, nothing is
    // decided yet. Once B's answer is handled and both report listen_returned, the results are
    // read.
    if (!sessions_.empty() &&
        std::all_of(sessions_.begin(), sessions_.end(), [this](const auto& s) {
          return s->listen_returned() && listen_answered_.count(s->id()) > 0;
        })) {
      listen_answered_.clear();
      std::size_t failed = 0, failed_and_ended = 0;
      for (const auto& s : sessions_) {
        if (s->last_result() == QKCOMM_OK) continue;
        // failed counts every failure, but the post-increment lets only the first one's code
        // through.
        if (failed++ == 0) errors.push_back(s->last_result());  // the first failure only
        if (s->listen_ended()) ++failed_and_ended;
      }
      // If every session failed and its listen ended, all are quit. Any other failure stops the
      // page, which closes the sessions still listening.
      if (failed > 0) then = failed_and_ended == sessions_.size() ? kQuit : kStop;
    }
  }
  Report(errors);
  // Outside the lock: StopAll waits for the save worker, which takes it.
  if (then == kQuit) QuitAll();
  if (then == kStop) StopAll();
  PostOverallState();
}

void CFileTransManagerBaseDlg::OnCloseEnd(uint64_t, int) {
  std::lock_guard<std::recursive_mutex> lock(page_mu_);
  // The close of the last listening session quits them all.
  if (std::all_of(sessions_.begin(), sessions_.end(),
                  [](const auto& s) { return s->listen_ended(); }))
    QuitAll();
}

void CFileTransManagerBaseDlg::OnQuitEnd(uint64_t, int) { PostOverallState(); }

void CFileTransManagerBaseDlg::OnTimer(uint32_t id) {
  // Each firing re-arms the watchdog while any session reports IsConnect() == 1. Otherwise it logs
  // the loss, shows the box and aborts everything.
  if (id == kWatchdogTimer) {
    KillTimer(kWatchdogTimer);
    bool alive = false;
    {
      std::lock_guard<std::recursive_mutex> lock(page_mu_);
      for (const auto& s : sessions_) alive = alive || s->IsConnect() == 1;
    }
    if (alive) {
      SetTimer(kWatchdogTimer, kWatchdogMs);
      return;
    }
    WriteCommLogRes(kLogDetail, kStrDisconnectDetected);
    // Shown also in quiet mode, as the operator's own disconnect is not.
    ShowMessageBox(EngineText(kStrDisconnectedBox), MB_OK);
    AbortAll();
    return;
  }
  // Any other id is a session's re-resolve timer, whose id is the session's notify message. It
  // stops once the terminal name resolves.
  std::vector<std::shared_ptr<CFileTransThread>> due;
  {
    std::lock_guard<std::recursive_mutex> lock(page_mu_);
    for (const auto& s : sessions_)
      if (s->GetTimerId() == id) due.push_back(s);
  }
  // Resolving runs outside the lock, on copies of the pointers.
  for (const auto& s : due) {
    if (s->ResolveTerminalName() == QKCOMM_OK) {
      KillTimer(id);
      s->SetTimerId(0);
    }
  }
}

// -------------------------------------------------------- notifications

std::vector<SCommTarget>::iterator CFileTransManagerBaseDlg::FindTargetByMsg(
    std::vector<SCommTarget>::iterator first, std::vector<SCommTarget>::iterator last,
    uint32_t msg) {
  return std::find_if(first, last, [msg](const SCommTarget& t) { return t.notify_message == msg; });
}

int64_t CFileTransManagerBaseDlg::OnListenNotify(uint32_t msg, uint64_t code, uint64_t lparam) {
  switch (code) {
    case COMMNOTIFY_LISTENING:
      // A session whose listening step does not give QKCOMM_OK gets a timer with id msg every
      // kReresolveMs, and OnTimer retries the name there.
      for (const auto& s : SessionsOf(msg)) {
        if (s->OnListeningNotified() == QKCOMM_OK) continue;
        // Only for a session still in the list: RemoveSession, under the
        // same lock, kills the timer of one that leaves it.
        std::lock_guard<std::recursive_mutex> lock(page_mu_);
        if (Listed(s->id()) == nullptr) continue;
        SetTimer(msg, kReresolveMs);
        s->SetTimerId(msg);
      }
      break;
    case COMMNOTIFY_ACCEPTED: {
      // The first accepted connection starts the save worker if it is not running.
      if (!save_worker_.joinable()) StartSaveWorker();
      auto target = FindTargetByMsg(targets.begin(), targets.end(), msg);
      if (target == targets.end()) break;
      const std::vector<std::shared_ptr<CFileTransThread>> own = SessionsOf(msg);
      // The terminal id is read into the target before the log line names it.
      if (!own.empty()) own.front()->QueryTerminalId(&target->head.id);
      WriteCommLog(kLogSummary, target->head.id,
                   qk::strings::FormatPositional(EngineText(kStrTerminalAccepted), {target->name}),
                   0);
      break;
    }
    case COMMNOTIFY_SERVE_ENDED:
      // Only a connection that ended well is a terminal that went away.
      if (static_cast<int32_t>(lparam) != QKCOMM_OK) break;
      for (const auto& s : SessionsOf(msg)) {
        s->set_terminal_disconnected(true);
        // Both posts go to this page's own window, one per session and one for the listen as a
        // whole.
        qk::PostMessage(handle(), WM_FT_TERM_DISCONNECTED, s->id(), 0);
      }
      qk::PostMessage(handle(), WM_FT_LISTEN_DISCONNECTED, 0, 0);
      break;
    case COMMNOTIFY_PROGRESS2:
      return OnProgress(msg, lparam);
    default:
      break;
  }
  return 0;
}

bool CFileTransManagerBaseDlg::HasSessionFor(uint32_t msg) {
  std::lock_guard<std::recursive_mutex> lock(page_mu_);
  auto carries = [msg](const auto& s) { return s->GetNotifyMsg() == msg; };
  return std::any_of(sessions_.begin(), sessions_.end(), carries) ||
         std::any_of(quitting_.begin(), quitting_.end(), carries);
}

int64_t CFileTransManagerBaseDlg::OnProgress(uint32_t msg, uint64_t address) {
  // Late only when no host of the page can have sent it: a record may
  // overtake the "accepted" post (it is sent, not posted), and hosts that
  // close after Stop still report what they finish.
  // A record the page cannot take is refused: when it is the last record of
  // a received file, the terminal must not hear OK for a file no one keeps.
  if (address == 0 || !HasSessionFor(msg)) {
    // The refusal is logged but not reported as an error to the operator.
    WriteCommLogRes(kLogDetail, kStrLateEvent);
    return kProgressRefused;
  }
  auto target = FindTargetByMsg(targets.begin(), targets.end(), msg);
  if (target == targets.end()) return kProgressRefused;
  if (!save_worker_.joinable()) StartSaveWorker();
  // The record lives in the host's status block; it is copied at once.
  QKCOMM_TransProgress2 record{};
  // The address is narrowed to 32 bits for ReadTransProgress2.
  if (!Comm()->ReadTransProgress2(static_cast<uint32_t>(address), &record)) {
    char hex[16];
    // Eight upper-case hex digits of the address for the log line.
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(address));
    WriteCommLog(kLogSummary, target->head.id,
                 qk::strings::FormatPositional(kProgressUnreadText, {target->name, hex}), 0);
    return kProgressRefused;
  }
  const std::string file = GetText(record.name);
  auto log = [&](char level, uint32_t id) {
    WriteCommLog(level, target->head.id,
                 qk::strings::FormatPositional(
                     EngineText(id), {target->name, DisplayName(file, qk::NameEncoding::kCp932)}),
                 0);
  };
  // A record is sent and the "accepted" posted, so a record may be handled
  // first: files go to the sub-folder of the terminal connected now.
  const bool finished = record.state == kProgressDone || record.state == kProgressConverting ||
                        record.state == kProgressImageStored;
  // With sub-folders on, the first session that yields a terminal id sets it on the target before
  // the file is taken.
  if (finished && target->ExistSubRecvDir == 1) {
    for (const auto& s : SessionsOf(msg))
      if (s->QueryTerminalId(&target->head.id, false)) break;
  }
  int64_t answer = 0;
  // The direction is kept per target: -1 unknown, 0 sending, 1 receiving. It lasts across records
  // until a done or failed record resets it.
  int& direction = target->direction;
  // An empty file brings no data, so no "receiving" record comes before it
  // is stored; a send always reports "sending" first, and a parameter block
  // counts one byte. A record with nothing to move and no direction known
  // is therefore a file received empty.
  const bool received_empty = direction == -1 && record.total == 0 &&
                              (record.state == kProgressSaving || record.state == kProgressDone ||
                               record.state == kProgressConverting);
  // Example: direction -1, total 0 and state Saving. Direction becomes 1 and "receive start" is
  // logged, then the Saving case logs kStrSavingReceived.
  if (received_empty) {
    direction = 1;
    log(kLogSummary, kStrRecvStart);
  }
  switch (record.state) {
    case kProgressSending:
      // The start of a send or receive is logged once per file, on its first record.
      if (direction != 0) {
        direction = 0;
        log(kLogSummary, kStrSendStart);
      }
      break;
    case kProgressReceiving:
      if (direction != 1) {
        direction = 1;
        log(kLogSummary, kStrRecvStart);
      }
      break;
    case kProgressSaving:
      log(kLogDetail, direction == 1   ? kStrSavingReceived
                      : direction == 0 ? kStrSavingSent
                                       : kStrSavingBoth);
      break;
    case kProgressDone:
    case kProgressConverting:
      if (direction == 1) {
        log(kLogSummary, kStrRecvDone);
        // A converter's files are finished only when its image is: they are
        // taken with the "done" or "image stored" that follows.
        if (record.state == kProgressDone) {
          // The part before the first colon is dropped, so "3:LOG.TXT" is looked for as "LOG.TXT"
          // in the work folder.
          const std::size_t colon = file.find(':');
          if (!TakeReceivedVersion(*target, colon == std::string::npos ? file : file.substr(colon + 1)))
            answer = kProgressRefused;
        }
      } else if (direction == 0) {
        log(kLogSummary, kStrSendDone);
      }
      // Only Done resets the direction. After Converting it stays, so the records that follow are
      // still read as receiving.
      if (record.state == kProgressDone) direction = -1;
      break;
    case kProgressImageStored:
      // A drive image the terminal handed over: a log drive's image was
      // turned into text files in the work folder, which are taken now.
      if (!TakeWorkFolderFiles(*target)) answer = kProgressRefused;
      break;
    case kProgressFailed:
      log(kLogSummary, direction == 1   ? kStrRecvFailedState
                       : direction == 0 ? kStrSendFailedState
                                        : kStrTransferFailed);
      direction = -1;
      break;
    default:
      break;
  }
  // 0 accepts the record; kProgressRefused is returned to the host as the message's result.
  return answer;
}

// -------------------------------------------------- received-file queue

bool CFileTransManagerBaseDlg::SpoolAll(const SCommTarget& target, const std::vector<Taking>& files) {
  // An empty list succeeds without touching the journal.
  if (files.empty()) return true;
  int error = 0;
  // A null journal leaves versions empty, so the failure path below runs with the error
  // ProcessJournal gave.
  std::shared_ptr<RecvJournal> journal = ProcessJournal(&error);
  std::optional<std::vector<SpooledVersion>> versions;
  if (journal) {
    std::vector<RecvJournal::Incoming> incoming;
    for (const Taking& f : files) incoming.push_back({f.path, MetaOf(target, f.name, f.encoding)});
    versions = journal->Spool(incoming, &error);
  }
  if (!versions) {
    const Taking& first = files.front();
    WriteCommLog(kLogSummary, target.head.id,
                 qk::strings::FormatPositional(kNotTakenText, {target.name, DisplayName(first.name, first.encoding),
                                                               std::to_string(error != 0 ? error : EIO)}),
                 0);
    // The terminal hears an error and sends them again: what stayed here
    // would only be taken twice.
    for (const Taking& f : files) recvfs::Get().Unlink(f.path);
    errno = error != 0 ? error : EIO;
    return false;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(page_mu_);
    // Each version is announced to the window mailbox and queued under the lock. The notify after
    // the lock is released wakes the save worker.
    for (SpooledVersion& v : *versions) {
      TellVersionTo(*journal, v.id, errtext_.get());
      received_.push_back(ReceivedFile{std::move(v)});
    }
  }
  received_cv_.notify_all();
  return true;
}

bool CFileTransManagerBaseDlg::QueueReceivedFile(const SCommTarget& target, const std::string& name,
                                                 qk::NameEncoding encoding) {
  // ConfinePeerName gives a path inside work_folder or nothing. With nothing, nothing is spooled
  // and errno is EINVAL.
  const std::optional<std::string> received = qk::ConfinePeerName(target.work_folder, name, encoding);
  if (!received) {
    errno = EINVAL;
    return false;
  }
  return SpoolAll(target, {Taking{*received, name, encoding}});
}

bool CFileTransManagerBaseDlg::TakeReceivedVersion(const SCommTarget& target, const std::string& name) {
  const std::optional<std::string> received = qk::ConfinePeerName(target.work_folder, name, qk::NameEncoding::kCp932);
  if (!received) {
    // The host never writes such a name; nothing of it is there to take.
    WriteCommLog(kLogSummary, 0,
                 qk::strings::Printf(EngineText(kStrOpenFailed).c_str(),
                                     DisplayName(name, qk::NameEncoding::kCp932).c_str(), EINVAL),
                 0);
    // The name could not be confined, so the take falls back to whatever the work folder holds.
    return TakeWorkFolderFiles(target);
  }
  // The file and what else the work folder holds are taken as a whole, or
  // none of them: the terminal sends them again.
  std::vector<Taking> files;
  struct stat st;
  // A log file the host turned into text files is no longer there itself.
  if (::lstat(received->c_str(), &st) == 0 && S_ISREG(st.st_mode))
    files.push_back(Taking{*received, name, qk::NameEncoding::kCp932});
  for (Taking& f : WorkFolderFiles(target))
    if (f.path != *received) files.push_back(std::move(f));
  return SpoolAll(target, files);
}

bool CFileTransManagerBaseDlg::TakeWorkFolderFiles(const SCommTarget& target) {
  return SpoolAll(target, WorkFolderFiles(target));
}

std::vector<CFileTransManagerBaseDlg::Taking> CFileTransManagerBaseDlg::WorkFolderFiles(const SCommTarget& target) {
  std::vector<Taking> out;
  // Without a work folder nothing is listed, and SpoolAll then succeeds with nothing.
  if (target.work_folder.empty()) return out;
  for (const std::string& relative : FilesBelow(target.work_folder, true))
    if (!IsHiddenTemp(relative)) out.push_back(Taking{target.work_folder + relative, relative, qk::NameEncoding::kUtf8});
  return out;
}

bool CFileTransManagerBaseDlg::PopReceivedFile(ReceivedFile* out) {
  std::lock_guard<std::recursive_mutex> lock(page_mu_);
  if (received_.empty()) return false;
  *out = std::move(received_.front());
  received_.pop_front();
  return true;
}

void CFileTransManagerBaseDlg::StartSaveWorker() {
  // save_run_ is set before the thread starts, so the worker does not leave its loop at once.
  save_run_ = true;
  save_worker_ = std::thread([this] { SaveWorker(); });
}

void CFileTransManagerBaseDlg::StopSaveWorker() {
  // Clearing save_run_ and notifying wakes a waiting worker. join then waits for the worker's
  // final drain.
  save_run_ = false;
  received_cv_.notify_all();
  if (save_worker_.joinable()) save_worker_.join();
}

void CFileTransManagerBaseDlg::EndSaving() {
  // Files spooled after the worker's last drain are stored here on the calling thread.
  StopSaveWorker();
  ReceivedFile f;
  while (PopReceivedFile(&f)) Store(f, errtext_.get());
}

// The loop stores everything queued and leaves only when the queue is empty and save_run_ is
// false. Between checks it waits on received_cv_ under page_mu_.
void CFileTransManagerBaseDlg::SaveWorker() {
  ErrTextReceiver* window = errtext_.get();
  ReceivedFile f;
  for (;;) {
    if (PopReceivedFile(&f)) {
      Store(f, window);
      continue;
    }
    if (!save_run_) break;
    std::unique_lock<std::recursive_mutex> lock(page_mu_);
    // The predicate wakes the worker on a new file or a stop, and the 100 ms bound re-checks even
    // if a notify arrives between the check and the wait.
    received_cv_.wait_for(lock, kSaveWorkerPoll,
                          [this] { return !received_.empty() || !save_run_; });
  }
  while (PopReceivedFile(&f)) Store(f, window);
}

}  // namespace tesseldesk
