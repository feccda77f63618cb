/*
 * Drives the terminal-file command dialog logic through a view that records what it is shown. The
 * tests cover which drives and fields each command offers, how OK returns the drive, names and new
 * name in their stored forms, and the single message a refused input produces. They also cover how
 * browsing turns a PC file inside the send or receive folder into a terminal name. Smaller tests
 * check whole-component path prefixes, the terminal file name and folder checks, and the date
 * range and local-midnight helpers.
 */
#include "tesseldesk/ui/logic/command_dialogs.h"

#include <gtest/gtest.h>

#include <ctime>
#include <deque>

#include "platform/paths.h"
#include "platform/tempfile.h"
#include "tesseldesk/engine/tests/fake_units.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

using tesseldesk::testing::Cmd;

// Keeps the last controls shown and counts the shows, collects message ids, and answers ChooseFile
// from a queue. An empty queue gives no file, and a queued nullopt stands for a cancelled picker.
class FakeView : public InputFileNameLogic::View {
 public:
  void Show(const InputFileNameControls& c) override {
    shown = c;
    ++shows;
  }
  void Message(uint32_t id) override { messages.push_back(id); }
  std::optional<std::string> ChooseFile(const std::string& folder) override {
    started_in.push_back(folder);
    if (files.empty()) return std::nullopt;
    auto f = files.front();
    files.pop_front();
    return f;
  }
  InputFileNameControls shown;
  int shows = 0;
  std::vector<uint32_t> messages;
  std::vector<std::string> started_in;
  std::deque<std::optional<std::string>> files;
};

// Sets the command before OnInitDialog, so the view is first filled from it. Ok fails the test
// with the last message id if OK is refused, then reads the command back.
struct Dialog {
  explicit Dialog(const CFileCmd& cmd) {
    logic.SetCommand(cmd);
    logic.OnInitDialog(view);
  }
  CFileCmd Ok() {
    EXPECT_TRUE(logic.OnOK()) << (view.messages.empty() ? 0 : view.messages.back());
    CFileCmd out;
    logic.GetCommand(&out);
    return out;
  }
  InputFileNameLogic logic;
  FakeView view;
};

TEST(InputFileNameDlg, DriveOfEachCommandRoundTrips) {
  // Each command offers its own drive list, so the index differs from the drive digit. For
  // example, drive 5 is index 3 among a send's 0, 1, 2, 5. A receive lists 1 to 5, so drive 0
  // falls to index 0 and comes back as "1:".
  struct Case {
    int code;
    const char* remote;
    int index;              // drive index shown
    const char* stored;     // RemoteFileName after OK
  } cases[] = {
      {kCmdSend, "0:\\A.DAT", 0, "0:\\A.DAT"},   {kCmdSend, "2:\\A.DAT", 2, "2:\\A.DAT"},
      {kCmdSend, "5:\\A.DAT", 3, "5:\\A.DAT"},   {kCmdReceive, "1:\\A.DAT", 0, "1:\\A.DAT"},
      {kCmdReceive, "4:\\A.DAT", 3, "4:\\A.DAT"}, {kCmdReceive, "5:\\A.DAT", 4, "5:\\A.DAT"},
      {kCmdReceive, "0:\\A.DAT", 0, "1:\\A.DAT"},  // drive 0 is not offered: the index stays
      {kCmdReceiveLogFiles, "3:", 0, "3:"},      {kCmdReceiveLogFiles, "4:", 1, "4:"},
      {kCmdRename, "2:\\A.DAT", 1, "2:\\A.DAT"},  {kCmdRename, "5:\\A.DAT", 2, "5:\\A.DAT"},
      {kCmdDelete, "3:\\A.DAT", 2, "3:\\A.DAT"},  {kCmdDelete, "5:\\A.DAT", 4, "5:\\A.DAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote + std::string(" code ") + std::to_string(c.code));
    // Only a rename carries a new name.
    Dialog d(Cmd(c.code, c.remote, "A.DAT", c.code == kCmdRename ? "2:\\B.DAT" : ""));
    EXPECT_EQ(d.view.shown.drive, c.index);
    CFileCmd out = d.Ok();
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.RemoteFileName, c.stored);
    // Only sends and receives (codes up to kCmdReceive) keep a local name.
    EXPECT_EQ(out.LocalFileName, c.code <= kCmdReceive ? "A.DAT" : "");
    if (c.code == kCmdRename) {
      // The new name takes the drive of the stored remote name.
      EXPECT_EQ(out.NewFile, std::string(c.stored).substr(0, 2) + "\\B.DAT");
    }
  }
}

