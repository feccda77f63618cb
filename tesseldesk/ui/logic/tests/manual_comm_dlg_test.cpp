// The manual communication page's logic: a fake widget, the real view core
// forwarding the overall state, and real transfer sessions over a scripted
// communication library.
#include "tesseldesk/ui/logic/manual_comm_dlg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "platform/ini_profile.h"
#include "platform/paths.h"
#include "platform/testing/files.h"
#include "tesseldesk/engine/file_trans_thread.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/engine/tests/fake_comm.h"
#include "tesseldesk/ui/logic/command_dialogs.h"
#include "tesseldesk/ui/logic/tests/blocked_settings.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

using tesseldesk::testing::PumpUntil;
using tesseldesk::testing::ScopedFakeComm;
using tesseldesk::testing::Target;

// The page's widget: records what the logic does to the controls and
// answers the dialogs from scripts.
class FakeManualView : public ManualCommView {
 public:
  // Keeps the last enable state per control id; because the test reads these with map indexing, an
  // id the page never touched reads as false.
  void EnableControl(int id, bool enable) override { enabled[id] = enable; }
  void ShowControl(int id, bool show) override { shown[id] = show; }
  void EnableFileDrop(bool enable) override { drop_enabled = enable; }
  // Only the last bitmap id survives; the state-picture test resets this to 0 before each step, so
  // 0 there means the page set no picture.
  void SetStatePicture(int bitmap_id) override { picture = bitmap_id; }
  // The logic reads the choice back through TargetSelection, so a test simulates the operator's
  // pick by assigning target_selection directly.
  void SetTargetEntries(const std::vector<std::string>& texts, int selection) override {
    target_texts = texts;
    target_selection = selection;
  }
  int TargetSelection() override { return target_selection; }
  void SetDriveEntries(const std::vector<std::string>& texts) override { drive_texts = texts; }
  int DriveSelection() override { return drive_selection; }
  void SetDriveSelection(int index) override { drive_selection = index; }
  std::string FolderText() override { return folder_text; }
  void SetFolderText(const std::string& text) override { folder_text = text; }
  bool CompressChecked() override { return compress; }
  void SetCompressChecked(bool checked) override { compress = checked; }
  // A full refill also drops that list's selection, so tests assign selected[list] again after
  // every listing or drive change.
  void SetListItems(McList list, const std::vector<std::string>& names) override {
    items[list] = names;
    selected[list].clear();
  }
  void AddListItem(McList list, const std::string& name) override { items[list].push_back(name); }
  // The erase-remove idiom drops every entry equal to the name, not just the first.
  void RemoveListItem(McList list, const std::string& name) override {
    auto& v = items[list];
    v.erase(std::remove(v.begin(), v.end(), name), v.end());
  }
  // The selection comes from the script, not from items, so a test can select names the list never
  // showed, such as "\\.." or "\\SUB\\".
  std::vector<std::string> SelectedItems(McList list) override { return selected[list]; }
  void FocusList(McList list) override { focused = list; }
  void OpenRenameEditor(McList list, const std::string& item, const std::string& text) override {
    editor = {list, item, text};
  }
  void HideRenameEditor() override { editor.reset(); }
  bool AskTermFolder(DialogSlot& slot, std::string* folder) override {
    return RunDialog(slot, folder_answers, folder);
  }
  // Records the two parts joined by '|': for the root folder "\\" and file "bad|1.txt" this gives
  // "\\|bad|1.txt", which the send tests compare against.
  bool AskTermFileName(DialogSlot& slot, const std::string& first, const std::string& second,
                       std::string* name) override {
    name_dialogs.push_back(first + "|" + second);
    return RunDialog(slot, name_answers, name);
  }
  // With no scripted answer it returns 2 and leaves out untouched; otherwise it writes the answer
  // and returns 1. The start folder is kept so a test can check where browsing began.
  int BrowseForFolder(const std::string& start, std::string* out) override {
    browsed_from = start;
    if (!browse_answer) return 2;
    *out = *browse_answer;
    return 1;
  }
  // Collects texts that reach the widget from the page's error window, in arrival order.
  void ShowStoreError(const std::string& text) override { store_errors.push_back(text); }

  // Selects the entry of the drive list that starts with `drive`.
  void PickDrive(int drive) {
    for (std::size_t i = 0; i < drive_texts.size(); ++i)
      if (drive_texts[i][0] == '0' + drive) drive_selection = static_cast<int>(i);
  }
  // Returns a sorted copy so assertions do not depend on listing order; std::sort compares bytes,
  // so "B.TXT" comes before "a.txt".
  std::vector<std::string> Sorted(McList list) {
    std::vector<std::string> v = items[list];
    std::sort(v.begin(), v.end());
    return v;
  }

  // What the last OpenRenameEditor call received; HideRenameEditor resets the optional, so an
  // empty editor means the editor is closed.
  struct Editor {
    McList list;
    std::string item, text;
  };

  // Recorded control states by control id: enabled from EnableControl, shown from ShowControl.
  std::map<int, bool> enabled, shown;
  bool drop_enabled = false;
  int picture = 0;
  std::vector<std::string> target_texts, drive_texts;
  // -1 means nothing selected; the drive-list test expects SelectedDrive() to report -1 while
  // drive_selection is -1.
  int target_selection = -1, drive_selection = -1;
  std::string folder_text;
  bool compress = false;
  // items mirrors each list's contents; selected is the scripted selection that SelectedItems
  // returns.
  std::map<McList, std::vector<std::string>> items, selected;
  // Stays empty until the page calls FocusList; the rename test resets it before each case to see
  // whether an error moves focus back to the terminal list.
  std::optional<McList> focused;
  std::optional<Editor> editor;
  // Answers of the two dialogs (nullopt: Cancel), and what runs while one
  // is open (the nested message loop).
  std::deque<std::optional<std::string>> folder_answers, name_answers;
  // Runs while a dialog is open, between publishing the close callback and withdrawing it, so a
  // test can end the connection mid-dialog.
  std::function<void()> while_open;
  // One "first|second" entry per file-name question, in order.
  std::vector<std::string> name_dialogs;
  // Messages the page sent through a dialog slot's close callback while that dialog was open.
  std::vector<uint32_t> close_messages;
  // Scripted result of BrowseForFolder; empty means the browse returns 2.
  std::optional<std::string> browse_answer;
  std::string browsed_from;
  std::vector<std::string> store_errors;

 private:
  // Publishes a close callback into the slot so the page can close the dialog with a message, runs
  // while_open, then publishes nullptr to withdraw it. The next scripted answer is popped even
  // when the dialog was closed, so answers stay in step with dialogs. It returns false if the
  // dialog was closed, the answer is nullopt, or no answer is left.
  bool RunDialog(DialogSlot& slot, std::deque<std::optional<std::string>>& answers,
                 std::string* out) {
    bool closed = false;
    slot.Publish([&](uint32_t message) {
      close_messages.push_back(message);
      closed = true;
    });
    if (while_open) while_open();
    slot.Publish(nullptr);
    std::optional<std::string> answer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    // A closed dialog counts as cancelled even when its answer was a name.
    if (closed || !answer) return false;
    *out = *answer;
    return true;
  }
};

// Builds a COM target whose header port matches the number in its name; a Select of 1 marks the
// target as chosen in the settings.
SCommTarget Com(int port, int select = 0) {
  SCommTarget t = Target(QKPORT_COM, "COM" + std::to_string(port));
  t.head.port = static_cast<uint16_t>(port);
  t.Select = select;
  return t;
}

