/*
 * Runs the connection check: Start, on the UI thread, fills one Record per checked item with its
 * own notify message number, a handle or a name to resolve, and a temporary file, then starts a
 * Worker thread per record and one Monitor thread. A worker connects, puts the file and
 * disconnects, waiting on done flags that OnNotify sets when the library's notify messages reach
 * this window, and publishes its final status under the status lock. The monitor polls those
 * statuses, sends each new one to the window as a result message, passes a cancel request on to
 * running records, and when none runs sets idle and posts the end message. OnMessage then joins
 * every thread. Four mutexes split the shared state: results, cancel, idle and status.
 */
#include "tesseldesk/ui/logic/uc_search_core.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/msrand.h"
#include "platform/string_table.h"
#include "tesseldesk/engine/comm_library.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/nameip_query_client.h"
#include "tesseldesk/ui/logic/target_registration.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

// From the monitor thread to the window: an item's result (wParam the item,
// lParam the status) and the end of the run. Below the notify messages.
constexpr uint32_t kMsgShowResult = qk::WM_USER + 100;
constexpr uint32_t kMsgChecksEnded = qk::WM_USER + 101;

// The notify codes the checks wait for (wParam of a notify message).
constexpr uint64_t kNotifyConnectDone = 4;
constexpr uint64_t kNotifyDisconnectDone = 5;
constexpr uint64_t kNotifyRequestDone = 7;

// The Name-IP service on this PC: 3 attempts of 1000 ms.
constexpr addrkeeper::IPv4 kLocalService{127, 0, 0, 1};
constexpr int kResolveTries = 3;
constexpr int kResolveTimeoutMs = 1000;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Clear sets in_use back to 0; records in use always form a prefix of the array, because Start
// reuses the same index after any failure, and OnNotify stops at the first unused one.
void UCSearchCore::Record::Clear() {
  in_use = 0;
  status = kRunning;
  item = -1;
  local_name.clear();
  file_path.clear();
  resolve = false;
  name.clear();
  ni_port = 0;
  head = QKCOMM_HTInfo{};
  param = QKCOMM_Param{};
  handle = 0;
  notify_message = 0;
  cancel = 0;
  search_timeout = comm_timeout = 0;
  connect_done = request_done = disconnect_done = 0;
  connect_result = request_result = disconnect_result = 0;
}

UCSearchCore::UCSearchCore(UCSearchView& view, const CParamData& settings)
    : view_(view), settings_(settings), records_(std::make_unique<std::array<Record, kMaxChecks>>()) {
  Create("CUCSearchDlg", UiText(kStrCheckButton));
}

UCSearchCore::~UCSearchCore() {
  Destroy();
  {
    std::lock_guard<std::mutex> lock(cancel_mu_);
    // The monitor copies this request into each running record's cancel flag, so workers waiting
    // in WaitDone give up and JoinThreads can return.
    cancel_request_ = 1;
  }
  JoinThreads();
  // Removed only after every thread is joined, when no worker still holds a file in it.
  if (!temp_folder_.empty()) RemoveFolderTree(temp_folder_);
}

std::string UCSearchCore::TypeText(int kind) {
  switch (kind) {
    case QKPORT_COM:
    // Both serial kinds show the same Type text.
    case QKPORT_MODEM115K: return UiText(kStrTypeCom);
    case QKPORT_USB: return UiText(kStrTypeUsb);
    case QKPORT_LAN: return UiText(kStrTypeLan);
    case QKPORT_RF: return UiText(kStrTypeWireless);
    default: return "";
  }
}

bool UCSearchCore::ModeTakesKind(int mode, int kind) { return KindShownInMode(kind, mode); }

int UCSearchCore::StatusOfPutResult(int32_t result) {
  if (result == QKCOMM_OK) return kOk;
  if (result == QKCOMM_BIGDATA || result == QKCOMM_INCOMPLETE) return kTerminalError;
  return kNg;
}

std::string UCSearchCore::ResText(int status) {
  if (status == kNotChecked) return UiText(kStrResBefore);
  // Statuses 1 to 4 are offsets from kStrResChecking: kNg (2) gives the text at kStrResChecking +
  // 2; any other status gives "".
  return status >= kOk && status <= kTerminalError ? UiText(kStrResChecking + status) : std::string();
}

