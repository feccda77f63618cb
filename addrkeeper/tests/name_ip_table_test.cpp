/*
 * Tests the name-to-address table and what it depends on. The table is driven through Register,
 * the look-ups by name and by address, removal by address and by age, and the dirty flag those
 * changes set. The table file is written and read back byte for byte, SetFiles is loaded with its
 * fallbacks, Save writes in the background, and the reader-writer lock is exercised. Each TEST_F
 * gets a fresh table whose clock returns the fixture's now_, so a test moves time by adding
 * seconds to now_ before a call. A long seeded run at the end compares every look-up with a plain
 * scan of Rows() after each change.
 */
#include "addrkeeper/name_ip_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/tempfile.h"

namespace addrkeeper {
namespace {

// Reads in binary so golden comparisons see every byte as written, CP932 pairs and newlines
// included.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the file with raw bytes, so tests can hand ReadTableXml hand-made or deliberately
// broken documents.
void WriteFile(const std::string& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class TableTest : public ::testing::Test {
 protected:
  // The Update element's text is rendered from local time; pinning TZ to UTC makes the golden text
  // for time 0 come out as the 1970 epoch on any machine.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Tests advance this by adding seconds, and each Register stamps its row with the value at that
  // moment.
  int64_t now_ = 1000000;
  // Declared after now_, so the clock the lambda reads is already initialized when the table is
  // built; the table calls it for every timestamp.
  CNameIpTable table_{[this] { return now_; }};
  // Every file these tests write lies under this directory.
  qk::ScopedTempDir dir_{"aktable"};
};

// ① (NEC), 〜 (0x8160) and an IBM-extension kanji (0xFA5C), in CP932.
const std::string kCp932Name = "\x87\x40\x81\x60\xFA\x5C";

// Register returns 1 for the first row, and a later Register of the same name replaces that row's
// address and time in place instead of adding a row, setting dirty again after ClearDirty.
TEST_F(TableTest, RegisterUpdatesByNameAndLooksUpNewest) {
  EXPECT_EQ(table_.Register({10, 0, 0, 1}, "A"), 1);
  EXPECT_TRUE(table_.IsDirty());
  table_.ClearDirty();
  now_ += 5;
  table_.Register({10, 0, 0, 2}, "A");
  ASSERT_EQ(table_.Rows().size(), 1u);
  EXPECT_EQ(table_.Rows()[0].address, (IPv4{10, 0, 0, 2}));
  EXPECT_EQ(table_.Rows()[0].updated, now_);
  EXPECT_TRUE(table_.IsDirty());

  // Registered at the same second as A's update, so FindNameByIP has to break a tie.
  table_.Register({10, 0, 0, 2}, "B");  // a second name on the same address
  IPv4 a;
  std::string name;
  EXPECT_TRUE(table_.FindIPByName("A", &a));
  EXPECT_EQ(a, (IPv4{10, 0, 0, 2}));
  EXPECT_TRUE(table_.FindNameByIP({10, 0, 0, 2}, &name));
  EXPECT_EQ(name, "A") << "equal times: the first row in table order";
  // One second later B's row is strictly newer and wins the address look-up.
  now_ += 1;
  table_.Register({10, 0, 0, 2}, "B");
  EXPECT_TRUE(table_.FindNameByIP({10, 0, 0, 2}, &name));
  EXPECT_EQ(name, "B") << "the newest row";
  EXPECT_FALSE(table_.FindIPByName("a", &a)) << "names compare byte for byte";
  EXPECT_EQ(a, IPv4{});
  EXPECT_FALSE(table_.FindNameByIP({9, 9, 9, 9}, &name));
  EXPECT_EQ(name, "");

  table_.ClearDirty();
  EXPECT_EQ(table_.RemoveByIP({1, 1, 1, 1}), 0u);
  EXPECT_FALSE(table_.IsDirty());
  EXPECT_EQ(table_.RemoveByIP({10, 0, 0, 2}), 2u);
  EXPECT_TRUE(table_.IsDirty());
}

TEST_F(TableTest, ExpiryRemovesRowsAsOldAsTheTerm) {
  table_.Register({10, 0, 0, 1}, "OLD");
  now_ += 1;
  table_.Register({10, 0, 0, 2}, "YOUNG");
  now_ += 299;  // OLD is exactly 300 s old, YOUNG 299 s
  table_.ClearDirty();
  // An age equal to the term counts as expired: OLD is 1000300 - 1000000 = 300 s old and goes,
  // YOUNG at 1000300 - 1000001 = 299 s stays.
  EXPECT_EQ(table_.RemoveExpired(300), 1u);
  ASSERT_EQ(table_.Rows().size(), 1u);
  EXPECT_EQ(table_.Rows()[0].nickname, "YOUNG");
  EXPECT_TRUE(table_.IsDirty());
  table_.ClearDirty();
  // A pass that removes nothing must not set dirty.
  EXPECT_EQ(table_.RemoveExpired(300), 0u);
  EXPECT_FALSE(table_.IsDirty());
}

TEST_F(TableTest, XmlFileGoldenBytes) {
  const std::string xml = dir_.path() + "/t.xml";
  // Even with no rows, Root is written as an opening and a closing tag on separate lines, after
  // the two processing instructions.
  ASSERT_TRUE(WriteTableXml(xml, "S.xsl", {}));
  EXPECT_EQ(ReadFile(xml),
            "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"S.xsl\"?>\n"
            "<Root>\n</Root>\n");

  // The second nickname holds all three characters that must be escaped in element text, and its
  // time checks the ctime-style rendering in UTC.
  std::vector<NameIpEntry> rows = {{{192, 168, 1, 5}, kCp932Name, 0},
                                   {{10, 0, 0, 255}, "A&<B>", 1797262923}};
  // The href is copied verbatim, doubled slash included.
  ASSERT_TRUE(WriteTableXml(xml, "/opt/qk//Common/Style/IPNicknametableStyle.xsl", rows));
  EXPECT_EQ(ReadFile(xml),
            "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"/opt/qk//Common/Style/IPNicknametableStyle.xsl\"?>\n"
            "<Root>\n"
            "\t<Member>\n"
            "\t\t<IP IPValue1=\"192\" IPValue2=\"168\" IPValue3=\"1\" IPValue4=\"5\">192.168.1.5</IP>\n"
            "\t\t<Nickname>" + kCp932Name + "</Nickname>\n"
            "\t\t<Update UpdateValue=\"0\">Thu Jan  1 00:00:00 1970</Update>\n"
            "\t</Member>\n"
            "\t<Member>\n"
            "\t\t<IP IPValue1=\"10\" IPValue2=\"0\" IPValue3=\"0\" IPValue4=\"255\">10.0.0.255</IP>\n"
            "\t\t<Nickname>A&amp;&lt;B&gt;</Nickname>\n"
            "\t\t<Update UpdateValue=\"1797262923\">Mon Dec 14 15:42:03 2026</Update>\n"
            "\t</Member>\n"
            "</Root>\n");

  // Reading back undoes the escaping, keeps the CP932 bytes unchanged, and takes address and time
  // from the attributes.
  std::vector<NameIpEntry> back;
  ASSERT_TRUE(ReadTableXml(xml, &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].nickname, kCp932Name);
  EXPECT_EQ(back[0].address, (IPv4{192, 168, 1, 5}));
  EXPECT_EQ(back[1].nickname, "A&<B>");
  EXPECT_EQ(back[1].updated, 1797262923);

  // A stylesheet path that would break the document is refused, the file kept.
  const std::string before = ReadFile(xml);
  // A ?> inside the href would close the stylesheet instruction early; both this write and the
  // next fail before the file is touched, as the byte comparison below shows.
  EXPECT_FALSE(WriteTableXml(xml, "a?>b.xsl", rows));
  EXPECT_FALSE(WriteTableXml(xml, "\xF0\x9F\x98\x80.xsl", rows)) << "not in CP932";
  EXPECT_EQ(ReadFile(xml), before);
}

// Attributes are passed in raw, so a case can drop or corrupt any of them; the IP and Update text
// is a placeholder, since the good row's values come from the attributes.
std::string Member(const std::string& ip_attrs, const std::string& nick, const std::string& update_attrs) {
  return "<Member><IP " + ip_attrs + ">x</IP><Nickname>" + nick + "</Nickname><Update " + update_attrs +
         ">x</Update></Member>\n";
}

TEST_F(TableTest, ReadingStopsAtABadMemberAndKeepsEarlierRows) {
  // The leading spaces and trailing letters still read as -42, so the time is taken from the
  // attribute's leading integer.
  const std::string good = Member("IPValue1=\"1\" IPValue2=\"2\" IPValue3=\"3\" IPValue4=\"4\"", "G",
                                  "UpdateValue=\"  -42xyz\"");
  struct Case {
    const char* what;
    std::string bad;
  };
  // Each malformed member sits between two good ones; the read must fail and keep only the first
  // good row, so parsing stops at the first bad member instead of skipping it, and a comment node
  // counts as one.
  const std::vector<Case> cases = {
      {"no UpdateValue", Member("IPValue1=\"1\" IPValue2=\"2\" IPValue3=\"3\" IPValue4=\"4\"", "B", "")},
      {"address byte 256", Member("IPValue1=\"256\" IPValue2=\"2\" IPValue3=\"3\" IPValue4=\"4\"", "B",
                                  "UpdateValue=\"1\"")},
      {"address byte -1", Member("IPValue1=\"-1\" IPValue2=\"2\" IPValue3=\"3\" IPValue4=\"4\"", "B",
                                 "UpdateValue=\"1\"")},
      {"no IPValue4", Member("IPValue1=\"1\" IPValue2=\"2\" IPValue3=\"3\"", "B", "UpdateValue=\"1\"")},
      {"no Nickname", "<Member><IP IPValue1=\"1\" IPValue2=\"2\" IPValue3=\"3\" IPValue4=\"4\"/>"
                      "<Update UpdateValue=\"1\"/></Member>"},
      {"a comment", "<!-- c -->"},
  };
  const std::string xml = dir_.path() + "/t.xml";
  for (const Case& c : cases) {
    WriteFile(xml, "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<Root>\n" + good + c.bad + good +
                       "</Root>\n");
    std::vector<NameIpEntry> rows;
    EXPECT_FALSE(ReadTableXml(xml, &rows)) << c.what;
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].updated, -42) << "leading digits of UpdateValue";
    EXPECT_EQ(rows[0].address, (IPv4{1, 2, 3, 4}));
  }
  // The cut closing tag makes the whole document unparseable; the vector, seeded with one row, is
  // then neither cleared nor appended to.
  WriteFile(xml, "<Root>" + good + "</Root");
  std::vector<NameIpEntry> rows = {NameIpEntry{}};
  EXPECT_FALSE(ReadTableXml(xml, &rows));
  EXPECT_EQ(rows.size(), 1u) << "an unreadable file leaves the rows alone";
}

TEST_F(TableTest, SetFilesLoadsOrCreatesAndSaveWritesInTheBackground) {
  const std::string xml = dir_.path() + "/Table/IP-NicknameTable.xml";
  const std::string xsl = dir_.path() + "/Common/Style/IPNicknametableStyle.xsl";
  // Missing file in a missing folder: emptied, the write fails, dirty kept.
  table_.Register({1, 1, 1, 1}, "X");
  // Neither the file nor its folder exists: the row registered above is dropped, the empty file
  // cannot be written, and the table stays dirty so a later save still happens.
  EXPECT_FALSE(table_.SetFiles(xml, xsl));
  EXPECT_TRUE(table_.Rows().empty());
  EXPECT_TRUE(table_.IsDirty());

  table_.Register({10, 0, 0, 9}, kCp932Name);
  // The file is read only after StopSaving, so the background write has finished by then.
  ASSERT_EQ(table_.Save(), 1);
  table_.StopSaving();
  const std::string bytes = ReadFile(xml);
  EXPECT_NE(bytes.find("<Nickname>" + kCp932Name + "</Nickname>"), std::string::npos) << bytes;
  struct stat st;
  // Saving also creates the stylesheet's folder, though no stylesheet file is written there by the
  // test.
  EXPECT_EQ(::stat((dir_.path() + "/Common/Style").c_str(), &st), 0) << "the stylesheet folder is made";

  // A second table with its own clock: loading replaces its row with the file's, keeps the file's
  // time (table_'s 1000000, not 5), and clears dirty.
  CNameIpTable other([] { return int64_t(5); });
  other.Register({1, 2, 3, 4}, "gone");
  ASSERT_TRUE(other.SetFiles(xml, xsl));
  EXPECT_FALSE(other.IsDirty());
  ASSERT_EQ(other.Rows().size(), 1u);
  EXPECT_EQ(other.Rows()[0].nickname, kCp932Name);
  EXPECT_EQ(other.Rows()[0].updated, now_);

  // A file that cannot be read whole: the rows read stay, the original is
  // kept aside before any save replaces it.
  const std::string broken = dir_.path() + "/broken.xml";
  // One complete member, then an empty Member that fails the read partway.
  const std::string broken_bytes = "<Root><Member><IP IPValue1=\"1\" IPValue2=\"2\" IPValue3=\"3\" "
                                   "IPValue4=\"4\"/><Nickname>K</Nickname><Update UpdateValue=\"7\"/>"
                                   "</Member><Member/></Root>";
  WriteFile(broken, broken_bytes);
  other.Register({9, 9, 9, 9}, "dirty");
  // SetFiles returns false but keeps the row K read before the failure, leaves dirty as it was,
  // and copies the original bytes to a .unreadable file beside it.
  EXPECT_FALSE(other.SetFiles(broken, xsl));
  ASSERT_EQ(other.Rows().size(), 1u);
  EXPECT_EQ(other.Rows()[0].nickname, "K");
  EXPECT_TRUE(other.IsDirty()) << "a failed load leaves the flag alone";
  EXPECT_EQ(ReadFile(broken + ".unreadable"), broken_bytes);

  // Missing file in an existing folder: an empty table file at once.
  const std::string fresh = dir_.path() + "/fresh.xml";
  // A missing file in an existing folder succeeds, empties the rows and writes an empty table file
  // at once.
  ASSERT_TRUE(other.SetFiles(fresh, xsl));
  EXPECT_TRUE(other.Rows().empty());
  EXPECT_NE(ReadFile(fresh).find("<Root>\n</Root>"), std::string::npos);
}

// The CP932 codes whose characters have another code that the round trip
// through Unicode (the table file keeps characters) comes back as.
std::vector<std::string> CodesThatChangeOnTheWayBack() {
  std::vector<std::string> codes;
  for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
    // Single-byte codes in the lead range are skipped.
    if (!qk::cp::IsLeadByte(932, static_cast<unsigned char>(lead))) continue;
    for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
      const std::string code{static_cast<char>(lead), static_cast<char>(trail)};
      auto utf8 = qk::cp::Cp932ToUtf8(code);
      // Pairs with no character are skipped, as are characters with no way back to CP932.
      if (!utf8) continue;
      auto back = qk::cp::Utf8ToCp932(*utf8);
      if (back && *back != code) codes.push_back(code);
    }
  }
  return codes;
}

