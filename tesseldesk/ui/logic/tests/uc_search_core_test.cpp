// The connection check's logic with a scripted communication library that
// answers through the notify messages, as the real one does in its
// asynchronous mode.
#include "tesseldesk/ui/logic/uc_search_core.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "addrkeeper/tests/nameip_test_peers.h"
#include "platform/string_table.h"
#include "platform/testing/files.h"
#include "platform/thread_queue.h"
#include "tesseldesk/engine/comm_library.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/ui/logic/tests/pump_until.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

// The library's would-block result, meaning the real result comes later in a notification.
constexpr int kWouldBlock = QKCOMM_WOULDBLOCK;
constexpr int kNever = 1;  // an asynchronous result that never arrives

// How the library answers for one target: the immediate result of each call
// and, when that is QKCOMM_WOULDBLOCK, the result its notification carries.
struct Script {
  // By default every call would block and its notification reports OK, so an unscripted target
  // passes the whole check.
  int connect = kWouldBlock, connect_async = QKCOMM_OK;
  int put = kWouldBlock, put_async = QKCOMM_OK;
  int disconnect = kWouldBlock, disconnect_async = QKCOMM_OK;
};

// Stands in for the communication library. It records each call per handle, answers from the
// Script chosen by the handle's address or port, and posts deferred results to the window and
// message given at creation.
class FakeComm : public CommLibrary {
 public:
  // Scripts by target port (COM number) or address text; default: all OK.
  std::map<int, Script> by_port;
  // An address script takes precedence over a port script for the same handle.
  std::map<std::string, Script> by_address;

  // What one handle saw: its creation info and parameters, the call names in order, and what
  // PutFile was given.
  struct Handle {
    QKCOMM_HTInfo head{};
    QKCOMM_Param param{};
    std::vector<std::string> calls;
    std::string put_local, put_terminal, put_content;
    unsigned folder_mode = 0;
  };

