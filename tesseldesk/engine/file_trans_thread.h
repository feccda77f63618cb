#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commapi/qkcomm.h"
#include "tesseldesk/engine/mode_flags.h"
#include "tesseldesk/engine/recv_store.h"
#include "tesseldesk/engine/trans_records.h"

// One communication session of a transfer page: a thread of its own that
// makes every blocking call of the communication library for one target,
// logs each step, stores received files and answers each thread message with
// a reply posted to the page's window (tesseldesk/engine/messages.h):
//
//   WM_FT_CONNECT     create the handle (resolving a terminal name first),
//                     connect                          -> WM_FT_CONNECT_END
//   WM_FT_EXECUTE     run the command list             -> WM_FT_EXECUTE_END
//   WM_FT_DISCONNECT  disconnect, close the handle     -> WM_FT_DISCONNECT_END
//   WM_FT_LISTEN      create the handle and listen     -> WM_FT_LISTEN_END
//   WM_FT_CLOSE       stop listening, close the handle -> WM_FT_CLOSE_END
//   WM_FT_QUIT        disconnect and close what is open, leave the page's
//                     session list                     -> WM_FT_QUIT_END
//
// A reply carries wParam = id() of the session and lParam = its last result.
// WM_FT_QUIT ends the thread; nothing else does. The object is shared: the
// thread holds it until it ends, the page until it has handled the session's
// WM_FT_QUIT_END, and any caller as long as it keeps the pointer, so a
// session is never freed while another thread still reads it.
//
// Every library operation runs under one retry rule: a pause (0-500 ms,
// derived from the handle with the MSVC generator, the same on every attempt
// of one handle) where the operation asks for one; at most 1 + RetryCount
// attempts (a negative count counts as 0) while the result is INUSE,
// NOTFOUND, TIMEOUT, INCOMPLETE or OTHER; REFUSED and CANCELED set the
// cancel flag, which ends the command list and every retry loop for the rest
// of the session; a file operation that finds the link lost (NETDOWN,
// NOTCONNECT) reconnects while attempts remain.
//
// Terminal names (RemoteFileName, NewFile) are UTF-8 in the commands and go
// to the library in CP932; found names come back as UTF-8.
namespace tesseldesk {

class CFileTransManagerBaseDlg;
class CFileTransThread;
class ErrTextReceiver;

// A terminal file found by a list-drive command: the library's record (all
// zero for a name from a list file) and its name with the root backslash
// ("2:\DATA.TXT"), in UTF-8.
struct FoundFile {
  QKCOMM_FileInfo info{};
  std::string name;
};

// At most this many found files are kept.
inline constexpr std::size_t kMaxFoundFiles = 128;

enum SessionState : int {
  kSessionIdle = 0,
  kSessionStarting = 1,
  kSessionConnected = 2,
  kSessionEnding = 3,
  kSessionListening = 4,
};

// The session's way back to its page. The page detaches it before it goes,
// so a session never calls into a page that no longer exists.
class SessionPageLink {
 public:
  explicit SessionPageLink(CFileTransManagerBaseDlg* page) : page_(page) {}
  SessionPageLink(const SessionPageLink&) = delete;
  SessionPageLink& operator=(const SessionPageLink&) = delete;

  // From now on every call below does nothing (waits for one in progress).
  void Detach();
  // Posts `message` (wParam = session id, lParam = result) to the page's
  // window; false when the page is gone.
  bool PostReply(uint32_t message, uint64_t session_id, int64_t result);
  // The page's run-commands flag (0 when the page is gone).
  int RunCommandsFlag();
  // CFileTransManagerBaseDlg::RemoveSession, while the page exists.
  void RemoveSession(CFileTransThread* session);
  // Where storing messages go: the page's error window (null when none).
  // The receiver stays valid while the link is held.
  ErrTextReceiver* ErrText();

 private:
  friend class CFileTransManagerBaseDlg;
  std::mutex mu_;
  CFileTransManagerBaseDlg* page_;
  std::shared_ptr<ErrTextReceiver> errtext_;
};

class CFileTransThread {
 public:
  // Makes a session and starts its thread; returns once the thread takes
  // messages (null when no thread could be started). The thread holds the
  // session until WM_FT_QUIT has ended it.
  static std::shared_ptr<CFileTransThread> Create();
  CFileTransThread(const CFileTransThread&) = delete;
  CFileTransThread& operator=(const CFileTransThread&) = delete;

  // The wParam of the session's replies: unique in the process, never 0.
  uint64_t id() const { return id_; }
  uint32_t thread_id() const { return tid_; }
  // Posts a WM_FT_* message (wParam and lParam 0) to the session's thread.
  bool PostThreadMessage(uint32_t message) const;