void UCSearchCore::OnInitDialog() {
  items_.clear();
  for (const SCommTarget& t : settings_.ManualParam.targets) {
    if (!ModeTakesKind(mode, t.head.kind)) continue;
    items_.push_back({t, false, ""});
    view_.AppendItem(t.name, TypeText(t.head.kind));
  }
  SetIdle(1);
  std::lock_guard<std::mutex> lock(cancel_mu_);
  cancel_request_ = 0;
  button_text_ = UiText(kStrCheckButton);
}

bool UCSearchCore::IsIdle() const {
  std::lock_guard<std::mutex> lock(idle_mu_);
  return idle_ == 1;
}

void UCSearchCore::SetIdle(int idle) {
  std::lock_guard<std::mutex> lock(idle_mu_);
  idle_ = idle;
}

void UCSearchCore::OnItemClicked(int index) {
  // Check marks stay fixed while a run is going; indexes outside the list are ignored.
  if (!IsIdle() || index < 0 || index >= static_cast<int>(items_.size())) return;
  items_[index].checked = !items_[index].checked;
  view_.SetItemChecked(index, items_[index].checked);
}

void UCSearchCore::SetAllChecked(bool checked) {
  if (!IsIdle()) return;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    items_[i].checked = checked;
    view_.SetItemChecked(static_cast<int>(i), checked);
  }
}

void UCSearchCore::OnCheckClicked() {
  view_.EnableCheckButton(false);
  // The pump lets the disabled button be drawn before Start or Cancel does its long work.
  view_.PumpMessages();
  // The button reads as Cancel only between Start and the end of the run, so its text tells which
  // action a click means.
  if (button_text_ == UiText(kStrCancelButton))
    Cancel();
  else
    Start();
}

void UCSearchCore::OnBackClicked() {
  CancelAndWaitIdle();
  view_.EndDialog();
}

void UCSearchCore::CancelAndWaitIdle() {
  {
    std::lock_guard<std::mutex> lock(cancel_mu_);
    cancel_request_ = 1;
  }
  // Pumping is needed: the monitor's result messages are sent and wait for this thread, and the
  // library's notify messages must reach OnNotify, so without it the monitor could never reach
  // idle.
  while (!IsIdle()) {
    view_.PumpMessages();
    SleepMs(1);
  }
}

void UCSearchCore::Cancel() {
  SleepMs(500);
  view_.PumpMessages();
  CancelAndWaitIdle();
  button_text_ = UiText(kStrCheckButton);
  view_.SetCheckButtonText(button_text_);
  view_.EnableCheckButton(true);
  view_.EnableBackButton(true);
}

std::optional<SCommTarget> UCSearchCore::TargetFor(const Item& item) const {
  for (const SCommTarget& t : settings_.ManualParam.targets) {
    // Matched by kind and name; the first match wins, and a deleted or renamed target gives
    // nullopt.
    if (t.head.kind == item.target.head.kind && SameTargetName(t.name, item.target.name)) return t;
  }
  return std::nullopt;
}

int UCSearchCore::ResolveAndCreate(Record& r, CommLibrary& comm) {
  std::string address;
  // At most 3 tries of 1000 ms, so about three seconds before the status is known.
  const HRESULT resolved =
      QueryIPTextByName(kLocalService, r.ni_port, kResolveTries, r.name, kResolveTimeoutMs, &address);
  // A cancel raised during the query takes effect only once the query returns.
  if (CancelFlag(r)) return kCancelled;
  // Unknown to the service, or no service answered: nothing to connect to.
  if (resolved != 0) return kNg;
  // Truncated to one byte less than the field so a terminator fits: with a 16-byte field, at most
  // 15 characters are kept.
  SetText(r.head.ipaddr, std::string_view(address).substr(0, sizeof r.head.ipaddr - 1));
  r.handle = comm.CreateHTHandle(&r.head, &r.param);
  if (static_cast<int32_t>(r.handle) <= 0) {
    r.handle = 0;
    return kNotChecked;
  }
  return kRunning;
}

