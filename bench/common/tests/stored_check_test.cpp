// The benchmarks' judge of a receive folder: what counts as stored byte for
// byte in each same-file mode, and which broken files and records it finds.
#include "bench/common/stored_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "platform/tempfile.h"

namespace qk::bench {
namespace {

constexpr int kAppend = 0, kNewName = 1, kOverwrite = 2;

GivenVersion V(uint32_t seq, uint32_t size, bool counts = true, int terminal = 3) {
  GivenVersion v;
  v.key = {terminal, seq};
  v.size = size;
  v.counts = counts;
  v.born = v.told = seq;
  return v;
}

std::string Bytes(const GivenVersion& v) {
  return VersionContent(v.key.terminal, v.key.seq, v.size);
}

class StoredCheck : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() + "/" + name, std::ios::binary) << bytes;
  }
  NameCheck Check(int mode, const std::vector<GivenVersion>& versions,
                  std::vector<int> numbered = {}, uint64_t store_lines = 0, CheckRules rules = {}) {
    return CheckStoredName(mode, dir_.path() + "/", "D.DAT", versions, numbered, store_lines,
                           rules);
  }
  ScopedTempDir dir_{"storedcheck"};
};

TEST(ScanVersions, CutsWholeVersionsFromBrokenStretches) {
  const std::string a = VersionContent(1, 1, 300), b = VersionContent(1, 2, 200);
  const std::vector<Piece> pieces =
      ScanVersions("junk" + a + b.substr(0, 150) + b + "QKSOAK 9 9 99\nxx");
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_FALSE(pieces[0].whole);
  EXPECT_FALSE(pieces[0].has_header);
  EXPECT_TRUE(pieces[1].whole);
  EXPECT_EQ(pieces[1].key, (VersionKey{1, 1}));
  EXPECT_FALSE(pieces[2].whole);
  EXPECT_TRUE(pieces[2].cut) << "the start of version 2, cut short";
  EXPECT_EQ(pieces[2].length, 150u);
  EXPECT_TRUE(pieces[3].whole);
  EXPECT_FALSE(pieces[4].whole);
  EXPECT_FALSE(pieces[4].cut) << "its bytes are not those of the version it names";
}

TEST(NumberedNames, RoundTrip) {
  const struct {
    const char* name;
    const char* base;
    int k;
  } cases[] = {{"T00R1~3.DAT", "T00R1.DAT", 3}, {"T00R1.DAT", "T00R1.DAT", 0},
               {"f0~12.dat", "f0.dat", 12},     {"NOEXT~2", "NOEXT", 2},
               {"~1.DAT", "~1.DAT", 0},         {"A~01.DAT", "A~01.DAT", 0}};
  for (const auto& c : cases) {
    int k = -1;
    EXPECT_EQ(BaseOfNumbered(c.name, &k), c.base) << c.name;
    EXPECT_EQ(k, c.k) << c.name;
    if (c.k > 0) {
      EXPECT_EQ(NumberedName(c.base, c.k), c.name);
    }
  }
}

TEST_F(StoredCheck, AppendWantsOneWholeRecordPerVersionInOrder) {
  const std::vector<GivenVersion> v = {V(1, 300), V(2, 400), V(3, 100), V(4, 0),
                                       V(5, 500), V(6, 600), V(7, 700)};
  // 2 torn then whole, 3 doubled, 6 before 5, 7 never stored.
  Write("D.DAT", Bytes(v[0]) + Bytes(v[1]).substr(0, 250) + Bytes(v[1]) + Bytes(v[2]) +
                     Bytes(v[2]) + Bytes(v[5]) + Bytes(v[4]));
  NameCheck c = Check(kAppend, v, {}, /*store_lines=*/7);
  EXPECT_EQ(c.stored.size(), 6u);  // the empty version by its store line
  EXPECT_EQ(c.missing, (std::vector<VersionKey>{{3, 7}}));
  ASSERT_EQ(c.strays.size(), 3u);
  EXPECT_EQ(c.strays[0], "cut short: D.DAT at byte 300");
  EXPECT_EQ(c.strays[1].rfind("doubled record", 0), 0u);
  EXPECT_EQ(c.strays[2].rfind("record out of order", 0), 0u);
  EXPECT_EQ(c.doubled, 1u);
  EXPECT_EQ(c.cut, 1u);

  // Without a store line for each version the empty one is not known taken.
  c = Check(kAppend, v, {}, /*store_lines=*/5);
  EXPECT_EQ(c.missing_empty, 1u);

  // An empty file is a version only when an empty one was given.
  Write("D.DAT", "");
  EXPECT_TRUE(Check(kAppend, {V(1, 0)}, {}, 1).strays.empty());
  c = Check(kAppend, {V(1, 300)});
  EXPECT_EQ(c.empty, 1u);
  EXPECT_EQ(c.missing.size(), 1u);
}

