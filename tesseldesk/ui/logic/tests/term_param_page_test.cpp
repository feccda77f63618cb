// The terminal setup page inside a real main view, with fake tab-page
// windows and a scripted communication library: start (files, then
// listening, then the automatic stop), the questions of start, save, delete
// and top, the state pictures and the printing dialog's button.
#include "tesseldesk/ui/logic/term_param_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "commcore/transport/host_messages.h"
#include "platform/ini_profile.h"
#include "platform/paths.h"
#include "platform/testing/files.h"
#include "tesseldesk/engine/tests/fake_comm.h"
#include "tesseldesk/ui/logic/tests/term_setup_fakes.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

using qk::testing::ListDir;
using tesseldesk::testing::PumpUntil;

// Records what the page asks of its window: every state picture in order, the latest busy,
// start-button and tab values, and how many print dialogs were opened. start_enabled begins true
// so a test can see the page turn it off.
class FakePageView : public ITermParamPageView {
 public:
  void ShowStatePicture(int picture) override { pictures.push_back(picture); }
  void ShowBusyLayout(bool b) override { busy = b; }
  void EnableStartButton(bool e) override { start_enabled = e; }
  void SelectTab(int index) override { tab = index; }
  void OpenBarcodePrintDialog() override { ++print_dialogs; }

  std::vector<int> pictures;
  bool busy = false;
  bool start_enabled = true;
  // -1 means no tab was selected yet, so the first test can tell that building the rig selected
  // tab 0.
  int tab = -1;
  int print_dialogs = 0;
};

// A main view whose page 2 is the terminal setup page; the other pages are
// fakes.
class PageRig {
 public:
  // The page factory gives every page number except kPageTermParam a FakePage writing to the
  // shared journal. The terminal page is built from the rig's document, controllers and fake
  // window, and its raw pointer is kept before ownership passes to the view.
  PageRig() {
    EXPECT_TRUE(view.OnInitialUpdate([this](int n) -> std::unique_ptr<IViewPage> {
      if (n != kPageTermParam) return std::make_unique<testing::FakePage>(n, journal);
      auto p = std::make_unique<TermParamPage>(doc, &view, page_view, group, security, files);
      page = p.get();
      return p;
    }));
    // The settings are filled only after the view exists. Reload at the end is what brings them
    // into the page and its tab controllers.
    auto& t = Settings();
    t.SSID = "OFFICE";
    t.HostIP = "192.168.1.10";
    t.TermIP = "192.168.1.101";
    t.SendTermIP = 1;
    t.Authority = 1;
    t.PSK = "pre-shared";
    // The send folder sits inside the sandbox so the files a start writes can be listed. RecvDir
    // is the send folder plus "Recv/".
    t.SendDir = sandbox.box.root() + "/send/";
    t.RecvDir = t.SendDir + "Recv/";
    // COM8 is unselected, and COM9 is selected with head.port 9. A test can then check that
    // listening uses only the selected target and its port.
    SCommTarget com = testing::Target(QKPORT_COM, "COM9", 1);
    com.head.port = 9;
    t.targets = {testing::Target(QKPORT_COM, "COM8"), com};
    page->Reload();
  }
  // Stops any communication the page started and waits up to 60000 for the view to go idle. The
  // fake library and fake windows are members, so they are still alive during this wait.
  ~PageRig() {
    page->StopAll();
    EXPECT_TRUE(view.WaitUntilIdle(60000));
  }
  CParamData::CTermSetParam& Settings() { return doc.Params().TermSetParam; }
  // Returns the texts of the boxes asked since the last call, without their types. It clears the
  // record so each check sees only the boxes of the step just taken.
  std::vector<std::string> Asked() {
    std::vector<std::string> texts;
    for (const auto& [text, type] : sandbox.prompter->asked) texts.push_back(text);
    sandbox.prompter->asked.clear();
    return texts;
  }
  std::vector<std::string> SendFolder() { return ListDir(Settings().SendDir); }

