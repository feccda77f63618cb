// The listen page's logic with a fake widget inside a real view and
// document (fake host), a scripted communication library and a fake unit
// search: its checks, storing, the run setting, the state display, the
// automatic exit after one terminal, the USB search and the list commands.
#include "tesseldesk/ui/logic/listen_comm_dlg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "commcore/transport/host_messages.h"
#include "platform/ini_profile.h"
#include "platform/testing/files.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/tests/fake_comm.h"
#include "tesseldesk/ui/logic/target_registration.h"
#include "tesseldesk/ui/logic/target_registration_dialogs.h"
#include "tesseldesk/ui/logic/tests/blocked_settings.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"

namespace tesseldesk::ui {
namespace {

using tesseldesk::testing::PumpUntil;
using tesseldesk::testing::Target;
using tesseldesk::testing::Unit;
using tesseldesk::testing::Wireless;

// Stands in for the widget: the page reads and writes `controls` directly, each refill of the list
// is counted in `fills`, and the registration dialog runs whatever `registration` holds.
class FakeListenView : public ListenPageView {
 public:
  void ReadControls(ListenControls* c) override { *c = controls; }
  void WriteControls(const ListenControls& c) override { controls = c; }
  void FillTargetList(const std::vector<ListenListRow>& r) override {
    rows = r;
    ++fills;
  }
  void SetItemChecked(int index, bool checked) override {
    rows.at(static_cast<std::size_t>(index)).checked = checked;
  }
  void ShowModemCheck(bool show) override { modem_shown = show; }
  void SetStatePicture(int id) override { picture = id; }
  void SetBusyLayout(bool b) override {
    busy = b;
    // The busy layout also sets the start button to the opposite of `busy`, so tests can read the
    // button's state after a single call.
    start_enabled = !b;
  }
  void EnableStartButton(bool enable) override { start_enabled = enable; }
  int BrowseFolder(const std::string& start, std::string* chosen) override {
    browsed_from = start;
    // With no answer set, this acts as a cancelled browse: it returns 2 and leaves `chosen`
    // untouched.
    if (!browse_answer) return 2;
    *chosen = *browse_answer;
    return 1;
  }
  bool RunTargetRegistration(int mode, const std::function<void()>& on_saved) override {
    registration_modes.push_back(mode);
    // With no `registration` set, the dialog counts as cancelled: it returns false and never calls
    // `on_saved`.
    return registration ? registration(on_saved) : false;
  }
  void ShowErrText(const std::string& text) override { err_texts.push_back(text); }

  // The names of the rows that are checked.
  std::vector<std::string> Checked() const {
    std::vector<std::string> out;
    for (const ListenListRow& r : rows)
      if (r.checked) out.push_back(r.name);
    return out;
  }

  ListenControls controls;
  std::vector<ListenListRow> rows;
  int fills = 0;
  bool modem_shown = false;
  int picture = 0;
  bool busy = false;
  bool start_enabled = true;
  std::optional<std::string> browse_answer;
  std::string browsed_from;
  std::vector<int> registration_modes;
  std::function<bool(const std::function<void()>&)> registration;
  std::vector<std::string> err_texts;
};

class FakeEnumerator : public UnitEnumerator {
 public:
  // A bit that was never set up gives an empty list, because operator[] inserts an empty vector
  // for it.
  std::vector<QKCOMM_HTInfo> Units(uint32_t bit) override { return units[bit]; }
  std::map<uint32_t, std::vector<QKCOMM_HTInfo>> units;
};

// The launcher: records what the view does to its exit button.
class LauncherProbe : public IViewPage {
 public:
  void EnableExitButton(bool enable) override { exit_enabled = enable; }
  bool exit_enabled = true;
};

// Returns a copy with Select set. The second argument also takes a bool (i < c.selected), which
// converts to 1 or 0.
SCommTarget Selected(SCommTarget t, int select = 1) {
  t.Select = select;
  return t;
}

// A real view and document on a fake host with the listen page (and a
// launcher probe); the settings file is written before the view loads it.
class ListenRig {
 public:
  // The constructor only builds the document and view; the settings file is written, and the pages
  // are made, in Start.
  ListenRig() : doc(sandbox.SettingsPath()), view(doc, host, host.clock) {
    send = sandbox.box.root() + "/send/";
    recv = sandbox.box.root() + "/recv/";
  }
  ~ListenRig() {
    // This runs before any member is destroyed, so the scripted library still exists while
    // listening stops and the page is pumped to idle.
    if (page != nullptr && page->IsBusy()) {
      page->StopAll();
      PumpUntil([this] { return !page->IsBusy(); });
    }
  }