  // Handles number from 1 upward; a refused port returns 0 without storing an entry or using up a
  // number.
  QKCOMM_HANDLE CreateHTHandle(QKCOMM_HTInfo* info, QKCOMM_Param* param) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (refuse_port != 0 && info->port == refuse_port) return 0;
    handles_[next_] = {*info, *param, {}, "", "", "", 0};
    return next_++;
  }
  QKCOMM_RESULT Connect(QKCOMM_HANDLE h, uint32_t) override {
    const Script s = Record(h, "connect");
    // Each call's notification carries its own code (4 for connect, 7 for put, 5 for disconnect)
    // as the first value and the scripted result as the second.
    return Answer(h, s.connect, s.connect_async, 4);
  }
  QKCOMM_RESULT PutFile(QKCOMM_HANDLE h, const char* local, const char* terminal, uint32_t) override {
    const Script s = Record(h, "put");
    {
      std::lock_guard<std::mutex> lock(mu_);
      Handle& d = handles_[h];
      d.put_local = local;
      d.put_terminal = terminal;
      // The file and its folder are read during the call because the core removes both once the
      // run ends, and the tests inspect them afterwards.
      d.put_content = qk::testing::ReadAll(local);
      struct stat st{};
      // The folder is the path up to the last slash. Only the permission bits are kept, so a
      // private folder reads 0700.
      std::string folder = d.put_local.substr(0, d.put_local.rfind('/'));
      if (::stat(folder.c_str(), &st) == 0) d.folder_mode = st.st_mode & 07777;
    }
    return Answer(h, s.put, s.put_async, 7);
  }
  QKCOMM_RESULT Disconnect(QKCOMM_HANDLE h, uint32_t) override {
    const Script s = Record(h, "disconnect");
    return Answer(h, s.disconnect, s.disconnect_async, 5);
  }
  QKCOMM_RESULT Cancel(QKCOMM_HANDLE h) override {
    // Only recorded; no notification follows a cancel.
    Record(h, "cancel");
    return QKCOMM_OK;
  }
  QKCOMM_RESULT CloseHTHandle(QKCOMM_HANDLE h) override {
    // Recorded so tests can count closes and see that every created handle was released.
    Record(h, "close");
    return 1;
  }

  // Returns a copy taken under the lock, so tests can inspect it while worker threads are still
  // calling in.
  std::map<QKCOMM_HANDLE, Handle> Handles() {
    std::lock_guard<std::mutex> lock(mu_);
    return handles_;
  }
  // Counts one call name over all handles, e.g. to wait until every connect has reached the
  // library.
  int Count(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto& [h, d] : handles_)
      for (const std::string& c : d.calls) n += c == call;
    return n;
  }
  // 0 refuses nothing; otherwise CreateHTHandle fails for that port.
  uint16_t refuse_port = 0;

 private:
  // The call is logged and its script chosen in the same locked step. The handle's address text is
  // looked up first, then its port, then the all-OK default.
  Script Record(QKCOMM_HANDLE h, const char* call) {
    std::lock_guard<std::mutex> lock(mu_);
    Handle& d = handles_[h];
    d.calls.push_back(call);
    auto a = by_address.find(GetText(d.head.ipaddr));
    if (a != by_address.end()) return a->second;
    auto p = by_port.find(d.head.port);
    return p != by_port.end() ? p->second : Script{};
  }
  QKCOMM_RESULT Answer(QKCOMM_HANDLE h, int now, int later, uint64_t code) {
    // Only a would-block answer gets a notification, and kNever suppresses it to model a result
    // that never arrives. An immediate result is returned with nothing posted.
    if (now == kWouldBlock && later != kNever) {
      QKCOMM_Param param;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The parameters are copied under the lock, and the post happens after it is released.
        param = handles_[h].param;
      }
      // The result is sign-extended through int64 into the 64-bit value, so negative result codes
      // arrive intact.
      qk::PostMessage(param.notify_window, param.notify_message, code,
                      static_cast<uint64_t>(static_cast<int64_t>(later)));
    }
    return now;
  }

  std::mutex mu_;
  QKCOMM_HANDLE next_ = 1;
  std::map<QKCOMM_HANDLE, Handle> handles_;
};

// Records what the core shows: one entry per listed item in names, types, res and checked, plus
// the button text and enabled states. PumpMessages dispatches the thread's pending posts, which is
// how the fake library's notifications reach the core.
class FakeView : public UCSearchView {
 public:
  void AppendItem(const std::string& name, const std::string& type) override {
    names.push_back(name);
    types.push_back(type);
    // A new item starts with empty result text and unchecked.
    res.emplace_back();
    checked.push_back(false);
  }
  // at() makes an out-of-range index from the core throw instead of writing past the list.
  void SetItemRes(int i, const std::string& text) override { res.at(i) = text; }
  void SetItemChecked(int i, bool on) override { checked.at(i) = on; }
  void SetCheckButtonText(const std::string& text) override { button = text; }
  void EnableCheckButton(bool on) override { check_enabled = on; }
  void EnableBackButton(bool on) override { back_enabled = on; }
  void PumpMessages() override { qk::ThreadQueue::Current().PumpPending(); }
  void EndDialog() override { ended = true; }

  std::vector<std::string> names, types, res;
  std::vector<bool> checked;
  std::string button;
  bool check_enabled = true, back_enabled = true, ended = false;
};

