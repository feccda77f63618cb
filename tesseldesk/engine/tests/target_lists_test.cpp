/*
 * Tests how communication targets are ordered, how target and command lists are read from and
 * written to an ini file, and how detected units join a list. The ordering tests sort hand-built
 * targets and compare names only. The file tests use a fixture that writes raw ini text into a
 * sandbox folder and swaps unit detection for fakes. A test can then check which units join a list
 * and how many searches ran.
 */
#include "tesseldesk/engine/target_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/fake_units.h"

namespace tesseldesk {
namespace {

using testing::Target;
using testing::Unit;

// Reduces a list to its names in order, so a whole sort result can be compared as one vector.
std::vector<std::string> Names(const std::vector<SCommTarget>& list) {
  std::vector<std::string> out;
  for (const SCommTarget& t : list) out.push_back(t.name);
  return out;
}

TEST(TargetOrder, TheWorkedExampleAndEveryPermutationOfIt) {
  // Kind 1 ports sort by their number, so COM2 comes before COM10. Kind 3 addresses sort by value,
  // so 0.3 comes before 0.20, and a name such as HT-01 follows the addresses.
  std::vector<SCommTarget> list = {Target(1, "COM10"),        Target(1, "COM2"),  Target(2, "USB(COM1)"),
                                   Target(3, "192.168.0.20"), Target(3, "HT-01"), Target(3, "192.168.0.3")};
  SortTargets(list);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"COM2", "COM10", "USB(COM1)", "192.168.0.3", "192.168.0.20",
                                                    "HT-01"}));

  // Everything the order meets: modems among COM ports, names without a
  // number, the all-ones kind of a missing target, wireless terminals.
  const std::vector<SCommTarget> mixed = {
      Target(1, "COM10"),          Target(12, "MODEM(COM3)"), Target(1, "COM2"),       Target(1, "SERIAL"),
      Target(2, "USB(COM7)"),      Target(2, "USB(COM12)"),   Target(2, "USB)COM"),    Target(2, "USB(COM3)"),
      Target(3, "10.0.0.5"),       Target(3, "9.255.255.255"), Target(3, "unit-b"),    Target(3, "Unit-A"),
      Target(10, "192.168.1.200"), Target(10, "HT-0002"),     Target(10, "HT-0001"),   Target(11, "HT-9"),
      Target(65535, "???"),        Target(4, "socket"),       Target(10, "10.0.0.300"), Target(1, "COM1"),
  };
  // The order groups by kind, except that a modem takes its COM number among the kind 1 ports.
  // Inside a group, numbered names come first, then unnumbered or malformed ones such as SERIAL
  // and USB)COM. The missing kind 65535 comes last.
  const std::vector<std::string> expected = {
      "COM1",      "COM2",       "MODEM(COM3)", "COM10",         "SERIAL",        "USB(COM3)",  "USB(COM7)",
      "USB(COM12)", "USB)COM",   "9.255.255.255", "10.0.0.5",    "Unit-A",        "unit-b",     "socket",
      "192.168.1.200", "10.0.0.300", "HT-0001", "HT-0002",       "HT-9",          "???",
  };
  // A fixed seed makes every round repeatable. Fifty shuffles show that the result does not depend
  // on the input order.
  std::mt19937 random(12345);
  for (int round = 0; round < 50; ++round) {
    std::vector<SCommTarget> shuffled = mixed;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    SortTargets(shuffled);
    // Stops at the first failing round and reports its number.
    ASSERT_EQ(Names(shuffled), expected) << "round " << round;
  }
  // Checks that no pair compares less both ways, including each target against itself, which
  // std::sort needs from its comparator.
  for (const SCommTarget& a : mixed)
    for (const SCommTarget& b : mixed)
      EXPECT_FALSE(CompareTargets(a, b) && CompareTargets(b, a)) << a.name << " " << b.name;
}

// The sandbox is declared before ini_, so box.root() is ready when the path is built.
class ListsInTheFile : public ::testing::Test {
 protected:
  // Rewrites the whole file each time; binary mode keeps each "\n" as written.
  void Put(const std::string& text) { std::ofstream(ini_, std::ios::binary | std::ios::trunc) << text; }
  testing::EngineSandbox box;
  testing::ScopedFakeUnits units;
  std::string ini_ = box.root() + "/lists.ini";
};

TEST_F(ListsInTheFile, MissingKeysGiveDefaultsAndSortLast) {
  // PortNum says 2 but only entry 0 has keys, so entry 1 is read entirely from defaults.
  Put("[S]\nPortNum=2\nPort0=COM4\nSelect0=1\nID0=7\nCradleType0=1\nPortNo0=4\nTermIP0=\n");
  // The current list passed in is not empty, so no detected units are added here.
  std::vector<SCommTarget> list = ReadTargetList(qk::ini::Snapshot(ini_), "S", {Target(1, "x")});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "COM4");
  EXPECT_EQ(list[0].Select, 1);
  EXPECT_EQ(list[0].head.id, 7);
  const SCommTarget& missing = list[1];
  EXPECT_EQ(missing.name, "???");
  EXPECT_EQ(missing.Select, -1);
  EXPECT_EQ(missing.head.id, 0xFFFF);
  EXPECT_EQ(missing.head.kind, 65535);
  EXPECT_EQ(missing.head.port, 65535);
  EXPECT_EQ(missing.AddressText(), "");
}

