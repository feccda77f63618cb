/*
 * Exercises the target registration logic with gtest, using a fake dialog view and a fake unit
 * enumerator. The free functions are checked directly: unit search and merge, completing a target
 * from its name, the address file text, the layout per mode and IP input validation. Each
 * Registration test loads target lists into a CParamData backed by an ini file in a sandbox, opens
 * a UCAddLogic in IP or port mode and presses its buttons. It then reads back what the view
 * showed, which messages were raised, and what OK wrote to every block, the ini file and
 * _IPADRS.TXT. FakeView answers prompts from fields each test sets beforehand, and the Import
 * fixture adds writing a file into the sandbox and importing it in IP mode.
 */
#include "tesseldesk/ui/logic/target_registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <map>

#include "platform/ini_profile.h"
#include "platform/testing/files.h"
#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/engine/target_lists.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/ui/logic/target_registration_dialogs.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

// Builds a target from the given fields; the defaults give an unchecked target with id 0xFFFF,
// port 0 and no address text, which is how most tests write an entry that only carries a kind and
// a name.
SCommTarget T(int kind, const std::string& name, int select = 0, uint16_t id = 0xFFFF, uint16_t port = 0,
              const std::string& address = "") {
  SCommTarget t;
  t.head.kind = static_cast<uint16_t>(kind);
  t.head.id = id;
  t.head.port = port;
  t.name = name;
  t.Select = select;
  t.SetAddressText(address);
  return t;
}

// A found unit in which only the port varies; every other field is the same for each unit built
// here.
QKCOMM_HTInfo Unit(uint16_t port) { return QKCOMM_HTInfo{0xFFFF, 0, port, {}}; }

// Stands in for the hardware scan: Units hands back whatever list was last stored under the
// requested bit.
class FakeUnitEnumerator : public UnitEnumerator {
 public:
  // operator[] inserts an empty list for a bit never set, so a kind with no units yields an empty
  // result.
  std::vector<QKCOMM_HTInfo> Units(uint32_t bit) override { return units[bit]; }
  // Replaces every earlier scan result, so a port left out of a later Set reads as gone to the
  // next OnSearch; com ports go under QKCOMM_UNIT_SERIAL and usb ports under QKCOMM_UNIT_USB.
  void Set(std::vector<uint16_t> com, std::vector<uint16_t> usb) {
    units.clear();
    for (uint16_t p : com) units[QKCOMM_UNIT_SERIAL].push_back(Unit(p));
    for (uint16_t p : usb) units[QKCOMM_UNIT_USB].push_back(Unit(p));
  }
  std::map<uint32_t, std::vector<QKCOMM_HTInfo>> units;
};

// Reduces a list to its names so whole lists compare in one EXPECT_EQ; Kinds below does the same
// for the kinds.
std::vector<std::string> Names(const std::vector<SCommTarget>& list) {
  std::vector<std::string> out;
  for (const SCommTarget& t : list) out.push_back(t.name);
  return out;
}

std::vector<int> Kinds(const std::vector<SCommTarget>& list) {
  std::vector<int> out;
  for (const SCommTarget& t : list) out.push_back(t.head.kind);
  return out;
}

// A fake dialog window: it records what the logic shows and answers from
// scripts. The address-or-name input runs its real logic on scripted input.
class FakeView : public UCAddLogic::View, public UCIpInputLogic::View {
 public:
  // One scripted answer to the address-or-name input: the chosen radio button, the four address
  // fields and the name text.
  struct IpInput {
    int radio;
    IpAddressFields address;
    std::string name;
  };

  void ShowItems(const std::vector<SCommTarget>& items, int selection) override {
    shown = Names(items);
    shown_selection = selection;
  }
  void SetModemButton(bool enabled, const std::string& text) override {
    modem_enabled = enabled;
    modem_text = text;
  }
  void FocusList() override {}
  // Every message, whatever its style, is logged in order and answered with `answer`, so a test
  // sets IDNO or IDYES before it triggers a confirmation.
  int Message(const std::string& text, unsigned style) override {
    messages.push_back(text);
    styles.push_back(style);
    return answer;
  }
  // Message ids are turned into text here, so tests compare against UiText of the expected id.
  void Message(uint32_t id, unsigned style) override { Message(UiText(id), style); }
  void FocusAddress() override { ++address_focus; }
  // Counts how often the input opens, so a test can tell that the logic refused before asking.
  std::optional<std::string> RunIpInput(bool names_allowed, const std::vector<std::string>& names) override {
    ++ip_inputs;
    UCIpInputLogic logic(names_allowed, names);
    // Each scripted input is offered in turn to the real OnOK; a refused one is dropped by the
    // loop step after its message is logged, so scripting a single refused input models an attempt
    // followed by Cancel.
    for (; !inputs.empty(); inputs.pop_front()) {
      if (logic.OnOK(*this, inputs.front().radio, inputs.front().address, inputs.front().name)) {
        // The accepted input is consumed as well, leaving any later inputs for the next RunIpInput
        // call.
        inputs.pop_front();
        return logic.Result();
      }
    }
    return std::nullopt;  // the operator gave up: Cancel
  }
  // Logs the folder the logic proposes and returns the scripted file; nullopt models a cancelled
  // file dialog.
  std::optional<std::string> ChooseImportFile(const std::string& folder) override {
    import_folders.push_back(folder);
    return import_file;
  }
  // ShowWait and HideWait move one counter, so a value of 0 after an action means every wait shown
  // was hidden again.
  void ShowWait() override { ++waits; }
  void HideWait() override { --waits; }