// Builds a list entry. Kind and port are narrowed to 16 bits, and the address text defaults to
// empty.
SCommTarget Target(int kind, const std::string& name, int port = 0, const std::string& address = "") {
  SCommTarget t;
  t.head.kind = static_cast<uint16_t>(kind);
  t.head.port = static_cast<uint16_t>(port);
  t.SetAddressText(address);
  t.name = name;
  return t;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Each test gets a fresh sandbox, fake library and settings file. The fake is installed globally
// in SetUp and removed in TearDown.
class UCSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    comm = std::make_shared<FakeComm>();
    SetCommLibrary(comm);
    settings.SysParam.PopupCommState = 1;
    settings.SysParam.AdjustTime = 0;
  }
  // Cleared so no later test reaches a library that is destroyed with this fixture.
  void TearDown() override { SetCommLibrary(nullptr); }

  // A core over `settings`, its items listed and all checked.
  std::unique_ptr<UCSearchCore> Open(int mode, bool check_all = true) {
    auto core = std::make_unique<UCSearchCore>(view, settings);
    core->mode = mode;
    // These fields are set before OnInitDialog lists the targets; check_all then checks every
    // listed item.
    core->search_timeout = 5;
    core->comm_timeout = 7;
    core->ni_port = ni_port;
    core->OnInitDialog();
    if (check_all) core->SetAllChecked(true);
    return core;
  }
  // Dispatches until the button offers a new check (a long wait at most).
  bool PumpUntilIdleButton() {
    return testing::PumpUntil([&] { return view.button == "接続確認"; });
  }
  // Runs the checks and dispatches until the run has ended.
  void RunToEnd(UCSearchCore& core) {
    // While the run lasts, the button offers cancel and Back is disabled. Both are restored once
    // every item has finished.
    core.OnCheckClicked();
    EXPECT_EQ(view.button, "キャンセル");
    EXPECT_FALSE(view.back_enabled);
    ASSERT_TRUE(PumpUntilIdleButton());
    EXPECT_TRUE(core.IsIdle());
    EXPECT_TRUE(view.back_enabled);
    EXPECT_TRUE(view.check_enabled);
  }

  testing::EngineSandbox sandbox;
  std::shared_ptr<FakeComm> comm;
  // Settings live in an ini file inside the sandbox, so each test starts from its own copy.
  CParamData settings{sandbox.root() + "/TesselDesk.ini"};
  FakeView view;
  // Port of the name service; tests that resolve names replace it with their local peer's port
  // before Open.
  uint16_t ni_port = 9;
};

TEST(UCSearchTables, ModeFilterTypesAndResults) {
  // For each kind: whether each mode lists it, and its type column text. RF is the only kind in
  // address mode, and RFSV, MODEM and SOCK appear in neither mode.
  struct {
    int kind;
    bool port_mode, address_mode;
    const char* type;
  } kinds[] = {
      {QKPORT_COM, true, false, "COM"}, {QKPORT_MODEM115K, true, false, "COM"}, {QKPORT_USB, true, false, "USB"},
      {QKPORT_LAN, true, false, "LAN"}, {QKPORT_RF, false, true, "無線"},      {QKPORT_RFSV, false, false, ""},
      {QKPORT_MODEM, false, false, ""}, {QKPORT_SOCK, false, false, ""},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(UCSearchCore::ModeTakesKind(UCSearchCore::kPortMode, k.kind), k.port_mode) << k.kind;
    EXPECT_EQ(UCSearchCore::ModeTakesKind(UCSearchCore::kAddressMode, k.kind), k.address_mode) << k.kind;
    EXPECT_EQ(UCSearchCore::TypeText(k.kind), k.type) << k.kind;
  }
  struct {
    int result;
    const char* res;
  } results[] = {
      {QKCOMM_OK, " OK "},          {QKCOMM_BIGDATA, "端末側ｴﾗｰ"}, {QKCOMM_INCOMPLETE, "端末側ｴﾗｰ"},
      {QKCOMM_TIMEOUT, " NG "},     {QKCOMM_OTHER, " NG "},        {QKCOMM_FILENOTFOUND, " NG "},
      {QKCOMM_CANCELED, " NG "},
  };
  // Only BIGDATA and INCOMPLETE map to the terminal-side error text; every other listed failure is
  // NG.
  for (const auto& r : results)
    EXPECT_EQ(UCSearchCore::ResText(UCSearchCore::StatusOfPutResult(r.result)), r.res) << r.result;
  EXPECT_EQ(UCSearchCore::ResText(UCSearchCore::kCancelled), "中止");
  EXPECT_EQ(UCSearchCore::ResText(UCSearchCore::kShown), "");
}

