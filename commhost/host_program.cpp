#include "commhost/host_program.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "commcore/fileservice/conversion_worker.h"
#include "commcore/terminal/comm_term.h"
#include "commcore/terminal/progress.h"
#include "commcore/transport/ml_factory.h"
#include "commcore/transport/host_messages.h"
#include "commcore/transport/ml_memory.h"
#include "commcore/transport/port_string.h"
#include "platform/message_window.h"
#include "platform/process.h"
#include "platform/thread_queue.h"
#include "platform/tick.h"

namespace {

// The one host of the process, for the progress callbacks.
std::atomic<HostProgram*> g_host{nullptr};

// How long the end of the program waits for a worker to stop: one its
// caller left behind, and one that does not stop otherwise.
constexpr uint64_t kCallerGoneWorkerMs = 1500;
// A host its caller never started ends after this: a caller that died in
// the moment between starting its host and the host's first look at it.
constexpr uint64_t kStartDeadlineMs = 60000;
constexpr uint64_t kStuckWorkerMs = 10000;

}  // namespace

class HostProgram::Window : public DmyWindow {
 public:
  explicit Window(HostProgram* host) : host_(host) {}
  int64_t OnMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) override {
    return host_->OnMessage(hwnd, message, wparam, lparam);
  }
  int64_t Default(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) {
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
  int TakeFd() { return TakeMessageFd(); }

 private:
  HostProgram* host_;
};

HostProgram::HostProgram(char prefix, std::unique_ptr<HostUi> ui) : prefix_(prefix), ui_(std::move(ui)) {}

HostProgram::~HostProgram() {
  HostProgram* self = this;
  g_host.compare_exchange_strong(self, nullptr);
  if (worker_.joinable()) {
    if (worker_done_.load()) {
      worker_.join();
    } else {
      worker_.detach();
    }
  }
}

DmyWindow* HostProgram::window() { return window_.get(); }

int HostProgram::TakeMessageFd() { return window_ ? window_->TakeFd() : -1; }

int64_t HostProgram::DefaultHandling(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) {
  return window_ ? window_->Default(hwnd, message, wparam, lparam) : 0;
}

int HostProgram::Run(const char* port_string) {
  main_tid_ = qk::ThreadQueue::CurrentThreadId();
  const std::string port = port_string ? port_string : "";

  terminal_ = CreateML(port.c_str());
  if (terminal_ == nullptr) return QKCOMM_NOTFOUND;

  status_.OpenForServer();

  channel_name_ = ChannelName(port, prefix_);
  QKCOMM_ChannelInfo chan{};
  chan.info.kind = QKPORT_MEMORY;
  SetText(chan.channel, channel_name_);
  MiddleLayer* ml = ML_Factory::Create(&chan);
  channel_ = dynamic_cast<ML_Memory*>(ml);
  if (channel_ == nullptr) {
    if (ml) ML_Factory::Release(ml);
    ML_Factory::Release(terminal_);
    terminal_ = nullptr;
    if (StartupFailurePauseMs() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(StartupFailurePauseMs()));
    return QKCOMM_OTHER;
  }
  if (channel_->Sniff(1) != 0) {
    ML_Factory::Release(channel_);
    ML_Factory::Release(terminal_);
    channel_ = nullptr;
    terminal_ = nullptr;
    if (StartupFailurePauseMs() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(StartupFailurePauseMs()));
    return QKCOMM_INUSE;
  }

  // Work files of hosts that were killed mid-transfer would stay for ever.
  RemoveOrphanedWorkFiles();

  const std::string log_name = ".\\_log\\" + channel_name_ + ".log";
  endpoint_.reset(MakeEndpoint(terminal_, log_name.c_str()));

  int code = 0;
  window_ = std::make_unique<Window>(this);
  if (!window_->Create(channel_name_.c_str())) {
    code = QKCOMM_OTHER;
    if (StartupFailurePauseMs() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(StartupFailurePauseMs()));
  } else {
    g_host.store(this);
    dialog_.SetPortName(channel_name_.size() > 3 ? channel_name_.c_str() + 3 : "");
    AfterStart();
    // Until the caller's proxy has written its pid and started the worker,
    // the host watches the process that started it (the proxy starts its
    // hosts itself): a caller that dies before it could start the host
    // does not leave it waiting for ever. The timer checks from now on.
    started_ms_ = qk::MonotonicMs();
    WatchParent();
    window_->SetTimer(kHostTimerId, kHostTimerMs);
    code = caller_gone_.load() ? 1 : MainLoop();
  }

  // A loop ended by the caller's end (or a message failure) may leave the
  // worker running: stop it before the endpoint goes. For a caller that is
  // gone nobody is left to tell: a worker that does not stop soon is left
  // behind.
  if (WorkerRunning()) {
    running_.store(false);
    status_.Prohibit();
    if (endpoint_) endpoint_->Cancel();
    CancelWork();
    qk::ThreadQueue::PostThreadMessage(worker_tid(), qk::WM_QUIT, 0, 0);
    const uint64_t limit_ms = ending_for_caller_ ? kCallerGoneWorkerMs : kStuckWorkerMs;
    const uint64_t start = qk::MonotonicMs();
    while (!WaitWorker(100) && qk::MonotonicMs() - start < limit_ms) CancelWork();
  }
  RegistCallback(nullptr);
  RegistCallback2(nullptr);
  g_host.store(nullptr);
  if (!WaitWorker(0) && worker_.joinable()) {
    // The delivery callback stays: without a host it takes nothing.
    MarkAbandoned();
    return code;
  }
  RegistDeliveryCallback(nullptr);
  const int parent = parent_watch_.exchange(-1);
  if (const int watch = caller_watch_.exchange(-1); watch >= 0 && watch != parent) ::close(watch);
  if (parent >= 0) ::close(parent);
  window_.reset();
  endpoint_.reset();
  channel_->Disconnect(1);
  ML_Factory::Release(channel_);
  channel_ = nullptr;
  ML_Factory::Release(terminal_);
  terminal_ = nullptr;
  status_.Close();
  return code;
}