  // Members are built in declaration order: the sandbox and fake library come first, then the
  // document on the sandbox's settings path, then the controllers over it. The view is built last
  // because its pages refer to all of these.
  testing::ViewSandbox sandbox;
  tesseldesk::testing::ScopedFakeComm comm;
  tesseldesk::testing::FakeComm& fake = *comm.fake;
  testing::Journal journal;
  testing::FakeHost host;
  CTesselDeskDoc doc{sandbox.SettingsPath()};
  TermSetDocumentOf setup_doc{doc};
  testing::FakeGroupView group_view;
  testing::FakeSecurityView security_view;
  testing::FakeFileView file_view;
  TermSetGroupInfoController group{setup_doc, group_view};
  TermSetSecurityController security{setup_doc, security_view};
  TermSelFileController files{setup_doc, file_view};
  FakePageView page_view;
  CTesselDeskView view{doc, host, host.clock};
  TermParamPage* page = nullptr;
};

TEST(TermParamPage, StartWritesTheFilesListensAndStopsWhenTheTerminalHasGone) {
  PageRig rig;
  EXPECT_EQ(rig.page_view.tab, 0) << "showing selects the first tab";
  rig.doc.SetModifiedFlag(true);
  // Yes to the unsaved-changes question makes start save first. The modified flag is cleared and
  // the SSID reaches the ini before the three setup files appear in the send folder.
  rig.sandbox.prompter->answers = {IDYES};
  rig.page->OnStart();
  EXPECT_EQ(rig.Asked(), std::vector<std::string>{UiText(7001)});
  EXPECT_FALSE(rig.doc.IsModified());
  EXPECT_EQ(qk::ini::GetString(rig.sandbox.SettingsPath(), "TermInitParam", "SSID"), "OFFICE") << "saved";
  EXPECT_EQ(rig.SendFolder(),
            (std::vector<std::string>{"__filelist__.txt", "__termcommon__.cfg", "__termconfig__.cfg"}));
  EXPECT_FALSE(rig.page_view.start_enabled);

  // Listening runs through the core dialog's messages, so the test pumps until its overall state
  // reaches listening instead of checking at once.
  CFileTransManagerBaseDlg& core = rig.page->Core();
  ASSERT_TRUE(PumpUntil([&] { return core.OverallState() == kCommStateListening; }));
  // Only COM9 was selected, so there is one Listen call. Its handle, taken from the first recorded
  // call, must carry the COM kind and port 9 set by the rig.
  ASSERT_EQ(rig.fake.Count("Listen"), 1) << "only the selected target";
  const QKCOMM_HANDLE h = rig.fake.Calls().front().handle;
  EXPECT_EQ(rig.fake.InfoOf(h).kind, QKPORT_COM);
  EXPECT_EQ(rig.fake.InfoOf(h).port, 9);
  // The notify message recorded here is the one the test posts below to end the serving.
  EXPECT_EQ(rig.fake.ParamOf(h).notify_window, core.handle());
  EXPECT_EQ(rig.fake.ParamOf(h).notify_message, kListenNotifyBase + 1);
  // Picture 174 arriving last is the point at which the busy layout and the view's kBusyListen
  // state are checked.
  ASSERT_TRUE(PumpUntil([&] { return !rig.page_view.pictures.empty() && rig.page_view.pictures.back() == 174; }));
  EXPECT_TRUE(rig.page_view.busy);
  EXPECT_EQ(rig.view.GetBusyState(), kBusyListen);

  // The terminal took its files and went away: listening ends by itself.
  qk::PostMessage(core.handle(), kListenNotifyBase + 1, COMMNOTIFY_SERVE_ENDED, QKCOMM_OK);
  ASSERT_TRUE(PumpUntil([&] { return !rig.page->IsBusy(); }));
  EXPECT_EQ(rig.fake.Count("StopListening"), 1);
  ASSERT_TRUE(PumpUntil([&] { return rig.page_view.pictures.back() == 170; }));
  EXPECT_FALSE(rig.page_view.busy);
}