TEST_F(UCSearchTest, ListsTheTargetsOfItsModeInListOrder) {
  settings.ManualParam.targets = {Target(QKPORT_RF, "192.168.1.20"), Target(QKPORT_COM, "COM1", 1),
                                  Target(QKPORT_LAN, "192.168.1.5", 0, "192.168.1.5"),
                                  Target(QKPORT_RFSV, "HT-SV"), Target(QKPORT_USB, "USB(COM4)", 4),
                                  Target(QKPORT_MODEM115K, "MODEM(COM2)", 2), Target(QKPORT_RF, "HT-0021")};
  {
    auto core = Open(UCSearchCore::kPortMode, false);
    // Port mode keeps the COM, LAN, USB and MODEM115K entries in list order and skips RF and RFSV.
    EXPECT_EQ(view.names, (std::vector<std::string>{"COM1", "192.168.1.5", "USB(COM4)", "MODEM(COM2)"}));
    EXPECT_EQ(view.types, (std::vector<std::string>{"COM", "LAN", "USB", "COM"}));
    EXPECT_TRUE(core->IsIdle());
  }
  // A fresh view, so the second core's listing is not appended to the first.
  view = FakeView();
  auto core = Open(UCSearchCore::kAddressMode, false);
  EXPECT_EQ(view.names, (std::vector<std::string>{"192.168.1.20", "HT-0021"}));
  EXPECT_EQ(view.types, (std::vector<std::string>{"無線", "無線"}));

  // Check marks toggle by click and by the menu while idle.
  core->OnItemClicked(1);
  EXPECT_EQ(view.checked, (std::vector<bool>{false, true}));
  core->OnItemClicked(1);
  // An index past the list is ignored.
  core->OnItemClicked(7);  // no such item
  EXPECT_EQ(view.checked, (std::vector<bool>{false, false}));
  core->SetAllChecked(true);
  EXPECT_EQ(view.checked, (std::vector<bool>{true, true}));
}

TEST_F(UCSearchTest, EachCheckConnectsPutsTheFileAndDisconnects) {
  settings.ManualParam.targets = {Target(QKPORT_COM, "COM1", 1), Target(QKPORT_COM, "COM2", 2),
                                  Target(QKPORT_USB, "USB(COM3)", 3), Target(QKPORT_LAN, "LAN4", 4, "10.0.0.4"),
                                  Target(QKPORT_COM, "COM5", 5), Target(QKPORT_COM, "COM6", 6)};
  comm->by_port[2].connect_async = QKCOMM_TIMEOUT;
  comm->by_port[3].put_async = QKCOMM_BIGDATA;
  comm->by_port[4].put_async = QKCOMM_INCOMPLETE;
  comm->by_port[5].put_async = QKCOMM_TIMEOUT;
  auto core = Open(UCSearchCore::kPortMode, false);
  // Each click toggles one of items 0-4 from unchecked, leaving COM6 out of the run.
  for (int i : {0, 1, 2, 3, 4}) core->OnItemClicked(i);  // COM6 stays unchecked
  RunToEnd(*core);
  // COM2's connect times out (NG), USB and LAN fail at put with terminal errors, COM5's put times
  // out (NG), and unchecked COM6 keeps its initial text.
  EXPECT_EQ(view.res, (std::vector<std::string>{" OK ", " NG ", "端末側ｴﾗｰ", "端末側ｴﾗｰ", " NG ", "----"}));

  auto handles = comm->Handles();
  ASSERT_EQ(handles.size(), 5u);
  std::set<std::string> folders;
  int n = 0;
  for (auto& [h, d] : handles) {
    SCOPED_TRACE(d.head.port);
    EXPECT_EQ(d.param.notify_window, core->handle());
    // Handles are created in list order, so the n-th handle gets message base+n and the file
    // _SFILEnn.DAT, with n as two digits.
    EXPECT_EQ(d.param.notify_message, UCSearchCore::kFirstNotifyMessage + n);
    EXPECT_EQ(GetText(d.param.send_folder), sandbox.data() + "/");
    EXPECT_EQ(d.param.progress_mode, 1);
    EXPECT_EQ(d.param.set_clock, 0);
    if (d.head.port == 2) {
      EXPECT_EQ(d.calls, (std::vector<std::string>{"connect", "close"})) << "not connected: no disconnect";
    } else {
      EXPECT_EQ(d.calls, (std::vector<std::string>{"connect", "put", "disconnect", "close"}));
      EXPECT_EQ(d.put_terminal, "__CRADLE.TXT");
      EXPECT_EQ(d.put_local.substr(d.put_local.rfind('/') + 1), qk::strings::Printf("_SFILE%02d.DAT", n));
      // Each file holds the target's name followed by CRLF.
      EXPECT_EQ(d.put_content, settings.ManualParam.targets[n].name + "\r\n");
      EXPECT_EQ(d.folder_mode, 0700u) << "a private folder";
      folders.insert(d.put_local.substr(0, d.put_local.rfind('/')));
    }
    ++n;
  }
  EXPECT_EQ(GetText(handles[4].head.ipaddr), "10.0.0.4");
  // All files of one run share one folder under the sandbox temp area, and the folder is removed
  // with them when the run ends.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders.begin()->rfind(sandbox.temp() + "/", 0), 0u);
  EXPECT_TRUE(qk::testing::ListDir(*folders.begin()).empty());
  EXPECT_FALSE(Exists(*folders.begin())) << "the run's folder goes with its files";

  // A second run starts from "----" again and takes a fresh folder.
  comm->by_port[2].connect_async = QKCOMM_OK;
  RunToEnd(*core);
  EXPECT_EQ(view.res[1], " OK ");
}