  // --- Called on the page's thread before the first message ----------------
  // Takes the run's options, the target and the commands. The session gets a
  // private work folder (mode 0700) below `temp_folder`; the page's
  // `target` record gets the setting's notify message, RecvDir as receive
  // folder and that work folder. A folder longer than the parameter block's
  // 259 characters, or a work folder that cannot be made, is refused: the
  // next connect or listen then fails with QKCOMM_INVALID_VALUE (logged as
  // a failed handle creation) instead of running with a cut path. A target
  // named by a terminal name gets its pseudo address.
  // `listening`: the session listens (its work folder holds nothing anyone
  // is told of: a start that finds it left clears it).
  void Setup(const CFileTransSetting& setting, SCommTarget& target,
             const std::vector<CFileCmd>& commands, const std::string& temp_folder, bool listening = false);
  void SetOwner(CFileTransManagerBaseDlg* page);
  // Copies the list; every command gets the work folder and the target's
  // GetSameFile; clears the execute-done flag. Any thread.
  void SetCommands(const std::vector<CFileCmd>& commands);
  // Port kind 10 of the session's target becomes 11 (the PC as socket
  // server).
  void UseSocketServer();

  // --- Called on the page's thread at any time -----------------------------
  // qkcommCancel on the handle, then the cancel flag. The library result.
  QKCOMM_RESULT Cancel();
  void MarkStarting() { state_ = kSessionStarting; }
  void MarkEnding() {
    state_ = kSessionEnding;
    ended_ = 1;
  }
  void MarkListenEnded() {
    state_ = kSessionEnding;
    listen_ended_ = 1;
  }
  // Ends the quiet-mode listen loop and the re-resolution.
  void RequestStop() { stop_request_.Set(1); }
  // True unless a quiet-mode listen loop is running.
  bool IsListenLoopDone() const { return listen_loop_done_.Get() != 0; }
  // Copies of the executed commands (with their done flags and errors) and
  // of the found files, taken under the session lock. Read them after the
  // matching reply.
  void GetCommandResults(std::vector<CFileCmd>* out) const;
  void GetFileList(std::vector<FoundFile>* out) const;
  uint32_t GetNotifyMsg() const { return notify_msg_; }
  // qkcommIsConnect on the handle (0 without one).
  QKCOMM_RESULT IsConnect() const;
  uint32_t GetTimerId() const { return timer_id_; }
  void SetTimerId(uint32_t id) { timer_id_ = id; }

  // --- While listening, on the page's thread (library notifications) -------
  // Counts a "listening" notification; from the second one after a listen
  // attempt on it re-resolves the terminal name (ResolveTerminalName).
  QKCOMM_RESULT OnListeningNotified();
  // For a target named by a terminal name: asks the Name-IP service again
  // (one try, 500 ms); when the address changed (or listening had ended),
  // listens again at the new address, or at the pseudo address when the
  // name is unknown. 0 when nothing had to be done or the listen succeeded,
  // else the failing library result. A session that has begun to quit, or
  // is being stopped or ended, resolves nothing and opens nothing (0): what
  // it opened would stay open until the last holder lets it go.
  QKCOMM_RESULT ResolveTerminalName();
  // The connected terminal's id into `*id` (1), or 0 when the library cannot
  // tell or the session is being stopped or ended (nothing is asked: the
  // caller never waits for a handle that is being closed). `log`: both
  // outcomes are logged.
  int QueryTerminalId(uint16_t* id, bool log = true);

  // --- State the page reads ------------------------------------------------
  int state() const { return state_; }
  int last_result() const { return last_result_; }
  bool ended() const { return ended_ != 0; }
  bool connect_done() const { return connect_done_ != 0; }
  bool execute_done() const { return execute_done_ != 0; }
  bool listen_returned() const { return listen_returned_ != 0; }
  bool listen_ended() const { return listen_ended_ != 0; }
  bool cancelled() const { return cancel_ != 0; }
  bool terminal_disconnected() const { return terminal_disconnected_ != 0; }
  void set_terminal_disconnected(bool value) { terminal_disconnected_ = value ? 1 : 0; }
  QKCOMM_HANDLE handle() const { return handle_; }
  const std::string& target_name() const { return name_; }
  const std::string& work_folder() const { return work_folder_; }

  // The UDP port of the Name-IP service every session asks (process-wide;
  // initially the fixed query port 65021 through the port map).
  static void SetAddressServicePort(uint16_t port);
  static uint16_t AddressServicePort();

  // 240.p.x.y: the address a terminal-named target listens or connects at
  // while its name is unknown (p = process id mod 255; y runs 1..254, then x
  // advances, 0..254 and round again). Process-wide, thread-safe.
  static std::string MakePseudoAddress();
  static bool IsPseudoAddress(const std::string& text);

  // The pause before each attempt of an operation of `handle`, in ms.
  static uint32_t PauseMs(QKCOMM_HANDLE handle);

  // Sessions whose thread has not yet ended (tests and benchmarks wait for
  // 0 before they end the process).
  static int LiveCount();
  // Waits at most `timeout_ms` for LiveCount() to be 0; true when it is.
  static bool WaitAllEnded(int timeout_ms);