// A terminal that registered a name holding such a code finds it by the same
// bytes after the table was saved and read back, and its next registration
// updates its row instead of adding a second one.
TEST_F(TableTest, NamesWithTwoCodedCharactersSurviveASaveAndReload) {
  const std::vector<std::string> codes = CodesThatChangeOnTheWayBack();
  // The count is fixed by the converter's tables; the assertion fails if the set of such codes
  // changes.
  ASSERT_EQ(codes.size(), 398u);
  // i above 255 spills into the third byte (i >> 8), so all 398 indices get distinct addresses;
  // net 1 is the first registration, net 2 the re-registration.
  auto address = [](std::size_t i, uint8_t net = 1) {
    return IPv4{10, net, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  };
  // Some codes are the same character (∵ is 0x879A and 0xFA5B): the number
  // keeps each name apart.
  auto name = [&](std::size_t i) { return "T" + codes[i] + std::to_string(i); };
  for (std::size_t i = 0; i < codes.size(); ++i) table_.Register(address(i), name(i));
  const std::string xml = dir_.path() + "/IP-NicknameTable.xml";
  ASSERT_TRUE(WriteTableXml(xml, "IPNicknametableStyle.xsl", table_.Rows()));

  // Its clock runs 60 s ahead, so each re-registration below is strictly newer than the loaded
  // row.
  CNameIpTable reloaded([this] { return now_ + 60; });
  ASSERT_TRUE(reloaded.SetFiles(xml, dir_.path() + "/IPNicknametableStyle.xsl"));
  ASSERT_EQ(reloaded.Rows().size(), codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(codes[i]));
    IPv4 found{};
    // Looked up by the bytes first registered, although the file kept only characters whose
    // conversion back gives other bytes for this code.
    ASSERT_TRUE(reloaded.FindIPByName(name(i), &found));
    EXPECT_EQ(found, address(i));
    // Registering the same name from a new address must update the loaded row: the count stays 398
    // and the address look-up answers with the registered bytes.
    reloaded.Register(address(i, 2), name(i));
    std::string answered;
    ASSERT_TRUE(reloaded.FindNameByIP(address(i, 2), &answered));
    EXPECT_EQ(answered, name(i));  // with the bytes it registered
  }
  EXPECT_EQ(reloaded.Rows().size(), codes.size());
}