TEST_F(ListsInTheFile, DetectedUnitsJoinOnlyAnEmptyList) {
  units.fake->units[QKCOMM_UNIT_SERIAL] = {Unit(1, 3), Unit(1, 8)};
  units.fake->units[QKCOMM_UNIT_USB] = {Unit(2, 5)};
  units.fake->units[QKCOMM_UNIT_ADDRESS_FILE] = {Unit(3, 9004, "10.0.0.5")};
  Put("[S]\nPortNum=3\nPort0=MODEM(COM3)\nCradleType0=12\nPort1=USB(COM5)\nCradleType1=3\n"
      "Port2=10.0.0.5\nCradleType2=10\n");
  // An empty current list lets detection run.
  std::vector<SCommTarget> merged = ReadTargetList(qk::ini::Snapshot(ini_), "S", {});
  // COM3 is the modem's, USB(COM5) is named already (any kind), the LAN unit
  // is new beside a wireless terminal of its name.
  EXPECT_EQ(Names(merged), (std::vector<std::string>{"MODEM(COM3)", "COM8", "10.0.0.5", "USB(COM5)", "10.0.0.5"}));
  // A detected unit has no terminal id and Select 0, unlike a missing file entry's -1.
  EXPECT_EQ(merged[1].head.id, 0xFFFF);
  EXPECT_EQ(merged[1].Select, 0);
  EXPECT_EQ(merged[2].head.kind, QKPORT_LAN);
  EXPECT_EQ(merged[2].head.port, 9004);

  // Records the search count so the second read can show that it triggered none.
  const int searches = units.fake->searches;
  std::vector<SCommTarget> again = ReadTargetList(qk::ini::Snapshot(ini_), "S", merged);
  // Only the three file entries come back when a list is passed in.
  EXPECT_EQ(again.size(), 3u) << "a list already in memory takes no units";
  EXPECT_EQ(units.fake->searches, searches);
}

TEST_F(ListsInTheFile, RoundTripAndCappedCounts) {
  std::vector<SCommTarget> targets = {Target(10, "HT-01"), Target(1, "COM1")};
  targets[0].head.id = 0xFFFF;
  targets[0].head.port = 65003;
  targets[0].Select = 1;
  targets[0].SetAddressText("192.168.100.200");
  targets[1].head.id = 12;
  std::vector<CFileCmd> commands(3);
  commands[0].code = kCmdSend;
  commands[0].LocalFileName = "a.txt";
  commands[0].RemoteFileName = "1:\\A.TXT";
  commands[1].code = kCmdRename;
  commands[1].RemoteFileName = "1:B";
  commands[1].NewFile = "1:C";
  // Code 9 has no named constant, yet it is still written and read back.
  commands[2].code = 9;
  {
    // The writes go to the file only through Commit.
    qk::ini::Batch b(ini_);
    WriteTargetList(b, "S", targets);
    WriteCommandList(b, "S", commands);
    ASSERT_TRUE(b.Commit());
  }
  qk::ini::Snapshot snap(ini_);
  EXPECT_EQ(snap.GetString("S", "ID0"), "-1") << "the terminal id is written signed";
  // The list comes back sorted, so COM1 now comes before HT-01.
  std::vector<SCommTarget> back = ReadTargetList(snap, "S", targets);
  ASSERT_EQ(Names(back), (std::vector<std::string>{"COM1", "HT-01"}));
  EXPECT_EQ(back[1].head.id, 0xFFFF);
  EXPECT_EQ(back[1].head.port, 65003);
  EXPECT_EQ(back[1].AddressText(), "192.168.100.200");
  EXPECT_EQ(back[1].Select, 1);
  EXPECT_EQ(back[0].head.id, 12);
  std::vector<CFileCmd> cmds = ReadCommandList(snap, "S");
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].RemoteFileName, "1:\\A.TXT");
  EXPECT_EQ(cmds[1].NewFile, "1:C");
  EXPECT_EQ(cmds[1].LocalFileName, "");
  EXPECT_EQ(cmds[2].code, 9);
  EXPECT_EQ(cmds[2].done, 1);

  // Section S asks for more entries than the caps allow. Section N gives a count of -1, and its
  // CmdNum of 2 has only Cmd0 present.
  Put("[S]\nPortNum=5000\nCmdNum=100\n[N]\nPortNum=-1\nCmdNum=2\nCmd0=4\n");
  qk::ini::Snapshot big(ini_);
  EXPECT_EQ(ReadTargetList(big, "S", targets).size(), kMaxTargets);
  EXPECT_EQ(ReadCommandList(big, "S").size(), kMaxCommands);
  EXPECT_EQ(ReadTargetList(big, "N", targets).size(), kMaxTargets) << "a negative count reads unsigned, capped";
  std::vector<CFileCmd> two = ReadCommandList(big, "N");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].code, kCmdDelete);
  EXPECT_EQ(two[1].code, -1);
  EXPECT_EQ(two[1].LocalFileName, "???");
}

}  // namespace
}  // namespace tesseldesk
