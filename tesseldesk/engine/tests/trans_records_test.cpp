/*
 * Exercises the transfer records with the unit search replaced by a fake. It covers record
 * defaults, the terminal-name and address-text rules, modem-number parsing, work-folder
 * preparation, and how AppendNewUnits and the process-wide DetectedUnits cache build a target
 * list. Tests that check the detected list reset the cache before and after, because the first
 * setting made in the process runs the search and every later one copies its result, so a list
 * left behind would leak into the next test.
 */
#include "tesseldesk/engine/trans_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/fake_units.h"

namespace tesseldesk {
namespace {

using testing::Target;
using testing::Unit;

TEST(Records, Defaults) {
  SCommTarget t;
  EXPECT_EQ(t.head.id, 0xFFFF);
  EXPECT_EQ(t.head.kind, 0);
  EXPECT_EQ(t.AddressText(), "");
  EXPECT_EQ(t.Select, 0);
  EXPECT_EQ(t.direction, -1);
  CFileCmd c;
  EXPECT_EQ(c.done, 1);
  EXPECT_EQ(c.code, kCmdNone);
  EXPECT_EQ(c.compress, 0);

  testing::ScopedFakeUnits units;
  // The reset makes the setting below search the fake, so its only target is the one USB unit at
  // port 5, named "USB(COM5)".
  testing::ResetDetectedUnits();
  units.fake->units[QKCOMM_UNIT_USB] = {Unit(2, 5)};
  char* cwd = ::getcwd(nullptr, 0);
  CFileTransSetting s;
  EXPECT_EQ(s.SendDir, AddBackslash(cwd) + "Data/");
  std::free(cwd);
  EXPECT_EQ(s.RecvDir, s.SendDir);
  EXPECT_EQ(s.name_text, "UNKNOWN");
  EXPECT_EQ(s.AdjustTime, 1);
  EXPECT_EQ(s.StopOnErr, 1);
  EXPECT_EQ(s.RetryCount, 0);
  ASSERT_EQ(s.targets.size(), 1u) << "the units found on this PC";
  EXPECT_EQ(s.targets[0].name, "USB(COM5)");
  testing::ResetDetectedUnits();
}

TEST(Records, TerminalNames) {
  struct Case {
    uint16_t kind;
    const char* name;
    bool terminal_name;
  } cases[] = {
      {QKPORT_RF, "192.168.0.10", false}, {QKPORT_RFSV, "10.0.0.1", false},
      {QKPORT_RF, "HT-0021", true},       {QKPORT_RFSV, "端末", true},
      {QKPORT_RF, "10.0.0.300", true},    {QKPORT_RF, "", true},
      {QKPORT_LAN, "HT-0021", false},     {QKPORT_COM, "COM1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Target(c.kind, c.name).IsTerminalName(), c.terminal_name) << c.name;

  SCommTarget t;
  // A 19-byte text keeps its first 15 bytes.
  t.SetAddressText("1234567890123456789");
  EXPECT_EQ(t.AddressText(), "123456789012345");
}

TEST(DetectedUnits, SearchedOnceInOrderWithoutDuplicates) {
  testing::ScopedFakeUnits fake;
  testing::ResetDetectedUnits();
  // COM3 comes twice; the second is dropped because the list already names COM3 with the same
  // kind.
  fake.fake->units[QKCOMM_UNIT_SERIAL] = {Unit(1, 3), Unit(1, 1), Unit(1, 3), Unit(1, 9)};
  fake.fake->skip = {3};  // the fourth entry cannot be read: skipped
  fake.fake->units[QKCOMM_UNIT_USB] = {Unit(2, 5)};
  fake.fake->units[QKCOMM_UNIT_ADDRESS_FILE] = {Unit(3, 9004, "10.0.0.5"), Unit(3, 9004, "10.0.0.5")};

  CFileTransSetting first;  // the first setting of the process searches
  ASSERT_EQ(first.targets.size(), 4u);
  EXPECT_EQ(first.targets[0].name, "COM3");
  EXPECT_EQ(first.targets[1].name, "COM1");
  EXPECT_EQ(first.targets[2].name, "USB(COM5)");
  EXPECT_EQ(first.targets[2].head.kind, QKPORT_USB);
  EXPECT_EQ(first.targets[2].head.port, 5);
  EXPECT_EQ(first.targets[3].name, "10.0.0.5");
  EXPECT_EQ(first.targets[3].AddressText(), "10.0.0.5");
  EXPECT_EQ(first.targets[3].head.id, 0xFFFF);
  EXPECT_EQ(first.targets[3].Select, 0);
  EXPECT_EQ(fake.fake->searches, 3);

  // The cached list is never refreshed, so neither the second setting nor an explicit
  // LoadDetectedUnits sees COM7 or searches again.
  fake.fake->units[QKCOMM_UNIT_SERIAL] = {Unit(1, 7)};
  CFileTransSetting second;
  EXPECT_EQ(fake.fake->searches, 3) << "the second setting copies the first one's list";
  EXPECT_EQ(second.targets.size(), 4u);
  second.targets.clear();
  second.LoadDetectedUnits();
  EXPECT_EQ(second.targets.size(), 4u);
  EXPECT_EQ(fake.fake->searches, 3);
  testing::ResetDetectedUnits();
}

TEST(DetectedUnits, KnownUnitsAndFailedSearches) {
  testing::ScopedFakeUnits fake;
  fake.fake->units[QKCOMM_UNIT_SERIAL] = {Unit(1, 3), Unit(1, 4), Unit(1, 6)};
  fake.fake->units[QKCOMM_UNIT_USB] = {Unit(2, 5)};
  fake.fake->units[QKCOMM_UNIT_ADDRESS_FILE] = {Unit(3, 1, "10.0.0.5")};
  std::vector<SCommTarget> list = {Target(QKPORT_MODEM115K, "MODEM(COM3)"), Target(QKPORT_USB, "com4"),
                                   Target(QKPORT_LAN, "USB(COM5)"), Target(QKPORT_RF, "10.0.0.5")};
  std::vector<SCommTarget> strict = list, any = list;
  // Kind 7 maps to no unit bits and appends nothing.
  for (int kind : {1, 2, 3, 7}) {
    AppendNewUnits(strict, kind, UnitMatch::kSameKind);
    AppendNewUnits(any, kind, UnitMatch::kAnyKind);
  }
  auto names = [](const std::vector<SCommTarget>& l) {
    std::vector<std::string> n;
    for (std::size_t i = 4; i < l.size(); ++i) n.push_back(l[i].name);
    return n;
  };
  // COM3 is the modem's port; a LAN unit is known only by a kind-3 target.
  EXPECT_EQ(names(strict), (std::vector<std::string>{"COM4", "COM6", "USB(COM5)", "10.0.0.5"}));
  EXPECT_EQ(names(any), (std::vector<std::string>{"COM6", "10.0.0.5"}));

  fake.fake->fail_search = {QKCOMM_UNIT_SERIAL};
  std::vector<SCommTarget> none;
  AppendNewUnits(none, 1, UnitMatch::kAnyKind);
  EXPECT_TRUE(none.empty()) << "a failed search counts as no unit";
}

TEST(Records, ModemNumbers) {
  // The number is the name less its first nine bytes and its last: "MODEM(COM12)" leaves "12",
  // while "MODEM(COM)" is too short and "x" is no digit, both giving 0.
  EXPECT_EQ(ModemNumber("MODEM(COM3)"), 3);
  EXPECT_EQ(ModemNumber("MODEM(COM12)"), 12);
  EXPECT_EQ(ModemNumber("MODEM(COM)"), 0);
  EXPECT_EQ(ModemNumber("X"), 0);
  EXPECT_EQ(ModemNumber("MODEM(COMx)"), 0);
}

TEST(Records, PrepareTargetsGivesEachAFreshWorkFolderName) {
  testing::EngineSandbox box;
  CFileTransSetting s;
  s.RecvDir = "/recv/";
  s.ExistSubRecvDir = 1;
  s.targets = {Target(1, "COM1"), Target(1, "COM2")};
  s.PrepareTargets();
  for (const SCommTarget& t : s.targets) {
    EXPECT_EQ(t.recv_folder, "/recv/");
    EXPECT_EQ(t.ExistSubRecvDir, 1);
    // rfind at position 0 tests a prefix: the system temp folder followed by "get".
    EXPECT_EQ(t.work_folder.rfind(SystemTempFolder() + "get", 0), 0u) << t.work_folder;
    EXPECT_EQ(t.work_folder.back(), '/');
  }
  EXPECT_NE(s.targets[0].work_folder, s.targets[1].work_folder);
}

}  // namespace
}  // namespace tesseldesk
