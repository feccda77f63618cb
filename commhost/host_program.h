#pragma once
// The skeleton shared by the two host programs: start-up from the port
// string, the channel and the status block, the hidden host window, the
// progress dialog and its callbacks, the main loop and the exit code.
//
// Threads: the main thread owns the window, the timer and the dialog; one
// worker thread (client or server) owns the channel, the endpoint and the
// status block. The worker reaches the dialog only through RunOnMain.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "commcore/proxy/dmy_window.h"
#include "commcore/proxy/progress_dialog.h"
#include "commcore/transport/qkcomm_param.h"
#include "commcore/transport/status_block.h"
#include "commhost/host_ui.h"

class CommTerm;
class MiddleLayer;
class ML_Memory;

// The thread message that wakes a client worker (the value of
// WM_HOST_EXECUTE).
constexpr uint32_t kWakeWorker = 0x83A2;
// The 5-second timer of a running host.
constexpr uint32_t kHostTimerId = 1;
constexpr uint32_t kHostTimerMs = 5000;

class HostProgram {
 public:
  virtual ~HostProgram();
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  // Runs the program on the calling (main) thread with `port_string` as its
  // command line: the exit code (a negative QKCOMM_RESULT for a start-up
  // failure, 0 normally, 1 when the caller's process is gone).
  int Run(const char* port_string);

  // True when a worker was left running at the end (it could not be
  // stopped): the program must end without running destructors.
  bool worker_abandoned() const { return worker_abandoned_; }

 protected:
  // `prefix`: 'C' client host, 'S' server host. `ui` may be null.
  HostProgram(char prefix, std::unique_ptr<HostUi> ui);

  // Builds the endpoint on the terminal transport with the log name.
  virtual CommTerm* MakeEndpoint(MiddleLayer* terminal, const char* log_name) = 0;
  // After start-up, before the message loop.
  virtual void AfterStart() {}
  // The window procedure of the host window.
  virtual int64_t OnMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) = 0;
  // The worker's body.
  virtual void WorkerMain() = 0;
  // How long a failed start-up waits before it ends (the server host gives
  // a caller's retry some room).
  virtual int StartupFailurePauseMs() const { return 0; }

  // Starts the worker once (WM_HOST_START) and the 5-s timer, and watches
  // the caller's process from then on. False when the worker cannot start.
  bool StartWorker();
  bool WorkerRunning() const { return worker_.joinable() && !worker_done_.load(); }
  bool WorkerDone() const { return worker_done_.load(); }
  uint32_t worker_tid() const { return worker_tid_.load(); }
  // Waits at most `ms` for the worker's end (joins it when it ended).
  bool WaitWorker(int64_t ms);
  // Runs messages and dialog work of the main thread that are waiting now.
  void PumpMain();
  // The caller check of the timer (the fallback of the main loop's watch):
  // ends the host as OnCallerGone does when the caller's process has ended.
  void CheckCaller();
  // True once the caller's process (the proxy's pid in the status block) has
  // ended; false while it runs or is not known yet. Any thread.
  bool CallerGone();
  // Stops what runs because the caller is gone or the host is ending: the
  // client host cancels its request and the terminal transport, the server
  // host stops listening for good. Main thread; may be repeated.
  virtual void CancelWork() = 0;

  // Posts (notify message, code, value) to the caller's notify window, when
  // there is one. Values are sign-extended like a Windows LPARAM.
  void PostNotify(uint32_t code, int64_t value);
  bool HasNotifyWindow() const { return param_.notify_window != 0; }

  // Runs `f` with the dialog on the main thread (from any thread).
  void RunOnMain(std::function<void(ProgressDialog&)> f);
  // Reads the Param from the channel and applies it: progress mode,
  // callbacks, folders, set-clock flag, log option.
  void ApplyParam(const uint8_t* bytes);
  // Worker: writes the endpoint's debug log.
  void DebugOut(const std::string& text);

  // Default handling of the host window (WM_CLOSE destroys it).
  int64_t DefaultHandling(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam);
  DmyWindow* window();
  // The descriptor carried by the message being handled, or -1.
  int TakeMessageFd();
  ML_Memory* channel() { return channel_; }
  MiddleLayer* terminal() { return terminal_; }
  SharedMemory& status() { return status_; }
  const QKCOMM_Param& param() const { return param_; }
  const std::string& channel_name() const { return channel_name_; }
  void MarkAbandoned() { worker_abandoned_ = true; }

  std::atomic<bool> running_{true};

 private:
  class Window;
  static void OnTransProgress(QKCOMM_TransProgress record);
  static void OnTransProgress2(QKCOMM_TransProgress2 record);
  static bool OnDelivery(const QKCOMM_TransProgress2* record2, const QKCOMM_TransProgress* record);
  void Progress(uint32_t code, uint32_t address);
  // The final record of a received file: true once the caller's window was
  // sent both forms of it and took them (or there is no window to tell).
  bool Deliver(const QKCOMM_TransProgress2* record2, const QKCOMM_TransProgress* record);
  bool ProgressTaken(uint32_t code, uint32_t address);
  // Opens the watch on the caller's process once its pid is known.
  void WatchCaller();
  // Watches the process that started the host until the proxy names its
  // caller; an orphaned host's caller is gone.
  void WatchParent();
  // The caller's process ended: no new work, what runs is cancelled, and
  // the main loop ends with 1 (Run then waits briefly for the worker).
  void OnCallerGone();
  void DrainUi();
  int MainLoop();
  void WorkerEntry();

  const char prefix_;
  std::unique_ptr<HostUi> ui_;
  std::string channel_name_;
  MiddleLayer* terminal_ = nullptr;
  ML_Memory* channel_ = nullptr;
  SharedMemory status_;
  // The log-file option word last read from the status block: in force once
  // the block is prohibited (shutting down).
  std::atomic<uint32_t> log_option_{0};
  std::unique_ptr<CommTerm> endpoint_;
  std::unique_ptr<Window> window_;
  ProgressDialog dialog_;
  QKCOMM_Param param_{};
  uint32_t main_tid_ = 0;

  // A pidfd of the caller's process (-1 until its pid is known), opened by
  // the main thread and polled by both threads.
  std::atomic<int> caller_watch_{-1};
  std::atomic<int> parent_watch_{-1};  // the process that started the host
  uint64_t started_ms_ = 0;
  std::atomic<bool> caller_gone_{false};
  bool ending_for_caller_ = false;  // main thread

  std::thread worker_;
  std::atomic<bool> worker_done_{false};
  std::atomic<uint32_t> worker_tid_{0};
  bool worker_abandoned_ = false;
  std::mutex worker_mu_;
  std::condition_variable worker_cv_;

  std::mutex ui_mu_;
  std::deque<std::function<void(ProgressDialog&)>> ui_ops_;

 protected:
  CommTerm* endpoint() { return endpoint_.get(); }
};