std::string UCSearchCore::MakeTerminalFile(int item_index) {
  if (temp_folder_.empty()) {
    // The folder is made on the first file a run needs and reused for the rest of it.
    std::optional<std::string> folder = MakeWorkFolder(SystemTempFolder(), "check");
    if (!folder) return "";
    temp_folder_ = *folder;
  }
  // Named by item index, not record index: item 7 gives "_SFILE07.DAT" appended directly to the
  // folder string.
  std::string path = temp_folder_ + qk::strings::Printf("_SFILE%02d.DAT", item_index);
  // The terminal reads CP932; a name it cannot hold goes as it is stored.
  const std::string& name = items_[item_index].target.name;
  std::string text = qk::cp::Utf8ToCp932(name).value_or(name) + "\r\n";
  // O_EXCL fails on an existing file instead of overwriting it; 0600 gives the owner alone access.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  bool ok = qk::fileio::WriteAll(fd, text);
  // The file counts as written only when both the write and the close succeed; otherwise it is
  // deleted.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return "";
  }
  return path;
}

void UCSearchCore::Start() {
  // Threads of the previous run must have ended before their records are cleared and reused.
  JoinThreads();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    items_[i].res = UiText(kStrResBefore);
    view_.SetItemRes(static_cast<int>(i), items_[i].res);
  }
  QKCOMM_Param param{};
  param.notify_window = handle();
  const std::string app_folder = GetAppFolder();
  SetText(param.send_folder, app_folder);
  SetText(param.recv_folder, app_folder);
  param.progress_mode = settings_.SysParam.PopupCommState;
  param.set_clock = settings_.SysParam.AdjustTime;

  // Not idle from here on, so clicks on items and the select-all menu are ignored during the run.
  SetIdle(0);
  {
    std::lock_guard<std::mutex> lock(cancel_mu_);
    cancel_request_ = 0;
  }
  for (Record& r : *records_) r.Clear();
  started_ = 0;
  // A folder left by an earlier run is removed; when removal fails the old path is kept and
  // reused.
  if (!temp_folder_.empty() && RemoveFolderTree(temp_folder_)) temp_folder_.clear();

  std::shared_ptr<CommLibrary> comm = Comm();
  // started_ is the index of the next free record, so a failed item leaves that record to be
  // reused by the next checked item.
  for (std::size_t i = 0; i < items_.size() && started_ < kMaxChecks; ++i) {
    Item& item = items_[i];
    if (!item.checked) continue;
    std::optional<SCommTarget> target = TargetFor(item);
    if (!target) continue;  // its target left the list: nothing to check it with
    SleepMs(1);
    Record& r = (*records_)[started_];
    r.search_timeout = search_timeout;
    r.comm_timeout = comm_timeout;
    // Each record gets its own message number so OnNotify can route: the fourth record started (n
    // = 3) gets 1138.
    r.notify_message = kFirstNotifyMessage + static_cast<uint32_t>(started_);
    param.notify_message = r.notify_message;
    {
      std::lock_guard<std::mutex> lock(status_mu_);
      r.status = kRunning;
    }
    r.item = static_cast<int>(i);
    if (target->IsTerminalName()) {
      // Resolving takes up to three seconds: the worker does it.
      r.resolve = true;
      r.name = target->name;
      r.ni_port = ni_port;
      r.head = target->head;
      r.param = param;
    } else {
      // On failure the record is cleared and the item keeps the before-check text set above.
      r.handle = comm->CreateHTHandle(&target->head, &param);
      if (static_cast<int32_t>(r.handle) <= 0) {
        r.Clear();
        continue;
      }
    }
    std::string path = MakeTerminalFile(static_cast<int>(i));
    if (path.empty()) {  // nothing to send: the check fails without a connection
      if (r.handle) comm->CloseHTHandle(r.handle);
      r.Clear();
      item.res = ResText(kNg);
      view_.SetItemRes(static_cast<int>(i), item.res);
      continue;
    }
    r.file_path = path;
    // The part after the last '/'.
    r.local_name = path.substr(path.rfind('/') + 1);
    r.in_use = 1;
    try {
      // The lambda keeps a reference to the record; the array never moves, so the reference stays
      // valid for the whole run.
      workers_.emplace_back([this, &r] { Worker(r); });
    } catch (const std::system_error&) {  // no thread: undo as for the file
      if (r.handle) comm->CloseHTHandle(r.handle);
      ::unlink(r.file_path.c_str());
      r.Clear();
      item.res = ResText(kNg);
      view_.SetItemRes(static_cast<int>(i), item.res);
      continue;
    }
    item.res = UiText(kStrResChecking);
    view_.SetItemRes(static_cast<int>(i), item.res);
    ++started_;
  }
  button_text_ = UiText(kStrCancelButton);
  view_.SetCheckButtonText(button_text_);
  view_.EnableBackButton(false);
  // Started even when no check started: it finds nothing running, sets idle and posts the end
  // message at once.
  monitor_ = std::thread([this] { Monitor(); });
  view_.EnableCheckButton(true);
}