// The view core with the manual page (the other pages are fakes), a PC
// folder with files, and a terminal COM1 whose drives the library lists.
class ManualRig {
 public:
  // The PC folder path ends in '/', which the page tests compare against Folder(). The factory
  // gives the real page only for kPageManual and keeps a raw pointer to it; the view owns it, and
  // other pages are fakes that write to the journal.
  ManualRig() {
    pc = sandbox.box.root() + "/pc/";
    ::mkdir(pc.c_str(), 0755);
    started = view.OnInitialUpdate([this](int n) -> std::unique_ptr<IViewPage> {
      if (n != kPageManual) return std::make_unique<testing::FakePage>(n, journal);
      auto page_owned = std::make_unique<CManualCommDlg>(&view, doc, widget);
      page = page_owned.get();
      return page_owned;
    });
    // The parameters are set after the view has started, and the OnShow call at the end loads them
    // into the page: target COM1 chosen, the PC folder, drive 1.
    CParamData& p = doc.Params();
    p.ManualParam.targets = {Com(1, 1)};
    p.ManualParam.RecvDir = pc;
    p.ManualParam.HTDrv = 1;
    // Each entry is "drive:NAME" as the fake library reports it for that drive; the page shows
    // these as "\\NAME". Drives 0 and 4 start with no files.
    comm.fake->drives[1] = {"1:A.TXT", "1:B.TXT"};
    comm.fake->drives[2] = {"2:DATA.DAT"};
    comm.fake->drives[3] = {"3:LOG1.TXT", "3:LOG2.TXT"};
    comm.fake->drives[5] = {"5:BIG.BIN"};
    page->OnShow();
  }
  // Stops any session still running and pumps until the page is idle, so no transfer is left
  // working on members about to be destroyed.
  ~ManualRig() {
    if (page && page->IsBusy()) {
      page->AbortAll();
      PumpUntil([&] { return !page->IsBusy(); });
    }
  }

  // Writes the file directly; the page's list changes only after Relist.
  void File(const std::string& name, const std::string& bytes = "x") {
    std::ofstream(pc + name, std::ios::binary) << bytes;
  }
  // Showing the page again re-reads the folder, which is how a test makes new files visible.
  void Relist() { page->OnShow(); }
  // Files of one byte in the PC folder, which the page then lists.
  void Files(std::initializer_list<const char*> names) {
    for (const char* n : names) File(n);
    Relist();
  }

  // Waits for both file operations enabled and the connected state, so the first drive listing
  // after connecting has finished.
  void Connect(bool shift = false) {
    page->OnConnect(shift);
    ASSERT_TRUE(PumpUntil([&] {
      return page->FileOperationsEnabled() && page->LastState() == int64_t(kCommStateConnected);
    }));
  }
  // Waits until the page is ready for the next operation again.
  void Settle() {
    ASSERT_TRUE(PumpUntil([&] {
      return page->FileOperationsEnabled() && page->PendingSends().empty() &&
             page->PendingReceives().empty() && page->PendingDeletes().empty();
    }));
  }
  // Picks the entry, tells the page, then waits for the drive's listing to finish.
  void ChangeDrive(int drive) {
    widget.PickDrive(drive);
    page->OnDriveChanged();
    Settle();
  }
  // Waits until no session runs and the last state has gone back to 0.
  void Disconnect() {
    page->OnDisconnect();
    ASSERT_TRUE(PumpUntil([&] { return !page->IsBusy() && page->LastState() == 0; }));
  }
  // For each recorded call of op, returns field a or b; for PutFile, a is the PC path and b the
  // terminal name, as in "1:B.TXT".
  std::vector<std::string> Calls(const std::string& op, bool second = false) {
    std::vector<std::string> out;
    for (const auto& c : comm.fake->Calls())
      if (c.op == op) out.push_back(second ? c.b : c.a);
    return out;
  }
  // The texts of every message the prompter showed, in order.
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    for (const auto& a : sandbox.prompter->asked) out.push_back(a.first);
    return out;
  }
  // Replaces the scripted button answers; each shown message takes the next one.
  void Answer(std::initializer_list<int> answers) {
    sandbox.prompter->answers.assign(answers.begin(), answers.end());
  }

  // Declaration order matters: doc is built from the sandbox's settings path, and view from doc
  // and host, so those members must come first.
  testing::ViewSandbox sandbox;
  ScopedFakeComm comm;
  testing::Journal journal;
  testing::FakeHost host;
  CTesselDeskDoc doc{sandbox.SettingsPath()};
  FakeManualView widget;
  CTesselDeskView view{doc, host, host.clock};
  // Owned by the view; set by the page factory during OnInitialUpdate.
  CManualCommDlg* page = nullptr;
  std::string pc;
  bool started = false;
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------- names

TEST(ManualNames, ApplicationFilesAreSentAsApp) {
  // .xho becomes .APP on every drive in the table and in any letter case; .MOT becomes .APP only
  // on drive 0. Names without a dot stay as they are.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"1:\\APP.xho", "1:\\APP.APP"}, {"2:\\SUB\\APP.XHO", "2:\\SUB\\APP.APP"},
      {"0:\\A.xHo", "0:\\A.APP"},     {"0:\\X.MOT", "0:\\X.APP"},
      {"0:\\X.mot", "0:\\X.APP"},     {"1:\\X.MOT", "1:\\X.MOT"},
      {"5:\\X.mot", "5:\\X.mot"},     {"0:\\X.TXT", "0:\\X.TXT"},
      {"1:\\xho", "1:\\xho"},         {"0:MOT", "0:MOT"},
  };
  for (const auto& c : cases) EXPECT_EQ(MapApplicationName(c.in), c.out) << c.in;
  // An empty folder still gives a root-relative name with one leading '\'.
  EXPECT_EQ(JoinTermPath("", "A.TXT"), "\\A.TXT");
  EXPECT_EQ(JoinTermPath("\\", "A.TXT"), "\\A.TXT");  // the root adds no second '\'
  EXPECT_EQ(JoinTermPath("\\SUB", "A.TXT"), "\\SUB\\A.TXT");
}

// ---------------------------------------------------------------- targets

TEST(ManualTargets, EntriesCarryTheirTargetAndTheLastSelectedIsChosen) {
  // Entries read "name (type)"; the socket target gets no suffix. Both USB and LAN are selected,
  // and the later one, index 2, is chosen.
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  SCommTarget usb = Target(QKPORT_USB, "USB(COM4)"), lan = Target(QKPORT_LAN, "192.168.1.2"),
              rf = Target(QKPORT_RF, "HT01"), modem = Target(QKPORT_MODEM115K, "MODEM(COM7)"),
              sock = Target(QKPORT_SOCK, "X");
  usb.Select = 1;
  lan.Select = 1;
  rig.doc.Params().ManualParam.targets = {Com(3), usb, lan, rf, modem, sock};
  rig.page->RefreshTargetList();
  EXPECT_EQ(rig.widget.target_texts,
            (std::vector<std::string>{"COM3 (COM)", "USB(COM4) (USB)", "192.168.1.2 (LAN)",
                                      "HT01 (無線)", "MODEM(COM7) (COM)", "X"}));
  EXPECT_EQ(rig.widget.target_selection, 2);

  // Storing follows the item, not the text: a later change of the list
  // between COM and modem on the same port keeps the choice.
  rig.widget.target_selection = 0;
  // Replacing targets after the list was built: Apply stores Select by entry position, so
  // targets[0] becomes the chosen one even though its text changed.
  auto& targets = rig.doc.Params().ManualParam.targets;
  targets[0] = Target(QKPORT_MODEM115K, "MODEM(COM3)");
  targets[4] = Com(7);
  rig.page->Apply();
  std::vector<int> selects;
  for (const SCommTarget& t : targets) selects.push_back(t.Select);
  EXPECT_EQ(selects, (std::vector<int>{1, 0, 0, 0, 0, 0}));
  rig.widget.target_selection = 4;
  rig.page->Apply();
  EXPECT_EQ(targets[0].Select, 0);
  EXPECT_EQ(targets[4].Select, 1);  // COM7 now stands for entry MODEM(COM7)
}