TEST(InputFileNameDlg, ControlsFollowTheCommand) {
  struct Case {
    int code;
    const char* remote;
    // These flags say which name fields and arrow each command shows; a receive from drive 3 hides
    // the PC name and the arrow.
    bool term, pc, renamed, arrow;
    uint32_t arrow_text;
    std::vector<std::string> drives;
  } cases[] = {
      {kCmdSend, "1:\\A", true, true, false, true, kStrArrowSend, {"0:", "1:", "2:", "5:"}},
      {kCmdReceive, "1:\\A", true, true, false, true, kStrArrowReceive, {"1:", "2:", "3:", "4:", "5:"}},
      {kCmdReceive, "3:\\A", true, false, false, false, kStrArrowReceive, {"1:", "2:", "3:", "4:", "5:"}},
      {kCmdReceiveLogFiles, "3:", false, false, false, false, 0, {"3:", "4:"}},
      {kCmdRename, "1:\\A", true, false, true, true, kStrArrowReceive, {"1:", "2:", "5:"}},
      {kCmdDelete, "4:\\A", true, false, false, false, 0, {"1:", "2:", "3:", "4:", "5:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote + std::string(" code ") + std::to_string(c.code));
    Dialog d(Cmd(c.code, c.remote));
    const InputFileNameControls& s = d.view.shown;
    EXPECT_EQ(s.command, c.code);
    EXPECT_EQ(s.drives, c.drives);
    EXPECT_EQ(std::make_tuple(s.show_term_name, s.show_pc_name, s.show_new_name, s.show_arrow),
              std::make_tuple(c.term, c.pc, c.renamed, c.arrow));
    EXPECT_EQ(s.arrow, c.arrow_text ? UiText(c.arrow_text) : "");
  }
  // A new command opens as a send; a fixed command cannot be changed.
  InputFileNameLogic fixed;
  // A default CFileCmd opens as a send, and SetCommandFixed(true) disables the command control.
  fixed.SetCommand(CFileCmd());
  fixed.SetCommandFixed(true);
  FakeView v;
  fixed.OnInitDialog(v);
  EXPECT_EQ(v.shown.command, kCmdSend);
  EXPECT_FALSE(v.shown.command_enabled);
}

TEST(InputFileNameDlg, SwitchingCommandsKeepsTheDriveWhereOffered) {
  Dialog one(Cmd(kCmdSend, "1:\\A"));
  // Drive 1 is offered by rename, so it stays selected. Drive 0 is not, so the index falls to 0,
  // which is "1:" in rename's list.
  one.logic.OnCommandChanged(kCmdRename);
  EXPECT_EQ(one.view.shown.drives[one.view.shown.drive], "1:");
  Dialog zero(Cmd(kCmdSend, "0:\\A"));
  zero.logic.OnCommandChanged(kCmdRename);
  EXPECT_EQ(zero.view.shown.drive, 0);
  EXPECT_EQ(zero.view.shown.drives[0], "1:");
  // Picking drive 3 for a receive hides the PC name at once.
  Dialog receive(Cmd(kCmdReceive, "1:\\A"));
  // Index 2 of a receive's list is drive 3.
  receive.logic.OnDriveChanged(2);
  EXPECT_FALSE(receive.view.shown.show_pc_name);
  receive.logic.OnDriveChanged(4);
  EXPECT_TRUE(receive.view.shown.show_pc_name);
}

TEST(InputFileNameDlg, OkStoresNamesInTheirForms) {
  // Forward slashes become backslashes and a leading backslash is added to the terminal name. The
  // PC name goes the other way: its leading backslash is dropped and backslashes become slashes.
  Dialog send(Cmd(kCmdSend, "1:A/B.DAT", "\\SUB\\X.TXT"));
  CFileCmd out = send.Ok();
  EXPECT_EQ(out.RemoteFileName, "1:\\A\\B.DAT");
  EXPECT_EQ(out.LocalFileName, "SUB/X.TXT");
  EXPECT_EQ(send.view.shown.term_name, "\\A\\B.DAT");

  // A receive from drive 3 stores under the terminal's name; its hidden PC
  // name need not be filled.
  Dialog log(Cmd(kCmdReceive, "3:LOG.TXT"));
  out = log.Ok();
  EXPECT_EQ(out.RemoteFileName, "3:\\LOG.TXT");
  EXPECT_EQ(out.LocalFileName, "LOG.TXT");

  Dialog rename(Cmd(kCmdRename, "1:OLD/A.DAT", "", "1:NEW.DAT"));
  out = rename.Ok();
  EXPECT_EQ(out.RemoteFileName, "1:\\OLD\\A.DAT");
  EXPECT_EQ(out.NewFile, "1:\\NEW.DAT");

  // The log-files command keeps only the drive; the local name given is dropped.
  Dialog logs(Cmd(kCmdReceiveLogFiles, "4:", "ignored"));
  out = logs.Ok();
  EXPECT_EQ(std::make_tuple(out.LocalFileName, out.RemoteFileName, out.NewFile),
            std::make_tuple(std::string(), std::string("4:"), std::string()));
}

TEST(InputFileNameDlg, RefusedInputShowsOneMessageAndKeepsTheFields) {
  // 254 characters is already too long for a terminal name.
  const std::string long_name = std::string(254, 'A');
  struct Case {
    int code;
    std::string term, pc, renamed;
    uint32_t message;
  } cases[] = {
      {kCmdSend, "", "A.DAT", "", kMsgEnterFileName},
      {kCmdReceive, "A.DAT", "", "", kMsgEnterFileName},
      {kCmdSend, long_name, "A.DAT", "", kMsgTermNameTooLong},
      {kCmdSend, "A*.DAT", "A.DAT", "", kMsgBadTermNameOrPcPath},
      {kCmdSend, "SUB\\", "A.DAT", "", kMsgBadFileName},
      {kCmdSend, "\xF0\x9F\x98\x80.DAT", "A.DAT", "", kMsgBadTermNameOrPcPath},  // CP932 cannot hold it
      {kCmdSend, "A.DAT", "/", "", kMsgBadFileName},
      {kCmdSend, "A.DAT", "A|B", "", kMsgBadTermNameOrPcPath},
      {kCmdReceive, "A.DAT", "SUB/", "", kMsgBadFileName},
      {kCmdReceive, "A.DAT", std::string(261, 'p'), "", kMsgBadFileName},
      {kCmdRename, "A.DAT", "", "", kMsgEnterFileName},
      {kCmdRename, "A.DAT", "", long_name, kMsgTermNameTooLong},
      {kCmdRename, "A.DAT", "", "B?.DAT", kMsgBadTermNameOrPcPath},
      {kCmdDelete, "", "", "", kMsgEnterFileName},
      {kCmdDelete, "A<B.DAT", "", "", kMsgBadTermNameOrPcPath},
      {kCmdDelete, "\\", "", "", kMsgBadTermNameOrPcPath},  // only backslashes
  };
  // Each refused OK shows exactly one message and leaves all three fields as typed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term + " | " + c.pc + " | " + c.renamed);
    Dialog d(Cmd(c.code, "1:"));
    d.logic.SetTermName(c.term);
    d.logic.SetPcName(c.pc);
    d.logic.SetNewName(c.renamed);
    EXPECT_FALSE(d.logic.OnOK());
    EXPECT_EQ(d.view.messages, std::vector<uint32_t>{c.message});
    EXPECT_EQ(d.view.shown.term_name, c.term);
    EXPECT_EQ(d.view.shown.pc_name, c.pc);
    EXPECT_EQ(d.view.shown.new_name, c.renamed);
  }
}

class Browse : public ::testing::Test {
 protected:
  // send_ ends in a slash and recv_ does not, so both folder forms are exercised.
  Browse() {
    send_ = dir_.path() + "/send/";
    recv_ = dir_.path() + "/recv";
  }
  qk::ScopedTempDir dir_{"cmddlg"};
  std::string send_, recv_;
};

TEST_F(Browse, TakesFilesBelowTheFolderAndNamesTheTerminalFile) {
  Dialog d(Cmd(kCmdSend, "1:"));
  d.logic.SetSendFolder(send_, 0);
  d.view.files = {send_ + "sub/PROG.xho"};
  d.logic.OnBrowse();
  EXPECT_EQ(d.view.started_in, std::vector<std::string>{send_});
  EXPECT_EQ(d.view.shown.pc_name, "sub/PROG.xho");
  // The chosen .xho file is named .APP on the terminal.
  EXPECT_EQ(d.view.shown.term_name, "\\sub\\PROG.APP");

  // A terminal name already typed stays; a folder per terminal drops its
  // first level.
  Dialog r(Cmd(kCmdReceive, "1:\\KEEP.DAT"));
  // With the second argument 1, the first folder level below the receive folder is dropped from
  // the PC name.
  r.logic.SetRecvFolder(recv_, 1);
  r.view.files = {recv_ + "/00001/DATA.MOT"};
  r.logic.OnBrowse();
  EXPECT_EQ(r.view.shown.pc_name, "DATA.MOT");
  EXPECT_EQ(r.view.shown.term_name, "\\KEEP.DAT");

  // Only sends map .MOT to .APP.
  Dialog r2(Cmd(kCmdReceive, "1:"));
  r2.logic.SetRecvFolder(recv_, 0);
  r2.view.files = {recv_ + "/DATA.MOT"};
  r2.logic.OnBrowse();
  EXPECT_EQ(r2.view.shown.term_name, "\\DATA.MOT");
}

TEST_F(Browse, FilesOutsideTheFolderAreRefused) {
  struct Case {
    int code;
    std::string file;
    uint32_t message;
  } cases[] = {
      {kCmdSend, "/etc/hosts", kMsgNotInSendFolder},
      // A sibling whose name merely begins like the folder is outside it.
      {kCmdSend, dir_.path() + "/sendother/A.DAT", kMsgNotInSendFolder},
      {kCmdReceive, send_ + "A.DAT", kMsgNotInRecvFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // After a refusal the names the command started with stay in place.
    Dialog d(Cmd(c.code, "1:\\OLD.DAT", "OLD.DAT"));
    d.logic.SetSendFolder(send_, 0);
    d.logic.SetRecvFolder(recv_, 0);
    d.view.files = {c.file};
    d.logic.OnBrowse();
    EXPECT_EQ(d.view.messages, std::vector<uint32_t>{c.message});
    EXPECT_EQ(d.view.shown.pc_name, "OLD.DAT");
    EXPECT_EQ(d.view.shown.term_name, "\\OLD.DAT");
  }
  // Browse does nothing for the other commands, and a cancelled dialog
  // changes nothing.
  Dialog del(Cmd(kCmdDelete, "1:\\A"));
  del.logic.OnBrowse();
  EXPECT_TRUE(del.view.started_in.empty());
  Dialog cancel(Cmd(kCmdSend, "1:\\A", "A"));
  cancel.view.files = {std::nullopt};
  cancel.logic.SetSendFolder(send_, 0);
  cancel.logic.OnBrowse();
  EXPECT_EQ(cancel.view.shown.pc_name, "A");
  EXPECT_TRUE(cancel.view.messages.empty());
}

// Returns the relative path only for a strict descendant, compared component by component after
// "./" is resolved. The folder itself and an empty folder give nullopt.
TEST(PathBelowFolder, ComparesWholeComponents) {
  EXPECT_EQ(PathBelowFolder("/a/b/c.txt", "/a/"), "b/c.txt");
  EXPECT_EQ(PathBelowFolder("/a/b/c.txt", "/a/./b"), "c.txt");
  EXPECT_EQ(PathBelowFolder("/a/bc/d", "/a/b"), std::nullopt);
  EXPECT_EQ(PathBelowFolder("/A/b", "/a"), std::nullopt);  // case-sensitive, as the file system is
  EXPECT_EQ(PathBelowFolder("/a", "/a"), std::nullopt);
  EXPECT_EQ(PathBelowFolder("/a/b", ""), std::nullopt);
}

TEST(InputTermFileNameDlg, OkChecksAndNormalisesTheName) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;  // the stored name, or the message
    uint32_t message;
  } cases[] = {
      {"A/B.DAT", true, "\\A\\B.DAT", 0},
      {"\\DATA\\X.TXT", true, "\\DATA\\X.TXT", 0},
      {"", false, "", kMsgEnterTermFileName},
      {std::string(254, 'A'), false, "", kMsgTermNameTooLong},
      {"A:B.DAT", false, "", kMsgBadFileName},
      {"SUB\\", false, "", kMsgBadFileName},
      {"\xF0\x9F\x98\x80", false, "", kMsgBadFileName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string name = c.in;
    std::vector<uint32_t> shown;
    // On success the name is rewritten in place; on failure it is left as typed and one message id
    // goes through the callback.
    EXPECT_EQ(AcceptTermFileName(&name, [&](uint32_t id) { shown.push_back(id); }), c.ok);
    EXPECT_EQ(name, c.ok ? c.out : c.in);
    EXPECT_EQ(shown, c.ok ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.message});
  }
}