// Three writers each add 2 per pass under the exclusive lock, 3 × 2000 × 2 = 12000 in all; a
// reader holding the shared lock must never see the odd value between a writer's two increments.
TEST(CReadWriteLock, WritersExcludeReadersAndEachOther) {
  CReadWriteLock lock;
  int value = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ExclusiveLock l(lock);
        value += 1;
        value += 1;
      }
    });
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        SharedLock l(lock);
        if (value % 2) torn = true;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(value, 12000);
  EXPECT_FALSE(torn);

  // Readers share: a second reader gets in while one holds the lock.
  lock.LockShared();
  // While this thread holds the shared lock, the second reader's LockShared must return; if
  // readers excluded each other, the join would hang.
  std::thread second([&] {
    lock.LockShared();
    lock.UnlockShared();
  });
  second.join();
  lock.UnlockShared();
}

}  // namespace
}  // namespace addrkeeper

namespace addrkeeper {
namespace {

// The look-up index against a plain scan of the rows, through a long seeded
// run of registrations, removals by address, expiry (equal times included)
// and a reload of a file with duplicate names.
TEST(TableIndex, LookupsAgreeWithTheRowsThroughAnyChanges) {
  // A fixed seed makes a failing step repeat at the same number.
  std::mt19937 rng(31337);
  int64_t now = 5000;
  CNameIpTable table([&] { return now; });
  const std::vector<std::string> names = {"A", "B", "C", "D", "\x88\xA4", "LONG-NAME-OF-A-TERMINAL-0001"};
  std::vector<IPv4> addresses;
  for (uint8_t i = 1; i <= 5; ++i) addresses.push_back({10, 0, 0, i});
  // The expected answer for each name and address is its row with the greatest time, the first
  // such row in table order on ties since only a strictly greater time replaces best; a miss must
  // return false and clear the output (got starts as junk).
  auto check = [&](int step) {
    for (const std::string& n : names) {
      const NameIpEntry* best = nullptr;
      for (const NameIpEntry& r : table.Rows())
        if (r.nickname == n && (!best || r.updated > best->updated)) best = &r;
      IPv4 got;
      ASSERT_EQ(table.FindIPByName(n, &got), best != nullptr) << step;
      EXPECT_EQ(got, best ? best->address : IPv4{}) << step;
    }
    for (const IPv4& a : addresses) {
      const NameIpEntry* best = nullptr;
      for (const NameIpEntry& r : table.Rows())
        if (r.address == a && (!best || r.updated > best->updated)) best = &r;
      std::string got = "junk";
      ASSERT_EQ(table.FindNameByIP(a, &got), best != nullptr) << step;
      EXPECT_EQ(got, best ? best->nickname : "") << step;
    }
  };
  for (int step = 0; step < 3000; ++step) {
    // Six in ten steps register, two remove by address and two expire with a term of 0 to 5 s; a
    // term of 0 clears every row, since every age is at least 0.
    const uint32_t op = rng() % 10;
    if (op < 6) {
      table.Register(addresses[rng() % addresses.size()], names[rng() % names.size()]);
    } else if (op < 8) {
      table.RemoveByIP(addresses[rng() % addresses.size()]);
    } else {
      table.RemoveExpired(int64_t(rng() % 6));
    }
    if (rng() % 3 == 0) now += rng() % 3;  // often the same second
    check(step);
    // Stops at the first failed check instead of repeating it for the remaining steps.
    if (HasFatalFailure()) return;
  }

  // A file may hold one name several times; the newest row answers.
  qk::ScopedTempDir dir("akindex");
  std::vector<NameIpEntry> rows = {{{10, 0, 0, 1}, "A", 10}, {{10, 0, 0, 2}, "A", 30}, {{10, 0, 0, 3}, "A", 30},
                                   {{10, 0, 0, 2}, "B", 40}};
  ASSERT_TRUE(WriteTableXml(dir.path() + "/t.xml", dir.path() + "/t.xsl", rows));
  // Loading replaces whatever rows the random run left.
  ASSERT_TRUE(table.SetFiles(dir.path() + "/t.xml", dir.path() + "/t.xsl"));
  check(-1);
  IPv4 a;
  EXPECT_TRUE(table.FindIPByName("A", &a));
  EXPECT_EQ(a, (IPv4{10, 0, 0, 2}));
}

}  // namespace
}  // namespace addrkeeper