bool UCSearchCore::CancelFlag(Record& r) {
  std::lock_guard<std::mutex> lock(cancel_mu_);
  return r.cancel != 0;
}

bool UCSearchCore::WaitDone(Record& r, const std::atomic<int>& done, bool locked) {
  for (;;) {
    if (locked) {
      std::lock_guard<std::mutex> lock(results_mu_);
      if (done) return true;
    } else if (done) {
      return true;
    }
    if (CancelFlag(r)) return false;
    SleepMs(1);
  }
}

void UCSearchCore::Worker(Record& r) {
  std::shared_ptr<CommLibrary> comm = Comm();
  {
    std::lock_guard<std::mutex> lock(status_mu_);
    r.status = kRunning;
  }
  SleepMs(1);
  if (r.resolve) {
    if (int failed = ResolveAndCreate(r, *comm); failed != kRunning) {
      ::unlink(r.file_path.c_str());
      std::lock_guard<std::mutex> lock(status_mu_);
      r.status = failed;
      return;
    }
  }
  if (static_cast<int32_t>(r.handle) <= 0) return;

  int status = kNg;
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(results_mu_);
    r.connect_done = 0;
  }
  // The pause the run-time's generator, seeded with the handle, gives: 0 to 500 ms.
  qk::MsvcRand pause(r.handle);
  // The value divided by 32767 scales the pause to 0..500 ms: 16384 gives 250 ms.
  SleepMs(pause.Next() * 500 / 32767);

  QKCOMM_RESULT res = comm->Connect(r.handle, static_cast<uint32_t>(r.search_timeout));
  // Any other immediate result leaves the status NG with no disconnect.
  if (res == QKCOMM_WOULDBLOCK) {
    if (!WaitDone(r, r.connect_done, true)) {
      status = kCancelled;
    } else if (r.connect_result == QKCOMM_OK) {
      connected = true;
      r.request_done = 0;
      res = comm->PutFile(r.handle, r.file_path.c_str(), kTerminalFileName, static_cast<uint32_t>(r.comm_timeout));
      if (res != QKCOMM_WOULDBLOCK) {  // failed at once: no notification follows
        r.request_result = res;
        r.request_done = 1;
      }
      if (WaitDone(r, r.request_done, false))
        status = StatusOfPutResult(r.request_result);
      else
        status = kCancelled;
    }
  }

  // A cancelled check also cancels the library's work on the handle before disconnecting.
  if (CancelFlag(r)) comm->Cancel(r.handle);
  if (connected) {
    r.disconnect_done = 0;
    res = comm->Disconnect(r.handle, static_cast<uint32_t>(r.search_timeout));
    // The disconnect result is not used; the wait only keeps the handle open until the disconnect
    // ends.
    if (res == QKCOMM_WOULDBLOCK) WaitDone(r, r.disconnect_done, false);
  }
  comm->CloseHTHandle(r.handle);
  ::unlink(r.file_path.c_str());
  std::lock_guard<std::mutex> lock(status_mu_);
  // Published last, after the handle is closed and the file deleted, so a status other than
  // kRunning means the worker is done with both.
  r.status = status;
}