TEST(SelectDirDlg, OkTakesATerminalFolder) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, "\\"}, {"DATA", true, "\\DATA"},  {"DATA/SUB/", true, "\\DATA\\SUB"},
      {"\\A\\\\", true, "\\A"}, {"A*", false, ""}, {"\\", false, ""}, {"A<B", false, ""},
  };
  // An empty entry becomes the root "\", and trailing separators are removed. A lone "\" and
  // wildcard or '<' characters are refused with kMsgBadFolderName.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string folder = c.in;
    std::vector<uint32_t> shown;
    EXPECT_EQ(AcceptTermFolder(&folder, [&](uint32_t id) { shown.push_back(id); }), c.ok);
    EXPECT_EQ(folder, c.ok ? c.out : c.in);
    EXPECT_EQ(shown, c.ok ? std::vector<uint32_t>{} : std::vector<uint32_t>{kMsgBadFolderName});
  }
}

TEST(InputDateDlg, RangeAndMidnight) {
  DateRange r = InputDateRange(1000000000);
  // The range reaches 31536000 seconds, that is 365 × 86400, either side of the given time.
  EXPECT_EQ(r.first, 1000000000 - 31536000);
  EXPECT_EQ(r.last, 1000000000 + 31536000);
  // LocalDayStart's result is checked through localtime_r, so it must fall at 00:00:00 local time
  // on that date.
  std::time_t t = LocalDayStart(2026, 3, 29);
  std::tm tm{};
  localtime_r(&t, &tm);
  EXPECT_EQ(std::make_tuple(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
            std::make_tuple(2026, 3, 29, 0, 0, 0));
}

}  // namespace
}  // namespace tesseldesk::ui