TEST(ManualTargets, ConnectTakesExactlyTheChosenTarget) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  // The same name twice, both selected in the file: the list shows the
  // second as chosen and only that one connects.
  rig.doc.Params().ManualParam.targets = {Com(1, 1), Com(1, 1), Com(2)};
  // Both COM1 entries carry Select 1; the later one, index 1, is shown as chosen.
  rig.page->RefreshTargetList();
  ASSERT_EQ(rig.widget.target_selection, 1);
  rig.Connect();
  // Exactly one handle and one session: the first duplicate is not connected.
  EXPECT_EQ(rig.comm.fake->Count("CreateHTHandle"), 1);
  EXPECT_EQ(rig.page->Sessions().size(), 1u);
  EXPECT_EQ(rig.widget.shown[kMcDisconnectButton], true);
  EXPECT_EQ(rig.widget.shown[kMcConnectButton], false);
  EXPECT_EQ(rig.widget.picture, kPictureCommunicating);
  // The settings were saved before connecting.
  EXPECT_EQ(qk::ini::GetString(rig.sandbox.SettingsPath(), "FileMainteParam", "RecvDir", ""),
            rig.pc);
  rig.Disconnect();
  EXPECT_EQ(rig.widget.picture, kPictureIdle);
  // Ending the connection empties the terminal list and disables sending.
  EXPECT_TRUE(rig.widget.items[McList::kTerm].empty());
  EXPECT_FALSE(rig.widget.enabled[kMcSendButton]);
}

// ---------------------------------------------------------------- sending

TEST(ManualSend, OneCommandPerRoundTripThenTheDriveIsListed) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  // The PC folder holds three files; connecting then lists drive 1 as "\\A.TXT" and "\\B.TXT" from
  // the fake's "1:" entries.
  rig.Files({"APP.xho", "B.TXT", "X.MOT"});
  rig.Connect();
  EXPECT_EQ(rig.widget.Sorted(McList::kTerm), (std::vector<std::string>{"\\A.TXT", "\\B.TXT"}));
  // Baseline for counting the single listing that follows the sends.
  const int finds = rig.comm.fake->Count("FindFile");

  // Holds PutFile inside the fake library so the queue can be inspected mid-send.
  rig.comm.fake->Block("PutFile");
  rig.widget.selected[McList::kPc] = {"APP.xho", "B.TXT", "X.MOT"};
  rig.page->OnSend(false);
  ASSERT_TRUE(PumpUntil([&] { return rig.comm.fake->Count("PutFile") == 1; }));
  // The first command runs alone; the rest wait on the page, which takes no
  // other file operation meanwhile.
  EXPECT_EQ(rig.page->PendingSends().size(), 2u);
  EXPECT_FALSE(rig.page->FileOperationsEnabled());
  EXPECT_FALSE(rig.widget.enabled[kMcSendButton]);
  EXPECT_FALSE(rig.widget.drop_enabled);
  // Letting the first command finish starts the next; each round trip sends one file.
  rig.comm.fake->Release("PutFile");
  rig.Settle();
  // The PC paths keep their names; on drive 1 only APP.xho is renamed, to APP.APP, and X.MOT keeps
  // its extension.
  EXPECT_EQ(rig.Calls("PutFile"),
            (std::vector<std::string>{rig.pc + "APP.xho", rig.pc + "B.TXT", rig.pc + "X.MOT"}));
  EXPECT_EQ(rig.Calls("PutFile", true),
            (std::vector<std::string>{"1:APP.APP", "1:B.TXT", "1:X.MOT"}));
  EXPECT_EQ(rig.comm.fake->Count("FindFile"), finds + 1);  // one listing after the last

  // Drive 0: .MOT becomes .APP.
  rig.ChangeDrive(0);
  // On drive 0 the same X.MOT is sent as X.APP.
  rig.widget.selected[McList::kPc] = {"X.MOT"};
  rig.page->OnSend(false);
  rig.Settle();
  EXPECT_EQ(rig.Calls("PutFile", true).back(), "0:X.APP");
  EXPECT_FALSE(rig.widget.enabled[kMcReceiveButton]);  // nothing is received from drive 0

  // The log drives take no sends.
  rig.ChangeDrive(3);
  // Send is disabled on drive 3, and OnSend there adds nothing: the count stays at the earlier
  // three plus the one to drive 0.
  EXPECT_FALSE(rig.widget.enabled[kMcSendButton]);
  rig.widget.selected[McList::kPc] = {"B.TXT"};
  rig.page->OnSend(false);
  EXPECT_EQ(rig.comm.fake->Count("PutFile"), 4);
}

TEST(ManualSend, AFileWithoutATerminalNameIsAskedForAndCancelSkipsOnlyIt) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  // '|' is not allowed on the terminal; the emoji has no CP932 form.
  rig.Files({"A.TXT", "bad|1.txt", "x😀.txt", "C.TXT"});
  // The first scripted answer cancels the question for bad|1.txt, and the second renames the emoji
  // file; A.TXT and C.TXT need no question.
  rig.Connect();
  rig.widget.selected[McList::kPc] = {"A.TXT", "bad|1.txt", "x😀.txt", "C.TXT"};
  rig.widget.name_answers = {std::nullopt, std::string("\\RENAMED.TXT")};
  rig.page->OnSend(false);
  rig.Settle();
  // Each question shows the target folder "\\" and the PC name that has no terminal form.
  EXPECT_EQ(rig.widget.name_dialogs, (std::vector<std::string>{"\\|bad|1.txt", "\\|x😀.txt"}));
  EXPECT_EQ(rig.Calls("PutFile", true),
            (std::vector<std::string>{"1:A.TXT", "1:RENAMED.TXT", "1:C.TXT"}));
  // Only the terminal name is replaced; the file is still read from its original PC path.
  EXPECT_EQ(rig.Calls("PutFile")[1], rig.pc + "x😀.txt");
}

TEST(ManualSend, SendingToAFolderAsksForItOnce) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  rig.Files({"A.TXT", "B.TXT"});
  rig.Connect();
  rig.widget.selected[McList::kPc] = {"A.TXT", "B.TXT"};
  // One answer per OnSend: "\\SUB" covers both files of the first send, "\\" sends to the root as
  // "1:A.TXT", and nullopt cancels the third send.
  rig.widget.folder_answers = {std::string("\\SUB"), std::string("\\"), std::nullopt};
  rig.page->OnSend(true);
  rig.Settle();
  rig.widget.selected[McList::kPc] = {"A.TXT"};
  rig.page->OnSend(true);
  rig.Settle();
  rig.widget.selected[McList::kPc] = {"A.TXT"};
  rig.page->OnSend(true);  // Cancel: nothing
  EXPECT_EQ(rig.Calls("PutFile", true),
            (std::vector<std::string>{"1:SUB\\A.TXT", "1:SUB\\B.TXT", "1:A.TXT"}));
  // All three answers were used, one per send, not one per file.
  EXPECT_TRUE(rig.widget.folder_answers.empty());
}

TEST(ManualSend, DroppedFilesGoToTheChosenFolderWhileConnected) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  // A folder outside the PC folder, so the drop paths are not names the page lists.
  const std::string elsewhere = rig.sandbox.box.root() + "/drop/";
  ::mkdir(elsewhere.c_str(), 0755);
  std::ofstream(elsewhere + "F.TXT") << "f";
  std::ofstream(elsewhere + "G.TXT") << "g";

  // Not connected: the drop is abandoned after its first file.
  rig.widget.folder_answers = {std::string("\\IN")};
  // Not connected, so nothing is queued and nothing reaches the library.
  rig.page->OnDropFiles({elsewhere + "F.TXT", elsewhere + "G.TXT"});
  EXPECT_TRUE(rig.page->PendingSends().empty());
  EXPECT_EQ(rig.comm.fake->Count("PutFile"), 0);

  rig.Connect();
  // Cancelling the folder question drops every file of that drop.
  rig.widget.folder_answers = {std::nullopt};
  rig.page->OnDropFiles({elsewhere + "F.TXT"});  // Cancel abandons the whole drop
  EXPECT_EQ(rig.comm.fake->Count("PutFile"), 0);

  // Folders and missing paths are passed over; the folder is asked once.
  rig.widget.folder_answers = {std::string("\\IN"), std::string("\\NOT ASKED")};
  // The folder path itself and the missing file are passed over; F.TXT and G.TXT share one folder
  // question.
  rig.page->OnDropFiles(
      {elsewhere, elsewhere + "MISSING", elsewhere + "F.TXT", elsewhere + "G.TXT"});
  rig.Settle();
  EXPECT_EQ(rig.Calls("PutFile"),
            (std::vector<std::string>{elsewhere + "F.TXT", elsewhere + "G.TXT"}));
  // The leading '\' of the answer "\\IN" does not appear after the drive prefix.
  EXPECT_EQ(rig.Calls("PutFile", true), (std::vector<std::string>{"1:IN\\F.TXT", "1:IN\\G.TXT"}));
  // "\\NOT ASKED" is still queued, so the folder was asked for only once.
  EXPECT_EQ(rig.widget.folder_answers.size(), 1u);
}