TEST_F(UCSearchTest, CallsThatFailAtOnceCompleteTheirItem) {
  settings.ManualParam.targets = {Target(QKPORT_COM, "COM1", 1), Target(QKPORT_COM, "COM2", 2),
                                  Target(QKPORT_COM, "COM3", 3), Target(QKPORT_COM, "COM4", 4)};
  // These results come back at once instead of would-block. A failed connect leaves only a close,
  // a failed put still disconnects, and a failed disconnect after a good put leaves OK.
  comm->by_port[1].connect = QKCOMM_NOTFOUND;
  comm->by_port[2].put = QKCOMM_NETDOWN;
  comm->by_port[3].put = QKCOMM_BIGDATA;
  comm->by_port[4].disconnect = QKCOMM_NOTCONNECT;  // so no notification follows
  auto core = Open(UCSearchCore::kPortMode);
  RunToEnd(*core);
  EXPECT_EQ(view.res, (std::vector<std::string>{" NG ", " NG ", "端末側ｴﾗｰ", " OK "}));
  auto handles = comm->Handles();
  EXPECT_EQ(handles[1].calls, (std::vector<std::string>{"connect", "close"}));
  EXPECT_EQ(handles[2].calls, (std::vector<std::string>{"connect", "put", "disconnect", "close"}));
  EXPECT_EQ(handles[4].calls, (std::vector<std::string>{"connect", "put", "disconnect", "close"}));
}

