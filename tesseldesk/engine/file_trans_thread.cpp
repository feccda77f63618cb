/*
 * Runs one transfer session on its own thread. Create starts a detached thread whose Run loop
 * takes the WM_FT_* thread messages the page posts and hands them to OnConnect, OnDisconnect,
 * OnExecute, OnListen, OnClose or OnQuit; each of these answers with a *_END reply that carries
 * the session id and last result through the page link. Setup fills the work folder, the library
 * parameters, the time-outs and the command list that every later step reads. Library calls go
 * through Retry, which pauses, repeats retriable results up to the retry count and, for file
 * operations, reconnects a lost link. op_mu_ serialises the handle between the session thread and
 * page-thread calls such as ResolveTerminalName and QueryTerminalId; lists_mu_ guards the command,
 * result and found-file lists.
 */
#include "tesseldesk/engine/file_trans_thread.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/codepage.h"
#include "platform/msrand.h"
#include "platform/port_map.h"
#include "platform/string_table.h"
#include "platform/thread_queue.h"
#include "tesseldesk/engine/comm_library.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/engine/file_trans_manager.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/engine/nameip_query_client.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/recv_spool.h"
#include "tesseldesk/engine/term_names.h"

namespace tesseldesk {
namespace {

// The time-outs a session uses where the setting's cannot be used as they
// stand (0 or negative seconds, which no call can wait): the settings'
// defaults.
constexpr uint32_t kFallbackSearchTimeout = 30;
// Used by UsableSeconds for the communication time-out when the setting holds no positive value.
constexpr uint32_t kFallbackCommTimeout = 10;

// Turns a setting into a usable wait. For example, 0 or -5 seconds gives the fallback, and 45
// gives 45.
uint32_t UsableSeconds(int seconds, uint32_t fallback) {
  return seconds > 0 ? static_cast<uint32_t>(seconds) : fallback;
}

// Texts of the session's log lines.
enum : uint32_t {
  kStrSentZip = 115,
  kStrReceivedZip = 116,
  kStrSendFailedZip = 117,
  kStrRecvFailedZip = 118,
  kStrSent = 9000,
  kStrReceivedFile = 9001,
  kStrRenamed = 9002,
  kStrRemoved = 9003,
  kStrSendFailed = 9004,
  kStrRecvFailed = 9005,
  kStrRenameFailed = 9006,
  kStrRemoveFailed = 9007,
  kStrConnecting = 9009,
  kStrConnected = 9010,
  kStrDisconnected = 9011,
  kStrLogsReceived = 9012,
  kStrLogsFailed = 9013,
  kStrHandleFailed = 9014,
  kStrConnectFailed = 9015,
  kStrCloseFailed = 9016,
  kStrHTInfo = 9019,
  kStrHTInfoFailed = 9020,
  kStrDisconnectFailed = 9021,
  kStrListening = 9024,
  kStrListenFailed = 9025,
  kStrListenStopped = 9026,
  kStrStopListenFailed = 9027,
  kStrStopListening = 9037,
  kStrDisconnecting = 9039,
  kStrNoLogFiles = 9058,
  kStrFind = 9081,
  kStrLogGet = 9082,
  kStrSend = 9083,
  kStrRecv = 9084,
  kStrRename = 9085,
  kStrDel = 9086,
  kStrListAborted = 9102,
  kStrNotApplication = 9104,
  kStrRemoteStopped = 9113,
  kStrReconnect = 9114,
  kStrLogsForced = 9115,
  kStrNameFound = 9118,
  kStrNameNotFound = 9119,
  kStrPassiveListening = 9120,
  kStrPassiveListenFailed = 9804,
};

// Used only when SetAddressServicePort has not stored a port. The value is passed through
// qk::MapPort before it is used.
constexpr uint16_t kAddressServiceQueryPort = 65021;
constexpr IPv4 kLocalHost{127, 0, 0, 1};
// Each step is one SleepMs(1000), and stop_request_ is checked after each step, so a stop is
// noticed within about a second.
constexpr int kQuietListenSteps = 20;  // of 1000 ms between two quiet listen attempts

// Session ids are handed out from 1 upward, one per constructed session, and are process-wide and
// never reused. The reply's wParam carries this id.
std::atomic<uint64_t> g_next_id{1};
// A value of -1 means no port has been set; AddressServicePort then maps the default query port.
std::atomic<int> g_service_port{-1};

std::mutex g_live_mu;
std::condition_variable g_live_cv;
// The number of session threads started by Create that have not yet finished. It is guarded by
// g_live_mu, and WaitAllEnded waits on g_live_cv for it to reach zero.
int g_live = 0;

std::mutex g_pseudo_mu;
int g_pseudo_third = 0;
// These are the next third and fourth octets MakePseudoAddress hands out. The fourth octet starts
// at 1 because IsPseudoAddress rejects a 0 there.
int g_pseudo_fourth = 1;

std::mutex g_sleep_mu;
std::function<void(uint32_t)> g_sleep;

// The hook is copied under the lock and then called without it. A long sleep therefore never
// blocks SetSessionSleep or another session's SleepMs.
void SleepMs(uint32_t ms) {
  std::function<void(uint32_t)> hook;
  {
    std::lock_guard<std::mutex> lock(g_sleep_mu);
    hook = g_sleep;
  }
  if (hook) {
    hook(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

// Every change that brings the count to zero wakes all waiters. A wait that starts later sees the
// zero through its predicate.
void LiveAdd(int delta) {
  std::lock_guard<std::mutex> lock(g_live_mu);
  g_live += delta;
  if (g_live == 0) g_live_cv.notify_all();
}

// These results make Retry call again while attempts remain. Any other result, except a lost link
// during a file operation, ends the loop at once.
bool Retriable(QKCOMM_RESULT r) {
  return r == QKCOMM_INUSE || r == QKCOMM_NOTFOUND || r == QKCOMM_TIMEOUT ||
         r == QKCOMM_INCOMPLETE || r == QKCOMM_OTHER;
}

// In a file operation these two results lead Retry to reconnect and try again.
bool LinkLost(QKCOMM_RESULT r) { return r == QKCOMM_NETDOWN || r == QKCOMM_NOTCONNECT; }

// The address is logged only for these port kinds; AddressForLog and LogHTInfo give an empty
// string for other kinds.
bool ShowsAddress(uint16_t kind) {
  return kind == QKPORT_LAN || kind == QKPORT_RF || kind == QKPORT_RFSV;
}

std::string Text(uint32_t id, const std::vector<std::string>& args) {
  return qk::strings::FormatPositional(EngineText(id), args);
}

// The UTF-8 name as the terminal reads it (CP932); nullopt when CP932 cannot
// hold it.
std::optional<std::string> ToTerminal(const std::string& utf8) { return qk::cp::Utf8ToCp932(utf8); }

// A CP932 name cut to at most `limit` bytes without splitting a character.
std::string CutCp932(const std::string& s, std::size_t limit) {
  // This loop keeps whole characters only. For example, with limit 3 and "A" followed by two
  // double-byte characters, the loop keeps "A" (end 1) and the first pair (end 3), and stops
  // before the second pair because 5 > 3.
  if (s.size() <= limit) return s;
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    // A lead byte counts two bytes together with its trail byte. If the string ends right after a
    // lead byte, that byte is dropped, because i + 2 exceeds the string's length and so exceeds
    // the limit.
    std::size_t len = qk::cp::IsLeadByte(932, static_cast<unsigned char>(s[i])) ? 2 : 1;
    if (i + len > limit) break;
    i += len;
    end = i;
  }
  return s.substr(0, end);
}


}  // namespace

// ---------------------------------------------------------------- creation

CFileTransThread::CFileTransThread() : id_(g_next_id.fetch_add(1)) { listen_loop_done_.Set(1); }

// The handle is closed under op_mu_. A page-thread call that is still inside ResolveTerminalName
// or QueryTerminalId therefore finishes before the handle goes.
CFileTransThread::~CFileTransThread() {
  std::lock_guard<std::recursive_mutex> op(op_mu_);
  CloseCommHandle();
  // The folder was made by Setup; it goes unless a file is still in it: one
  // that could not be stored (a later start then rescues it), or one the
  // spool keeps until its store is confirmed (the spool removes the folder
  // with it).
  if (work_folder_.empty()) return;
  // A folder that is removed completely is forgotten. One that cannot be removed is released
  // instead, so that a later start can rescue what is left in it.
  if (RemoveFolderTree(work_folder_)) {
    ForgetSessionWorkFolder(work_folder_);
  } else {
    ReleaseSessionWorkFolder(work_folder_);
  }
}

// The deleter is given explicitly so that the last shared_ptr frees the session through the type's
// own delete. That last holder may be the page's thread or the session's own.
std::shared_ptr<CFileTransThread> CFileTransThread::Create() {
  std::shared_ptr<CFileTransThread> session(new CFileTransThread(),
                                            [](CFileTransThread* s) { delete s; });
  // The count rises before the thread exists, so WaitAllEnded cannot see zero while a thread is
  // starting. If the thread cannot be created, the count is lowered again and null is returned.
  LiveAdd(1);
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  try {
    // The thread owns the promise: this frame may be gone before set_value
    // has returned.
    std::thread([session, started = std::move(started)]() mutable {
      // tid_ is written before set_value, and Create waits on the future below. A
      // PostThreadMessage right after Create returns therefore always has the thread's queue id.
      session->tid_ = qk::ThreadQueue::Current().thread_id();
      started.set_value();
      session->Run();
      session.reset();  // the last holder frees it, here or on the page's thread
      LiveAdd(-1);
    }).detach();
  } catch (const std::system_error&) {
    LiveAdd(-1);
    return nullptr;
  }
  // This wait is what makes tid_ valid for the caller, as noted above.
  ready.wait();
  return session;
}

// The post goes to the session's thread queue with no window, so Run's switch handles it. The
// result tells whether the post was queued.
bool CFileTransThread::PostThreadMessage(uint32_t message) const {
  return qk::ThreadQueue::PostThreadMessage(tid_, message, 0, 0);
}

void CFileTransThread::Run() {
  qk::ThreadQueue& queue = qk::ThreadQueue::Current();
  qk::Message m;
  for (;;) {
    // WM_QUIT is nobody's message here: only WM_FT_QUIT ends a session.
    if (queue.GetMessage(&m) == 0) continue;
    // Messages for a window made on this thread are dispatched as usual. Only window-less messages
    // are session commands.
    if (m.hwnd != 0) {
      qk::ThreadQueue::DispatchMessage(m);
      continue;
    }
    switch (m.message) {
      case WM_FT_CONNECT:
        OnConnect();
        break;
      case WM_FT_DISCONNECT:
        OnDisconnect();
        break;
      case WM_FT_EXECUTE:
        OnExecute();
        break;
      case WM_FT_LISTEN:
        OnListen();
        break;
      case WM_FT_CLOSE:
        OnClose();
        break;
      case WM_FT_QUIT:
        OnQuit();
        // Returning here ends the thread. The thread body then drops its shared_ptr and lowers the
        // live count.
        return;
      default:
        break;
    }
  }
}

int CFileTransThread::LiveCount() {
  std::lock_guard<std::mutex> lock(g_live_mu);
  return g_live;
}

// This returns false when timeout_ms passes with session threads still running.
bool CFileTransThread::WaitAllEnded(int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_live_mu);
  return g_live_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [] { return g_live == 0; });
}

// ------------------------------------------------------------ page's side

void CFileTransThread::Setup(const CFileTransSetting& setting, SCommTarget& target,
                             const std::vector<CFileCmd>& commands,
                             const std::string& temp_folder, bool listening) {
  // The result is reset on each Setup. A failure later in Setup sets it again, and CreateHandle
  // refuses to make a handle while it is set.
  setup_error_ = QKCOMM_OK;
  // A later start clears it should this process die with it.
  if (std::optional<std::string> made = MakeSessionWorkFolder(temp_folder, listening)) {
    work_folder_ = *made;
  } else {
    work_folder_.clear();
    setup_error_ = QKCOMM_INVALID_VALUE;
  }
  // The page's own target is updated as well, so the page can match library notifications to this
  // session by notify message and folders.
  target.notify_message = setting.notify_message;
  target.recv_folder = setting.RecvDir;
  target.work_folder = work_folder_;

  target_ = target;
  target_.recv_folder = setting.RecvDir;
  target_.work_folder = work_folder_;
  target_.ExistSubRecvDir = setting.ExistSubRecvDir;
  target_.GetSameFile = setting.GetSameFile;
  name_ = target_.name;
  notify_msg_ = target_.notify_message;

  // The parameter block is zeroed first, so fields Setup does not set reach the library as zeros.
  param_ = QKCOMM_Param{};
  param_.notify_window = setting.notify_window;
  param_.notify_message = setting.notify_message;
  // Folders that do not fit (259 bytes and a terminator) are refused, never
  // cut.
  if (!SetText(param_.send_folder, setting.SendDir) || !SetText(param_.recv_folder, work_folder_))
    setup_error_ = QKCOMM_INVALID_VALUE;
  param_.progress_mode = setting.PopupCommState;
  param_.set_clock = setting.AdjustTime;

  search_timeout_ = UsableSeconds(setting.SearchTimeout, kFallbackSearchTimeout);
  comm_timeout_ = UsableSeconds(setting.CommTimeout, kFallbackCommTimeout);
  log_option_ = setting.LogFormat;
  // A negative retry count is treated as 0, which means one attempt with no retries.
  retry_count_ = std::max(0, setting.RetryCount);
  stop_on_error_ = setting.StopOnErr;
  exist_sub_recv_dir_ = setting.ExistSubRecvDir;
  exist_sub_send_dir_ = setting.ExistSubSendDir;
  // All progress flags are cleared, so a session that is set up again starts its connect, execute
  // and listen states afresh.
  connect_done_ = 0;
  ended_ = 0;
  execute_done_ = 0;
  listen_returned_ = 0;
  listen_ended_ = 0;
  terminal_named_ = target_.IsTerminalName();
  // Only a session that targets a terminal by name draws a pseudo address. It is drawn here, once,
  // and used whenever the name cannot be resolved.
  pseudo_address_ = terminal_named_ ? MakePseudoAddress() : std::string();
  SetCommands(commands);
}

void CFileTransThread::SetOwner(CFileTransManagerBaseDlg* page) {
  owner_ = page ? page->SessionLink() : nullptr;
}

// The page may call this while the thread is idle. OnExecute copies commands_ under the same lock,
// so a run in progress keeps the list it started with.
void CFileTransThread::SetCommands(const std::vector<CFileCmd>& commands) {
  std::lock_guard<std::mutex> lock(lists_mu_);
  commands_ = commands;
  for (CFileCmd& c : commands_) {
    // Each command carries the session's work folder and same-file rule. StoreReceived later takes
    // both from the command, not from the session.
    c.work_folder = work_folder_;
    c.same_file_mode = target_.GetSameFile;
  }
  execute_done_ = 0;
}

void CFileTransThread::UseSocketServer() {
  // Only the RF kind changes, to RFSV. terminal_named_ is worked out again from the changed
  // descriptor.
  if (target_.head.kind == QKPORT_RF) target_.head.kind = QKPORT_RFSV;
  terminal_named_ = target_.IsTerminalName();
}

// The library is asked to cancel first, then cancel_ is set. Retry loops and the command loop in
// OnExecute stop at their next check of cancel_.
QKCOMM_RESULT CFileTransThread::Cancel() {
  QKCOMM_RESULT r = Comm()->Cancel(handle_);
  cancel_ = 1;
  return r;
}

// The output is cleared before the lock is taken. While it waits, a caller may briefly see an
// empty list.
void CFileTransThread::GetCommandResults(std::vector<CFileCmd>* out) const {
  out->clear();
  std::lock_guard<std::mutex> lock(lists_mu_);
  *out = results_;
}

void CFileTransThread::GetFileList(std::vector<FoundFile>* out) const {
  out->clear();
  std::lock_guard<std::mutex> lock(lists_mu_);
  *out = found_;
}

// With no handle this returns 0, without calling the library.
QKCOMM_RESULT CFileTransThread::IsConnect() const {
  QKCOMM_HANDLE h = handle_;
  return h == 0 ? 0 : Comm()->IsConnect(h);
}

void CFileTransThread::SetAddressServicePort(uint16_t port) { g_service_port = port; }

uint16_t CFileTransThread::AddressServicePort() {
  int port = g_service_port.load();
  // Example: after SetAddressServicePort(5000) every session queries port 5000. Until then, it
  // queries the mapped default port.
  return port >= 0 ? static_cast<uint16_t>(port) : qk::MapPort(kAddressServiceQueryPort);
}

// The address has the form 240.(pid % 255).third.fourth, and the counters advance after each call.
// Example: with third 0 and fourth 254, the address ends in .0.254, and the next call gives .1.1.
std::string CFileTransThread::MakePseudoAddress() {
  std::lock_guard<std::mutex> lock(g_pseudo_mu);
  std::string address =
      qk::strings::Printf("240.%d.%d.%d", int(::getpid() % 255), g_pseudo_third, g_pseudo_fourth);
  // The fourth octet cycles through 1..254 and the third through 0..254. The address only repeats
  // after 255 × 254 calls in one process.
  if (++g_pseudo_fourth > 254) {
    g_pseudo_fourth = 1;
    if (++g_pseudo_third > 254) g_pseudo_third = 0;
  }
  return address;
}

// This accepts any address of that shape, including one made by another process or session.
bool CFileTransThread::IsPseudoAddress(const std::string& text) {
  IpOctets o;
  return ParseIpAddress(text, &o) && o.a == 240 && o.b <= 254 && o.c <= 254 && o.d >= 1 &&
         o.d <= 254;
}

// The generator is seeded with the handle value, so one handle always gets the same sequence. The
// product is scaled into 0..500 ms for a generator whose values run from 0 to 32767.
uint32_t CFileTransThread::PauseMs(QKCOMM_HANDLE handle) {
  qk::MsvcRand rand(handle);
  return static_cast<uint32_t>(rand.Next() * 500 / 32767);
}

// ------------------------------------------------------------- logging

void CFileTransThread::LogText(char level, const std::string& text, int code) {
  WriteCommLog(level, target_.head.id, text, code);
}

void CFileTransThread::Log(char level, uint32_t string_id, const std::vector<std::string>& args,
                           int code) {
  LogText(level, Text(string_id, args), code);
}

std::string CFileTransThread::Address() const { return GetText(target_.head.ipaddr); }

void CFileTransThread::SetAddress(const std::string& address) {
  SetText(target_.head.ipaddr, address);
}

std::string CFileTransThread::AddressForLog() const {
  return ShowsAddress(target_.head.kind) ? Address() : std::string();
}

void CFileTransThread::LogHTInfo(const QKCOMM_HTInfo& info) {
  const std::string address = ShowsAddress(info.kind) ? GetText(info.ipaddr) : std::string();
  LogText(kLogDetail,
          qk::strings::Printf(EngineText(kStrHTInfo).c_str(), name_.c_str(), int(info.id),
                              int(info.kind), int(info.port), address.c_str()),
          0);
}

// ------------------------------------------------------------ the rule

void CFileTransThread::Pause() { SleepMs(PauseMs(handle_)); }

template <class F>
QKCOMM_RESULT CFileTransThread::Retry(bool pause, bool file_operation, F&& call) {
  int attempts = 0;
  for (;;) {
    if (pause) Pause();
    QKCOMM_RESULT r = call();
    ++attempts;
    // Refused or cancelled ends the list, also on the last attempt.
    if (r == QKCOMM_REFUSED || r == QKCOMM_CANCELED) cancel_ = 1;
    // Refused and cancelled results set cancel_ just above, so they return at once here. Any later
    // Retry in the same run returns after its first attempt as well.
    if (attempts > retry_count_.load() || cancel_) return r;
    bool again = Retriable(r);
    // A lost link in a file operation is retried even though it is not in Retriable. This happens
    // only after Reconnect, and only while attempts remain and the session has not been cancelled.
    if (file_operation && LinkLost(r)) {
      Reconnect();
      if (cancel_) return r;
      again = true;
    }
    if (!again) return r;
  }
}

// Reconnect does nothing without retries or after a cancel. Otherwise it drops the link and
// connects the same handle again.
bool CFileTransThread::Reconnect() {
  if (retry_count_ <= 0 || cancel_) return false;
  LogText(kLogDetail,
          qk::strings::Printf(EngineText(kStrReconnect).c_str(), name_.c_str(),
                              AddressForLog().c_str()),
          0);
  Comm()->Disconnect(handle_, comm_timeout_);
  // Five times the time-out, at most what the call takes.
  const uint64_t reconnect = std::min<uint64_t>(uint64_t(comm_timeout_) * 5, UINT32_MAX);
  return Comm()->Connect(handle_, static_cast<uint32_t>(reconnect)) == QKCOMM_OK;
}

// --------------------------------------------------------------- handle

bool CFileTransThread::CreateHandle() {
  // A failed Setup is logged with terminal id 0, because no descriptor has been read from the
  // terminal yet.
  if (setup_error_ != QKCOMM_OK) {
    WriteCommLog(kLogSummary, 0, Text(kStrHandleFailed, {name_}), 0);
    return false;
  }
  // The work folder is created again on each handle. CloseCommHandle removes it with the old
  // handle.
  CreateFolderTree(work_folder_, 0700);
  if (terminal_named_) {
    std::string resolved;
    // The local address service is asked first. On any nonzero answer, the pseudo address stands
    // in, so the library always gets an address in the descriptor.
    if (QueryIPTextByName(kLocalHost, AddressServicePort(), 3, name_, 1000, &resolved) == 0) {
      SetAddress(resolved);
    } else {
      SetAddress(pseudo_address_);
    }
  }
  QKCOMM_HANDLE h = Comm()->CreateHTHandle(&target_.head, &param_);
  if (h == 0) {
    WriteCommLog(kLogSummary, 0, Text(kStrHandleFailed, {name_}), 0);
    return false;
  }
  handle_ = h;
  // kSessionStarting marks a handle that has been made but not yet connected or listening.
  state_ = kSessionStarting;
  Comm()->SetLogFileOption(h, static_cast<uint32_t>(log_option_));
  return true;
}

// The state is set back to idle even when there is no handle. The work folder goes only when a
// handle is closed.
void CFileTransThread::CloseCommHandle() {
  state_ = kSessionIdle;
  QKCOMM_HANDLE h = handle_;
  if (h == 0) return;
  // Failure is logged only. The handle and the folder are dropped in any case.
  if (Comm()->CloseHTHandle(h) != 1) Log(kLogDetail, kStrCloseFailed, {name_}, 0);
  RemoveFolderTree(work_folder_);
  handle_ = 0;
}

// ------------------------------------------------------------ connecting

void CFileTransThread::Reply(uint32_t message) {
  // Without an owner the reply is dropped. The page matches it to the session by id_ and receives
  // last_result_ as lParam.
  if (owner_) owner_->PostReply(message, id_, last_result_);
}

void CFileTransThread::OnConnect() {
  {
    std::lock_guard<std::recursive_mutex> op(op_mu_);
    if (CreateHandle()) {
      last_result_ = Connect();
    } else {
      // A handle that was never made is a failed connect, reported as one.
      last_result_ = setup_error_ != QKCOMM_OK ? setup_error_ : QKCOMM_NOTINITIALISED;
      ended_ = 1;
    }
  }
  // connect_done_ is set only after op_mu_ is released, just before the reply. A page that sees
  // the flag finds the handle already in its final state.
  connect_done_ = 1;
  Reply(WM_FT_CONNECT_END);
}

QKCOMM_RESULT CFileTransThread::Connect() {
  LogText(
      kLogSummary,
      qk::strings::Printf(EngineText(kStrConnecting).c_str(), name_.c_str(), int(handle_.load())),
      0);
  // Retry is told this is not a file operation, so a lost link during connect is not followed by
  // Reconnect.
  QKCOMM_RESULT r = Retry(true, false, [&] { return Comm()->Connect(handle_, search_timeout_); });
  if (r != QKCOMM_OK) {
    Log(kLogSummary, kStrConnectFailed, {name_}, r);
    CloseCommHandle();
    ended_ = 1;
    return r;
  }
  state_ = kSessionConnected;
  // GetHTInfo writes the terminal's real descriptor and parameters over the target's. The logged
  // id, kind and address are therefore the terminal's own.
  r = Comm()->GetHTInfo(handle_, &target_.head, &param_);
  if (r != QKCOMM_OK) {
    Log(kLogDetail, kStrHTInfoFailed, {name_}, r);
    // A failure to read the descriptor undoes the connection completely, so the session is left
    // with no handle.
    Disconnect();
    CloseCommHandle();
    ended_ = 1;
    return r;
  }
  target_.session_handle = handle_;
  LogHTInfo(target_.head);
  Log(kLogSummary, kStrConnected, {name_}, 0);
  return QKCOMM_OK;
}

QKCOMM_RESULT CFileTransThread::Disconnect() {
  state_ = kSessionEnding;
  LogText(kLogDetail,
          qk::strings::Printf(EngineText(kStrDisconnecting).c_str(), name_.c_str(),
                              int(handle_.load())),
          0);
  QKCOMM_RESULT result = QKCOMM_OK;
  // The lambda calls the library only while connected. Once the link is gone, the last result is
  // returned unchanged; before any call that is QKCOMM_OK.
  result = Retry(true, false, [&] {
    if (Comm()->IsConnect(handle_) != 0) {
      Comm()->Cancel(handle_);
      result = Comm()->Disconnect(handle_, comm_timeout_);
    }
    return result;
  });
  // A cancelled disconnect is logged as a disconnect.
  if (result != QKCOMM_OK && result != QKCOMM_CANCELED) {
    Log(kLogSummary, kStrDisconnectFailed, {name_}, result);
  } else {
    Log(kLogSummary, kStrDisconnected, {name_}, 0);
  }
  return result;
}

// A session without a handle gives QKCOMM_OK. A handle that is not connected is closed without
// Disconnect.
QKCOMM_RESULT CFileTransThread::DropHandle() {
  QKCOMM_RESULT r = QKCOMM_OK;
  if (handle_ == 0) return r;
  if (Comm()->IsConnect(handle_) != 0) r = Disconnect();
  CloseCommHandle();
  return r;
}

void CFileTransThread::OnDisconnect() {
  {
    std::lock_guard<std::recursive_mutex> op(op_mu_);
    QKCOMM_RESULT r = DropHandle();
    // The first error of the run is kept. The disconnect's result shows only when the run had
    // none.
    if (last_result_ == QKCOMM_OK) last_result_ = r;
  }
  ended_ = 1;
  Reply(WM_FT_DISCONNECT_END);
}

void CFileTransThread::OnQuit() {
  {
    std::lock_guard<std::recursive_mutex> op(op_mu_);
    // quitting_ is set under op_mu_. A ResolveTerminalName that takes the lock after this sees it
    // and leaves the handle alone.
    quitting_ = true;
    DropHandle();
  }
  // The session leaves the page's list before the reply is posted, so no new command can reach it.
  // The page still finds it by id until it handles WM_FT_QUIT_END.
  if (owner_) owner_->RemoveSession(this);
  Reply(WM_FT_QUIT_END);
}

// -------------------------------------------------------------- executing

void CFileTransThread::OnExecute() {
  std::vector<CFileCmd> list;
  {
    std::lock_guard<std::mutex> lock(lists_mu_);
    // Results and found files from an earlier run are cleared before this run starts.
    found_.clear();
    results_.clear();
    list = commands_;
  }
  std::lock_guard<std::recursive_mutex> op(op_mu_);
  std::size_t next = 0;  // the first command not run
  // stop marks where the done flags stop counting. Example: three commands with stop_on_error_,
  // where the first fails. Then next is 1, stop is 0, and all three end up with done 0.
  std::size_t stop = 0;  // the first command from which on everything counts as not done
  // A cancel stops the loop before the next command. stop then equals next, so every command not
  // yet run gets done 0 below.
  for (; next < list.size() && !cancel_;) {
    CFileCmd& cmd = list[next];
    QKCOMM_RESULT r = RunCommand(cmd);
    last_result_ = r;
    if (r == QKCOMM_OK) {
      cmd.done = 1;
    } else {
      cmd.done = 0;
      cmd.error = r;
    }
    {
      // Each result is added as soon as it is known, so GetCommandResults shows progress during a
      // long list.
      std::lock_guard<std::mutex> lock(lists_mu_);
      results_.push_back(cmd);
    }
    ++next;
    // Stopping on error only matters while commands remain; a failed last command ends the loop as
    // usual.
    if (r != QKCOMM_OK && stop_on_error_ != 0 && next < list.size()) {
      WriteCommLog(kLogSummary, target_.head.id, EngineText(kStrListAborted), 0);
      stop = next - 1;
      break;
    }
    stop = next;
  }
  for (std::size_t i = stop; i < list.size(); ++i) list[i].done = 0;

  auto failed =
      std::find_if(list.begin(), list.end(), [](const CFileCmd& c) { return c.done == 0; });
  // Only a page with run_commands set to 1 stops the terminal's remote server, and only when some
  // command is not done.
  if (failed != list.end() && owner_ && owner_->RunCommandsFlag() == 1) {
    // The terminal stops waiting for more; it hears why: the failed
    // command's result, else the session's own, else that it was cancelled.
    QKCOMM_RESULT code =
        failed - list.begin() < std::ptrdiff_t(next) ? failed->error : last_result_.load();
    if (code == QKCOMM_OK) code = QKCOMM_CANCELED;
    Comm()->StopRemoteServer(handle_, code, comm_timeout_);
    WriteCommLog(kLogSummary, target_.head.id, EngineText(kStrRemoteStopped), 0);
  }
  execute_done_ = 1;
  Reply(WM_FT_EXECUTE_END);
}

QKCOMM_RESULT CFileTransThread::RunCommand(CFileCmd& cmd) {
  switch (cmd.code) {
    case kCmdSend:
      return PutFile(cmd);
    case kCmdReceive:
      return GetFile(cmd);
    case kCmdReceiveLogFiles:
      return GetLogFiles(cmd);
    case kCmdRename:
      return RenameFile(cmd);
    case kCmdDelete:
      return RemoveFile(cmd);
    case kCmdFind:
      Log(kLogDetail, kStrFind, {cmd.RemoteFileName}, 0);
      return FindFiles(cmd);
    case kCmdCheckConnection:
      return Comm()->IsConnect(handle_) > 0 ? QKCOMM_OK : QKCOMM_NETDOWN;
    default:
      // Unknown command codes count as done without contacting the terminal.
      return QKCOMM_OK;
  }
}

QKCOMM_RESULT CFileTransThread::PutFile(CFileCmd& cmd) {
  cmd.RemoteFileName = DropRootBackslash(cmd.RemoteFileName);
  // Example: with per-terminal send folders and terminal id 7, "a.dat" is sent from "00007/a.dat".
  const std::string local =
      exist_sub_send_dir_ == 1
          ? qk::strings::Printf("%05d/%s", int(target_.head.id), cmd.LocalFileName.c_str())
          : cmd.LocalFileName;
  Log(kLogDetail, kStrSend, {local, cmd.RemoteFileName}, 0);
  // A remote name that CP932 cannot hold is never sent. The command fails with INVALID_VALUE
  // without calling the library.
  const std::optional<std::string> remote = ToTerminal(cmd.RemoteFileName);
  QKCOMM_RESULT r = QKCOMM_INVALID_VALUE;
  if (remote) {
    r = Retry(true, true, [&] {
      const uint32_t t = comm_timeout_;
      return cmd.compress == 1
                 ? Comm()->PutFile_Compress(handle_, local.c_str(), remote->c_str(), t)
                 : Comm()->PutFile(handle_, local.c_str(), remote->c_str(), t);
    });
  }
  if (r == QKCOMM_OK) {
    Log(kLogSummary, cmd.compress == 1 ? kStrSentZip : kStrSent, {local, cmd.RemoteFileName}, 0);
  } else if (r == QKCOMM_CONVERT_FAILED && cmd.RemoteFileName.compare(0, 2, "0:") == 0) {
    Log(kLogSummary, kStrNotApplication, {local}, r);
  } else {
    Log(kLogSummary, cmd.compress == 1 ? kStrSendFailedZip : kStrSendFailed,
        {local, cmd.RemoteFileName}, r);
  }
  return r;
}

QKCOMM_RESULT CFileTransThread::GetFile(CFileCmd& cmd) {
  cmd.RemoteFileName = DropRootBackslash(cmd.RemoteFileName);
  Log(kLogDetail, kStrRecv, {cmd.LocalFileName, cmd.RemoteFileName}, 0);
  // With per-terminal receive folders, the terminal's subfolder is applied to the command's
  // receive folder before the name is split.
  if (exist_sub_recv_dir_ == 1) cmd.recv_folder = TerminalSubFolder(cmd.recv_folder, target_.head.id);
  // A local name with folders: the folders go to the receive folder, the
  // file arrives in the work folder under its bare name.
  const std::size_t slash = cmd.LocalFileName.rfind('/');
  if (slash != std::string::npos) {
    cmd.recv_folder += cmd.LocalFileName.substr(0, slash + 1);
    cmd.LocalFileName.erase(0, slash + 1);
  }
  const std::optional<std::string> remote = ToTerminal(cmd.RemoteFileName);
  QKCOMM_RESULT r = QKCOMM_INVALID_VALUE;
  if (remote) {
    r = Retry(true, true, [&] {
      const uint32_t t = comm_timeout_;
      return cmd.compress == 1
                 ? Comm()->GetFile_Compress(handle_, remote->c_str(), cmd.LocalFileName.c_str(), t)
                 : Comm()->GetFile(handle_, remote->c_str(), cmd.LocalFileName.c_str(), t);
    });
  }
  if (r == QKCOMM_OK) {
    Log(kLogSummary, cmd.compress == 1 ? kStrReceivedZip : kStrReceivedFile, {cmd.RemoteFileName},
        0);
    cmd.done = 1;
    // A file stored nowhere (neither at its place nor in a rescue folder)
    // is no received file: the command fails, and a run that stops on
    // errors does not go on to delete it on the terminal.
    StoreOutcome outcome = StoreOutcome::kStored;
    StoreReceived(cmd, &outcome);
    // kStored and any other outcome leave the result OK. Only a kept file or a missing source
    // makes the command INCOMPLETE.
    if (outcome == StoreOutcome::kKept || outcome == StoreOutcome::kNoSource) r = QKCOMM_INCOMPLETE;
  } else {
    Log(kLogSummary, cmd.compress == 1 ? kStrRecvFailedZip : kStrRecvFailed,
        {cmd.RemoteFileName, cmd.LocalFileName}, r);
  }
  return r;
}

QKCOMM_RESULT CFileTransThread::GetLogFiles(CFileCmd& cmd) {
  // The drive is listed first. Its list names the files that GetLogFiles stores afterwards.
  QKCOMM_RESULT r = FindFiles(cmd);
  if (r != QKCOMM_OK) {
    WriteCommLog(kLogSummary, target_.head.id, EngineText(kStrLogsFailed), r);
    return r;
  }
  std::vector<FoundFile> found;
  GetFileList(&found);
  if (found.empty()) {
    WriteCommLog(kLogSummary, target_.head.id, EngineText(kStrNoLogFiles), 0);
    return QKCOMM_OK;
  }
  Log(kLogDetail, kStrLogGet, {cmd.RemoteFileName}, 0);
  const char first = cmd.RemoteFileName.empty() ? '\0' : cmd.RemoteFileName[0];
  // A leading digit chooses the drive, so "3:..." gives 3; anything else gives 0.
  const uint8_t selector = first >= '0' && first <= '9' ? uint8_t(first - '0') : 0;
  // Pause is called once here, and Retry does not pause again between attempts.
  Pause();
  const QKCOMM_RESULT logs =
      Retry(false, true, [&] { return Comm()->GetLogFiles(handle_, selector, comm_timeout_); });
  int stored = 0;
  if (logs == QKCOMM_OK) {
    WriteCommLog(kLogSummary, target_.head.id, EngineText(kStrLogsReceived), 0);
    stored = 1;
  } else {
    int count = 0;
    // After a failed fetch the drive is counted again. An empty drive means the terminal has
    // already removed its logs, so the fetch is logged as received with the original result.
    if (Comm()->FindFile(handle_, selector, &count, comm_timeout_) == QKCOMM_OK && count > 0) {
      WriteCommLog(kLogSummary, target_.head.id, EngineText(kStrLogsFailed), logs);
    } else {
      // The terminal emptied its log drive: the files arrived after all.
      WriteCommLog(kLogDetail, target_.head.id,
                   EngineText(kStrLogsForced) + qk::strings::Printf("(%d)", logs), 0);
      WriteCommLog(kLogSummary, target_.head.id, EngineText(kStrLogsReceived), logs);
    }
  }
  if (exist_sub_recv_dir_ == 1) cmd.recv_folder = TerminalSubFolder(cmd.recv_folder, target_.head.id);
  bool all_kept_safe = true;
  // Every file found earlier is offered for storing, even after a failed fetch. StorePeerFile
  // decides from what is actually in the work folder.
  for (const FoundFile& f : found) {
    cmd.done = 1;
    cmd.LocalFileName = TrimTermFileName(f.name);
    StoreOutcome outcome = StoreOutcome::kStored;
    StoreReceived(cmd, &outcome);
    all_kept_safe = all_kept_safe && outcome != StoreOutcome::kKept;
  }
  // done reports whether the fetch itself succeeded, whatever the loop above set.
  cmd.done = stored;
  // Log files stored nowhere make the fetch fail, as a receive does.
  if (logs == QKCOMM_OK && !all_kept_safe) return QKCOMM_INCOMPLETE;
  return logs;
}

QKCOMM_RESULT CFileTransThread::RenameFile(CFileCmd& cmd) {
  cmd.RemoteFileName = DropRootBackslash(cmd.RemoteFileName);
  cmd.NewFile = DropRootBackslash(cmd.NewFile);
  Log(kLogDetail, kStrRename, {cmd.RemoteFileName, cmd.NewFile}, 0);
  const std::optional<std::string> from = ToTerminal(cmd.RemoteFileName);
  const std::optional<std::string> to = ToTerminal(cmd.NewFile);
  QKCOMM_RESULT r = QKCOMM_INVALID_VALUE;
  if (from && to) {
    // Retry is called without pause for renames and removals, but a lost link still leads to a
    // reconnect.
    r = Retry(false, true, [&] {
      return Comm()->RenameFile(handle_, from->c_str(), to->c_str(), comm_timeout_);
    });
  }
  if (r == QKCOMM_OK) {
    Log(kLogSummary, kStrRenamed, {cmd.RemoteFileName, cmd.NewFile}, 0);
  } else {
    Log(kLogSummary, kStrRenameFailed, {cmd.RemoteFileName}, r);
  }
  return r;
}

QKCOMM_RESULT CFileTransThread::RemoveFile(CFileCmd& cmd) {
  cmd.RemoteFileName = DropRootBackslash(cmd.RemoteFileName);
  Log(kLogDetail, kStrDel, {cmd.RemoteFileName}, 0);
  const std::optional<std::string> name = ToTerminal(cmd.RemoteFileName);
  QKCOMM_RESULT r = QKCOMM_INVALID_VALUE;
  if (name) {
    r = Retry(false, true,
              [&] { return Comm()->RemoveFile(handle_, name->c_str(), comm_timeout_); });
  }
  if (r == QKCOMM_OK) {
    Log(kLogSummary, kStrRemoved, {cmd.RemoteFileName}, 0);
  } else {
    Log(kLogSummary, kStrRemoveFailed, {cmd.RemoteFileName}, r);
  }
  return r;
}

QKCOMM_RESULT CFileTransThread::FindFiles(const CFileCmd& cmd) {
  const long long drive = LeadingNumber(cmd.RemoteFileName);
  // Drives 1, 2 and 5 try the list file first. If it cannot be fetched or opened, the drive is
  // searched entry by entry.
  if ((drive == 1 || drive == 2 || drive == 5) && FindFilesByList(int(drive))) return QKCOMM_OK;
  return FindFilesByDrive(int(drive));
}

bool CFileTransThread::FindFilesByList(int drive) {
  // Example: drive 2 fetches "2:__FindFile2__" into the work folder under "__FindFile2__".
  const std::string list = qk::strings::Printf("__FindFile%d__", drive);
  const std::string remote = "2:" + list;
  QKCOMM_RESULT r = Retry(true, true, [&] {
    return Comm()->GetFile(handle_, remote.c_str(), list.c_str(), comm_timeout_);
  });
  if (r != QKCOMM_OK) return false;
  const std::string path = work_folder_ + list;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<FoundFile> found;
  std::string line;
  // At most kMaxFoundFiles lines are read. Empty or skipped lines use up that count as well.
  for (std::size_t n = 0; n < kMaxFoundFiles && std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Each line is cut to the terminal's path limit for that name before conversion. A trailing CR
    // is removed first.
    line = CutCp932(line, static_cast<std::size_t>(GetTermPathLimit(line)));
    if (line.empty()) continue;
    // A name the code page cannot read is no name of the terminal's.
    if (std::optional<std::string> name = qk::cp::Cp932ToUtf8(AddRootBackslash(line)))
      found.push_back(FoundFile{QKCOMM_FileInfo{}, *name});
  }
  in.close();
  // The list has been read; the work folder must be empty to go with the
  // handle.
  recvfs::Get().Unlink(path);
  std::lock_guard<std::mutex> lock(lists_mu_);
  // The found list is replaced only when the list file was read. On failure the previous list
  // stays.
  found_ = std::move(found);
  return true;
}

QKCOMM_RESULT CFileTransThread::FindFilesByDrive(int drive) {
  int count = 0;
  QKCOMM_RESULT r = Retry(true, true, [&] {
    count = 0;
    return Comm()->FindFile(handle_, static_cast<uint8_t>(drive), &count, comm_timeout_);
  });
  if (r != QKCOMM_OK) return r;
  std::lock_guard<std::mutex> lock(lists_mu_);
  found_.clear();
  // The count is clamped to kMaxFoundFiles. Entries beyond it are never read.
  count = std::min(count, int(kMaxFoundFiles));
  for (int i = 0; i < count; ++i) {
    QKCOMM_FileInfo info{};
    r = Comm()->FindFileNext(handle_, &info);
    const std::string name = AddRootBackslash(GetText(info.name));
    SetText(info.name, name);  // unchanged when the backslash does not fit
    // An entry the library failed to return is skipped. The method's result is then the last
    // FindFileNext result, or FindFile's result when there were no entries.
    if (r != QKCOMM_OK) continue;
    if (std::optional<std::string> utf8 = qk::cp::Cp932ToUtf8(name))
      found_.push_back(FoundFile{info, *utf8});
  }
  return r;
}

int CFileTransThread::StoreReceived(CFileCmd& cmd, StoreOutcome* outcome) {
  ErrTextReceiver* window = owner_ ? owner_->ErrText() : nullptr;
  if (outcome) *outcome = StoreOutcome::kStored;
  if (cmd.code == kCmdReceive) {
    // A receive that did not succeed stores nothing and gives 1.
    if (cmd.done == 0) return 1;
    return StoreReceivedFile(cmd.work_folder + cmd.LocalFileName,
                             cmd.recv_folder + cmd.LocalFileName, cmd.same_file_mode, &cmd.error,
                             window, outcome);
  }
  if (cmd.code == kCmdReceiveLogFiles) {
    // The terminal's name, with its root separator dropped for each folder
    // that ends in one; joined through the confinement rule.
    std::string name = cmd.LocalFileName;
    auto root = [&name] { return !name.empty() && (name[0] == '\\' || name[0] == '/'); };
    // Example: with work and receive folders ending in '/' and the name "\\LOG\\a", the first
    // check drops the backslash. The second check finds 'L' and leaves the name as it is.
    if (!cmd.work_folder.empty() && cmd.work_folder.back() == '/' && root()) name.erase(0, 1);
    if (!cmd.recv_folder.empty() && cmd.recv_folder.back() == '/' && root()) name.erase(0, 1);
    return StorePeerFile(cmd.work_folder, cmd.recv_folder, name, qk::NameEncoding::kUtf8,
                         cmd.same_file_mode, &cmd.error, window, outcome);
  }
  // Other command codes store nothing and give 1.
  return 1;
}

// -------------------------------------------------------------- listening

QKCOMM_RESULT CFileTransThread::ListenAttempt() {
  // A handle that cannot be made ends listening. The setup error is returned if there was one,
  // otherwise NOTINITIALISED.
  if (!CreateHandle()) {
    listen_ended_ = 1;
    return setup_error_ != QKCOMM_OK ? setup_error_ : QKCOMM_NOTINITIALISED;
  }
  QKCOMM_RESULT r = Listen();
  if (r != QKCOMM_OK) CloseCommHandle();
  return r;
}

void CFileTransThread::OnListen() {
  // Outside quiet mode there is one attempt, which uses the usual retries inside Retry.
  if (!IsQuietMode()) {
    std::lock_guard<std::recursive_mutex> op(op_mu_);
    last_result_ = ListenAttempt();
  } else {
    // Quiet mode: try again every 20 seconds (without inner retries) until
    // listening works or the page asks to stop.
    listen_loop_done_.Set(0);
    int steps = kQuietListenSteps;
    for (bool first = true;; first = false) {
      // steps starts at kQuietListenSteps, so the first attempt is immediate. After each attempt,
      // 20 one-second sleeps pass before the next, and stop_request_ is checked after each sleep.
      if (steps < kQuietListenSteps) {
        SleepMs(1000);
        ++steps;
        if (stop_request_.Get()) break;
        continue;
      }
      // Only the first attempt keeps the configured retries; later attempts make one call each.
      if (!first) retry_count_ = 0;
      steps = 0;
      bool listening;
      {
        std::lock_guard<std::recursive_mutex> op(op_mu_);
        listen_ended_ = 0;
        last_result_ = ListenAttempt();
        listening = last_result_ == QKCOMM_OK && handle_ != 0;
      }
      if (stop_request_.Get() || listening) break;
    }
    listen_loop_done_.Set(1);
  }
  listen_returned_ = 1;
  // A quiet loop ended by the page's stop request sends no WM_FT_LISTEN_END. Every other ending
  // sends one.
  if (!(IsQuietMode() && stop_request_.Get())) Reply(WM_FT_LISTEN_END);
}

void CFileTransThread::ListenFailed(QKCOMM_RESULT result) {
  Log(kLogSummary, target_.head.kind == QKPORT_RFSV ? kStrPassiveListenFailed : kStrListenFailed,
      {name_}, result);
}

QKCOMM_RESULT CFileTransThread::Listen() {
  LogText(
      kLogSummary,
      qk::strings::Printf(EngineText(kStrConnecting).c_str(), name_.c_str(), int(handle_.load())),
      0);
  QKCOMM_RESULT r = Retry(true, false, [&] {
    QKCOMM_RESULT x = Comm()->Listen(handle_);
    // After each Listen call the trigger is set to 2. OnListeningNotified then lets one
    // notification pass before it resolves the name.
    listen_trigger_ = 2;
    return x;
  });
  if (r != QKCOMM_OK) {
    ListenFailed(r);
    listen_ended_ = 1;
    return r;
  }
  state_ = kSessionListening;
  Log(kLogSummary, target_.head.kind == QKPORT_RFSV ? kStrPassiveListening : kStrListening, {name_},
      0);
  // The pseudo address is still in use, so the name is logged as not found.
  if (terminal_named_ && IsPseudoAddress(Address())) Log(kLogDetail, kStrNameNotFound, {name_}, 0);
  return GetListenInfo(r);
}

QKCOMM_RESULT CFileTransThread::GetListenInfo(QKCOMM_RESULT listen_result) {
  QKCOMM_RESULT r = Comm()->GetHTInfo(handle_, &target_.head, &param_);
  if (r == QKCOMM_OK) {
    target_.session_handle = handle_;
    LogHTInfo(target_.head);
    return listen_result;
  }
  Log(kLogDetail, kStrHTInfoFailed, {name_}, r);
  // If the descriptor cannot be read, listening stops and the handle closes, so a session that is
  // not fully set up never stays listening.
  StopListen();
  listen_ended_ = 1;
  return r;
}

QKCOMM_RESULT CFileTransThread::StopListen() {
  state_ = kSessionEnding;
  LogText(kLogDetail,
          qk::strings::Printf(EngineText(kStrStopListening).c_str(), name_.c_str(),
                              int(handle_.load())),
          0);
  QKCOMM_RESULT r = Comm()->StopListening(handle_);
  if (r == QKCOMM_OK) {
    Log(kLogSummary, kStrListenStopped, {name_}, 0);
  } else {
    Log(kLogSummary, kStrStopListenFailed, {name_}, r);
  }
  CloseCommHandle();
  return r;
}

void CFileTransThread::OnClose() {
  {
    std::lock_guard<std::recursive_mutex> op(op_mu_);
    QKCOMM_RESULT r = StopListen();
    if (last_result_ == QKCOMM_OK) last_result_ = r;
    // StopListen has already closed the handle. This call only finds no handle and sets the state
    // to idle again.
    CloseCommHandle();
  }
  listen_ended_ = 1;
  Reply(WM_FT_CLOSE_END);
}

QKCOMM_RESULT CFileTransThread::OnListeningNotified() {
  // Example: after a Listen, the trigger is 2. The first notification brings it to 1 and returns
  // OK, and every later one, from 0 downward, resolves the name until the next Listen sets it to 2
  // again.
  if (--listen_trigger_ > 0) return QKCOMM_OK;
  return ResolveTerminalName();
}

QKCOMM_RESULT CFileTransThread::ResolveTerminalName() {
  // The flag, not the target: the session's thread rewrites the target's
  // descriptor (GetHTInfo) under op_mu_ while this runs on the page's.
  if (Closing() || !terminal_named_) return QKCOMM_OK;
  std::lock_guard<std::recursive_mutex> op(op_mu_);
  // The page may hold the session from before it quit (its timer's copy of
  // the due sessions).
  if (quitting_) return QKCOMM_OK;
  // A session whose listening has ended always listens again below. A session still listening does
  // so only when the address it should use has changed.
  const bool ended = listen_ended_ != 0;
  const std::string current = Address();
  std::string resolved;
  std::string address;
  if (QueryIPTextByName(kLocalHost, AddressServicePort(), 0, name_, 500, &resolved) == 0) {
    // The name resolves to the address already in use, so nothing changes.
    if (!ended && resolved == current) return QKCOMM_OK;
    if (IsPseudoAddress(current)) Log(kLogDetail, kStrNameFound, {name_}, 0);
    address = resolved;
  } else {
    // The name still does not resolve and the pseudo address is already in use, so nothing
    // changes.
    if (!ended && IsPseudoAddress(current)) return QKCOMM_OK;
    Log(kLogDetail, kStrNameNotFound, {name_}, 0);
    address = pseudo_address_;
  }

  // Listen again at the address now known.
  if (ended) CreateFolderTree(work_folder_, 0700);
  listen_ended_ = 0;
  // The old handle is closed directly here, without CloseCommHandle, so the work folder and its
  // files stay in place.
  if (handle_ != 0) {
    Comm()->StopListening(handle_);
    Comm()->CloseHTHandle(handle_);
    handle_ = 0;
  }
  SetAddress(address);
  QKCOMM_HANDLE h = Comm()->CreateHTHandle(&target_.head, &param_);
  // A failed CreateHTHandle leaves handle_ at 0. The Listen call below then receives that 0.
  handle_ = h;
  if (h != 0) Comm()->SetLogFileOption(h, static_cast<uint32_t>(log_option_));
  QKCOMM_RESULT r = Comm()->Listen(h);
  listen_trigger_ = 2;
  if (r == QKCOMM_OK) {
    state_ = kSessionListening;
    return GetListenInfo(r);
  }
  ListenFailed(r);
  CloseCommHandle();
  listen_ended_ = 1;
  return r;
}

int CFileTransThread::QueryTerminalId(uint16_t* id, bool log) {
  // This returns 0, without taking op_mu_, while the session is closing.
  if (Closing()) return 0;  // the connection goes with the host
  std::lock_guard<std::recursive_mutex> op(op_mu_);
  QKCOMM_HTInfo info{};
  QKCOMM_Param param{};
  QKCOMM_RESULT r = Comm()->GetHTInfo(handle_, &info, &param);
  if (r != QKCOMM_OK) {
    if (log) Log(kLogDetail, kStrHTInfoFailed, {name_}, r);
    return 0;
  }
  *id = info.id;
  if (log) LogHTInfo(info);
  return 1;
}

namespace testing {
// The hook replaces every SleepMs in every session, including the pauses before retries. An empty
// function restores real sleeping.
void SetSessionSleep(std::function<void(uint32_t ms)> sleep) {
  std::lock_guard<std::mutex> lock(g_sleep_mu);
  g_sleep = std::move(sleep);
}
// The values become the next octets handed out. Example: (0, 254) makes the next address end in
// .0.254, and the one after that end in .1.1.
void SetPseudoAddressCounters(int third, int fourth) {
  std::lock_guard<std::mutex> lock(g_pseudo_mu);
  g_pseudo_third = third;
  g_pseudo_fourth = fourth;
}
}  // namespace testing

}  // namespace tesseldesk