// ---------------------------------------------------------------- receiving

TEST(ManualReceive, FilesArriveInTheFolderAndExistingOnesAreAskedFor) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  // Contents the fake library serves for each terminal name on GetFile.
  rig.comm.fake->files = {{"1:A.TXT", "alpha"}, {"1:B.TXT", "beta"}};
  rig.File("A.TXT", "old");
  rig.File("b.txt", "other");  // PC names compare case-sensitively: no question for B.TXT
  rig.Relist();
  rig.Connect();
  rig.widget.selected[McList::kTerm] = {"\\A.TXT", "\\B.TXT"};
  // IDNO answers the overwrite question for A.TXT, so only B.TXT is fetched.
  rig.Answer({IDNO});
  rig.page->OnReceive();
  rig.Settle();
  EXPECT_EQ(rig.Asked(), (std::vector<std::string>{"既にA.TXTが存在します。上書きしますか？"}));
  // The first GetFile is the list file fetched when drive 1 was listed at connect; A.TXT is
  // skipped.
  EXPECT_EQ(rig.Calls("GetFile"), (std::vector<std::string>{"2:__FindFile1__", "1:B.TXT"}));
  EXPECT_EQ(qk::testing::ReadAll(rig.pc + "A.TXT"), "old");
  EXPECT_EQ(qk::testing::ReadAll(rig.pc + "B.TXT"), "beta");
  // The new B.TXT sits beside the existing b.txt, since both names exist as separate files.
  EXPECT_EQ(rig.widget.Sorted(McList::kPc), (std::vector<std::string>{"A.TXT", "B.TXT", "b.txt"}));

  rig.widget.selected[McList::kTerm] = {"\\A.TXT"};
  // IDYES lets the second receive overwrite A.TXT with the terminal's content.
  rig.Answer({IDYES});
  rig.page->OnReceive();
  rig.Settle();
  EXPECT_EQ(qk::testing::ReadAll(rig.pc + "A.TXT"), "alpha");
}

TEST(ManualReceive, TheLogDriveAsksOnceForTheWholeSelection) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  // LOG1.TXT already exists on the PC, which would normally prompt per file.
  rig.comm.fake->files = {{"3:LOG1.TXT", "one"}, {"3:LOG2.TXT", "two"}};
  rig.File("LOG1.TXT", "old");
  rig.Relist();
  rig.Connect();
  rig.ChangeDrive(3);
  EXPECT_EQ(rig.widget.Sorted(McList::kTerm),
            (std::vector<std::string>{"\\LOG1.TXT", "\\LOG2.TXT"}));
  rig.widget.selected[McList::kTerm] = {"\\LOG1.TXT", "\\LOG2.TXT"};
  // On the log drive a single question covers the whole selection, and No fetches none of it.
  rig.Answer({IDNO});
  rig.page->OnReceive();
  EXPECT_EQ(rig.Calls("GetFile").size(), 1u);  // the list file of drive 1 only

  rig.Answer({IDYES});
  rig.page->OnReceive();
  rig.Settle();
  const std::string ask = "同名ファイル存在時、ログファイルを上書きしますがよろしいですか？";
  // The same question once per OnReceive call, not once per file.
  EXPECT_EQ(rig.Asked(), (std::vector<std::string>{ask, ask}));
  EXPECT_EQ(rig.Calls("GetFile"),
            (std::vector<std::string>{"2:__FindFile1__", "3:LOG1.TXT", "3:LOG2.TXT"}));
  EXPECT_EQ(qk::testing::ReadAll(rig.pc + "LOG1.TXT"), "one");
  EXPECT_EQ(qk::testing::ReadAll(rig.pc + "LOG2.TXT"), "two");
}

TEST(ManualReceive, ShiftAtConnectReceivesAllLogFilesAsOne) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  // The terminal pads a short name; the file arrives without the blanks.
  rig.comm.fake->drives[3] = {"3:LOG     .TXT", "3:B.LOG"};
  // File names the fake writes to the PC folder when GetLogFiles runs.
  rig.comm.fake->log_files = {"LOG.TXT", "B.LOG"};
  // Holding Shift at connect puts the page in its alternate mode.
  rig.Connect(/*shift=*/true);
  EXPECT_TRUE(rig.page->AlternateMode());
  rig.ChangeDrive(3);
  // In that mode drive 3 lists one combined entry instead of its files.
  EXPECT_EQ(rig.widget.items[McList::kTerm], (std::vector<std::string>{"ログファイル"}));
  rig.widget.selected[McList::kTerm] = {"ログファイル"};
  rig.Answer({IDYES});
  rig.page->OnReceive();
  ASSERT_TRUE(PumpUntil([&] { return rig.comm.fake->Count("GetLogFiles") == 1; }));
  rig.Settle();
  // One GetLogFiles call for drive 3 fetches all the log files; no per-file GetFile runs.
  EXPECT_EQ(rig.comm.fake->Ops({"GetLogFiles"}, true), (std::vector<std::string>{"GetLogFiles 3"}));
  EXPECT_EQ(qk::testing::ReadAll(rig.pc + "LOG.TXT"), "log LOG.TXT");
  EXPECT_EQ(rig.widget.Sorted(McList::kPc), (std::vector<std::string>{"B.LOG", "LOG.TXT"}));
}

TEST(ManualReceive, ANameThatLeavesTheFolderIsRefusedAndTheRestArrives) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  rig.comm.fake->files = {{"1:A.TXT", "alpha"}};
  rig.Connect();
  // "\\.." would leave the PC folder and is refused with a message; the folder entry "\\SUB\\" is
  // passed over without one. Only A.TXT is fetched.
  rig.widget.selected[McList::kTerm] = {"\\..", "\\A.TXT", "\\SUB\\"};
  rig.page->OnReceive();
  rig.Settle();
  EXPECT_EQ(rig.Asked(),
            (std::vector<std::string>{"入力されたファイル名に誤りがあります。\n\\.."}));
  EXPECT_EQ(rig.Calls("GetFile").back(), "1:A.TXT");
  EXPECT_EQ(rig.Calls("GetFile").size(), 2u);

  // A storing problem reaches the page's own error window.
  rig.page->ErrTextWindow()->PostErrText("could not store");
  // Posted text arrives only after pumping, then goes to the widget's ShowStoreError.
  ASSERT_TRUE(PumpUntil([&] { return !rig.widget.store_errors.empty(); }));
  EXPECT_EQ(rig.widget.store_errors, (std::vector<std::string>{"could not store"}));
}

// ---------------------------------------------------------------- deleting

TEST(ManualDelete, TerminalFilesGoOneByOneAndTheNoticeFollowsTheListing) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  // With ConfirmDelete on, the page asks before deleting and shows a notice after.
  rig.doc.Params().ManualParam.ConfirmDelete = 1;
  rig.Connect();
  const int finds = rig.comm.fake->Count("FindFile");
  // Blocking RemoveFile keeps the second file queued so the queue can be inspected.
  rig.comm.fake->Block("RemoveFile");
  rig.widget.selected[McList::kTerm] = {"\\A.TXT", "\\B.TXT"};
  // IDYES answers the delete question, IDOK the notice that follows.
  rig.Answer({IDYES, IDOK});
  rig.page->OnDeleteKey(McList::kTerm);
  ASSERT_TRUE(PumpUntil([&] { return rig.comm.fake->Count("RemoveFile") == 1; }));
  EXPECT_EQ(rig.page->PendingDeletes().size(), 1u);
  rig.comm.fake->Release("RemoveFile");
  rig.Settle();
  // The notice comes only after the drive has been listed again, so the test waits for it.
  ASSERT_TRUE(PumpUntil([&] { return rig.Asked().size() == 2; }));
  EXPECT_EQ(rig.Asked(), (std::vector<std::string>{"選択されているファイルを削除しますか？",
                                                   "選択したファイルを削除しました。"}));
  EXPECT_EQ(rig.Calls("RemoveFile"), (std::vector<std::string>{"1:A.TXT", "1:B.TXT"}));
  // One listing after both deletions, not one per file.
  EXPECT_EQ(rig.comm.fake->Count("FindFile"), finds + 1);

  // No: nothing is deleted. Without file operations the key does nothing.
  rig.widget.selected[McList::kTerm] = {"\\A.TXT"};
  rig.Answer({IDNO});
  rig.page->OnDeleteKey(McList::kTerm);
  rig.Disconnect();
  rig.widget.selected[McList::kTerm] = {"\\A.TXT"};
  rig.page->OnDeleteKey(McList::kTerm);
  // Three messages: two from the first delete and one from the No; after disconnecting the key
  // shows nothing.
  EXPECT_EQ(rig.Asked().size(), 3u);
  EXPECT_EQ(rig.comm.fake->Count("RemoveFile"), 2);
}