int HostProgram::MainLoop() {
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  for (;;) {
    DrainUi();
    const bool ui_live = ui_ && dialog_.HasView();
    // The caller's end is seen the moment it happens, before anything that
    // waits in the queue is handled.
    pollfd p[2] = {{q.fd(), POLLIN, 0}, {ending_for_caller_ ? -1 : caller_watch_.load(), POLLIN, 0}};
    ::poll(p, 2, ui_live ? 30 : -1);
    if (p[1].fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      caller_gone_.store(true);
      OnCallerGone();
    }
    qk::Message m;
    while (q.PeekMessage(&m)) {
      if (m.message == qk::WM_QUIT) return static_cast<int>(m.wparam);
      qk::ThreadQueue::DispatchMessage(m);
    }
    DrainUi();
    if (ui_ && dialog_.HasView()) ui_->ProcessEvents();
  }
}

void HostProgram::PumpMain() {
  qk::ThreadQueue::Current().PumpPending();
  DrainUi();
  if (ui_ && dialog_.HasView()) ui_->ProcessEvents();
}

void HostProgram::RunOnMain(std::function<void(ProgressDialog&)> f) {
  {
    std::lock_guard<std::mutex> lock(ui_mu_);
    ui_ops_.push_back(std::move(f));
  }
  // Wakes the main loop (a thread message nobody handles).
  qk::ThreadQueue::PostThreadMessage(main_tid_, qk::WM_NULL, 0, 0);
}

void HostProgram::DrainUi() {
  for (;;) {
    std::function<void(ProgressDialog&)> f;
    {
      std::lock_guard<std::mutex> lock(ui_mu_);
      if (ui_ops_.empty()) return;
      f = std::move(ui_ops_.front());
      ui_ops_.pop_front();
    }
    f(dialog_);
  }
}

bool HostProgram::StartWorker() {
  WatchCaller();
  if (worker_.joinable()) return true;
  try {
    worker_ = std::thread([this] { WorkerEntry(); });
  } catch (const std::system_error&) {
    return false;
  }
  // The worker's queue exists before anyone posts to it.
  std::unique_lock<std::mutex> lock(worker_mu_);
  worker_cv_.wait(lock, [this] { return worker_tid_.load() != 0 || worker_done_.load(); });
  window_->SetTimer(kHostTimerId, kHostTimerMs);
  return true;
}

void HostProgram::WorkerEntry() {
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  {
    std::lock_guard<std::mutex> lock(worker_mu_);
    worker_tid_.store(q.thread_id());
  }
  worker_cv_.notify_all();
  WorkerMain();
  {
    std::lock_guard<std::mutex> lock(worker_mu_);
    worker_done_.store(true);
  }
  worker_cv_.notify_all();
}

bool HostProgram::WaitWorker(int64_t ms) {
  if (!worker_.joinable()) return true;
  {
    std::unique_lock<std::mutex> lock(worker_mu_);
    if (!worker_cv_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                             [this] { return worker_done_.load(); })) {
      return false;
    }
  }
  worker_.join();
  return true;
}

void HostProgram::CheckCaller() {
  WatchCaller();
  if (CallerGone() || (!worker_.joinable() && qk::MonotonicMs() - started_ms_ > kStartDeadlineMs)) {
    caller_gone_.store(true);
    OnCallerGone();
  }
}

void HostProgram::WatchParent() {
  const pid_t parent = ::getppid();
  if (parent <= 1) {
    caller_gone_.store(true);  // orphaned already
    return;
  }
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (fd >= 0) {
    parent_watch_.store(fd);
    caller_watch_.store(fd);
  } else if (errno == ESRCH) {
    caller_gone_.store(true);
  }
}

void HostProgram::WatchCaller() {
  if (caller_gone_.load()) return;
  const int watched = caller_watch_.load();
  if (watched >= 0 && watched != parent_watch_.load()) return;
  const uint32_t pid = status_.GetRemoteProcess();
  if (pid == 0) return;
  // The caller the proxy names from now on (normally the parent itself).
  if (watched >= 0 && static_cast<pid_t>(pid) == ::getppid()) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0) {
    caller_watch_.store(fd);
  } else if (errno == ESRCH) {
    caller_gone_.store(true);  // gone before it could be watched
  }
  // Out of descriptors: the timer's check looks again.
}