  std::vector<std::string> shown;
  int shown_selection = -1;
  bool modem_enabled = false;
  std::string modem_text;
  std::vector<std::string> messages;
  std::vector<unsigned> styles;
  // IDYES by default, so confirmations pass unless a test says otherwise.
  int answer = IDYES;
  int address_focus = 0;
  int ip_inputs = 0;
  // Consumed front to back by RunIpInput, across as many calls as the test makes.
  std::deque<IpInput> inputs;
  std::vector<std::string> import_folders;
  std::optional<std::string> import_file;
  int waits = 0;
};

// All four address fields filled; other tests build fields with std::nullopt to leave one empty.
IpAddressFields Ip(int a, int b, int c, int d) { return {a, b, c, d}; }

class Registration : public ::testing::Test {
 protected:
  // The settings live in TesselDesk.ini under the sandbox root, with a key file there for
  // DataProtect, so each test starts from its own files.
  Registration()
      : params_(box_.root() + "/TesselDesk.ini",
                std::make_shared<const qk::DataProtect>(box_.root() + "/key/machine.key")) {}

  // The dialog in `mode` over the current settings, initialised.
  std::unique_ptr<UCAddLogic> Open(int mode) {
    // The logic works on the fixture's params_, view_ and units_ themselves, so whatever a test
    // changes in them, even after Open, is what the dialog uses.
    auto logic = std::make_unique<UCAddLogic>(params_, view_, units_);
    // Mode and the saved callback are set before OnInitDialog, which already fills the view for
    // that mode; saved_ counts the OKs that saved.
    logic->SetMode(mode);
    logic->SetOnSaved([this] { ++saved_; });
    logic->OnInitDialog();
    return logic;
  }
  std::string Message(uint32_t id) { return UiText(id); }

  testing::EngineSandbox box_;
  CParamData params_;
  FakeView view_;
  FakeUnitEnumerator units_;
  int saved_ = 0;
};

TEST_F(Registration, SearchKeepsModemsOfPresentPortsAndEveryLanUnit) {
  params_.TermSetParam.targets = {T(1, "COM1"), T(12, "MODEM(COM3)"), T(2, "USB(COM5)"), T(3, "10.0.0.9"),
                                  T(10, "10.1.1.1")};
  auto dlg = Open(kUCAddPortMode);
  EXPECT_EQ(view_.shown, (std::vector<std::string>{"COM1", "MODEM(COM3)", "USB(COM5)", "10.0.0.9"}));

  units_.Set({1, 3}, {7});
  dlg->OnSearch();
  EXPECT_EQ(view_.shown, (std::vector<std::string>{"COM1", "MODEM(COM3)", "USB(COM7)", "10.0.0.9"}));
  EXPECT_EQ(Kinds(dlg->Items()), (std::vector<int>{1, 12, 2, 3}));

  // With only port 1 found, the modem and the USB entry both go and no message is raised.
  units_.Set({1}, {});
  dlg->OnSearch();
  EXPECT_EQ(view_.shown, (std::vector<std::string>{"COM1", "10.0.0.9"}));
  EXPECT_TRUE(view_.messages.empty());
}