TEST(ManualDelete, PcFilesAreDeletedAndAFailureKeepsItsEntry) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  // Turns on the delete question and the closing notice for PC files too.
  rig.doc.Params().ManualParam.ConfirmDelete = 1;
  rig.Files({"A.TXT", "B.TXT", "C.TXT"});
  ::unlink((rig.pc + "B.TXT").c_str());  // listed, but gone meanwhile
  rig.widget.selected[McList::kPc] = {"A.TXT", "B.TXT", "C.TXT"};
  rig.Answer({IDYES, IDOK});
  rig.page->OnDeleteKey(McList::kPc);
  // A and C are gone from the list, and B.TXT stays because deleting it failed.
  EXPECT_EQ(rig.widget.items[McList::kPc], (std::vector<std::string>{"B.TXT"}));
  ASSERT_EQ(rig.Asked().size(), 2u);  // the question and the error, no 126
  // The error text starts with the failed name and a newline.
  EXPECT_EQ(rig.Asked()[1].rfind("B.TXT\n", 0), 0u);
  EXPECT_FALSE(Exists(rig.pc + "C.TXT"));

  rig.Files({"D.TXT"});
  rig.widget.selected[McList::kPc] = {"D.TXT"};
  rig.Answer({IDYES, IDOK});
  rig.page->OnDeleteKey(McList::kPc);
  // A delete with no failure ends with the notice.
  EXPECT_EQ(rig.Asked().back(), "選択したファイルを削除しました。");
}

// ---------------------------------------------------------------- failures

TEST(ManualExecuteEnd, AFailedCommandEmptiesTheQueuesAndRecoversByItsCode) {
  // For each error code returned by the first PutFile: whether file operations come back and
  // whether the drive is listed again.
  const struct {
    int error;
    bool enabled;  // the file controls come back
    bool listed;   // the drive is listed again
  } cases[] = {
      {QKCOMM_OTHER, true, false},     {QKCOMM_CONVERT_FAILED, true, true},
      {QKCOMM_INCOMPLETE, true, true}, {QKCOMM_FILENOTFOUND, true, true},
      {QKCOMM_BIGDATA, true, true},    {QKCOMM_TIMEOUT, true, false},
      {QKCOMM_NETDOWN, false, false},  {QKCOMM_INUSE, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ManualRig rig;
    ASSERT_TRUE(rig.started);
    rig.Files({"A.TXT", "B.TXT"});
    rig.Connect();
    const int finds = rig.comm.fake->Count("FindFile");
    // Only the first PutFile returns the scripted error.
    rig.comm.fake->Script("PutFile", {c.error});
    rig.widget.selected[McList::kPc] = {"A.TXT", "B.TXT"};
    rig.page->OnSend(false);
    // The failure empties the queue, so B.TXT is never sent.
    ASSERT_TRUE(PumpUntil([&] { return rig.page->PendingSends().empty(); }));
    if (c.listed) {
      ASSERT_TRUE(PumpUntil([&] { return rig.comm.fake->Count("FindFile") == finds + 1; }));
    }
    ASSERT_TRUE(PumpUntil([&] { return rig.page->FileOperationsEnabled() == c.enabled; }));
    // Extra pumping lets any late listing show up before the counts are checked.
    for (int i = 0; i < 20; ++i) qk::ThreadQueue::Current().PumpPending();
    EXPECT_EQ(rig.comm.fake->Count("PutFile"), 1);  // B.TXT was dropped
    EXPECT_EQ(rig.comm.fake->Count("FindFile"), finds + (c.listed ? 1 : 0));
    EXPECT_EQ(rig.page->FileOperationsEnabled(), c.enabled);
  }
}

TEST(ManualExecuteEnd, AnIncompleteTransferOnDrive5GoesBackToTheLastGoodDrive) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  rig.Files({"A.TXT"});
  rig.Connect();
  // Right after connecting the page reports 0 here.
  EXPECT_EQ(rig.page->LastGoodDrive(), 0);
  rig.ChangeDrive(2);
  rig.ChangeDrive(5);
  // Drive 2 stays recorded as the last good drive after moving to drive 5.
  EXPECT_EQ(rig.page->LastGoodDrive(), 2);
  const int finds = rig.comm.fake->Count("FindFile");
  // An incomplete transfer on drive 5 makes the page return to drive 2 and list it.
  rig.comm.fake->Script("PutFile", {QKCOMM_INCOMPLETE});
  rig.widget.selected[McList::kPc] = {"A.TXT"};
  rig.page->OnSend(false);
  ASSERT_TRUE(PumpUntil([&] { return rig.comm.fake->Count("FindFile") == finds + 1; }));
  rig.Settle();
  EXPECT_EQ(rig.page->SelectedDrive(), 2);
  EXPECT_EQ(rig.comm.fake->Ops({"FindFile"}, true).back(), "FindFile 2");
  // The listing's answer comes back from the session thread.
  EXPECT_TRUE(PumpUntil([&] {
    return rig.widget.items[McList::kTerm] == std::vector<std::string>{"\\DATA.DAT"};
  }));
  // Further pumping shows that no second listing follows.
  for (int i = 0; i < 20; ++i) qk::ThreadQueue::Current().PumpPending();
  EXPECT_EQ(rig.comm.fake->Count("FindFile"), finds + 1);  // listed once
}

TEST(ManualWatchdog, ALostLinkIsReportedWith7028AndEndsTheConnection) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  rig.Connect();
  // A live link: the watchdog rearms and nothing happens. (Sent, so the
  // tick is handled before the link is dropped.)
  qk::SendMessage(rig.page->handle(), qk::WM_TIMER, kWatchdogTimer, 0);
  // A tick on a live link leaves the connection running and shows nothing.
  EXPECT_TRUE(rig.page->IsBusy());
  EXPECT_TRUE(rig.Asked().empty());
  // The fake library now reports the links as lost, so the next tick ends the connection.
  rig.comm.fake->DropLinks();
  qk::SendMessage(rig.page->handle(), qk::WM_TIMER, kWatchdogTimer, 0);
  ASSERT_TRUE(PumpUntil([&] { return !rig.page->IsBusy() && rig.page->LastState() == 0; }));
  EXPECT_EQ(rig.Asked(), (std::vector<std::string>{"切断されました。"}));
  // The end of the connection clears the terminal list, disables file operations and shows the
  // idle picture.
  EXPECT_TRUE(rig.widget.items[McList::kTerm].empty());
  EXPECT_FALSE(rig.page->FileOperationsEnabled());
  EXPECT_EQ(rig.widget.picture, kPictureIdle);
}

// ---------------------------------------------------------------- renaming