  // The listen settings before the start: folders of the sandbox, then
  // `edit`. With `scripted_comm` the page listens through a scripted
  // library (installed after the settings were read).
  void Start(const std::function<void(CParamData::CListenCommParam&)>& edit = nullptr,
             bool scripted_comm = false) {
    CParamData file(sandbox.SettingsPath());
    file.ListenParam.RecvDir = recv;
    file.ListenParam.SendDir = send;
    if (edit) edit(file.ListenParam);
    ASSERT_TRUE(file.SaveAll());
    // The factory makes a probe for the launcher page and the real listen page (on the fake unit
    // search) for kPageListen; every other page number gets nothing.
    ASSERT_TRUE(view.OnInitialUpdate([this](int n) -> std::unique_ptr<IViewPage> {
      if (n == kPageLauncher) {
        auto p = std::make_unique<LauncherProbe>();
        launcher = p.get();
        return p;
      }
      if (n != kPageListen) return nullptr;
      auto p = std::make_unique<CListenCommDlg>(view, doc, &units);
      if (!p->Create()) return nullptr;
      p->SetView(&fake);
      page = p.get();
      return p;
    }));
    view.ShowPage(kPageListen);
    if (scripted_comm) comm = std::make_unique<tesseldesk::testing::ScopedFakeComm>();
  }
  // Only valid after Start(..., true); otherwise `comm` is null.
  tesseldesk::testing::FakeComm& Comm() { return *comm->fake; }
  const std::vector<std::string>& Asked() {
    asked.clear();
    // Rebuilt on every call from the prompter's record: only the texts, in the order they were
    // asked, without their types.
    for (const auto& [text, type] : sandbox.prompter->asked) asked.push_back(text);
    return asked;
  }
  // Replaces the queue of answers the prompter gives to the next boxes.
  void Answer(std::initializer_list<int> answers) { sandbox.prompter->answers.assign(answers); }
  bool WaitIdle() {
    return PumpUntil([this] { return !page->IsBusy(); });
  }

