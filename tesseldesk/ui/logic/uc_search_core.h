#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_window.h"
#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/engine/trans_records.h"

namespace tesseldesk {
class CommLibrary;
}

// The logic of the connection check (dialog 141, "接続確認"): which of the
// manual block's communication targets are reachable. For every checked
// item a worker thread connects through the communication library in its
// asynchronous mode (this core's window is the notify window), puts a small
// file "__CRADLE.TXT" holding the item's name, disconnects, and reports OK,
// NG, cancelled or terminal error; a monitor thread shows the results as
// they arrive and ends the run. A target registered by terminal name is
// resolved at the Name-IP service by its worker, so the window keeps
// painting meanwhile; a name that does not resolve is NG without any
// connection.
namespace tesseldesk::ui {

// What the dialog's window does for the check. Called on the UI thread only.
class UCSearchView {
 public:
  virtual ~UCSearchView() = default;
  // A new last item with its Name and Type columns, unchecked, Res empty.
  virtual void AppendItem(const std::string& name, const std::string& type) = 0;
  virtual void SetItemRes(int index, const std::string& text) = 0;
  virtual void SetItemChecked(int index, bool checked) = 0;
  // Button 1129 and the back button 1.
  virtual void SetCheckButtonText(const std::string& text) = 0;
  virtual void EnableCheckButton(bool enable) = 0;
  virtual void EnableBackButton(bool enable) = 0;
  // Dispatches what waits for the UI thread: its message queue and the
  // window toolkit's events. The waits of the check call it on each pass.
  virtual void PumpMessages() = 0;
  // Closes the dialog (after the back button).
  virtual void EndDialog() = 0;
};

// The dialog's window core. The caller sets mode, the two time-outs and the
// Name-IP port, then the dialog calls OnInitDialog.
//
// REQUIRES: created, used and destroyed on the UI thread; `view` and
// `settings` outlive the core. The settings are read on the UI thread only.
class UCSearchCore : public qk::MessageWindow {
 public:
  static constexpr int kMaxChecks = 1000;
  // The notify message of the n-th check started (n from 0).
  static constexpr uint32_t kFirstNotifyMessage = 1135;
  static constexpr char kTerminalFileName[] = "__CRADLE.TXT";

  enum Mode { kPortMode = 0, kAddressMode = 1 };
  // kNotChecked: a worker could not create the handle for a resolved name;
  // its item shows "----" again, as one whose handle failed at the start.
  enum Status {
    kRunning = 0,
    kOk = 1,
    kNg = 2,
    kCancelled = 3,
    kTerminalError = 4,
    kNotChecked = 5,
    kShown = 10
  };

  // Creates the window on the calling thread.
  UCSearchCore(UCSearchView& view, const CParamData& settings);
  // Cancels a check still running and waits for its threads (without
  // dispatching: the window is destroyed first, so the monitor never waits
  // for it).
  ~UCSearchCore() override;

  int mode = kPortMode;
  int search_timeout = 0;  // seconds, for connect and disconnect
  int comm_timeout = 0;    // seconds, for the file
  uint16_t ni_port = 0;    // the Name-IP service's query port (DefNIPort)

  // Fills the list from the manual block's targets that fit the mode, in
  // list order: port mode takes port kinds 1, 12, 2 and 3, address mode
  // kind 10. Idle afterwards.
  void OnInitDialog();

  // Button 1129: starts the checks of the checked items, or, while they
  // run, cancels them and waits until every worker has ended.
  void OnCheckClicked();
  // Button 1 and every other close request: cancels what runs, waits until
  // idle, then (back button only) ends the dialog.
  void OnBackClicked();
  void CancelAndWaitIdle();

  // A click on item `index`: toggles its check mark while idle.
  void OnItemClicked(int index);
  // The list's menu ("すべて選択", "すべて解除"): every check mark, while idle.
  void SetAllChecked(bool checked);

  bool IsIdle() const;

  struct Item {
    SCommTarget target;
    bool checked = false;
    std::string res;
  };
  const std::vector<Item>& Items() const { return items_; }
  // The private folder of the run's temporary files ("" before the first
  // start or when it could not be made).
  const std::string& TempFolder() const { return temp_folder_; }

  // The Type text of a port kind ("" for kinds not listed).
  static std::string TypeText(int kind);
  // Whether the mode lists targets of `kind`.
  static bool ModeTakesKind(int mode, int kind);
  // The status a finished file transfer gives: 0 OK; QKCOMM_BIGDATA and
  // QKCOMM_INCOMPLETE terminal error; anything else NG.
  static int StatusOfPutResult(int32_t result);
  // The Res text of a status 1..5.
  static std::string ResText(int status);

  int64_t OnMessage(qk::Message& m) override;

 private:
  struct Record {
    int in_use = 0;
    int status = kRunning;  // status lock
    int item = -1;
    std::string local_name;
    std::string file_path;
    // Set before the worker starts when the target is a terminal name: the
    // worker resolves it into `head`, then creates the handle from `head`
    // and `param`. The handle is the worker's from then on.
    bool resolve = false;
    std::string name;
    uint16_t ni_port = 0;
    QKCOMM_HTInfo head{};
    QKCOMM_Param param{};
    QKCOMM_HANDLE handle = 0;
    uint32_t notify_message = 0;
    int cancel = 0;  // cancel lock
    int search_timeout = 0;
    int comm_timeout = 0;
    // Written by the notify handler under the results lock; the connect
    // flag is read under it too, the other two without it.
    std::atomic<int> connect_done{0}, request_done{0}, disconnect_done{0};
    std::atomic<int> connect_result{0}, request_result{0}, disconnect_result{0};

    void Clear();
  };

  void Start();
  void Cancel();
  // The manual list's target an item checks (as stored, a terminal name not
  // yet resolved); nullopt when the list holds it no longer.
  std::optional<SCommTarget> TargetFor(const Item& item) const;
  // The worker's part of a check by terminal name: resolves the name and
  // creates the handle. The status to end with when that fails (NG for a
  // name the service does not resolve, cancelled, not checked), else
  // kRunning with `r.handle` set.
  int ResolveAndCreate(Record& r, CommLibrary& comm);
  // Writes the item's name and CR LF into a new file of the private folder;
  // the file's path, or "" when it could not be created.
  std::string MakeTerminalFile(int item_index);
  void Worker(Record& r);
  // Waits for `done` (read under the results lock when `locked`) or the
  // record's cancel flag; true when done came.
  bool WaitDone(Record& r, const std::atomic<int>& done, bool locked);
  bool CancelFlag(Record& r);
  void Monitor();
  void OnNotify(const qk::Message& m, bool* handled);
  void JoinThreads();
  void SetIdle(int idle);

  UCSearchView& view_;
  const CParamData& settings_;
  std::vector<Item> items_;
  std::string button_text_;
  std::string temp_folder_;

  std::unique_ptr<std::array<Record, kMaxChecks>> records_;
  int started_ = 0;  // records in use in this run
  std::vector<std::thread> workers_;
  std::thread monitor_;

  mutable std::mutex results_mu_;
  mutable std::mutex cancel_mu_;
  mutable std::mutex idle_mu_;
  mutable std::mutex status_mu_;
  int cancel_request_ = 0;  // cancel lock
  int idle_ = 1;            // idle lock
};

}  // namespace tesseldesk::ui