TEST(ManualRename, RefusedWhereItCannotApply) {
  // Each refused case below must leave no editor open.
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  rig.Files({"A.TXT"});
  // The terminal list without file operations (not connected).
  rig.widget.selected[McList::kTerm] = {"\\A.TXT"};
  rig.page->OnRenameRequest(McList::kTerm);
  EXPECT_FALSE(rig.widget.editor);
  // Files on drives 0 and 4 so those drives have an entry to select.
  rig.comm.fake->drives[0] = {"0:APP.APP"};
  rig.comm.fake->drives[4] = {"4:L.TXT"};
  rig.Connect();
  // Drives 0, 3 and 4 refuse renaming even with a single file selected.
  for (int drive : {0, 3, 4}) {
    rig.ChangeDrive(drive);
    rig.widget.selected[McList::kTerm] = {rig.widget.items[McList::kTerm].at(0)};
    rig.page->OnRenameRequest(McList::kTerm);
    EXPECT_FALSE(rig.widget.editor) << "drive " << drive;
  }
  rig.ChangeDrive(1);
  // Several files, a folder entry, or no selection at all: no editor opens.
  for (const std::vector<std::string>& selection :
       {std::vector<std::string>{"\\A.TXT", "\\B.TXT"}, std::vector<std::string>{"\\SUB\\"},
        std::vector<std::string>{}}) {
    rig.widget.selected[McList::kTerm] = selection;
    rig.page->OnRenameRequest(McList::kTerm);
    EXPECT_FALSE(rig.widget.editor);
  }

  // Opened on drive 1 without the root '\'; unchanged, empty and invalid
  // texts send nothing and close the editor.
  const struct {
    // The text the editor is closed with, and the message expected for it, or none.
    const char* text;
    const char* message;
  } finishes[] = {{"A.TXT", nullptr},
                  {"", "ファイル名を指定してください。"},
                  {"A|B.TXT", "入力されたファイル名に誤りがあります。"}};
  // Each case reopens the editor on "\\A.TXT"; it shows "A.TXT" without the root '\'.
  for (const auto& f : finishes) {
    rig.widget.selected[McList::kTerm] = {"\\A.TXT"};
    rig.page->OnRenameRequest(McList::kTerm);
    ASSERT_TRUE(rig.widget.editor);
    EXPECT_EQ(rig.widget.editor->text, "A.TXT");
    // Clears earlier messages and focus so each case sees only its own results.
    rig.sandbox.prompter->asked.clear();
    rig.widget.focused.reset();
    rig.page->OnRenameFinished(f.text);
    EXPECT_FALSE(rig.widget.editor);
    EXPECT_FALSE(rig.page->IsRenaming());
    if (f.message) {
      EXPECT_EQ(rig.Asked(), (std::vector<std::string>{f.message}));
      EXPECT_EQ(rig.widget.focused, McList::kTerm);
    } else {
      EXPECT_TRUE(rig.Asked().empty());
    }
  }
  // None of these cases reached the library, and file operations stayed enabled.
  EXPECT_EQ(rig.comm.fake->Count("RenameFile"), 0);
  EXPECT_TRUE(rig.page->FileOperationsEnabled());

  // A real new name sends one RenameFile from "1:A.TXT" to "1:NEW.TXT".
  rig.widget.selected[McList::kTerm] = {"\\A.TXT"};
  rig.page->OnRenameRequest(McList::kTerm);
  rig.page->OnRenameFinished("NEW.TXT");
  rig.Settle();
  EXPECT_EQ(rig.Calls("RenameFile"), (std::vector<std::string>{"1:A.TXT"}));
  EXPECT_EQ(rig.Calls("RenameFile", true), (std::vector<std::string>{"1:NEW.TXT"}));
}

TEST(ManualRename, APcRenameNeverReplacesAFile) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  rig.File("A.TXT", "a");
  rig.File("B.TXT", "b");
  rig.Relist();
  rig.widget.selected[McList::kPc] = {"A.TXT"};
  rig.page->OnRenameRequest(McList::kPc);
  ASSERT_TRUE(rig.widget.editor);
  EXPECT_EQ(rig.widget.editor->text, "A.TXT");
  // B.TXT exists, so the rename is refused and both files keep their contents.
  rig.page->OnRenameFinished("B.TXT");
  EXPECT_EQ(qk::testing::ReadAll(rig.pc + "A.TXT"), "a");
  EXPECT_EQ(qk::testing::ReadAll(rig.pc + "B.TXT"), "b");
  ASSERT_EQ(rig.Asked().size(), 1u);
  // The message starts with the name that blocked it and a newline.
  EXPECT_EQ(rig.Asked()[0].rfind("B.TXT\n", 0), 0u);

  rig.widget.selected[McList::kPc] = {"A.TXT"};
  rig.page->OnRenameRequest(McList::kPc);
  // A change of case alone is allowed; trailing blanks are trimmed before renaming.
  rig.page->OnRenameFinished("a.txt  ");  // only the case differs; blanks trimmed
  EXPECT_EQ(qk::testing::ReadAll(rig.pc + "a.txt"), "a");
  EXPECT_FALSE(Exists(rig.pc + "A.TXT"));
  // The list shows the new name in place of A.TXT.
  EXPECT_EQ(rig.widget.Sorted(McList::kPc), (std::vector<std::string>{"B.TXT", "a.txt"}));
}

// ---------------------------------------------------------------- the page

TEST(ManualPage, StatePicturesAndTheDialogsClosedWhenTheConnectionEnds) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  // State codes in order; picture 0 means the page set none, and busy means the disconnect button
  // replaces connect and the target box is disabled.
  const struct {
    uint64_t state;
    int picture;  // 0: unchanged
    bool busy;    // the disconnect button instead of connect
  } steps[] = {
      {kCommStateListening, kPictureListening, true},  // first code: shown
      {kCommStateIdle, kPictureIdle, false},
      {kCommStateListening, 0, false},  // not after idle
      {kCommStateStarting, kPictureStarting, true},
      {kCommStateListening, kPictureListening, true},
      {kCommStateConnected, kPictureCommunicating, true},
      {0x204, 0, true},
      {kCommStateEnding, kPictureEnding, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.state);
    // Reset so each step sees only the picture it caused.
    rig.widget.picture = 0;
    rig.page->OnCommState(s.state);
    EXPECT_EQ(rig.widget.picture, s.picture);
    EXPECT_EQ(rig.widget.shown[kMcDisconnectButton], s.busy);
    EXPECT_EQ(rig.widget.shown[kMcConnectButton], !s.busy);
    EXPECT_EQ(rig.widget.enabled[kMcTargetCombo], !s.busy);
  }

  // The connection ends while the folder dialog of a drop is open: it gets
  // its close message and the drop ends.
  rig.page->OnCommState(kCommStateConnected);
  rig.File("A.TXT");
  rig.widget.folder_answers = {std::string("\\X")};
  // Ends the connection while the folder dialog is open; the page closes the dialog through its
  // slot.
  rig.widget.while_open = [&] {
    EXPECT_TRUE(rig.page->IsFolderDialogOpen());
    rig.page->OnCommState(kCommStateEnding);
  };
  rig.page->OnDropFiles({rig.pc + "A.TXT"});
  EXPECT_EQ(rig.widget.close_messages, (std::vector<uint32_t>{kMsgCloseSelectDirDlg}));
  EXPECT_FALSE(rig.page->IsFolderDialogOpen());
  // The drop ends without queuing A.TXT.
  EXPECT_TRUE(rig.page->PendingSends().empty());
  rig.widget.while_open = nullptr;
}