  testing::ViewSandbox sandbox;
  testing::FakeHost host;
  CTesselDeskDoc doc;
  CTesselDeskView view;
  FakeListenView fake;
  FakeEnumerator units;
  LauncherProbe* launcher = nullptr;
  CListenCommDlg* page = nullptr;
  std::string send, recv;
  std::vector<std::string> asked;
  // Goes first, after the destructor stopped listening.
  std::unique_ptr<tesseldesk::testing::ScopedFakeComm> comm;
};

std::string Cwd() {
  char buffer[4096];
  // Returns empty if getcwd fails; it is used to build the absolute path that a relative receive
  // folder is expected to become.
  return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

// ------------------------------------------------------------ checks

TEST(ListenPage, ValidationTable) {
  // `settings` edits the stored file before the start and `controls` edits the widget after it, so
  // both the loaded values and typed values go through Validate; `messages` are the boxes
  // expected, in order.
  struct Case {
    const char* what;
    std::function<void(CParamData::CListenCommParam&, const std::string& root)> settings;
    std::function<void(ListenControls&, const std::string& root)> controls;
    std::vector<std::string> messages;  // empty: valid
  };
  const Case cases[] = {
      {"valid", nullptr, nullptr, {}},
      {"nothing checked",
       [](auto& p, auto&) { p.targets[0].Select = 0; },
       nullptr,
       {"接続先を指定してください。"}},
      {"receive folder empty",
       nullptr,
       [](auto& c, auto&) { c.RecvDir = ""; },
       {"受信フォルダのパスを指定してください。"}},
      {"empty stored receive folder is not the root",
       [](auto& p, auto&) { p.RecvDir = ""; },
       nullptr,
       {"受信フォルダのパスを指定してください。"}},
      {"receive folder with a wildcard",
       nullptr,
       [](auto& c, auto& root) { c.RecvDir = root + "/a*b/"; },
       {"受信フォルダの指定に誤りがあります。"}},
      {"send folder empty",
       nullptr,
       [](auto& c, auto&) { c.SendDir = ""; },
       {"送信フォルダのパスを指定してください。"}},
      {"send folder is a file",
       nullptr,
       [](auto& c, auto& root) { c.SendDir = root + "/plain_file"; },
       {"送信フォルダの指定に誤りがあります。"}},
      {"both folders bad: the first failure only",
       nullptr,
       [](auto& c, auto&) { c.RecvDir = c.SendDir = ""; },
       {"受信フォルダのパスを指定してください。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListenRig rig;
    const std::string root = rig.sandbox.box.root();
    // A plain file, so the "send folder is a file" case has something to point at.
    std::ofstream(root + "/plain_file") << "x";
    rig.Start([&](auto& p) {
      // COM1 is the only checked target, which lets "nothing checked" clear the one selection.
      p.targets = {Selected(Target(QKPORT_COM, "COM1")), Target(QKPORT_USB, "USB(COM2)")};
      if (c.settings) c.settings(p, root);
    });
    if (c.controls) c.controls(rig.fake.controls, root);
    // Validate returns 1 only when no box was shown; with both folders empty it stops at the first
    // failure, so only the receive folder's message appears.
    EXPECT_EQ(rig.page->Validate(), c.messages.empty() ? 1 : 0);
    EXPECT_EQ(rig.Asked(), c.messages);
  }
}

TEST(ListenPage, StartWithoutCheckedTargetStartsNothing) {
  ListenRig rig;
  rig.Start([](auto& p) { p.targets = {Target(QKPORT_COM, "COM1")}; }, true);
  rig.page->OnStartClicked();
  EXPECT_EQ(rig.Asked(), std::vector<std::string>{"接続先を指定してください。"});
  EXPECT_FALSE(rig.page->IsBusy());
  // The check refuses the start before any handle is made in the scripted library.
  EXPECT_EQ(rig.Comm().Count("CreateHTHandle"), 0);
}

// ------------------------------------------------------------ storing

TEST(ListenPage, StoreTakesFullPathsChecksAndKeepsTargetRecords) {
  ListenRig rig;
  SCommTarget lan = Target(QKPORT_LAN, "192.168.1.9");
  lan.head.port = 5001;
  lan.head.id = 42;
  // Gives the wireless target its own port, id and address, so the save can be shown to keep the
  // whole record and not just the Select flag.
  lan.SetAddressText("192.168.1.9");
  rig.Start([&](auto& p) {
    p.targets = {Selected(Target(QKPORT_COM, "COM1")), Target(QKPORT_USB, "USB(COM2)"), lan};
    p.GetSameFile = 1;
  });
  // The start copies stored values into the controls, and loading them leaves the document
  // unmodified.
  EXPECT_EQ(rig.fake.controls.GetSameFile, 1);
  EXPECT_EQ(rig.fake.controls.RecvDir, rig.recv);
  EXPECT_FALSE(rig.doc.IsModified());

  rig.page->OnItemClicked(0);  // off
  rig.page->OnItemClicked(2);  // on
  EXPECT_TRUE(rig.doc.IsModified());
  // On save this becomes absolute under the working directory, with a trailing '/' added.
  rig.fake.controls.RecvDir = "typed/recv";  // relative, without the trailing '/'
  rig.fake.controls.GetSameFile = 2;
  rig.fake.controls.AutoStartup = 1;
  rig.fake.controls.ExistSubRecvDir = 1;
  ASSERT_EQ(rig.page->Save(), 1);
  EXPECT_FALSE(rig.doc.IsModified());

  CParamData saved(rig.sandbox.SettingsPath());
  saved.LoadAll();
  const auto& p = saved.ListenParam;
  EXPECT_EQ(p.RecvDir, Cwd() + "/typed/recv/");
  EXPECT_EQ(p.SendDir, rig.send);
  EXPECT_EQ(p.GetSameFile, 2);
  EXPECT_EQ(p.AutoStartup, 1);
  EXPECT_EQ(p.ExistSubRecvDir, 1);
  ASSERT_EQ(p.targets.size(), 3u);
  EXPECT_EQ(p.targets[0].Select, 0);
  EXPECT_EQ(p.targets[2].Select, 1);
  EXPECT_EQ(p.targets[2].head.id, 42) << "a stored target keeps its record";
  EXPECT_EQ(p.targets[2].AddressText(), "192.168.1.9");
}

// Every save the operator asks for tells a write the file refuses; the
// settings stay as the file had them, and the page keeps what was typed,
// marked unsaved, so the next press asks again. 開始 listens all the same,
// on the page's values. Once the file takes them, 保存 writes them.
TEST(ListenPage, ARefusedSaveIsToldAndThePageKeepsItsValues) {
  ListenRig rig;
  rig.Start(
      [](auto& p) {
        p.targets = {Selected(Wireless("127.0.0.1", 5000)), Wireless("127.0.0.2", 5001, 0)};
      },
      true);
  // From here the settings file refuses writes until Unblock is called.
  testing::BlockedSettings blocked(rig.sandbox.SettingsPath());
  rig.fake.controls.AutoStartup = 1;
  rig.fake.controls.RecvDir = rig.send;
  rig.page->OnControlEdited();
  // Row 1 starts unchecked, as `kept` shows from its stored Select of 0, so this click checks it
  // only on the page.
  rig.page->OnItemClicked(1);
  // After each press the page still holds the edits, stays on the listen page and is marked
  // unsaved, while the document's stored values are unchanged.
  auto kept = [&] {
    EXPECT_TRUE(rig.doc.IsModified());
    EXPECT_EQ(rig.view.CurrentPageNumber(), kPageListen);
    EXPECT_EQ(rig.fake.controls.AutoStartup, 1);
    EXPECT_EQ(rig.fake.controls.RecvDir, rig.send);
    EXPECT_EQ(rig.fake.Checked(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    const CParamData::CListenCommParam& stored = rig.doc.Params().ListenParam;
    EXPECT_EQ(stored.AutoStartup, 0);
    EXPECT_EQ(stored.RecvDir, rig.recv);
    EXPECT_EQ(stored.targets.at(1).Select, 0);
  };
  const std::string question = "設定内容が変更されています。設定を保存しますか？";
  // Each press gets its own queued answers and the boxes it should raise, in order, with the
  // refusal reported as "refused" by blocked.Kinds.
  const struct {
    const char* what;
    std::function<void()> press;
    std::vector<int> answers;
    std::vector<std::string> boxes;
  } presses[] = {
      {"保存", [&] { rig.page->OnSaveClicked(); }, {IDOK}, {"refused"}},
      {"トップへ, はい", [&] { rig.page->OnTopClicked(); }, {IDYES, IDOK}, {question, "refused"}},
      {"トップへ again asks again",
       [&] { rig.page->OnTopClicked(); },
       {IDYES, IDOK},
       {question, "refused"}},
      {"削除, はい",
       [&] { rig.page->OnResetClicked(); },
       {IDYES, IDOK},
       {"設定を削除しますか？", "refused"}},
  };
  for (const auto& p : presses) {
    SCOPED_TRACE(p.what);
    // The record is cleared first so that only this press's boxes are compared.
    rig.sandbox.prompter->asked.clear();
    rig.sandbox.prompter->answers.assign(p.answers.begin(), p.answers.end());
    p.press();
    EXPECT_EQ(blocked.Kinds(rig.sandbox.prompter->asked), p.boxes);
    kept();
  }

  // 開始, はい: told, then listening on the page's values; the settings
  // keep theirs.
  rig.sandbox.prompter->asked.clear();
  // IDYES answers the save question and IDOK closes the refusal box.
  rig.Answer({IDYES, IDOK});
  rig.page->OnStartClicked();
  EXPECT_EQ(blocked.Kinds(rig.sandbox.prompter->asked),
            (std::vector<std::string>{question, "refused"}));
  ASSERT_TRUE(rig.page->IsBusy());
  kept();
  // The run takes its folders and checks from the page, not from the stored settings.
  EXPECT_EQ(rig.page->setting.RecvDir, rig.send);
  ASSERT_EQ(rig.page->targets.size(), 2u);
  EXPECT_EQ(rig.page->targets[1].Select, 1);
  // Two handles are created, one for each checked target.
  ASSERT_TRUE(PumpUntil([&] { return rig.Comm().Count("CreateHTHandle") == 2; }));
  rig.page->OnStopClicked();
  ASSERT_TRUE(rig.WaitIdle());

  blocked.Unblock();
  rig.sandbox.prompter->asked.clear();
  rig.page->OnSaveClicked();
  // With the block removed the save asks nothing, and the values reach the file under the
  // TermServerParam section.
  EXPECT_TRUE(rig.sandbox.prompter->asked.empty());
  EXPECT_FALSE(rig.doc.IsModified());
  const std::string path = rig.sandbox.SettingsPath();
  EXPECT_EQ(qk::ini::GetInt(path, "TermServerParam", "AutoStartup", 0), 1);
  EXPECT_EQ(qk::ini::GetString(path, "TermServerParam", "RecvDir", ""), rig.send);
  EXPECT_EQ(rig.doc.Params().ListenParam.targets.at(1).Select, 1);
}

TEST(ListenPage, TargetMatchingAcrossComAndModem) {
  const std::vector<SCommTarget> list = {Target(QKPORT_USB, "USB(COM3)"),
                                         Target(QKPORT_MODEM115K, "MODEM(COM3)"),
                                         Target(QKPORT_COM, "COM4")};
  // A COM query finds the modem listed on the same port, and a modem query finds the plain COM
  // port, so the two kinds match across each other by port name. "COM30" finding nothing shows
  // that "COM3" is not matched as a prefix.
  EXPECT_EQ(FindListedTarget(list, Target(QKPORT_COM, "COM3")), &list[1]);
  EXPECT_EQ(FindListedTarget(list, Target(QKPORT_MODEM115K, "MODEM(COM4)")), &list[2]);
  EXPECT_EQ(FindListedTarget(list, Target(QKPORT_USB, "USB(COM3)")), &list[0]);
  EXPECT_EQ(FindListedTarget(list, Target(QKPORT_USB, "usb(COM3)")), nullptr)
      << "names compare byte for byte";
  EXPECT_EQ(FindListedTarget(list, Target(QKPORT_COM, "COM30")), nullptr);
  // A modem's key is its name plus "COM", a wireless key is its name plus "無線", and a socket
  // target's key is just its name.
  EXPECT_EQ(TargetKey(Target(QKPORT_MODEM115K, "MODEM(COM3)")), "MODEM(COM3)COM");
  EXPECT_EQ(TargetKey(Target(QKPORT_RF, "HT-1")), "HT-1無線");
  EXPECT_EQ(TargetKey(Target(QKPORT_SOCK, "x")), "x");
}

// ------------------------------------------------------------ listening

TEST(ListenPage, RunSettingTurnsComIntoModemAndWirelessIntoSocketServerForTheRunOnly) {
  ListenRig rig;
  SCommTarget com = Selected(Target(QKPORT_COM, "COM1"));
  com.head.port = 1;
  rig.Start(
      [&](auto& p) {
        p.targets = {com, Target(QKPORT_USB, "USB(COM2)"), Selected(Wireless("127.0.0.1", 5000))};
        p.ModemModeEnable = 1;
        p.SocketServerMode = 1;
        // The DisableCloseOnListening setting is on here, and the close box is greyed while
        // listening.
        p.DisableCloseOnListening = 1;
        p.GetSameFile = 2;
      },
      true);
  rig.page->OnStartClicked();
  EXPECT_TRUE(rig.Asked().empty());
  EXPECT_FALSE(rig.fake.start_enabled);
  EXPECT_FALSE(rig.host.close_enabled) << "listening greys the close box";
  EXPECT_FALSE(rig.launcher->exit_enabled);
  ASSERT_TRUE(PumpUntil([&] { return rig.page->LastState() == kCommStateListening; }));
  EXPECT_EQ(rig.fake.picture, kPictureListening);
  EXPECT_TRUE(rig.fake.busy);

  std::map<uint16_t, QKCOMM_HTInfo> infos;
  std::map<uint16_t, QKCOMM_Param> params;
  for (const auto& call : rig.Comm().Calls()) {
    // Failed creates (handle 0) are skipped; the rest are indexed by port: 1 for the COM target
    // and 5000 for the wireless one.
    if (call.op != "CreateHTHandle" || call.handle == 0) continue;
    infos[rig.Comm().InfoOf(call.handle).port] = rig.Comm().InfoOf(call.handle);
    params[rig.Comm().InfoOf(call.handle).port] = rig.Comm().ParamOf(call.handle);
  }
  // The USB row is not checked, so only two handles exist.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1].kind, QKPORT_MODEM);
  EXPECT_EQ(infos[5000].kind, QKPORT_RFSV);
  EXPECT_EQ(params[1].notify_window, rig.page->handle());
  // The notify message follows the position in the list: 0x914 for row 0 and 0x914 + 2 = 0x916 for
  // row 2.
  EXPECT_EQ(params[1].notify_message, 0x914u);
  EXPECT_EQ(params[5000].notify_message, 0x916u) << "one notify message per list position";
  EXPECT_EQ(rig.page->targets[2].recv_folder, rig.recv);
  EXPECT_EQ(rig.page->targets[2].GetSameFile, 2);
  // The run-only change of kind never reaches the stored settings.
  EXPECT_EQ(rig.doc.Params().ListenParam.targets[0].head.kind, QKPORT_COM)
      << "the setting keeps kind 1";

  rig.page->OnStopClicked();
  ASSERT_TRUE(rig.WaitIdle());
  ASSERT_TRUE(PumpUntil([&] { return rig.page->LastState() == kCommStateIdle; }));
  EXPECT_EQ(rig.fake.picture, kPictureIdle);
  EXPECT_FALSE(rig.fake.busy);
  EXPECT_TRUE(rig.fake.start_enabled);
  EXPECT_TRUE(rig.host.close_enabled);
  EXPECT_TRUE(rig.launcher->exit_enabled);
}

TEST(ListenPage, StartWithUnsavedChangesAsksFirst) {
  // IDYES saves and starts. IDNO neither saves nor starts, and the document stays modified.
  for (int answer : {IDYES, IDNO}) {
    SCOPED_TRACE(answer);
    ListenRig rig;
    rig.Start([](auto& p) { p.targets = {Selected(Wireless("127.0.0.1", 5000))}; }, true);
    rig.fake.controls.AutoStartup = 1;
    rig.page->OnControlEdited();
    rig.Answer({answer});
    rig.page->OnStartClicked();
    EXPECT_EQ(rig.Asked(),
              std::vector<std::string>{"設定内容が変更されています。設定を保存しますか？"});
    EXPECT_EQ(rig.page->IsBusy(), answer == IDYES);
    CParamData saved(rig.sandbox.SettingsPath());
    saved.LoadAll();
    EXPECT_EQ(saved.ListenParam.AutoStartup, answer == IDYES ? 1 : 0);
    EXPECT_EQ(rig.doc.IsModified(), answer != IDYES);
  }
}

TEST(ListenPage, StateSwitch) {
  struct Step {
    uint64_t code;
    int picture;  // expected picture after the step
    bool busy;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // Each case is a sequence of state codes applied to a fresh rig, with the picture and busy
  // layout expected after each code. 0x41 is listening, 1 is starting, 0x101 up to 0x203 is
  // communicating, 0x204 keeps the picture but lays out busy, 2 is ending, and 0 alone clears
  // busy.
  const Case cases[] = {
      {"listening right away shows the listening picture", {{0x41, kPictureListening, true}}},
      {"starting, then listening", {{1, kPictureStarting, true}, {0x41, kPictureListening, true}}},
      {"listening again after a terminal keeps the picture",
       {{1, kPictureStarting, true},
        {0x101, kPictureCommunicating, true},
        {0x41, kPictureCommunicating, true}}},
      {"codes up to 0x203 communicate", {{0x203, kPictureCommunicating, true}}},
      {"higher codes only lay out busy", {{0x204, kPictureIdle, true}}},
      {"ending", {{0x101, kPictureCommunicating, true}, {2, kPictureEnding, true}}},
      {"idle", {{1, kPictureStarting, true}, {0, kPictureIdle, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListenRig rig;
    rig.Start([](auto& p) { p.DisableCloseOnListening = 1; });
    // Resets the picture so that every case begins from the idle picture.
    rig.fake.picture = kPictureIdle;
    for (const Step& s : c.steps) {
      rig.page->OnCommState(s.code);
      EXPECT_EQ(rig.fake.picture, s.picture) << s.code;
      EXPECT_EQ(rig.fake.busy, s.busy) << s.code;
    }
  }
  // Ending and idle give the close box back.
  ListenRig rig;
  rig.Start([](auto& p) { p.DisableCloseOnListening = 1; });
  rig.view.EnableCloseBox(1);
  // The ending code, like idle, gives the close box back.
  rig.page->OnCommState(2);
  EXPECT_TRUE(rig.host.close_enabled);
  // The page's own WM_COMM_STATE shows the idle layout.
  rig.page->OnCommState(1);
  // Sent as a message, 0x101 leaves the page idle and not busy, although the same code passed to
  // OnCommState directly shows communicating.
  qk::SendMessage(rig.page->handle(), WM_COMM_STATE, 0x101, 0);
  EXPECT_EQ(rig.fake.picture, kPictureIdle);
  EXPECT_FALSE(rig.fake.busy);
}

// ------------------------------------------------------------ exit after listening

TEST(ListenPage, ExitAfterOneTerminalPredicate) {
  struct Case {
    const char* what;
    int auto_exit;
    int selected;
    int disconnects;
    std::function<void(ListenRig&)> before;  // runs before the disconnects
    int closes;
  };
  // Only when auto exit is 1, exactly one target is checked, and neither a modal dialog nor a
  // popup menu is open does a close get posted; a second disconnect posts nothing more.
  const Case cases[] = {
      {"one target, auto exit", 1, 1, 1, nullptr, 1},
      {"auto exit off", 0, 1, 1, nullptr, 0},
      {"two targets", 1, 2, 1, nullptr, 0},
      {"no target", 1, 0, 1, nullptr, 0},
      {"already exiting", 1, 1, 2, nullptr, 1},
      {"a modal dialog is open", 1, 1, 1, [](ListenRig& r) { r.host.main_enabled = false; }, 0},
      {"a popup menu is open", 1, 1, 1, [](ListenRig& r) { r.doc.RaisePopupMenuCount(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListenRig rig;
    rig.Start(
        [&](auto& p) {
          p.AutoExitOnListening = c.auto_exit;
          // Two wireless targets, of which the first `c.selected` are checked.
          for (int i = 0; i < 2; ++i)
            p.targets.push_back(Selected(
                Wireless("127.0.0." + std::to_string(i + 1), uint16_t(5000 + i)), i < c.selected));
        },
        true);
    rig.page->StartListening();
    // Nothing is checked in "no target", so there is no listening to wait for.
    if (c.selected > 0) {
      ASSERT_TRUE(PumpUntil([&] { return rig.page->LastState() == kCommStateListening; }));
    }
    if (c.before) c.before(rig);
    rig.fake.controls.AutoStartup = 1;  // an edit not saved: the exit reloads the page
    for (int i = 0; i < c.disconnects; ++i)
      qk::SendMessage(rig.page->handle(), WM_FT_LISTEN_DISCONNECTED, 0, 0);
    // The posted close and the page's exit flag move together: both stay 0, or both become 1.
    EXPECT_EQ(rig.host.close_posts, c.closes);
    EXPECT_EQ(rig.page->ExitFlag(), c.closes);
    if (c.closes == 1) {
      // The exit reloads the page from the stored settings: the unsaved AutoStartup goes back to 0
      // and the modified mark is cleared.
      EXPECT_EQ(rig.fake.controls.AutoStartup, 0);
      EXPECT_FALSE(rig.doc.IsModified());
      // The close that follows asks nothing, waits for the end of listening
      // and clears the flag.
      EXPECT_TRUE(rig.page->IsBusy());
      EXPECT_TRUE(rig.doc.CanCloseFrame(rig.view));
      EXPECT_TRUE(rig.Asked().empty());
      EXPECT_FALSE(rig.page->IsBusy());
      EXPECT_EQ(rig.page->ExitFlag(), 0);
    }
  }
}

TEST(ListenPage, NoExitWhileTheWindowIsClosing) {
  ListenRig rig;
  rig.Start(
      [](auto& p) {
        p.AutoExitOnListening = 1;
        p.targets = {Selected(Wireless("127.0.0.1", 5000))};
      },
      true);
  rig.page->StartListening();
  ASSERT_TRUE(PumpUntil([&] { return rig.page->LastState() == kCommStateListening; }));
  // The terminal leaves while the operator closes the window: the close's
  // wait handles the notice with the document's closing flag set.
  rig.host.on_pump = [&] {
    rig.host.on_pump = nullptr;
    qk::SendMessage(rig.page->handle(), WM_FT_LISTEN_DISCONNECTED, 0, 0);
  };
  // IDYES agrees to disconnect, and the close goes ahead.
  rig.Answer({IDYES});
  EXPECT_TRUE(rig.doc.CanCloseFrame(rig.view));
  EXPECT_EQ(rig.Asked(),
            std::vector<std::string>{
                "継続するには通信を切断する必要があります。通信を切断してよろしいですか？"});
  // A terminal that leaves during the close posts no second close and sets no exit flag.
  EXPECT_EQ(rig.host.close_posts, 0);
  EXPECT_EQ(rig.page->ExitFlag(), 0);
}

// ------------------------------------------------------------ list commands

TEST(ListenPage, ClicksAndMenuCheckItems) {
  ListenRig rig;
  rig.Start([](auto& p) {
    p.targets = {Selected(Target(QKPORT_COM, "COM1")), Target(QKPORT_USB, "USB(COM2)")};
  });
  EXPECT_EQ(rig.fake.rows.size(), 2u);
  // The type column is taken from each target's kind.
  EXPECT_EQ(rig.fake.rows[0].type, "COM");
  EXPECT_EQ(rig.fake.rows[1].type, "USB");
  EXPECT_EQ(rig.fake.Checked(), std::vector<std::string>{"COM1"});
  rig.page->OnMenuCommand(kCmdListenCheckAll);
  EXPECT_EQ(rig.fake.Checked(), (std::vector<std::string>{"COM1", "USB(COM2)"}));
  EXPECT_TRUE(rig.doc.IsModified());
  // Cleared so that the uncheck-all command is seen to mark the document on its own.
  rig.doc.SetModifiedFlag(false);
  rig.page->OnMenuCommand(kCmdListenUncheckAll);
  EXPECT_TRUE(rig.fake.Checked().empty());
  EXPECT_TRUE(rig.doc.IsModified());
  rig.page->OnItemClicked(1);
  EXPECT_EQ(rig.fake.Checked(), std::vector<std::string>{"USB(COM2)"});
  // A row index past the end is ignored and the list keeps its two items.
  rig.page->OnItemClicked(7);  // no such row
  EXPECT_EQ(rig.page->Items().size(), 2u);
}

TEST(ListenPage, AddingTargetsRestoresChecksAndModifiedFlag) {
  for (bool modified : {false, true}) {
    SCOPED_TRACE(modified);
    ListenRig rig;
    rig.Start([](auto& p) {
      p.targets = {Selected(Target(QKPORT_COM, "COM3")), Target(QKPORT_USB, "USB(COM4)"),
                   Selected(Wireless("10.0.0.1", 5000))};
    });
    // Two clicks leave row 1 unchecked but mark the document modified; the next line then sets the
    // flag explicitly for the case.
    rig.page->OnItemClicked(1);  // checked, not saved
    rig.page->OnItemClicked(1);
    rig.doc.SetModifiedFlag(modified);
    // The dialog's OK: COM3 became a modem, a wireless terminal was added;
    // it saves and clears the document's flag.
    rig.fake.registration = [&](const std::function<void()>& on_saved) {
      RebuildTargetLists(rig.doc.Params(),
                         {Target(QKPORT_MODEM115K, "MODEM(COM3)"), Target(QKPORT_USB, "USB(COM4)"),
                          Target(QKPORT_RF, "10.0.0.1"), Target(QKPORT_RF, "10.0.0.2")},
                         kUCAddPortMode);
      rig.doc.Params().ListenParam.targets[0].Select = 0;  // what the file holds
      on_saved();
      return true;
    };
    rig.page->OnMenuCommand(kCmdListenAddUnit);
    EXPECT_EQ(rig.fake.registration_modes, std::vector<int>{kUCAddPortMode});
    ASSERT_EQ(rig.fake.rows.size(), 4u) << "the list was refilled";
    EXPECT_EQ(rig.fake.Checked(), (std::vector<std::string>{"MODEM(COM3)", "10.0.0.1"}));
    EXPECT_EQ(rig.doc.IsModified(), modified);
  }
  // Cancel leaves list and checks as they were.
  ListenRig rig;
  rig.Start([](auto& p) {
    p.targets = {Wireless("10.0.0.1", 5000), Wireless("10.0.0.2", 5000, 0)};
  });
  // No registration function is set, so the dialog counts as cancelled; the wireless command opens
  // it in kUCAddIpMode.
  rig.page->OnMenuCommand(kCmdListenAddWireless);
  EXPECT_EQ(rig.fake.registration_modes, std::vector<int>{kUCAddIpMode});
  EXPECT_EQ(rig.fake.Checked(), std::vector<std::string>{"10.0.0.1"});
  EXPECT_FALSE(rig.doc.IsModified());
}

TEST(ListenPage, UsbSearchMergesNewCradlesAndKeepsUnsavedChecks) {
  ListenRig rig;
  rig.Start([](auto& p) {
    p.targets = {Selected(Target(QKPORT_COM, "COM1")), Target(QKPORT_USB, "USB(COM2)"),
                 Selected(Wireless("10.0.0.1", 5000))};
    p.AutoSeachUSB = 1;
  });
  // COM1 and USB port 2 are already listed; only USB port 7 is new.
  rig.units.units[QKCOMM_UNIT_SERIAL] = {Unit(QKPORT_COM, 1)};
  rig.units.units[QKCOMM_UNIT_USB] = {Unit(QKPORT_USB, 2), Unit(QKPORT_USB, 7)};
  rig.page->OnItemClicked(2);  // the operator unchecks the terminal, not saved yet
  const int fills = rig.fake.fills;
  // The search runs on the timer message with kUsbSearchTimer, and a new cradle causes exactly one
  // refill.
  qk::SendMessage(rig.page->handle(), qk::WM_TIMER, kUsbSearchTimer, 0);
  EXPECT_EQ(rig.fake.fills, fills + 1);
  std::vector<std::string> names;
  for (const ListenListRow& r : rig.fake.rows) names.push_back(r.name);
  // The new cradle is placed after the listed USB ports and before the wireless terminal, which
  // moves the terminal from row 2 to row 3.
  EXPECT_EQ(names, (std::vector<std::string>{"COM1", "USB(COM2)", "USB(COM7)", "10.0.0.1"}));
  EXPECT_EQ(rig.doc.Params().ListenParam.targets[2].head.port, 7);
  // The terminal's unsaved uncheck survives the merge even though its row moved.
  EXPECT_EQ(rig.fake.Checked(), std::vector<std::string>{"COM1"});
  // Nothing new: the list stays.
  qk::SendMessage(rig.page->handle(), qk::WM_TIMER, kUsbSearchTimer, 0);
  EXPECT_EQ(rig.fake.fills, fills + 1);
}

// ------------------------------------------------------------ buttons

TEST(ListenPage, TopButton) {
  struct Case {
    const char* what;
    bool modified;
    std::vector<int> answers;
    bool leaves;
    bool saved;
  };
  // With no changes the page leaves without asking. Cancel stays on the page. No leaves without
  // saving, and Yes saves before leaving.
  const Case cases[] = {
      {"unchanged", false, {}, true, false},
      {"changed, Cancel", true, {IDCANCEL}, false, false},
      {"changed, No", true, {IDNO}, true, false},
      {"changed, Yes", true, {IDYES}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListenRig rig;
    rig.Start([](auto& p) { p.targets = {Selected(Target(QKPORT_COM, "COM1"))}; });
    rig.fake.controls.AutoStartup = 1;
    if (c.modified) rig.page->OnControlEdited();
    rig.sandbox.prompter->answers.assign(c.answers.begin(), c.answers.end());
    rig.page->OnTopClicked();
    EXPECT_EQ(rig.view.CurrentPageNumber(), c.leaves ? kPageLauncher : kPageListen);
    // After leaving, the page is unmodified, whether it saved or dropped the edits; staying keeps
    // the edit.
    EXPECT_EQ(rig.doc.IsModified(), !c.leaves);
    // (The view took the log's second receiver: the file tells.)
    const std::string log = qk::testing::ReadAll(rig.sandbox.box.data() + "/commlog.txt");
    // The button's log line is written only when the page is left.
    EXPECT_EQ(log.find("トップへボタン押下") != std::string::npos, c.leaves);
    CParamData saved(rig.sandbox.SettingsPath());
    saved.LoadAll();
    EXPECT_EQ(saved.ListenParam.AutoStartup, c.saved ? 1 : 0);
  }
}

TEST(ListenPage, BrowseAndStoringErrors) {
  ListenRig rig;
  rig.Start([](auto& p) { p.targets = {Selected(Target(QKPORT_COM, "COM1"))}; });
  // `false` browses for the send folder and starts there; with no answer set, the browse counts as
  // cancelled and nothing changes.
  rig.page->OnBrowseClicked(false);
  EXPECT_EQ(rig.fake.browsed_from, rig.send);
  EXPECT_FALSE(rig.doc.IsModified()) << "cancelled";
  rig.fake.browse_answer = "/srv/from terminals";
  rig.page->OnBrowseClicked(true);
  // The chosen path gets a trailing '/', and only the receive folder control changes.
  EXPECT_EQ(rig.fake.controls.RecvDir, "/srv/from terminals/");
  EXPECT_EQ(rig.fake.controls.SendDir, rig.send);
  EXPECT_TRUE(rig.doc.IsModified());

  // The text is posted and not shown at once, so the page must be pumped before the widget
  // receives it.
  rig.page->ErrTextWindow()->PostErrText("保存に失敗しました A.DAT");
  ASSERT_TRUE(PumpUntil([&] { return !rig.fake.err_texts.empty(); }));
  EXPECT_EQ(rig.fake.err_texts, std::vector<std::string>{"保存に失敗しました A.DAT"});
}

}  // namespace
}  // namespace tesseldesk::ui
