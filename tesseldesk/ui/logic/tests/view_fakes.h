#pragma once
// Fakes around the main view's logic: pages that record the calls they get
// into one journal, a host that records what the view does to its windows
// and moves a manual clock as it pumps, a socket controller that collects
// log lines, a prompter with scripted answers, and a sandbox with the
// folders, log and settings file of one test.
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/tick.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/fake_units.h"
#include "tesseldesk/ui/logic/message_pump.h"
#include "tesseldesk/ui/logic/socket_controller.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"
#include "tesseldesk/ui/logic/view_page.h"

namespace tesseldesk::ui::testing {

using Journal = std::vector<std::string>;

class FakePage : public IViewPage {
 public:
  FakePage(int n, Journal& journal) : n_(n), journal_(journal) {}
  void OnCreate() override { Note("create"); }
  void OnShow() override { Note("show"); }
  void OnHide() override { Note("hide"); }
  int Validate() override {
    Note("validate");
    return valid;
  }
  void Apply() override { Note("apply"); }
  void Discard() override { Note("discard"); }
  bool IsBusy() const override { return busy; }
  void AbortAll() override {
    Note("abort");
    if (stop_ends_run) busy = false;
  }
  void StopAll() override {
    Note("stop");
    if (stop_ends_run) busy = false;
  }
  void OnCommState(uint64_t state) override { Note("state " + std::to_string(state)); }
  void RefreshTargetList() override { Note("refresh"); }
  void EnableExitButton(bool enable) override {
    exit_enabled = enable;
    Note(enable ? "exit on" : "exit off");
  }
  void StartListening() override { Note("listen"); }
  int ExitFlag() const override { return exit_flag; }
  void ClearExitFlag() override { exit_flag = 0; }
  void ComputeNextRunTime() override { Note("next"); }
  int IsScheduledRunDue() override { return due; }
  int StartScheduledRun() override {
    Note("start run");
    return start_result;
  }

  bool busy = false;
  bool stop_ends_run = true;  // false: a transfer that never ends
  int valid = 1;
  int exit_flag = 0;
  bool exit_enabled = true;
  int due = 0;
  int start_result = 1;

 private:
  void Note(const std::string& what) { journal_.push_back(std::to_string(n_) + " " + what); }
  int n_;
  Journal& journal_;
};

class FakeHost : public ViewHost {
 public:
  void GetPageSize(int* w, int* h) override {
    *w = 786;
    *h = 557;
  }
  void FitFrame(int w, int h) override { frame = {w, h}; }
  void ShowPageWindow(int n, bool show) override {
    journal.push_back("window " + std::to_string(n) + (show ? " shown" : " hidden"));
  }
  void EnableCloseItem(bool enable) override { close_enabled = enable; }
  bool IsCloseItemEnabled() const override { return close_enabled; }
  bool IsMainWindowEnabled() const override { return main_enabled; }
  void BringEnabledPopupToFront() override { ++popups_raised; }
  void PostCloseMainWindow() override { ++close_posts; }
  void SetWaitCursor(bool on) override { wait_cursor = on; }
  void PumpMessages(int wait_ms) override {
    ++pumps;
    if (wait_ms > 0) clock.Advance(static_cast<uint64_t>(wait_ms));
    PumpThreadQueue(real_waits ? wait_ms : 0);
    if (on_pump) on_pump();
  }

  Journal journal;
  std::pair<int, int> frame{0, 0};
  bool close_enabled = true;
  bool main_enabled = true;
  int popups_raised = 0;
  int close_posts = 0;
  bool wait_cursor = false;
  int pumps = 0;
  std::function<void()> on_pump;
  // The view's clock: a pump's wait moves it on at once. With real_waits the
  // pump also waits (at most that long) for a message, so the threads of
  // real sessions end in real time before a wait on the clock runs out even
  // on a loaded machine; pages that end only when a test says so turn it off.
  qk::ManualClock clock;
  bool real_waits = true;
};

class FakeSockets : public NullSocketController {
 public:
  explicit FakeSockets(Journal& journal) : journal_(journal) {}
  int StartAllListeners() override {
    journal_.push_back("listeners");
    return 1;
  }
  void CloseAllSockets() override { journal_.push_back("sockets closed"); }
  int BroadcastLogLine(const std::string& line) override {
    lines->push_back(line);
    return 1;
  }
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

 private:
  Journal& journal_;
};

class ScriptedPrompter : public Prompter {
 public:
  int Ask(const std::string& text, unsigned type) override {
    asked.push_back({text, type});
    if (on_ask) on_ask();
    if (answers.empty()) return IDCANCEL;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::vector<std::pair<std::string, unsigned>> asked;
  std::deque<int> answers;
  std::function<void()> on_ask;  // runs while the box would be shown
};

// Data folder, temp root, settings file and machine key in one temporary
// folder, the log installed there, no real communication units.
class ViewSandbox {
 public:
  ViewSandbox() {
    common_ = box.root() + "/common";
    ::setenv("QK_COMMON_APPDATA", common_.c_str(), 1);
    SetPrompter(prompter);
  }
  ~ViewSandbox() {
    SetPrompter(nullptr);
    ::unsetenv("QK_COMMON_APPDATA");
  }
  ViewSandbox(const ViewSandbox&) = delete;
  ViewSandbox& operator=(const ViewSandbox&) = delete;

  std::string SettingsPath() const { return ProfilePath(); }

  tesseldesk::testing::EngineSandbox box;
  tesseldesk::testing::ScopedFakeUnits units;
  std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();

 private:
  std::string common_;
};

// A document, a host, a view and eight fake pages, made ready by Start().
class ViewRig {
 public:
  ViewRig() : doc(sandbox.SettingsPath()), view(doc, host, host.clock) {
    host.real_waits = false;  // its pages are fakes: waits on the clock pass at once
    auto sockets_owned = std::make_unique<FakeSockets>(journal);
    sockets = sockets_owned.get();
    view.SetSocketController(std::move(sockets_owned));
  }

  // Runs the first update; pages listed in `missing` fail to be created.
  bool Start(const std::vector<int>& missing = {}) {
    return view.OnInitialUpdate([this, missing](int n) -> std::unique_ptr<IViewPage> {
      for (int m : missing) {
        if (m == n) return nullptr;
      }
      auto page = std::make_unique<FakePage>(n, journal);
      pages[n] = page.get();
      return page;
    });
  }
  FakePage& page(int n) { return *pages[n]; }

  ViewSandbox sandbox;
  Journal journal;
  FakeHost host;
  CTesselDeskDoc doc;
  CTesselDeskView view;
  FakeSockets* sockets = nullptr;
  FakePage* pages[kPageCount] = {};
};

}  // namespace tesseldesk::ui::testing