// Each block builds its own rig, so a refusal in one leaves no state for the next.
TEST(TermParamPage, StartStopsAtTheFirstRefusal) {
  {
    SCOPED_TRACE("unsaved changes, answer No: nothing at all");
    PageRig rig;
    rig.doc.SetModifiedFlag(true);
    // No to the save question ends the start at once: the document stays modified, no files are
    // written and no handle is created.
    rig.sandbox.prompter->answers = {IDNO};
    rig.page->OnStart();
    EXPECT_EQ(rig.Asked(), std::vector<std::string>{UiText(7001)});
    EXPECT_TRUE(rig.doc.IsModified());
    EXPECT_TRUE(rig.SendFolder().empty());
    EXPECT_EQ(rig.fake.Count("CreateHTHandle"), 0);
  }
  {
    SCOPED_TRACE("a tab page refuses");
    PageRig rig;
    // An empty SSID makes the group tab's check refuse with 7045, and start goes no further.
    rig.group_view.values.ssid.clear();
    rig.page->OnStart();
    EXPECT_EQ(rig.Asked(), std::vector<std::string>{UiText(7045)});
    EXPECT_TRUE(rig.SendFolder().empty());
  }
  {
    SCOPED_TRACE("the setup files cannot be written");
    PageRig rig;
    // A plain file named "plain" occupies the folder's path, so writing the setup files fails.
    // Start reports 7098, creates no handle and leaves the start button enabled.
    qk::testing::WriteAll(rig.sandbox.box.root() + "/plain", "x");
    rig.Settings().SendDir = rig.sandbox.box.root() + "/plain/";
    rig.page->OnStart();
    EXPECT_EQ(rig.Asked(), std::vector<std::string>{UiText(7098)});
    EXPECT_EQ(rig.fake.Count("CreateHTHandle"), 0) << "no listening";
    EXPECT_TRUE(rig.page_view.start_enabled);
  }
}

// Cancel keeps the page and its changes. No goes to the launcher, drops the changes and writes
// nothing. With nothing modified, the page leaves without a question.
TEST(TermParamPage, TopAsksOnlyForUnsavedChanges) {
  PageRig rig;
  const std::string ini = rig.sandbox.SettingsPath();
  rig.view.ShowPage(kPageTermParam);
  rig.doc.SetModifiedFlag(true);
  rig.sandbox.prompter->answers = {IDCANCEL};
  rig.page->OnTop();
  EXPECT_EQ(rig.Asked(), std::vector<std::string>{UiText(7001)});
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageTermParam);
  EXPECT_TRUE(rig.doc.IsModified());

  // No: the changes are dropped, nothing is saved.
  rig.sandbox.prompter->answers = {IDNO};
  rig.page->OnTop();
  EXPECT_EQ(rig.Asked(), std::vector<std::string>{UiText(7001)});
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageLauncher);
  EXPECT_FALSE(rig.doc.IsModified());
  // The "none" default comes back, which shows that no SSID key was written at all.
  EXPECT_EQ(qk::ini::GetString(ini, "TermInitParam", "SSID", "none"), "none");
  // Dropping the changes also appends text 9057 to commlog.txt in the sandbox's data folder.
  EXPECT_NE(qk::testing::ReadAll(rig.sandbox.box.data() + "/commlog.txt").find(UiText(9057)), std::string::npos);

  // Nothing modified: no question.
  rig.view.ShowPage(kPageTermParam);
  rig.page->OnTop();
  EXPECT_EQ(rig.Asked(), std::vector<std::string>{});
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageLauncher);
}