TEST_F(UCSearchTest, CancelDuringThreeConnectsClosesEveryHandleAndDeletesEveryFile) {
  settings.ManualParam.targets = {Target(QKPORT_COM, "COM1", 1), Target(QKPORT_USB, "USB(COM2)", 2),
                                  Target(QKPORT_LAN, "LAN3", 3, "10.0.0.3")};
  // No connect result ever arrives, so all three checks stay running until cancelled.
  for (int port : {1, 2, 3}) comm->by_port[port].connect_async = kNever;
  auto core = Open(UCSearchCore::kPortMode);
  core->OnCheckClicked();
  EXPECT_EQ(view.res, (std::vector<std::string>{"確認中", "確認中", "確認中"}));
  // One file per checked item is written when the run starts, before any connect.
  const std::string folder = core->TempFolder();
  EXPECT_EQ(qk::testing::ListDir(folder).size(), 3u);
  // Connects run on worker threads, so the test polls for up to 60 s until all three have reached
  // the library before cancelling.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (comm->Count("connect") < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(comm->Count("connect"), 3);
  core->OnItemClicked(0);  // not while checking
  core->SetAllChecked(false);
  EXPECT_EQ(view.checked, (std::vector<bool>{true, true, true}));

  core->OnCheckClicked();  // "キャンセル": returns once every worker has ended
  EXPECT_TRUE(core->IsIdle());
  EXPECT_EQ(view.res, (std::vector<std::string>{"中止", "中止", "中止"}));
  EXPECT_EQ(view.button, "接続確認");
  EXPECT_TRUE(view.check_enabled);
  EXPECT_TRUE(view.back_enabled);
  // Each handle sees cancel and then close, each item shows the cancelled text, and the run's
  // files and folder are gone.
  for (auto& [h, d] : comm->Handles())
    EXPECT_EQ(d.calls, (std::vector<std::string>{"connect", "cancel", "close"})) << h;
  EXPECT_TRUE(qk::testing::ListDir(folder).empty());
  EXPECT_FALSE(Exists(folder));

  // A close request while checks run cancels them the same way first.
  core->OnCheckClicked();
  ASSERT_EQ(view.button, "キャンセル");
  // Back during a run cancels the three new handles first, bringing closes to 3+3=6, and then ends
  // the dialog.
  core->OnBackClicked();
  EXPECT_TRUE(view.ended);
  EXPECT_TRUE(core->IsIdle());
  EXPECT_EQ(comm->Count("close"), 6);
  EXPECT_FALSE(Exists(core->TempFolder()));

  // Destroyed while checks run (the program ending): the same clean-up.
  ASSERT_TRUE(PumpUntilIdleButton());
  core->OnCheckClicked();
  ASSERT_EQ(view.button, "キャンセル");
  const std::string last = core->TempFolder();
  // Destroying the core mid-run closes the third run's three handles, bringing closes to 9, and
  // removes that run's folder.
  core.reset();
  EXPECT_EQ(comm->Count("close"), 9);
  EXPECT_FALSE(Exists(last));
}

TEST_F(UCSearchTest, NoItemCheckedFlipsTheButtonAndCreatesNothing) {
  settings.ManualParam.targets = {Target(QKPORT_COM, "COM1", 1)};
  auto core = Open(UCSearchCore::kPortMode, false);
  // With nothing checked the run ends at once: no handle or file is made, and items keep their
  // initial text.
  RunToEnd(*core);
  EXPECT_EQ(view.res, (std::vector<std::string>{"----"}));
  EXPECT_TRUE(comm->Handles().empty());
  core->OnBackClicked();
  EXPECT_TRUE(view.ended);
}

TEST_F(UCSearchTest, AtMostOneThousandChecks) {
  // 1001 targets, each failing at connect so the run finishes quickly.
  for (int i = 1; i <= 1001; ++i) settings.ManualParam.targets.push_back(Target(QKPORT_COM, "COM" + std::to_string(i), i));
  for (int i = 1; i <= 1001; ++i) comm->by_port[i].connect = QKCOMM_NOTFOUND;  // fail fast
  auto core = Open(UCSearchCore::kPortMode);
  RunToEnd(*core);
  auto handles = comm->Handles();
  // Only the first 1000 items are checked. Handle 1000 gets message base+999, and the 1001st item
  // stays untouched.
  ASSERT_EQ(handles.size(), 1000u);
  EXPECT_EQ(handles.rbegin()->second.param.notify_message, UCSearchCore::kFirstNotifyMessage + 999);
  EXPECT_EQ(comm->Count("close"), 1000);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(view.res[i], " NG ") << i;
  EXPECT_EQ(view.res[1000], "----");
}