TEST(ManualPage, ShowStepFolderAndBrowse) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  rig.File("A.TXT");
  ::mkdir((rig.pc + "SUBFOLDER").c_str(), 0755);
  // Stored values the show step must correct: a folder without '/', and drive 7, which the list
  // lacks.
  CParamData::CManualCommParam& manual = rig.doc.Params().ManualParam;
  manual.RecvDir = rig.pc.substr(0, rig.pc.size() - 1);  // without the '/'
  manual.HTDrv = 7;                                      // no such entry: drive 1
  manual.IsCompressed = 1;
  rig.doc.SetModifiedFlag(true);
  rig.page->OnShow();
  // The page adds the trailing '/' and shows drive 1 in place of 7.
  EXPECT_EQ(rig.page->Folder(), rig.pc);
  EXPECT_EQ(rig.widget.folder_text, rig.pc);
  EXPECT_EQ(rig.widget.items[McList::kPc], (std::vector<std::string>{"A.TXT"}));
  EXPECT_EQ(rig.page->SelectedDrive(), 1);
  EXPECT_TRUE(rig.widget.compress);
  // The test expects the document unmodified after OnShow, although it was flagged modified just
  // before.
  EXPECT_FALSE(rig.doc.IsModified());
  EXPECT_EQ(rig.widget.drive_texts.size(), 6u);

  // A folder that is not one: message 7032 and the text returns.
  rig.widget.folder_text = "  " + rig.pc + "A.TXT ";
  // Leading and trailing blanks around a path naming a file: refused, and the folder text reverts.
  rig.page->OnFolderEnter();
  EXPECT_EQ(rig.Asked(), (std::vector<std::string>{"フォルダの指定に誤りがあります。"}));
  EXPECT_EQ(rig.widget.folder_text, rig.pc);
  // Typed and left without Enter: the folder in use comes back.
  rig.widget.folder_text = "/nowhere";
  // Leaving the box without Enter restores the folder in use.
  rig.page->OnFolderEditFocus(false);
  EXPECT_EQ(rig.widget.folder_text, rig.pc);
  // A good one, typed relative to nothing but with "..": listed.
  rig.widget.folder_text = " " + rig.pc + "SUBFOLDER/../SUBFOLDER ";
  // The blanks are trimmed and the ".." resolved; the folder is stored with a trailing '/'.
  rig.page->OnFolderEnter();
  EXPECT_EQ(rig.page->Folder(), rig.pc + "SUBFOLDER/");
  EXPECT_TRUE(rig.widget.items[McList::kPc].empty());

  // A browse answer without '/' is stored with one.
  rig.widget.browse_answer = rig.pc.substr(0, rig.pc.size() - 1);
  rig.page->OnBrowse();
  // Browsing starts from the folder in use.
  EXPECT_EQ(rig.widget.browsed_from, rig.pc + "SUBFOLDER/");
  EXPECT_EQ(rig.widget.folder_text, rig.pc);
  EXPECT_EQ(rig.widget.items[McList::kPc], (std::vector<std::string>{"A.TXT"}));

  // The compress box asks before it turns on.
  rig.widget.compress = false;
  // Turning the box off asks nothing; turning it on asks, and IDNO unchecks it again.
  rig.page->OnCompressClicked();
  rig.widget.compress = true;
  rig.Answer({IDNO});
  rig.page->OnCompressClicked();
  EXPECT_FALSE(rig.widget.compress);
  // Apply stores the compression flag and the folder with its '/'.
  rig.page->Apply();
  EXPECT_EQ(manual.IsCompressed, 0);
  EXPECT_EQ(manual.RecvDir, rig.pc);
}

TEST(ManualPage, TheTopButtonSavesAndShowsTheLauncher) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  rig.view.ShowPage(kPageManual);
  // The drive choice is only picked here; the top button itself stores it.
  rig.widget.PickDrive(2);
  rig.page->OnTopButton();
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageLauncher);
  // Pressing top writes drive 2 to the settings file before the launcher shows.
  EXPECT_EQ(qk::ini::GetString(rig.sandbox.SettingsPath(), "FileMainteParam", "HTDrv", ""), "2");
  // The communication log records the top-button press as a tab-led line ending in CRLF.
  const std::string log = qk::testing::ReadAll(rig.sandbox.box.data() + "/commlog.txt");
  EXPECT_NE(log.find("\tトップへボタン押下\r\n"), std::string::npos);
}

using testing::BlockedSettings;

// Every value the page stores, changed on the page: the folder, the drive,
// the compression and the chosen target; and whether the page, the settings
// in memory or the file hold the changed or the stored ones.
struct ManualEdits {
  // Two COM targets with the first chosen, and a second folder to browse to.
  explicit ManualEdits(ManualRig& rig) : rig(rig) {
    rig.doc.Params().ManualParam.targets = {Com(1, 1), Com(2)};
    rig.view.ShowPage(kPageManual);
    other = rig.pc + "OTHER/";
    ::mkdir(other.c_str(), 0755);
  }
  // Changes every stored value on the page; IDYES answers the compression question, and the prompt
  // log is then cleared so later checks see only save messages.
  void Make() {
    rig.widget.browse_answer = other;
    rig.page->OnBrowse();
    rig.widget.PickDrive(2);
    rig.widget.target_selection = 1;
    rig.widget.compress = true;
    rig.Answer({IDYES});  // ZIP: yes
    rig.page->OnCompressClicked();
    rig.sandbox.prompter->asked.clear();
  }
  // The page shows the changed values, else the stored ones.
  void PageShows(bool changed) {
    // Changed: OTHER/, drive 2, the second target, compression on; otherwise the stored values.
    EXPECT_EQ(rig.page->Folder(), changed ? other : rig.pc);
    EXPECT_EQ(rig.widget.folder_text, changed ? other : rig.pc);
    EXPECT_EQ(rig.page->SelectedDrive(), changed ? 2 : 1);
    EXPECT_EQ(rig.widget.target_selection, changed ? 1 : 0);
    EXPECT_EQ(rig.widget.compress, changed);
  }
  // Changing the target swaps the Select flags between the two entries.
  void SettingsHold(bool changed) {
    const CParamData::CManualCommParam& manual = rig.doc.Params().ManualParam;
    EXPECT_EQ(manual.RecvDir, changed ? other : rig.pc);
    EXPECT_EQ(manual.HTDrv, changed ? 2 : 1);
    EXPECT_EQ(manual.IsCompressed, changed ? 1 : 0);
    EXPECT_EQ(manual.targets.at(0).Select, changed ? 0 : 1);
    EXPECT_EQ(manual.targets.at(1).Select, changed ? 1 : 0);
  }
  // The "-" default sets a missing key apart from any stored value.
  void FileHolds(bool changed) {
    const std::string path = rig.sandbox.SettingsPath();
    auto get = [&](const char* key) {
      return qk::ini::GetString(path, "FileMainteParam", key, "-");
    };
    EXPECT_EQ(get("RecvDir"), changed ? other : rig.pc);
    EXPECT_EQ(get("HTDrv"), changed ? "2" : "1");
    EXPECT_EQ(get("IsCompressed"), changed ? "1" : "0");
    EXPECT_EQ(get("Select0"), changed ? "0" : "1");
    EXPECT_EQ(get("Select1"), changed ? "1" : "0");
  }

  ManualRig& rig;
  std::string other;
};

// トップへ with a settings file that refuses the write: told, the page stays
// with its values, the settings keep the stored ones. Pressed again it asks
// as the other pages do: Cancel stays, Yes tries again, No leaves and the
// page goes back to the stored values, so neither another page's save nor
// the view's end writes what was declined (and the end tells no refusal of
// it).
TEST(ManualPage, ARefusedSaveAtTopIsToldAndNoBringsBackTheStoredValues) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  ManualEdits edits(rig);
  BlockedSettings blocked(rig.sandbox.SettingsPath());
  // Names the shown messages by kind so the checks can match "refused" and the save question.
  auto asked = [&] { return blocked.Kinds(rig.sandbox.prompter->asked); };
  edits.Make();
  // IDOK acknowledges the message that the save was refused.
  rig.Answer({IDOK});
  rig.page->OnTopButton();
  EXPECT_EQ(asked(), (std::vector<std::string>{"refused"}));
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageManual);
  EXPECT_TRUE(rig.doc.IsModified());
  edits.PageShows(true);
  edits.SettingsHold(false);

  const std::string question = UiText(kStrSaveChanges);
  // Cancel on the first press keeps the page; Yes on the second tries again and is refused, and OK
  // acknowledges that.
  rig.Answer({IDCANCEL, IDYES, IDOK});
  rig.page->OnTopButton();
  rig.page->OnTopButton();
  EXPECT_EQ(asked(), (std::vector<std::string>{"refused", question, question, "refused"}));
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageManual);
  EXPECT_TRUE(rig.doc.IsModified());
  edits.PageShows(true);
  edits.SettingsHold(false);

  // No leaves for the launcher and puts the stored values back on the page.
  rig.Answer({IDNO});
  rig.page->OnTopButton();
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageLauncher);
  EXPECT_FALSE(rig.doc.IsModified());
  edits.PageShows(false);
  edits.SettingsHold(false);
  const std::string log = qk::testing::ReadAll(rig.sandbox.box.data() + "/commlog.txt");
  EXPECT_NE(log.find("\tトップへボタン押下\r\n"), std::string::npos);
  // Showing the page again still gives the stored values.
  rig.view.ShowPage(kPageManual);
  edits.PageShows(false);
  rig.view.ShowPage(kPageLauncher);

  // The system page's save, then the end, with the file writable again.
  blocked.Unblock();
  // With the file writable, a save from elsewhere writes the stored values, not the declined ones.
  ASSERT_TRUE(rig.doc.SaveSettings());
  edits.FileHolds(false);
  rig.view.OnDestroy();
  edits.FileHolds(false);
  // The five messages are all from earlier presses; neither the save nor the end added one.
  EXPECT_EQ(asked().size(), 5u);
}