void UCSearchCore::Monitor() {
  SleepMs(100);
  const uint32_t hwnd = handle();
  for (;;) {
    bool running = false;
    for (int i = 0; i < started_; ++i) {
      Record& r = (*records_)[i];
      int shown = kRunning;
      {
        std::lock_guard<std::mutex> lock(status_mu_);
        // Taking the status and replacing it with kShown under the same lock sends each result
        // exactly once.
        if (r.status == kRunning) {
          running = true;
        } else if (r.status != kShown) {
          shown = r.status;
          r.status = kShown;
        }
      }
      // Sent outside the lock; the send waits for the UI thread, which pumps while it waits for
      // idle.
      if (shown != kRunning) qk::SendMessage(hwnd, kMsgShowResult, static_cast<uint64_t>(r.item), shown);
      SleepMs(1);
    }
    bool cancel;
    {
      std::lock_guard<std::mutex> lock(cancel_mu_);
      cancel = cancel_request_ != 0;
    }
    if (cancel) {
      for (int i = 0; i < started_; ++i) {
        Record& r = (*records_)[i];
        std::lock_guard<std::mutex> status_lock(status_mu_);
        // Only running records are flagged; the status lock is taken before the cancel lock here,
        // and no other path holds both.
        if (r.status != kRunning) continue;
        std::lock_guard<std::mutex> cancel_lock(cancel_mu_);
        r.cancel = 1;
      }
      std::lock_guard<std::mutex> lock(cancel_mu_);
      // Cleared once passed on, so a later request is seen as new.
      cancel_request_ = 0;
    }
    // The loop ends only after a pass that found nothing running, so a cancel seen on that pass
    // has already been passed on.
    if (!running) break;
  }
  // Every worker has deleted its file by now.
  if (!temp_folder_.empty()) RemoveFolderTree(temp_folder_);
  SetIdle(1);
  SleepMs(1);
  // Posted, not sent: the UI thread may already be joining this thread.
  qk::PostMessage(hwnd, kMsgChecksEnded, 0, 0);
}

void UCSearchCore::JoinThreads() {
  if (monitor_.joinable()) monitor_.join();
  // Each worker has already returned when idle is set, so these joins do not wait long.
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void UCSearchCore::OnNotify(const qk::Message& m, bool* handled) {
  *handled = false;
  for (Record& r : *records_) {
    if (!r.in_use) return;
    if (r.notify_message != m.message) continue;
    // The low 32 bits of lparam, taken as a signed library result.
    const int32_t result = static_cast<int32_t>(static_cast<int64_t>(m.lparam));
    std::lock_guard<std::mutex> lock(results_mu_);
    if (m.wparam == kNotifyConnectDone) {
      r.connect_result = result;
      r.connect_done = 1;
    } else if (m.wparam == kNotifyRequestDone) {
      r.request_result = result;
      r.request_done = 1;
    } else if (m.wparam == kNotifyDisconnectDone) {
      r.disconnect_result = result;
      r.disconnect_done = 1;
    }
    *handled = true;
    return;
  }
}

int64_t UCSearchCore::OnMessage(qk::Message& m) {
  if (m.message == kMsgShowResult) {
    const int index = static_cast<int>(m.wparam);
    if (index >= 0 && index < static_cast<int>(items_.size())) {
      items_[index].res = ResText(static_cast<int>(m.lparam));
      view_.SetItemRes(index, items_[index].res);
    }
    return 0;
  }
  if (m.message == kMsgChecksEnded) {
    // The monitor sets idle before posting, so an end message seen here always finds the threads
    // finished.
    if (IsIdle()) {
      JoinThreads();
      button_text_ = UiText(kStrCheckButton);
      view_.SetCheckButtonText(button_text_);
      view_.EnableBackButton(true);
    }
    return 0;
  }
  // A message in the notify range that matches no record goes on to the default handler.
  if (m.message >= kFirstNotifyMessage) {
    bool handled = false;
    OnNotify(m, &handled);
    if (handled) return 0;
  }
  return DefaultOnMessage(m);
}

}  // namespace tesseldesk::ui