TEST_F(Registration, SearchTakesAtMost64LanUnits) {
  std::vector<std::string> lans;
  for (int i = 1; i <= 65; ++i) lans.push_back("10.0.0." + std::to_string(i));
  std::vector<SCommTarget> result;
  bool too_many = false;
  units_.Set({2}, {});
  SearchUnits(units_, {}, result, lans, too_many);
  EXPECT_TRUE(too_many);
  ASSERT_EQ(result.size(), 65u);  // COM2 and 64 LAN units
  EXPECT_EQ(result.back().name, "10.0.0.64");

  // Through the dialog, the same 65 kind 3 entries plus COM2 from the scan show 65 items and raise
  // the over-limit message exactly once.
  for (const std::string& n : lans) params_.TermSetParam.targets.push_back(T(3, n));
  auto dlg = Open(kUCAddPortMode);
  dlg->OnSearch();
  EXPECT_EQ(view_.shown.size(), 65u);
  EXPECT_EQ(view_.messages, std::vector<std::string>{Message(kMsgTooManyLanUnits)});
}

TEST(MergeFoundUnits, ComAndUsbKeepSelectedAbsentOnesAndTheRestOfTheBlock) {
  std::vector<SCommTarget> block = {
      T(1, "COM1", 1, 5, 1),          T(1, "COM2", 1, 6, 2),      T(1, "COM4", 0, 7, 4),
      T(12, "MODEM(COM6)", 1, 8, 6),  T(2, "USB(COM8)", 1, 9, 8), T(3, "10.0.0.1", 1, 10, 9004, "10.0.0.1"),
      T(10, "HANDY", 1, 11, 65003),   T(11, "SOCKSV"),
  };
  const std::vector<SCommTarget> found = {T(1, "COM1"), T(1, "COM3"), T(2, "USB(COM9)"), T(3, "10.9.9.9")};
  ASSERT_EQ(MergeFoundUnits(found, block, kSelectComAndUsb, 65003), 1);
  EXPECT_EQ(Names(block), (std::vector<std::string>{"COM1", "COM2", "COM3", "MODEM(COM6)", "USB(COM8)", "USB(COM9)",
                                                    "10.0.0.1", "HANDY"}));
  // Known targets keep check, id and port; new ones are completed from their
  // names.
  EXPECT_EQ(std::make_tuple(block[0].Select, block[0].head.id), std::make_tuple(1, uint16_t(5)));
  // COM3 is new: unchecked, id 0xFFFF and port 3 read from its name.
  EXPECT_EQ(std::make_tuple(block[2].Select, block[2].head.id, block[2].head.port),
            std::make_tuple(0, uint16_t(0xFFFF), uint16_t(3)));
  EXPECT_EQ(block[5].head.port, 9);
  EXPECT_EQ(block[6].AddressText(), "10.0.0.1");

  // The same units again change nothing.
  const std::vector<SCommTarget> before = block;
  // Merging what the block already holds reports 0, against 1 for the merge that changed it.
  EXPECT_EQ(MergeFoundUnits(found, block, kSelectComAndUsb, 65003), 0);
  EXPECT_EQ(Names(block), Names(before));

  // One kind: the found LAN units replace the block's.
  EXPECT_EQ(MergeFoundUnits(found, block, QKPORT_LAN, 4000), 1);
  EXPECT_EQ(block[6].name, "10.9.9.9");
  EXPECT_EQ(std::make_tuple(block[6].head.port, block[6].AddressText()), std::make_tuple(uint16_t(4000), "10.9.9.9"));
}