// Save writes the SSID typed into the group view. Delete asks 7021: No keeps the settings, while
// Yes resets them, writes an empty SSID and refreshes the group view.
TEST(TermParamPage, SaveAndDelete) {
  PageRig rig;
  const std::string ini = rig.sandbox.SettingsPath();
  rig.group_view.values.ssid = "NEW-AP";
  rig.doc.SetModifiedFlag(true);
  rig.page->OnSave();
  EXPECT_EQ(qk::ini::GetString(ini, "TermInitParam", "SSID"), "NEW-AP");
  EXPECT_FALSE(rig.doc.IsModified());

  rig.sandbox.prompter->answers = {IDNO};
  rig.page->OnDelete();
  EXPECT_EQ(rig.Asked(), std::vector<std::string>{UiText(7021)});
  EXPECT_EQ(rig.Settings().SSID, "NEW-AP");

  rig.sandbox.prompter->answers = {IDYES};
  rig.page->OnDelete();
  EXPECT_EQ(rig.Settings().SSID, "");
  // An empty string instead of the "none" default shows that the key was written with an empty
  // value.
  EXPECT_EQ(qk::ini::GetString(ini, "TermInitParam", "SSID", "none"), "");
  EXPECT_EQ(rig.group_view.values.ssid, "") << "the page shows the reset settings";
}

// Saved settings, a deletion the file refuses, then トップへ and いいえ: the
// stored settings come back and a later save of another page keeps them.
TEST(TermParamPage, AFailedDeleteAndNoAtTopLeaveTheStoredSettings) {
  PageRig rig;
  const std::string ini = rig.sandbox.SettingsPath();
  auto& t = rig.Settings();
  // Stored settings with two WEP keys. Reload puts them into the tab views before saving, so the
  // views and the saved file agree.
  t.SSID = "TESTNET";
  t.Authority = 0;
  t.WEP_KeySize = {5, 13, 0, 0};
  t.WEP_Key = {"ABCDE", "0123456789ABC", "", ""};
  rig.page->Reload();
  rig.doc.SetModifiedFlag(true);
  rig.page->OnSave();
  ASSERT_FALSE(rig.doc.IsModified());
  ASSERT_EQ(qk::ini::GetString(ini, "TermInitParam", "SSID"), "TESTNET");

  rig.group_view.values.ssid = "EDITED";
  rig.doc.SetModifiedFlag(true);
  // A folder created at blocked.ini makes any write of the settings fail. The document's path
  // points there during the delete.
  const std::string blocked = rig.sandbox.box.root() + "/blocked.ini";
  ASSERT_TRUE(qk::paths::MakeFolders(blocked));
  rig.doc.Params().SetPath(blocked);
  // Yes answers the delete question and OK answers the failure box, hence two boxes.
  rig.sandbox.prompter->answers = {IDYES, IDOK};
  rig.page->OnDelete();
  ASSERT_EQ(rig.Asked().size(), 2u) << "the question and the failure";
  EXPECT_EQ(t.SSID, "TESTNET");
  EXPECT_EQ(t.WEP_Key[0], "ABCDE");
  EXPECT_EQ(rig.group_view.values.ssid, "EDITED") << "the edit stays where it was made";
  EXPECT_TRUE(rig.doc.IsModified());

  // With the real path back, No at top drops the edit. Showing the page again reloads TESTNET and
  // the first WEP key from the stored settings.
  rig.doc.Params().SetPath(ini);
  rig.sandbox.prompter->answers = {IDNO};
  rig.page->OnTop();
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageLauncher);
  EXPECT_FALSE(rig.doc.IsModified());
  rig.view.ShowPage(kPageTermParam);
  EXPECT_EQ(rig.group_view.values.ssid, "TESTNET");
  EXPECT_EQ(rig.security_view.values.keys[0], "ABCDE");

  // The system page's save with nothing changed writes what is stored.
  ASSERT_TRUE(rig.doc.SaveSettings());
  CParamData stored(ini);
  stored.LoadAll();
  EXPECT_EQ(stored.TermSetParam.SSID, "TESTNET");
  EXPECT_EQ(stored.TermSetParam.WEP_KeySize, (std::array<int, 4>{5, 13, 0, 0}));
  EXPECT_EQ(stored.TermSetParam.WEP_Key[0], "ABCDE");
  EXPECT_EQ(stored.TermSetParam.WEP_Key[1], "0123456789ABC");
}