TEST_F(StoredCheck, NewNameWantsAFileOfItsOwnPerVersion) {
  const std::vector<GivenVersion> v = {V(1, 300), V(2, 400), V(3, 0), V(4, 500, false), V(5, 200)};
  Write("D.DAT", Bytes(v[0]));
  Write("D~1.DAT", Bytes(v[1]).substr(0, 100));  // cut short
  Write("D~2.DAT", Bytes(v[1]));
  Write("D~3.DAT", Bytes(v[1]));  // stored twice
  Write("D~4.DAT", "");           // the empty version
  Write("D~5.DAT", Bytes(v[3]));  // a version the terminal saw fail: whole, no stray
  Write("D~6.DAT", "");           // an empty file beyond the one empty version
  NameCheck c = Check(kNewName, v, {0, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(c.stored.size(), 3u);
  EXPECT_EQ(c.missing, (std::vector<VersionKey>{{3, 5}}));
  EXPECT_EQ(c.strays.size(), 3u);
  EXPECT_EQ(c.cut, 1u);
  EXPECT_EQ(c.doubled, 1u);
  EXPECT_EQ(c.empty, 1u);

  CheckRules lenient;
  lenient.doubled_is_stray = false;
  c = Check(kNewName, v, {0, 1, 2, 3, 4, 5, 6}, 0, lenient);
  EXPECT_EQ(c.strays.size(), 2u);
  EXPECT_EQ(c.doubled, 1u);
}

TEST_F(StoredCheck, OverwriteWantsTheVersionOrALaterOne) {
  const std::vector<GivenVersion> v = {V(1, 300), V(2, 400), V(3, 500, false), V(4, 200)};
  const struct {
    const char* what;
    std::string file;
    std::size_t stored, missing, strays;
  } cases[] = {
      {"the last version", Bytes(v[3]), 3, 0, 0},
      {"an older version", Bytes(v[1]), 2, 1, 0},
      {"a version the terminal saw fail", Bytes(v[2]), 2, 1, 0},
      {"the last version cut short", Bytes(v[3]).substr(0, 150), 0, 3, 1},
      {"empty with no empty version", "", 0, 3, 1},
  };
  for (const auto& c : cases) {
    Write("D.DAT", c.file);
    const NameCheck r = Check(kOverwrite, v);
    EXPECT_EQ(r.stored.size(), c.stored) << c.what;
    EXPECT_EQ(r.missing.size(), c.missing) << c.what;
    EXPECT_EQ(r.strays.size(), c.strays) << c.what;
  }
  Write("D.DAT", Bytes(v[3]));
  CheckRules logged;
  logged.overwrite_needs_store_lines = true;
  EXPECT_EQ(Check(kOverwrite, v, {}, 2, logged).missing.size(), 1u) << "only two store lines";
}

TEST_F(StoredCheck, OverwriteOrdersVersionsOfSeveralTerminalsByWhenTheyWereGiven) {
  // Terminal 1's version was taken in round 2; terminal 2's was made in
  // round 1 and taken in round 3, so it may have come first: only a copy
  // seen while it was there shows terminal 1's version was stored.
  GivenVersion a = V(1, 300, true, 1), b = V(1, 400, true, 2);
  a.born = 1, a.told = 2;
  b.born = 1, b.told = 3;
  Write("D.DAT", Bytes(b));
  EXPECT_EQ(Check(kOverwrite, {a, b}).missing, (std::vector<VersionKey>{{1, 1}}));
  const std::set<VersionKey> seen = {a.key};
  CheckRules rules;
  rules.seen_whole = &seen;
  EXPECT_TRUE(Check(kOverwrite, {a, b}, {}, 0, rules).missing.empty());
  b.born = 2;  // made after a was taken
  EXPECT_TRUE(Check(kOverwrite, {a, b}).missing.empty());
}

TEST_F(StoredCheck, OverwriteWithSeveralWritersKeepsEachTerminalsOrder) {
  // Terminals 1 and 2 put to two PCs writing one name. Their puts overlap,
  // so either may be last; but terminal 1's version 2 came after its
  // version 1 was told OK, so the file must not end with version 1.
  GivenVersion a1 = V(1, 300, true, 1), a2 = V(2, 200, true, 1), b1 = V(1, 400, true, 2);
  a1.born = 1, a1.told = 4;
  b1.born = 2, b1.told = 7;
  a2.born = 5, a2.told = 6;
  const std::set<VersionKey> seen = {a1.key, a2.key, b1.key};
  CheckRules rules;
  rules.seen_whole = &seen;
  rules.older_final_is_stray = true;
  const struct {
    const char* what;
    const GivenVersion* final_version;
    std::size_t strays;
  } cases[] = {
      {"the other terminal's version, put meanwhile", &b1, 0},
      {"the terminal's last version", &a2, 0},
      {"an older version of a terminal that gave a newer one", &a1, 1},
  };
  for (const auto& c : cases) {
    Write("D.DAT", Bytes(*c.final_version));
    const NameCheck r = Check(kOverwrite, {a1, a2, b1}, {}, 0, rules);
    EXPECT_TRUE(r.missing.empty()) << c.what;
    EXPECT_EQ(r.strays.size(), c.strays) << c.what;
    EXPECT_EQ(r.out_of_order, c.strays) << c.what;
  }

  // An empty file is older only when every empty version given is.
  GivenVersion e1 = V(3, 0, true, 1), e2 = V(2, 0, true, 2);
  e1.born = 8, e1.told = 9;
  e2.born = 10, e2.told = 11;
  GivenVersion a4 = V(4, 100, true, 1);
  a4.born = 12, a4.told = 13;
  const std::set<VersionKey> seen_all = {a1.key, a2.key, b1.key, a4.key};
  rules.seen_whole = &seen_all;
  Write("D.DAT", "");
  EXPECT_TRUE(Check(kOverwrite, {a1, a2, b1, e1, e2, a4}, {}, 0, rules).strays.empty())
      << "terminal 2's empty version may be the last one";
  EXPECT_EQ(Check(kOverwrite, {a1, a2, b1, e1, a4}, {}, 0, rules).out_of_order, 1u);

  // A version seen whole under the name twice was stored twice.
  const std::set<VersionKey> twice = {a1.key, {9, 9}};
  rules.seen_twice = &twice;
  Write("D.DAT", Bytes(b1));
  NameCheck r = Check(kOverwrite, {a1, a2, b1}, {}, 0, rules);
  EXPECT_EQ(r.doubled, 1u) << "a version nobody gave is not counted";
  ASSERT_EQ(r.strays.size(), 1u);
  EXPECT_EQ(r.strays[0].rfind("stored twice", 0), 0u);
  rules.doubled_is_stray = false;
  EXPECT_TRUE(Check(kOverwrite, {a1, a2, b1}, {}, 0, rules).strays.empty());
}

TEST_F(StoredCheck, OverwriteCreditsEmptyFilesSeenOnlyBeyondWhatOtherEmptyVersionsExplain) {
  // The file ends with z, put slowly, so it vouches only for versions told
  // before z began: k. e1 and e2 count, f's put failed.
  GivenVersion z = V(1, 300, true, 9), k = V(1, 0, true, 4), e1 = V(1, 0, true, 1),
               e2 = V(1, 0, true, 2), f = V(1, 0, false, 3);
  z.born = 5, z.told = 30;
  k.born = 1, k.told = 2;
  e1.born = 10, e1.told = 11;
  e2.born = 12, e2.told = 13;
  f.born = 14, f.told = 15;
  Write("D.DAT", Bytes(z));
  const struct {
    const char* what;
    std::vector<uint64_t> seen;
    uint64_t missing_empty;
  } cases[] = {
      {"no empty file seen", {}, 2},
      {"one per empty version", {3, 11, 13}, 0},
      {"a file may be k's, stored by another rule", {11, 13}, 1},
      {"a file may be the failed put's", {11, 13, 16}, 1},
      {"the failed put came after the files", {3, 11, 13, 16}, 0},
      {"files seen before e1 and e2 were put", {2, 3, 4}, 2},
  };
  for (const auto& c : cases) {
    CheckRules rules;
    rules.empty_seen = &c.seen;
    const NameCheck r = Check(kOverwrite, {z, k, e1, e2, f}, {}, 0, rules);
    EXPECT_EQ(r.missing_empty, c.missing_empty) << c.what;
    EXPECT_EQ(r.stored.size(), 4 - c.missing_empty) << c.what;
    EXPECT_EQ(r.empty_by_files, 2 - c.missing_empty) << c.what;
    EXPECT_TRUE(r.strays.empty()) << c.what;
  }
}

TEST_F(StoredCheck, PutsToSeveralPCsInTurnAreOrderedByTheVersionsToldOk) {
  // Terminal 1 put versions 1 and 3 told OK; version 2's put failed.
  GivenVersion v1 = V(1, 300, true, 1), v2 = V(2, 400, false, 1), v3 = V(3, 500, true, 1);
  v1.born = 1, v1.told = 2;
  v2.born = 3, v2.told = 4;
  v3.born = 5, v3.told = 6;
  CheckRules told_only;
  told_only.order_told_only = true;

  // Append: the failed version after a later one is no stray then; a
  // version told OK after a later one is.
  Write("D.DAT", Bytes(v1) + Bytes(v3) + Bytes(v2));
  NameCheck c = Check(kAppend, {v1, v2, v3}, {}, 0, told_only);
  EXPECT_TRUE(c.strays.empty());
  EXPECT_EQ(c.untold_late, 1u);
  EXPECT_TRUE(c.out_of_told_order.empty());
  EXPECT_EQ(Check(kAppend, {v1, v2, v3}).out_of_order, 1u) << "every version ordered";
  Write("D.DAT", Bytes(v3) + Bytes(v2) + Bytes(v1));
  c = Check(kAppend, {v1, v2, v3}, {}, 0, told_only);
  EXPECT_EQ(c.out_of_told_order, (std::vector<VersionKey>{{1, 1}}));
  EXPECT_EQ(c.out_of_order, 1u);
  EXPECT_EQ(c.untold_late, 1u);
  EXPECT_EQ(c.stored.size(), 2u);

  // Overwrite: the failed version left last is counted, not a stray.
  const std::set<VersionKey> seen = {v1.key, v3.key};
  CheckRules rules = told_only;
  rules.seen_whole = &seen;
  rules.older_final_is_stray = true;
  Write("D.DAT", Bytes(v2));
  c = Check(kOverwrite, {v1, v2, v3}, {}, 0, rules);
  EXPECT_TRUE(c.strays.empty());
  EXPECT_EQ(c.untold_late, 1u);
  Write("D.DAT", Bytes(v1));
  c = Check(kOverwrite, {v1, v2, v3}, {}, 0, rules);
  EXPECT_EQ(c.out_of_told_order, (std::vector<VersionKey>{{1, 1}}));
  EXPECT_EQ(c.out_of_order, 1u);

  // Overwrite: a version told OK that appeared after a later one was stored
  // out of order, though a still later one ends the file.
  Write("D.DAT", Bytes(v3));
  const struct {
    const char* what;
    std::map<VersionKey, uint64_t> appeared;
    std::size_t late;
  } cases[] = {
      {"in order", {{v1.key, 3}, {v3.key, 5}}, 0},
      {"version 1 after version 3", {{v1.key, 7}, {v3.key, 5}}, 1},
      {"the failed version after version 3", {{v2.key, 7}, {v1.key, 3}, {v3.key, 5}}, 0},
      {"version 1 never seen appearing", {{v3.key, 5}}, 0},
  };
  for (const auto& k : cases) {
    rules.appeared = &k.appeared;
    c = Check(kOverwrite, {v1, v2, v3}, {}, 0, rules);
    EXPECT_EQ(c.out_of_told_order.size(), k.late) << k.what;
    EXPECT_TRUE(c.strays.empty()) << k.what;
    EXPECT_TRUE(c.missing.empty()) << k.what;
  }
}

}  // namespace
}  // namespace qk::bench