TEST_F(UCSearchTest, TerminalNamesAreResolvedAtTheLocalService) {
  addrkeeper::testing::LoopbackQueryService service;
  ASSERT_TRUE(service.Started());
  // The loopback service answers only for HT-0021, with 192.168.10.21.
  service.Register({192, 168, 10, 21}, "HT-0021");
  ni_port = service.Port();
  settings.ManualParam.targets = {Target(QKPORT_RF, "HT-0021", 5000), Target(QKPORT_RF, "HT-9999", 5000),
                                  Target(QKPORT_RF, "192.168.1.30", 5000, "192.168.1.30"),
                                  Target(QKPORT_RF, "192.168.1.31", 5000, "192.168.1.31")};
  auto core = Open(UCSearchCore::kAddressMode);
  // The third target leaves the list after the dialog listed it: its item is
  // skipped, never checked with another target's address.
  settings.ManualParam.targets.erase(settings.ManualParam.targets.begin() + 2);
  RunToEnd(*core);
  // A name the service does not know is NG without a handle, so nothing
  // connects to 0.0.0.0 (which would reach this PC).
  EXPECT_EQ(view.res, (std::vector<std::string>{" OK ", " NG ", "----", " OK "}));
  std::map<std::string, FakeComm::Handle> by_address;
  for (auto& [h, d] : comm->Handles()) by_address[GetText(d.head.ipaddr)] = d;
  ASSERT_EQ(by_address.size(), 2u);
  ASSERT_EQ(by_address.count("192.168.10.21"), 1u);
  ASSERT_EQ(by_address.count("192.168.1.31"), 1u);
  const FakeComm::Handle& named = by_address["192.168.10.21"];
  // The resolved address takes the place of the name, while the port given in the target is kept.
  EXPECT_EQ(named.head.port, 5000);
  EXPECT_EQ(named.put_content, "HT-0021\r\n");
  EXPECT_EQ(named.calls, (std::vector<std::string>{"connect", "put", "disconnect", "close"}));
  // Each check has its own notify message, in list order.
  EXPECT_EQ(named.param.notify_message, UCSearchCore::kFirstNotifyMessage + 0);
  EXPECT_EQ(named.param.notify_window, core->handle());
  EXPECT_EQ(by_address["192.168.1.31"].param.notify_message, UCSearchCore::kFirstNotifyMessage + 2);
  EXPECT_EQ(by_address["192.168.1.31"].put_content, "192.168.1.31\r\n");
  EXPECT_TRUE(qk::testing::ListDir(core->TempFolder()).empty());
}

// A Name-IP peer that holds each query until the test lets it answer.
class HeldNameService {
 public:
  explicit HeldNameService(addrkeeper::IPv4 address) : address_(address) {}
  ~HeldNameService() { Release(); }
  uint16_t Port() const { return peer_.Port(); }
  // Waits until a query arrived (it is then pending: nothing answered yet).
  bool WaitQuery() { return !peer_.WaitReceived(1).empty(); }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void Answer(const std::vector<uint8_t>& req, uint16_t port, addrkeeper::CUDPSocket& socket) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The wait is capped at 60 s, so a test that never releases cannot hold the peer's thread
      // forever.
      cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    }
    addrkeeper::NIRequest r;
    // A datagram that does not parse as a request is dropped unanswered.
    if (addrkeeper::ParseNIRequest(req.data(), req.size(), &r) != addrkeeper::kNIOk) return;
    std::vector<uint8_t> answer = addrkeeper::BuildNIDatagram(r.command, address_, r.name);
    // The reply, which pairs the requested name with the held address, goes to the loopback
    // address at the port the query came from.
    socket.SendTo("127.0.0.1", port, answer.data(), answer.size());
  }

  addrkeeper::IPv4 address_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Declared last, so it is built after the mutex, condition and flag its callback uses, and
  // destroyed before them.
  addrkeeper::testing::ScriptedPeer peer_{
      [this](const std::vector<uint8_t>& req, uint16_t port, addrkeeper::CUDPSocket& s) { Answer(req, port, s); }};
};