// Once the file takes it, トップへ→はい saves the page's values.
TEST(ManualPage, AfterARefusedSaveYesAtTopSavesOnceTheFileIsWritable) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  ManualEdits edits(rig);
  BlockedSettings blocked(rig.sandbox.SettingsPath());
  edits.Make();
  // The first press is refused and acknowledged, leaving the document modified.
  rig.Answer({IDOK});
  rig.page->OnTopButton();
  ASSERT_TRUE(rig.doc.IsModified());
  blocked.Unblock();
  // With the file writable again, IDYES saves the page's values to memory and file.
  rig.Answer({IDYES});
  rig.page->OnTopButton();
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageLauncher);
  EXPECT_FALSE(rig.doc.IsModified());
  edits.SettingsHold(true);
  edits.FileHolds(true);
}

// The connection does not need the file: it runs on the page's values, which
// stay in the page only. The operator is told, and the change stays marked
// unsaved.
TEST(ManualPage, ARefusedSaveAtConnectIsToldAndTheConnectionRunsOnThePagesValues) {
  ManualRig rig;
  ASSERT_TRUE(rig.started);
  ManualEdits edits(rig);
  BlockedSettings blocked(rig.sandbox.SettingsPath());
  edits.Make();
  // IDOK acknowledges the refusal shown while connecting.
  rig.Answer({IDOK});
  rig.Connect();
  EXPECT_EQ(blocked.Kinds(rig.sandbox.prompter->asked), (std::vector<std::string>{"refused"}));
  EXPECT_TRUE(rig.doc.IsModified());
  edits.SettingsHold(false);
  // The page's own copy of the targets carries the new choice, while the settings keep the old
  // one.
  ASSERT_EQ(rig.page->targets.size(), 2u);
  EXPECT_EQ(rig.page->targets[0].Select, 0);
  EXPECT_EQ(rig.page->targets[1].Select, 1);
  // Drive 2, the page's choice, is the one listed after connecting.
  ASSERT_TRUE(PumpUntil(
      [&] { return rig.widget.items[McList::kTerm] == std::vector<std::string>{"\\DATA.DAT"}; }));
  rig.Disconnect();
  edits.PageShows(true);
}

// Closing on the page after a refused save: No brings back the stored values,
// which the view's end writes (a refusal of them is not told, only logged);
// Yes saves the page's values.
TEST(ManualPage, ClosingAfterARefusedSave) {
  const struct {
    const char* name;
    int answer;
    // Whether the file takes writes by the time the view ends.
    bool writable;  // by the time the window closes
  } cases[] = {{"no", IDNO, false}, {"no, writable", IDNO, true}, {"yes, writable", IDYES, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualRig rig;
    ASSERT_TRUE(rig.started);
    ManualEdits edits(rig);
    BlockedSettings blocked(rig.sandbox.SettingsPath());
    edits.Make();
    rig.Answer({IDOK});
    rig.page->OnTopButton();
    ASSERT_TRUE(rig.doc.IsModified());
    if (c.writable) blocked.Unblock();
    rig.sandbox.prompter->asked.clear();
    rig.Answer({c.answer});
    // Closing asks the save question once; the scripted answer decides which values the page
    // keeps.
    EXPECT_TRUE(rig.doc.CanCloseFrame(rig.view));
    edits.PageShows(c.answer == IDYES);
    // The view's end then writes whatever the page holds.
    rig.view.OnDestroy();
    EXPECT_EQ(blocked.Kinds(rig.sandbox.prompter->asked),
              (std::vector<std::string>{UiText(kStrSaveChanges)}));
    if (c.writable) {
      // A writable file ends up with the page's values after Yes and the stored ones after No.
      edits.FileHolds(c.answer == IDYES);
    } else {
      const std::string log = qk::testing::ReadAll(rig.sandbox.box.data() + "/commlog.txt");
      EXPECT_NE(log.find("\t" + rig.sandbox.SettingsPath() + "の保存に失敗しました("),
                std::string::npos)
          << "the end still tries the write";
    }
  }
}

// The view's end writes the page's values: a refusal is told before the
// program ends, except in quiet mode and at the end of the session, where
// the log's line is all, and when the page shows only the stored values
// (also where the show step corrected them: a folder without its separator,
// a drive the list lacks, no target chosen).
TEST(ManualPage, TheViewsEndTellsARefusedSave) {
  // Per case: quiet mode, the flag passed to OnDestroy, whether the page changed, whether the show
  // step corrected stored values, and whether a refusal message is expected.
  const struct {
    const char* name;
    bool quiet;
    bool tell;
    bool changed;
    bool corrected;
    bool shown;
  } cases[] = {{"changed", false, true, true, false, true},
               {"quiet", true, true, true, false, false},
               {"session end", false, false, true, false, false},
               {"unchanged", false, true, false, false, false},
               {"unchanged, corrected", false, true, false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualRig rig;
    ASSERT_TRUE(rig.started);
    // Quiet mode stays on until ResetModes at the end of the case.
    if (c.quiet) SetQuietMode();
    if (c.corrected) {
      CParamData::CManualCommParam& manual = rig.doc.Params().ManualParam;
      manual.RecvDir = rig.pc.substr(0, rig.pc.size() - 1);
      manual.HTDrv = 7;
      manual.targets = {Com(1), Com(2)};
    }
    rig.view.ShowPage(kPageManual);
    BlockedSettings blocked(rig.sandbox.SettingsPath());
    // Picking drive 5 makes the page differ from the stored values.
    if (c.changed) rig.widget.PickDrive(5);
    rig.Answer({IDOK});
    // The file is blocked, so the end's write is refused.
    rig.view.OnDestroy(c.tell);
    ASSERT_EQ(rig.Asked().size(), c.shown ? 1u : 0u);
    if (c.shown) {
      EXPECT_EQ(blocked.Kind(rig.Asked()[0]), "refused");
    }
    const std::string log = qk::testing::ReadAll(rig.sandbox.box.data() + "/commlog.txt");
    // In every case the failed save is written to the log.
    EXPECT_NE(log.find("\t" + rig.sandbox.SettingsPath() + "の保存に失敗しました("), std::string::npos);
    // Resets the modes so the next case starts without quiet mode.
    tesseldesk::testing::ResetModes();
  }
}

TEST(ManualPage, TheDriveListFollowsLogDriveType) {
  testing::ViewSandbox sandbox;
  CTesselDeskDoc doc(sandbox.SettingsPath());
  FakeManualView widget;
  // The drive list depends on LogDriveType: 0 gives drives 0,1,2,3,5; 1 gives 0 to 4; 2 gives 0 to
  // 5.
  for (int type : {0, 1, 2}) {
    doc.Params().SysParam.LogDriveType = type;
    // Constructed with no view; the constructor already fills the drive entries.
    CManualCommDlg page(nullptr, doc, widget);
    std::string firsts;
    for (const std::string& t : widget.drive_texts) firsts += t[0];
    EXPECT_EQ(firsts, type == 0 ? "01235" : type == 1 ? "01234" : "012345");
    EXPECT_EQ(widget.drive_texts[0], "0: アプリケーション領域");
    // With no drive entry selected, the page reports -1.
    widget.drive_selection = -1;
    EXPECT_EQ(page.SelectedDrive(), -1);
  }
}

}  // namespace
}  // namespace tesseldesk::ui