 private:
  CFileTransThread();
  ~CFileTransThread();  // closes a handle still open, removes the work folder

  void Run();
  void OnConnect();
  void OnDisconnect();
  void OnExecute();
  void OnListen();
  void OnClose();
  void OnQuit();
  void Reply(uint32_t message);

  bool CreateHandle();
  void CloseCommHandle();
  QKCOMM_RESULT Connect();
  QKCOMM_RESULT Disconnect();
  // Disconnects a connected handle, then closes it; the disconnect's result
  // (0 when nothing was disconnected).
  QKCOMM_RESULT DropHandle();
  QKCOMM_RESULT Listen();
  QKCOMM_RESULT ListenAttempt();
  QKCOMM_RESULT StopListen();
  QKCOMM_RESULT GetListenInfo(QKCOMM_RESULT listen_result);
  bool Reconnect();
  void Pause();
  void ListenFailed(QKCOMM_RESULT result);

  // The retry rule around `call` (returns a QKCOMM_RESULT).
  template <class F>
  QKCOMM_RESULT Retry(bool pause, bool file_operation, F&& call);

  QKCOMM_RESULT RunCommand(CFileCmd& cmd);
  QKCOMM_RESULT PutFile(CFileCmd& cmd);
  QKCOMM_RESULT GetFile(CFileCmd& cmd);
  QKCOMM_RESULT GetLogFiles(CFileCmd& cmd);
  QKCOMM_RESULT RenameFile(CFileCmd& cmd);
  QKCOMM_RESULT RemoveFile(CFileCmd& cmd);
  QKCOMM_RESULT FindFiles(const CFileCmd& cmd);
  bool FindFilesByList(int drive);
  QKCOMM_RESULT FindFilesByDrive(int drive);
  // Stores a received command's file; `*outcome` (when given) says what
  // became of it.
  int StoreReceived(CFileCmd& cmd, StoreOutcome* outcome = nullptr);

  void Log(char level, uint32_t string_id, const std::vector<std::string>& args, int code);
  void LogText(char level, const std::string& text, int code);
  std::string AddressForLog() const;
  void LogHTInfo(const QKCOMM_HTInfo& info);
  void SetAddress(const std::string& address);
  std::string Address() const;
  // Told to stop or end: the session's thread holds its handle while the
  // host closes, and the host may wait for the page's thread, so the page's
  // calls never wait for the handle then.
  bool Closing() const { return stop_request_.Get() || state_.load() == kSessionEnding; }

  const uint64_t id_;
  uint32_t tid_ = 0;

  std::atomic<int> last_result_{0};
  std::atomic<int> terminal_disconnected_{0};
  mutable std::mutex lists_mu_;  // the session lock: result and found-file lists, commands
  // Serialises what changes the handle and the target's address between the
  // session's thread and the page's (re-resolution while listening).
  std::recursive_mutex op_mu_;
  std::atomic<QKCOMM_HANDLE> handle_{0};
  QKCOMM_Param param_{};
  SCommTarget target_;
  std::string name_;         // the target's name
  std::string work_folder_;  // with a trailing '/'
  std::vector<CFileCmd> commands_;
  std::vector<CFileCmd> results_;
  std::vector<FoundFile> found_;
  std::shared_ptr<SessionPageLink> owner_;
  std::atomic<int> cancel_{0};
  std::atomic<int> listen_trigger_{1};
  std::atomic<uint32_t> timer_id_{0};
  std::atomic<int> state_{kSessionIdle};
  std::atomic<int> connect_done_{0};
  std::atomic<int> ended_{0};
  std::atomic<int> execute_done_{0};
  std::atomic<int> listen_returned_{0};
  std::atomic<int> listen_ended_{0};
  // Set under op_mu_ once WM_FT_QUIT is being handled: nothing reopens the
  // handle after that.
  bool quitting_ = false;
  LockedFlag listen_loop_done_;
  LockedFlag stop_request_;
  std::atomic<uint32_t> notify_msg_{0};
  // Seconds; the setting's, or a usable fallback (never 0).
  uint32_t search_timeout_ = 30;
  uint32_t comm_timeout_ = 10;
  int log_option_ = 0;
  std::atomic<int> retry_count_{0};
  int stop_on_error_ = 1;
  int exist_sub_recv_dir_ = 0;
  int exist_sub_send_dir_ = 0;
  std::string pseudo_address_;
  // The target is named by a terminal name: fixed by Setup and
  // UseSocketServer, before the session's first message.
  bool terminal_named_ = false;
  QKCOMM_RESULT setup_error_ = QKCOMM_OK;
};

namespace testing {
// Replaces the sleeps of the sessions (the random pause, the quiet-mode
// listen steps) with `sleep` (null: real sleeps again). Tests only.
void SetSessionSleep(std::function<void(uint32_t ms)> sleep);
// Sets the counters of the next pseudo address (240.p.third.fourth).
void SetPseudoAddressCounters(int third, int fourth);
}  // namespace testing

}  // namespace tesseldesk