bool HostProgram::CallerGone() {
  if (caller_gone_.load()) return true;
  const int fd = caller_watch_.load();
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) caller_gone_.store(true);
    return caller_gone_.load();
  }
  // Not watched (yet): a caller that is gone, also one whose pid no longer
  // exists at all.
  const uint32_t pid = status_.GetRemoteProcess();
  if (pid != 0 && qk::QueryPid(static_cast<pid_t>(pid)) != qk::PidState::kRunning) caller_gone_.store(true);
  return caller_gone_.load();
}

void HostProgram::OnCallerGone() {
  if (ending_for_caller_) return;
  ending_for_caller_ = true;
  running_.store(false);
  CancelWork();
  if (worker_tid() != 0 && !WorkerDone()) {
    qk::ThreadQueue::PostThreadMessage(worker_tid(), qk::WM_QUIT, 0, 0);
  }
  qk::ThreadQueue::PostQuitMessage(1);
}

void HostProgram::PostNotify(uint32_t code, int64_t value) {
  if (param_.notify_window == 0) return;
  qk::PostMessage(param_.notify_window, param_.notify_message, code, static_cast<uint64_t>(value));
}

void HostProgram::ApplyParam(const uint8_t* bytes) {
  DecodeRecord(bytes, param_);
  const int32_t mode = param_.progress_mode;
  RunOnMain([this, mode](ProgressDialog& d) {
    if (mode != 0 && !d.HasView() && ui_) d.SetView(ui_->MakeView(&d));
    d.SetInitMode(mode);
  });
  RegistCallback(&HostProgram::OnTransProgress);
  RegistCallback2(&HostProgram::OnTransProgress2);
  RegistDeliveryCallback(&HostProgram::OnDelivery);
  endpoint_->NotifyDefaultPath(GetText(param_.send_folder), GetText(param_.recv_folder));
  endpoint_->SetTime(param_.set_clock);
  if (status_.Exists()) {
    // Read through the block's lock each time: the caller may change the
    // word at any time, and the block may go while the worker still runs.
    endpoint_->NotifyLogCustom([this] {
      uint32_t option = 0;
      if (status_.GetLogCustomInfo(&option)) log_option_.store(option);
      return log_option_.load();
    });
  }
}

void HostProgram::DebugOut(const std::string& text) {
  if (endpoint_) endpoint_->DebugOut(text.c_str());
}

void HostProgram::OnTransProgress(QKCOMM_TransProgress record) {
  HostProgram* host = g_host.load();
  if (host == nullptr || !host->HasNotifyWindow()) return;
  if (record.state > QKPROGRESS_STORING) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  host->Progress(6, host->status_.GetClientAddress(&record));
}

void HostProgram::OnTransProgress2(QKCOMM_TransProgress2 record) {
  HostProgram* host = g_host.load();
  if (host == nullptr) return;
  if (host->param_.progress_mode != 0) {
    host->RunOnMain([record](ProgressDialog& d) { d.ShowProgress(record); });
  }
  if (!host->HasNotifyWindow()) return;
  if (record.state > QKPROGRESS_STORING) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  host->Progress(10, host->status_.GetClientAddress(&record));
}

void HostProgram::Progress(uint32_t code, uint32_t address) {
  // Sent, not posted: the caller's window reads the slot before the next
  // record can replace it.
  qk::SendMessage(param_.notify_window, param_.notify_message, code, address);
}

bool HostProgram::OnDelivery(const QKCOMM_TransProgress2* record2, const QKCOMM_TransProgress* record) {
  HostProgram* host = g_host.load();
  // A host that is ending tells nobody of the file: it is not taken.
  if (host == nullptr) return false;
  return host->Deliver(record2, record);
}

bool HostProgram::Deliver(const QKCOMM_TransProgress2* record2, const QKCOMM_TransProgress* record) {
  if (record2 != nullptr && param_.progress_mode != 0) {
    const QKCOMM_TransProgress2 shown = *record2;
    RunOnMain([shown](ProgressDialog& d) { d.ShowProgress(shown); });
  }
  // Nobody is left to keep the file.
  if (CallerGone()) return false;
  // A caller without a window learns of its files from the results.
  if (!HasNotifyWindow()) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The long form first, as every record goes; one the window did not take
  // ends the report.
  if (record2 != nullptr && !ProgressTaken(COMMNOTIFY_PROGRESS2, status_.GetClientAddress(record2))) {
    return false;
  }
  return record == nullptr || ProgressTaken(COMMNOTIFY_PROGRESS, status_.GetClientAddress(record));
}

bool HostProgram::ProgressTaken(uint32_t code, uint32_t address) {
  // Without its slot's address the caller cannot read the record.
  if (address == 0) return false;
  const std::optional<int64_t> answer =
      qk::SendMessageChecked(param_.notify_window, param_.notify_message, code, address);
  return answer.has_value() && *answer != kProgressRefused;
}