TEST(CompleteFromName, PortAndAddressFromTheName) {
  struct Case {
    int kind;
    std::string name;
    uint16_t port;
    std::string address;
  } cases[] = {
      {1, "COM12", 12, ""},
      {2, "USB(COM7)", 7, ""},
      {12, "MODEM(COM3)", 3, ""},
      {3, "192.168.0.10", 65003, "192.168.0.10"},
      {10, "10.0.0.1", 65003, "10.0.0.1"},
      {10, "HANDY", 65003, "0.0.0.0"},
      {10, "999.0.0.1", 65003, "0.0.0.0"},  // not an address: a terminal name
      {11, "X", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCommTarget t = T(c.kind, c.name);
    CompleteFromName(t, 65003);
    EXPECT_EQ(t.head.port, c.port);
    EXPECT_EQ(t.AddressText(), c.address);
  }
  // A COM record takes over a modem on its port (and the other way round).
  SCommTarget com = T(1, "COM6");
  CompleteFromName(com, 65003);
  // The modem on the same port, 6, lends its check and id 42; MODEM(COM5) on port 5 is passed
  // over.
  MatchAgainst(com, {T(12, "MODEM(COM5)", 1, 1, 5), T(12, "MODEM(COM6)", 1, 42, 6)});
  EXPECT_EQ(std::make_tuple(com.Select, com.head.id), std::make_tuple(1, uint16_t(42)));
}

TEST_F(Registration, OkRebuildsEveryBlockKeepingItsOwnSettings) {
  params_.SysParam.DefRfPort = 65003;
  params_.TermSetParam.targets = {T(1, "COM1"), T(12, "MODEM(COM2)"), T(2, "USB(COM3)"), T(3, "10.0.0.7"),
                                  T(10, "10.1.1.1"), T(10, "HANDY")};
  // The listen block had the terminal checked, with its own id and address.
  params_.ListenParam.targets = {T(10, "HANDY", 1, 77, 5000, "10.2.2.2"), T(1, "COM1", 1, 0xFFFF, 1)};
  params_.ManualParam.targets = {T(3, "10.0.0.7", 1, 0xFFFF, 9004, "10.0.0.7")};

  auto dlg = Open(kUCAddIpMode);
  // IP mode shows only the kind 10 entries.
  EXPECT_EQ(view_.shown, (std::vector<std::string>{"10.1.1.1", "HANDY"}));
  view_.inputs = {{0, Ip(10, 0, 0, 1), ""}};
  dlg->OnRegister();
  EXPECT_EQ(view_.shown, (std::vector<std::string>{"10.0.0.1", "10.1.1.1", "HANDY"}));
  ASSERT_TRUE(dlg->OnOK());
  EXPECT_EQ(saved_, 1);
  EXPECT_EQ(view_.waits, 0);

  const std::vector<std::string> all = {"COM1", "MODEM(COM2)", "USB(COM3)", "10.0.0.7", "10.0.0.1", "10.1.1.1",
                                        "HANDY"};
  for (const auto* block : {&params_.TermSetParam.targets, &params_.ManualParam.targets, &params_.ListenParam.targets,
                            &params_.AutoParam[0].targets, &params_.AutoParam[1].targets})
    EXPECT_EQ(Names(*block), all);
  const SCommTarget& handy = params_.ListenParam.targets[6];
  EXPECT_EQ(std::make_tuple(handy.Select, handy.head.id, handy.head.port, handy.AddressText()),
            std::make_tuple(1, uint16_t(77), uint16_t(5000), std::string("10.2.2.2")));
  EXPECT_EQ(params_.ListenParam.targets[0].Select, 1);
  EXPECT_EQ(params_.ListenParam.targets[5].Select, 0);
  // Elsewhere the new terminal is completed from its name.
  const SCommTarget& added = params_.AutoParam[0].targets[4];
  EXPECT_EQ(std::make_tuple(added.head.port, added.AddressText()), std::make_tuple(uint16_t(65003), "10.0.0.1"));

  // The settings file holds the lists; the address file the LAN units of the
  // manual list.
  qk::ini::Snapshot ini(params_.path());
  // PortNum counts the 7 entries and the PortN keys start at 0, so Port6 is the seventh, HANDY.
  EXPECT_EQ(ini.GetInt("TermServerParam", "PortNum", 0), 7);
  EXPECT_EQ(ini.GetString("TermServerParam", "Port6", ""), "HANDY");
  // Only the manual block's kind 3 entry is written, with that block's port 9004 rather than the
  // port the other blocks hold.
  EXPECT_EQ(qk::testing::ReadAll(box_.data() + "/_IPADRS.TXT"), "10.0.0.7:9004\r\n");
}

TEST_F(Registration, OkInPortModeKeepsTheWirelessTerminals) {
  params_.TermSetParam.targets = {T(1, "COM1"), T(10, "10.1.1.1"), T(10, "HANDY"), T(11, "SOCKSV")};
  auto dlg = Open(kUCAddPortMode);
  units_.Set({1, 4}, {});
  // Scanning ports 1 and 4 adds COM4.
  dlg->OnSearch();
  ASSERT_TRUE(dlg->OnOK());
  // The kind 10 entries, never shown in port mode, survive OK; the kind 11 entry does not.
  EXPECT_EQ(Names(params_.ManualParam.targets), (std::vector<std::string>{"COM1", "COM4", "10.1.1.1", "HANDY"}));
  // No kind 3 entry is left, so the address file is written empty.
  EXPECT_EQ(qk::testing::ReadAll(box_.data() + "/_IPADRS.TXT"), "");
}

TEST(AddressFile, OneLinePerLanUnitInListOrder) {
  // Only kind 3 entries give lines, each as name and port followed by CRLF, in list order; the
  // kind 1 and kind 10 entries give none, even the kind 10 one named like an address.
  EXPECT_EQ(AddressFileText({T(1, "COM1", 0, 0, 1), T(3, "10.0.0.9", 0, 0, 9004), T(10, "10.0.0.1", 0, 0, 65003),
                             T(3, "10.0.0.2", 0, 0, 65003)}),
            "10.0.0.9:9004\r\n10.0.0.2:65003\r\n");
}

TEST_F(Registration, AFailedAddressFileIsReportedAndTheSettingsStillSaved) {
  ASSERT_EQ(::mkdir((box_.data() + "/_IPADRS.TXT").c_str(), 0755), 0);  // a folder in its place
  params_.TermSetParam.targets = {T(3, "10.0.0.7")};
  auto dlg = Open(kUCAddPortMode);
  // Writing the address file fails, yet OK still returns true and the saved callback runs; the
  // single message names the file.
  ASSERT_TRUE(dlg->OnOK());
  EXPECT_EQ(saved_, 1);
  ASSERT_EQ(view_.messages.size(), 1u);
  EXPECT_NE(view_.messages[0].find("_IPADRS.TXT"), std::string::npos);
  EXPECT_NE(view_.messages[0].find("の作成に失敗しました"), std::string::npos);
}

// OK that the settings file refuses: every block keeps its list, the address
// file is not written and the dialog stays open with its list; OK again once
// the file can be written takes the list everywhere.
TEST_F(Registration, AFailedSaveLeavesEveryListAsStoredAndTheDialogOpen) {
  params_.TermSetParam.targets = {T(3, "10.0.0.7"), T(10, "10.1.1.1")};
  params_.ManualParam.targets = params_.ListenParam.targets = params_.TermSetParam.targets;
  params_.AutoParam[0].targets = params_.AutoParam[1].targets = params_.TermSetParam.targets;
  // All five blocks are stored with the same two entries first, so after a failed OK they can be
  // compared with what is on disk.
  ASSERT_TRUE(params_.SaveAll());
  const std::string ini = params_.path();
  auto dlg = Open(kUCAddPortMode);
  view_.inputs = {{0, Ip(10, 0, 0, 8), ""}};
  dlg->OnRegister();
  ASSERT_EQ(view_.shown, (std::vector<std::string>{"10.0.0.7", "10.0.0.8"}));

  // A folder at the new settings path makes the next save fail.
  const std::string blocked = box_.root() + "/blocked.ini";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
  params_.SetPath(blocked);
  EXPECT_FALSE(dlg->OnOK());
  ASSERT_EQ(view_.messages.size(), 1u);
  EXPECT_EQ(view_.messages[0].rfind(blocked + "の保存に失敗しました(", 0), 0u) << view_.messages[0];
  EXPECT_EQ(saved_, 0);
  // The wait shown while saving is hidden again on failure too.
  EXPECT_EQ(view_.waits, 0);
  const std::vector<std::string> stored = {"10.0.0.7", "10.1.1.1"};
  for (const auto* block : {&params_.TermSetParam.targets, &params_.ManualParam.targets, &params_.ListenParam.targets,
                            &params_.AutoParam[0].targets, &params_.AutoParam[1].targets})
    EXPECT_EQ(Names(*block), stored);
  struct stat st;
  EXPECT_NE(::stat((box_.data() + "/_IPADRS.TXT").c_str(), &st), 0) << "no address file";
  EXPECT_EQ(Names(dlg->Items()), (std::vector<std::string>{"10.0.0.7", "10.0.0.8"}));

  params_.SetPath(ini);
  ASSERT_TRUE(dlg->OnOK());
  EXPECT_EQ(saved_, 1);
  for (const auto* block : {&params_.TermSetParam.targets, &params_.ManualParam.targets, &params_.ListenParam.targets,
                            &params_.AutoParam[0].targets, &params_.AutoParam[1].targets})
    EXPECT_EQ(Names(*block), (std::vector<std::string>{"10.0.0.7", "10.0.0.8", "10.1.1.1"}));
  // PortN keys count from 0, so Port1 of FileMainteParam is the second entry, 10.0.0.8.
  EXPECT_EQ(qk::ini::GetString(ini, "FileMainteParam", "Port1"), "10.0.0.8");
  EXPECT_EQ(qk::testing::ReadAll(box_.data() + "/_IPADRS.TXT"), "10.0.0.7:0\r\n10.0.0.8:65003\r\n");
}

TEST_F(Registration, ModemSwitchAndDelete) {
  params_.TermSetParam.targets = {T(1, "COM3"), T(2, "USB(COM4)"), T(3, "10.0.0.1")};
  auto dlg = Open(kUCAddPortMode);
  // Nothing is selected after opening, so the modem button starts disabled.
  EXPECT_FALSE(view_.modem_enabled);
  dlg->OnSelChange(0);
  EXPECT_TRUE(view_.modem_enabled);
  EXPECT_EQ(view_.modem_text, UiText(kStrToModem));
  // Each switch flips the kind between QKPORT_COM and QKPORT_MODEM115K, rewrites the name around
  // the same port and swaps the button text.
  dlg->OnModemSwitch();
  EXPECT_EQ(view_.shown[0], "MODEM(COM3)");
  EXPECT_EQ(dlg->Items()[0].head.kind, QKPORT_MODEM115K);
  EXPECT_EQ(view_.modem_text, UiText(kStrToCom));
  dlg->OnModemSwitch();
  EXPECT_EQ(view_.shown[0], "COM3");
  EXPECT_EQ(dlg->Items()[0].head.kind, QKPORT_COM);
  // A USB entry cannot be switched, so the button is disabled again.
  dlg->OnSelChange(1);
  EXPECT_FALSE(view_.modem_enabled);

  // Answering IDNO to the confirmation removes nothing.
  view_.answer = IDNO;
  dlg->OnDelete();
  EXPECT_EQ(view_.shown.size(), 3u);
  EXPECT_EQ(view_.messages.back(), "接続先[USB(COM4)]を削除します。よろしいですか？");
  view_.answer = IDYES;
  // Deleting the last item moves the selection to the item before it.
  dlg->OnSelChange(2);
  dlg->OnDelete();
  EXPECT_EQ(view_.shown, (std::vector<std::string>{"COM3", "USB(COM4)"}));
  EXPECT_EQ(view_.shown_selection, 1);  // the new last item
}

TEST_F(Registration, RegisterRefusesDuplicatesAndStopsAtTheLimits) {
  auto dlg = Open(kUCAddIpMode);
  view_.inputs = {{0, Ip(10, 0, 0, 1), ""}};
  dlg->OnRegister();
  view_.inputs = {{0, Ip(10, 0, 0, 1), ""}};
  dlg->OnRegister();  // the second attempt is refused and then cancelled
  EXPECT_EQ(view_.shown, std::vector<std::string>{"10.0.0.1"});
  // The refusal is reported once and focus returns to the address field once, before the emptied
  // script cancels.
  EXPECT_EQ(view_.messages, std::vector<std::string>{Message(kMsgAlreadyRegistered)});
  EXPECT_EQ(view_.address_focus, 1);

  std::vector<SCommTarget> many;
  for (int i = 0; i < 1000; ++i) many.push_back(T(10, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
  params_.TermSetParam.targets = many;
  auto full = Open(kUCAddIpMode);
  view_.messages.clear();
  view_.ip_inputs = 0;
  // At that count OnRegister refuses before opening the input.
  full->OnRegister();
  EXPECT_EQ(view_.messages, std::vector<std::string>{Message(kMsgTooManyTerminals)});
  EXPECT_EQ(view_.ip_inputs, 0);

  std::vector<SCommTarget> lans;
  // 64 kind 3 entries reach the port mode limit; the refusal names the LAN limit, and the input is
  // again never opened.
  for (int i = 0; i < 64; ++i) lans.push_back(T(3, "10.0.0." + std::to_string(i)));
  params_.TermSetParam.targets = lans;
  auto port = Open(kUCAddPortMode);
  view_.messages.clear();
  port->OnRegister();
  EXPECT_EQ(view_.messages, std::vector<std::string>{Message(kMsgTooManyLanUnits)});
  EXPECT_EQ(view_.ip_inputs, 0);
}

TEST(UCIpInputDlg, NamesAndAddresses) {
  // 63 characters is the longest name accepted; the case with 64 is refused.
  const std::string name63(63, 'N');
  struct Case {
    bool names_allowed;
    int radio;
    IpAddressFields address;
    std::string name;
    uint32_t message;    // 0: accepted
    std::string result;
  } cases[] = {
      {true, 1, {}, name63, 0, name63},
      {true, 1, {}, name63 + "N", kMsgBadTerminalName, ""},
      {true, 1, {}, "", kMsgEnterTerminalName, ""},
      {true, 1, {}, "A\x01" "B", kMsgBadTerminalName, ""},
      {true, 1, {}, "\xF0\x9F\x98\x80", kMsgBadTerminalName, ""},  // CP932 cannot hold it
      {true, 1, {}, "端末１", 0, "端末１"},
      {true, 1, {}, "HANDY", kMsgAlreadyRegistered, ""},
      {true, 1, {}, "handy", 0, "handy"},  // names compare with case
      {true, 0, {}, "", kMsgBadIpAddress, ""},
      {true, 0, Ip(10, 0, 0, 1), "", 0, "10.0.0.1"},
      {true, 0, {192, 168, std::nullopt, 5}, "", kMsgBadIpAddress, ""},
      {true, 0, {std::nullopt, 168, 1, 5}, "", kMsgBadIpAddress, ""},
      {true, 0, {192, 168, 1, std::nullopt}, "", kMsgBadIpAddress, ""},
      {true, 0, Ip(0, 0, 0, 0), "", 0, "0.0.0.0"},  // filled with zeros: an address
      {true, 0, Ip(10, 0, 0, 9), "", kMsgAlreadyRegistered, ""},
      {false, 1, Ip(10, 0, 0, 2), "NAME", 0, "10.0.0.2"},  // names not offered: the address counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " radio " + std::to_string(c.radio));
    FakeView view;
    UCIpInputLogic logic(c.names_allowed, {"HANDY", "10.0.0.9"});
    // InitialName is HANDY in every case, whether names are allowed or not.
    EXPECT_EQ(logic.InitialName(), "HANDY");
    EXPECT_EQ(logic.OnOK(view, c.radio, c.address, c.name), c.message == 0);
    // A refused input gives exactly one message, an accepted one none.
    EXPECT_EQ(view.messages, c.message ? std::vector<std::string>{UiText(c.message)} : std::vector<std::string>{});
    if (c.message == 0) {
      EXPECT_EQ(logic.Result(), c.result);
    }
  }
}

TEST(LayoutForMode, ShowsTheControlsOfTheMode) {
  UCAddLayout ip = LayoutForMode(kUCAddIpMode), port = LayoutForMode(kUCAddPortMode);
  EXPECT_EQ(ip.title, "無線端末・LAN通信ユニットのIP登録");
  EXPECT_EQ(port.title, "USB・RS232C通信ユニットのポート登録");
  EXPECT_EQ(std::make_tuple(ip.refresh_shown, ip.import_shown, ip.register_shown, ip.modem_shown),
            std::make_tuple(false, true, true, false));
  EXPECT_EQ(std::make_tuple(port.refresh_shown, port.import_shown, port.register_shown, port.modem_shown),
            std::make_tuple(true, false, true, true));
}

// Adds writing a file into the sandbox and importing it through a fresh IP mode dialog.
class Import : public Registration {
 protected:
  // Returns the full path so a test can compare it with what OK stores.
  std::string Put(const std::string& name, const std::string& text) {
    std::string path = box_.root() + "/" + name;
    qk::testing::WriteAll(path, text);
    return path;
  }
  std::unique_ptr<UCAddLogic> ImportFile(const std::string& path) {
    // The scripted file answers the file dialog that OnImport opens.
    auto dlg = Open(kUCAddIpMode);
    view_.import_file = path;
    dlg->OnImport();
    return dlg;
  }
};

TEST_F(Import, VemoFiles) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> shown;
    std::vector<uint32_t> messages;
  } cases[] = {
      {"no count", "[GroupInfo]\r\n[TermInfo_No1]\r\nIP_Address=10.0.0.1\r\n", {"10.0.0.5"}, {kMsgImportFailed}},
      {"negative count", "[GroupInfo]\r\nTermCount=-1\r\n", {"10.0.0.5"}, {kMsgImportFailed}},
      {"second without address",
       "[GroupInfo]\r\nTermCount=3\r\n[TermInfo_No1]\r\nIP_Address=10.0.0.3\r\n[TermInfo_No2]\r\n"
       "[TermInfo_No3]\r\nIP_Address=10.0.0.1\r\n",
       {"10.0.0.1", "10.0.0.3", "10.0.0.5"},
       {kMsgImportSkippedBroken}},
      {"duplicates and a bad address",
       "[GroupInfo]\nTermCount=4\n[TermInfo_No1]\nIP_Address=10.0.0.5\n[terminfo_no2]\nIP_Address= 10.0.0.6 \n"
       "[TermInfo_No3]\nIP_Address=10.0.0.6\n[TermInfo_No4]\nIP_Address=10.0.0.256\n",
       {"10.0.0.5", "10.0.0.6"},
       {kMsgImportSkippedBroken}},
      // However large the count, only the entries the file holds are read.
      {"huge count", "[GroupInfo]\nTermCount=2147483647\n[TermInfo_No2]\nIP_Address=10.0.0.2\n",
       {"10.0.0.2", "10.0.0.5"},
       {kMsgImportSkippedBroken}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from one registered terminal and a stored import path whose folder part,
    // /old/place/, is what the file dialog is offered.
    params_.TermSetParam.targets = {T(10, "10.0.0.5")};
    params_.SysParam.Vemo_Dir = "/old/place/list.Vemo";
    view_.messages.clear();
    // The lowercase .vemo extension is accepted here, as .Vemo is in the next test.
    const std::string path = Put("list.vemo", c.text);
    auto dlg = ImportFile(path);
    EXPECT_EQ(view_.import_folders.back(), "/old/place/");
    EXPECT_EQ(view_.shown, c.shown);
    std::vector<std::string> expected;
    for (uint32_t id : c.messages) expected.push_back(UiText(id));
    EXPECT_EQ(view_.messages, expected);
    // The folder of a file read is kept for the next import; the settings
    // take it on OK only.
    const bool read = c.messages != std::vector<uint32_t>{kMsgImportFailed};
    // Cancelling a second import shows which folder would be offered next.
    view_.import_file = std::nullopt;
    dlg->OnImport();
    EXPECT_EQ(view_.import_folders.back(), read ? box_.root() + "/" : "/old/place/");
    EXPECT_EQ(params_.SysParam.Vemo_Dir, "/old/place/list.Vemo");
    // OK stores the full path of the file read into Vemo_Dir.
    dlg->OnOK();
    EXPECT_EQ(params_.SysParam.Vemo_Dir, read ? path : "/old/place/list.Vemo");
  }
}

TEST_F(Import, StopsAtAThousandTerminalsAndRefusesOtherFiles) {
  // 998 registered plus 4 in the file: only 2 fit under the limit of 1000, and the over-limit
  // message is raised once.
  for (int i = 0; i < 998; ++i) params_.TermSetParam.targets.push_back(T(10, "T" + std::to_string(i)));
  std::string text = "[GroupInfo]\nTermCount=4\n";
  for (int i = 1; i <= 4; ++i) text += "[TermInfo_No" + std::to_string(i) + "]\nIP_Address=10.0.0." + std::to_string(5 - i) + "\n";
  auto dlg = ImportFile(Put("list.Vemo", text));
  EXPECT_EQ(view_.shown.size(), 1000u);
  EXPECT_EQ(view_.shown[0], "10.0.0.1");  // the new ones in order, the first that fit
  EXPECT_EQ(view_.shown[1], "10.0.0.2");
  EXPECT_EQ(view_.messages, std::vector<std::string>{UiText(kMsgImportOverLimit)});

  view_.messages.clear();
  view_.import_file = box_.root() + "/list.txt";
  dlg->OnImport();  // 1000 items: refused before the file dialog
  EXPECT_EQ(view_.messages, std::vector<std::string>{UiText(kMsgTooManyTerminals)});

  // With an empty list, a .txt file is refused as an import and nothing is shown.
  params_.TermSetParam.targets.clear();
  view_.messages.clear();
  ImportFile(Put("list.txt", text));
  EXPECT_EQ(view_.messages, std::vector<std::string>{UiText(kMsgImportFailed)});
  EXPECT_TRUE(view_.shown.empty());
}

// One TerminalProperty element with the given IP, nickname and useDHCP value; model and MAC are
// fixed.
std::string Property(const std::string& ip, int dhcp, const std::string& nickname) {
  return "<TerminalProperty><IP>" + ip + "</IP><nickname>" + nickname + "</nickname><useDHCP>" +
         std::to_string(dhcp) + "</useDHCP><TMModel>10</TMModel><MACAddress>00-11-22-33-44-55</MACAddress>"
         "</TerminalProperty>\n";
}

TEST_F(Import, TerminalManagementFiles) {
  params_.TermSetParam.targets = {T(10, "10.0.0.5")};
  const std::string xml = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<TerminalManagement>\n" +
                          Property("10.0.0.1", 0, "") + Property("10.0.0.5", 0, "") +
                          Property("0.0.0.0", 1, "\x92\x5B\x96\x96\x82\x50") +  // "端末１" in CP932
                          Property("0.0.0.0", 1, "A&#9;B") +                    // a control byte
                          Property("", 0, "") +                                 // no address: skipped by the reader
                          Property("10.0.0.1", 0, "") + "</TerminalManagement>\n";
  auto dlg = ImportFile(Put("terms.XML", xml));
  EXPECT_EQ(view_.shown, (std::vector<std::string>{"10.0.0.1", "10.0.0.5", "端末１"}));
  EXPECT_EQ(view_.messages, std::vector<std::string>{UiText(kMsgImportSkippedBroken)});

  view_.messages.clear();
  // A document cut off inside an element fails as a whole.
  ImportFile(Put("broken.xml", "<TerminalManagement><TerminalProperty>"));
  EXPECT_EQ(view_.messages, std::vector<std::string>{UiText(kMsgImportFailed)});
}

}  // namespace
}  // namespace tesseldesk::ui