TEST_F(UCSearchTest, ANameResolvesWhileTheWindowThreadGoesOn) {
  HeldNameService service({192, 168, 10, 21});
  ni_port = service.Port();
  settings.ManualParam.targets = {Target(QKPORT_RF, "HT-0021", 5000)};
  auto core = Open(UCSearchCore::kAddressMode);
  // OnCheckClicked returns before the name is resolved, because resolution runs off the window
  // thread.
  core->OnCheckClicked();
  // Back on the window's thread with the name still unresolved: the item and
  // the button already say that the check runs.
  EXPECT_EQ(view.res, (std::vector<std::string>{"確認中"}));
  EXPECT_EQ(view.button, "キャンセル");
  ASSERT_TRUE(service.WaitQuery());
  // No handle exists until the name resolves.
  EXPECT_TRUE(comm->Handles().empty()) << "no handle before the name resolved";
  service.Release();
  ASSERT_TRUE(PumpUntilIdleButton());
  EXPECT_EQ(view.res, (std::vector<std::string>{" OK "}));
  auto handles = comm->Handles();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(GetText(handles.begin()->second.head.ipaddr), "192.168.10.21");
}

TEST_F(UCSearchTest, NoNameServiceIsNgWithoutAConnection) {
  // A peer that receives queries and never answers, so every resolution times out.
  addrkeeper::testing::ScriptedPeer silent;  // receives, never answers
  ni_port = silent.Port();
  settings.ManualParam.targets = {Target(QKPORT_RF, "HT-0021", 5000), Target(QKPORT_RF, "HT-0022", 5000)};
  auto core = Open(UCSearchCore::kAddressMode);
  core->OnCheckClicked();
  EXPECT_EQ(view.res, (std::vector<std::string>{"確認中", "確認中"}));
  ASSERT_TRUE(PumpUntilIdleButton());
  EXPECT_EQ(view.res, (std::vector<std::string>{" NG ", " NG "}));
  EXPECT_TRUE(comm->Handles().empty());
  // Two names with three tries each give six datagrams.
  EXPECT_EQ(silent.WaitReceived(6).size(), 6u) << "three tries per name";
  EXPECT_TRUE(qk::testing::ListDir(core->TempFolder()).empty());

  // Cancelled while the names resolve: "中止", still without a handle.
  core->OnCheckClicked();
  ASSERT_EQ(view.button, "キャンセル");
  // The second run is cancelled while both names are still being queried, so still no handle is
  // created.
  core->OnCheckClicked();
  EXPECT_EQ(view.res, (std::vector<std::string>{"中止", "中止"}));
  EXPECT_TRUE(comm->Handles().empty());
}

TEST_F(UCSearchTest, AHandleOrFileThatCannotBeMadeSkipsOnlyItsItem) {
  settings.ManualParam.targets = {Target(QKPORT_COM, "COM1", 1), Target(QKPORT_COM, "COM2", 2)};
  // COM1's handle creation is refused, so its item is skipped with its initial text while COM2
  // still runs.
  comm->refuse_port = 1;
  auto core = Open(UCSearchCore::kPortMode);
  RunToEnd(*core);
  EXPECT_EQ(view.res, (std::vector<std::string>{"----", " OK "}));

  // No private folder can be made: the check fails without connecting and
  // its handle is closed.
  const std::string blocker = sandbox.root() + "/not-a-folder";
  qk::testing::WriteAll(blocker, "x");
  ::setenv("TMPDIR", (blocker + "/tmp").c_str(), 1);
  comm->refuse_port = 0;
  RunToEnd(*core);
  EXPECT_EQ(view.res, (std::vector<std::string>{" NG ", " NG "}));
  for (auto& [h, d] : comm->Handles()) {
    // Handle 1 is COM2's from the first run, since the refused COM1 got 0 without using a number;
    // the later handles were only closed.
    if (h > 1) {
      EXPECT_EQ(d.calls, (std::vector<std::string>{"close"})) << h;
    }
  }
}

}  // namespace
}  // namespace tesseldesk::ui