// Saving refuses a value on a tab that is not shown: that tab is selected
// before the message and the field gets the focus.
TEST(TermParamPage, ARefusedValueSelectsTheTabThatHoldsIt) {
  // Each case empties one field on one tab; tab is the index the page must select.
  struct Case {
    const char* name;
    std::function<void(PageRig&)> spoil;
    int tab;
  };
  const Case cases[] = {
      {"empty SSID", [](PageRig& r) { r.group_view.values.ssid.clear(); }, 0},
      {"empty PSK", [](PageRig& r) { r.security_view.values.psk.clear(); }, 1},
      {"empty send folder", [](PageRig& r) { r.file_view.folder.clear(); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageRig rig;
    rig.view.ShowPage(kPageTermParam);
    // The page starts on a tab other than the bad one (1 when the bad tab is 0, otherwise 0), so a
    // passing case proves a selection happened.
    rig.page_view.tab = c.tab == 0 ? 1 : 0;
    c.spoil(rig);
    int tab_at_message = -1;
    // on_ask runs while the box is up and captures the tab at that moment. This shows the tab was
    // selected before the message, not after it.
    rig.sandbox.prompter->on_ask = [&] { tab_at_message = rig.page_view.tab; };
    rig.sandbox.prompter->answers = {IDOK};
    rig.page->OnSave();
    EXPECT_EQ(tab_at_message, c.tab);
    EXPECT_EQ(rig.page_view.tab, c.tab);
  }
}

TEST(TermParamPage, AFailedWriteKeepsTheChangesUnsaved) {
  PageRig rig;
  // A folder where the settings file should be: it cannot be replaced (also
  // not by root, where file modes stop nothing).
  const std::string ini = rig.sandbox.SettingsPath();
  // The settings file is replaced by a folder with a child, so writing it fails whatever the file
  // modes are.
  std::remove(ini.c_str());
  ASSERT_TRUE(qk::paths::MakeFolders(ini + "/blocked"));
  // Failure texts start with the settings path followed by this fixed text. said_failed tests that
  // the last box asked has this prefix (rfind at 0) and clears the record.
  const std::string failed = ini + "の保存に失敗しました(";
  auto said_failed = [&] {
    std::vector<std::string> asked = rig.Asked();
    return !asked.empty() && asked.back().rfind(failed, 0) == 0;
  };

  rig.view.ShowPage(kPageTermParam);
  rig.group_view.values.ssid = "NEW-AP";
  rig.doc.SetModifiedFlag(true);
  rig.page->OnSave();
  EXPECT_TRUE(said_failed());
  EXPECT_TRUE(rig.doc.IsModified());

  // Yes to saving before start and OK to the failure box. The failed save stops the start before
  // any file or Listen.
  rig.sandbox.prompter->answers = {IDYES, IDOK};
  rig.page->OnStart();
  EXPECT_TRUE(said_failed());
  EXPECT_TRUE(rig.SendFolder().empty()) << "a start that needed the settings saved stops";
  EXPECT_EQ(rig.fake.Count("Listen"), 0);

  rig.sandbox.prompter->answers = {IDYES, IDOK};
  rig.page->OnTop();
  EXPECT_TRUE(said_failed());
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageTermParam) << "the page stays with its changes";
  EXPECT_TRUE(rig.doc.IsModified());

  // A deletion the file did not take did not happen: the settings and the
  // page stay as they were.
  rig.sandbox.prompter->answers = {IDYES, IDOK};
  // The delete could not be written: the document's SSID stays OFFICE from the rig, and the view
  // keeps NEW-AP.
  rig.page->OnDelete();
  EXPECT_TRUE(said_failed());
  EXPECT_EQ(rig.group_view.values.ssid, "NEW-AP");
  EXPECT_EQ(rig.Settings().SSID, "OFFICE");
  EXPECT_TRUE(rig.doc.IsModified());

  // Once the file can be written, deleting again takes.
  ASSERT_EQ(::rmdir((ini + "/blocked").c_str()), 0);
  ASSERT_EQ(::rmdir(ini.c_str()), 0);
  rig.sandbox.prompter->answers = {IDYES};
  rig.page->OnDelete();
  EXPECT_EQ(rig.Asked(), std::vector<std::string>{UiText(7021)});
  EXPECT_FALSE(rig.doc.IsModified());
  EXPECT_EQ(qk::ini::GetString(ini, "TermInitParam", "SSID", "none"), "");
}

// OnBatchCode with nothing unsaved opens the dialog directly. Modified with No opens nothing, and
// Yes saves and then opens. A five-character PSK fails the security check with 7061 even though
// the document is no longer modified.
TEST(TermParamPage, PrintingDialogOpensOnlyWithSavedValidSettings) {
  PageRig rig;
  rig.page->OnBatchCode();
  EXPECT_EQ(rig.page_view.print_dialogs, 1) << "nothing unsaved: no question";

  rig.doc.SetModifiedFlag(true);
  rig.sandbox.prompter->answers = {IDNO};
  rig.page->OnBatchCode();
  EXPECT_EQ(rig.page_view.print_dialogs, 1);

  rig.sandbox.prompter->answers = {IDYES};
  rig.page->OnBatchCode();
  EXPECT_EQ(rig.page_view.print_dialogs, 2);
  EXPECT_FALSE(rig.doc.IsModified());

  rig.security_view.values.psk = "short";
  rig.page->OnBatchCode();
  EXPECT_EQ(rig.page_view.print_dialogs, 2);
  EXPECT_EQ(rig.Asked().back(), UiText(7061));
}

// Each case feeds its codes in order to a fresh page and checks the pictures shown and the final
// busy layout.
TEST(TermParamPage, StatePictures) {
  struct Case {
    std::vector<uint64_t> codes;
    std::vector<int> pictures;
    bool busy;
  } cases[] = {
      {{0}, {170}, false},
      {{1, 0x41}, {172, 174}, true},
      {{0x41}, {174}, true},               // no earlier state
      {{0x101, 0x41}, {171}, true},         // listening after communicating: unchanged
      {{2}, {173}, true},
      {{0x203}, {171}, true},
      {{0x204}, {}, true},                  // busy layout, the picture stays
      {{0x101, 0}, {171, 170}, false},
  };
  PageRig rig;
  for (const auto& c : cases) {
    // A new page per case, with no main view, so no earlier state carries over. The fake window is
    // shared, so its pictures are cleared each time.
    TermParamPage page(rig.doc, nullptr, rig.page_view, rig.group, rig.security, rig.files);
    rig.page_view.pictures.clear();
    for (uint64_t code : c.codes) page.OnCommState(code);
    EXPECT_EQ(rig.page_view.pictures, c.pictures) << c.codes.back();
    EXPECT_EQ(rig.page_view.busy, c.busy) << c.codes.back();
  }
  // WM_COMM_STATE sent to the page itself: the idle state.
  rig.page_view.pictures.clear();
  // SendMessage is delivered before it returns, so the picture can be checked right away. A
  // listening state sent this way still yields picture 170.
  qk::SendMessage(rig.page->Core().handle(), WM_COMM_STATE, kCommStateListening, 0);
  EXPECT_EQ(rig.page_view.pictures, std::vector<int>{170});
}

}  // namespace
}  // namespace tesseldesk::ui
