// Checks of terminal names and PC paths: tables per check, the messages
// shown, and the folder tests against a temporary folder.
#include "tesseldesk/ui/logic/path_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/string_table.h"
#include "platform/tempfile.h"

namespace tesseldesk {
namespace {

// CP932 bytes: 0x835C "ソ" and 0x815C "―" end in 0x5C ('\'); 0x837C "ポ"
// ends in 0x7C ('|'); 0xB1 is the half-width katakana "ｱ".
constexpr const char* kSo = "\x83\x5C";
// kSo and kDash are both used where a plain byte scan would take the trail byte for a separator:
// kDash in a name without a drive, kSo in the drive, EndsWithBackslash and device-name cases.
constexpr const char* kDash = "\x81\x5C";
// Used to show that the '|' check skips a trail byte, for both names and paths.
constexpr const char* kPo = "\x83\x7C";

// Joins n copies of s, so a case can hit a byte limit exactly: Repeat("A", 126) is 126 bytes. An n
// of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Runs CheckTermFileName and returns the message it showed (0: none).
uint32_t TermNameMessage(int drive, const std::string& name) {
  // Each message id the check shows is collected in order, so the test can count them as well as
  // read them.
  std::vector<uint32_t> shown;
  bool ok = CheckTermFileName(drive, name, [&](uint32_t id) { shown.push_back(id); });
  // The return value and the messages must agree: true exactly when nothing was shown.
  EXPECT_EQ(ok, shown.empty()) << name;
  // At most one message per call, which is why returning the first one loses nothing.
  EXPECT_LE(shown.size(), 1u) << name;
  return shown.empty() ? 0 : shown[0];
}

// The limit grows by one for each prefix part: no prefix 253, a backslash 254, a drive with a
// colon 255, both 256. An empty path counts as having no prefix.
TEST(PathChecks, TermPathLimitDependsOnThePrefix) {
  EXPECT_EQ(GetTermPathLimit("1:\\A"), 256);
  EXPECT_EQ(GetTermPathLimit("1:A"), 255);
  EXPECT_EQ(GetTermPathLimit("\\A"), 254);
  EXPECT_EQ(GetTermPathLimit("A"), 253);
  EXPECT_EQ(GetTermPathLimit(""), 253);
}

// Without a drive a bad name shows 61221, with a drive 61222, and a name ending in a real
// backslash shows 7024 in both forms. Without a drive the limit is 126 bytes, so 127 is refused.
TEST(PathChecks, CheckTermFileNameMessages) {
  struct {
    int drive;
    std::string name;
    uint32_t message;
  } cases[] = {
      // without drive
      {-1, "A.DAT", 0},
      {-1, Repeat("A", 126), 0},
      {-1, Repeat("A", 127), 61221},
      {-1, "", 61221},
      {-1, ".\\..\\", 61221},
      {-1, " A.DAT", 61221},
      {-1, "DIR\\", 7024},
      {-1, std::string("DATA") + kDash, 0},  // a trail byte 0x5C is no backslash
      // with drive
      {1, "\\DATA\\A.DAT", 0},
      {5, "\\A.DAT", 0},
      {0, "A.DAT", 0},
      {4, "\\A.DAT", 61222},  // drive 4 is never accepted here
      {4, "A", 61222},
      {10, "A", 61222},
      {1, "", 61222},
      {1, "\\..", 61222},
      {1, " A", 61222},
      {1, "\\A*.DAT", 61222},
      {1, "\\A?", 61222},
      {1, "\\A\"B", 61222},
      {1, "\\A<B>", 61222},
      {1, "\\A|B", 61222},
      {1, "\\A:B", 61222},
      {1, "\\A\tB", 61222},
      {1, "\\A\x7F", 61222},
      {1, "\\A\x80", 61222},
      {1, "\\A\xA0", 61222},
      {1, "\\A\xFD", 61222},
      {1, "\\A\x83", 61222},  // a lead byte cut off at the end
      {1, "\\\xB1\xDF.DAT", 0},
      {1, std::string("\\") + kPo + ".DAT", 0},  // its 0x7C is no '|'
      {1, "\\DIR\\", 7024},
      {1, std::string("\\") + kSo, 0},
      {1, "\\" + Repeat("A", 253), 0},  // 254 bytes: the limit of "\..."
      {1, "\\" + Repeat("A", 254), 61222},
      {1, Repeat("A", 253), 0},
      {1, Repeat("A", 254), 61222},
  };
  // Each row goes through TermNameMessage, so the agreement between result and message is checked
  // for every row as well.
  for (const auto& c : cases)
    EXPECT_EQ(TermNameMessage(c.drive, c.name), c.message) << c.drive << " " << c.name;
  // With no message function the same refusal happens and nothing is called.
  EXPECT_FALSE(CheckTermFileName(4, "A", nullptr)) << "no message function, same result";
  EXPECT_EQ(qk::strings::Load(61221), "入力されたファイル名に誤りがあります。");
  // All three ids load one text, so the user sees the same error whichever check failed.
  EXPECT_EQ(qk::strings::Load(61222), qk::strings::Load(61221));
  EXPECT_EQ(qk::strings::Load(7024), qk::strings::Load(61221));
}

// The drive form is accepted only by IsValidTermDrivePath and the plain form only by
// IsValidTermPath, and no row passes both. A path ending in a backslash fails IsValidTermPath.
TEST(PathChecks, TermPathsWithAndWithoutDrive) {
  struct {
    std::string path;
    bool drive_ok;  // IsValidTermDrivePath
    bool path_ok;   // IsValidTermPath
  } cases[] = {
      {"1:\\DATA\\A.DAT", true, false},
      {"5:A", true, false},
      {"0:", true, false},
      {"4:\\A", false, false},
      {"1:\\A:B", false, false},
      {"1:\\A|B", false, false},
      {"\\SUB\\A.DAT", false, true},
      {"SUB\\A.DAT", false, true},
      {"\\A:B", false, false},
      {"\\", false, false},
      {"\\SUB\\", false, false},
      {" A", false, false},
      {"", false, false},
      {". .", false, false},
      {"\\A*", false, false},
      {"\\A\x1F", false, false},
      {std::string("\\") + kSo, false, true},
      {std::string("\\") + kPo, false, true},
      {"\\" + Repeat("B", 253), false, true},
      {"\\" + Repeat("B", 254), false, false},
      {Repeat("B", 253), false, true},
      {Repeat("B", 254), false, false},
  };
  // Both checks run on every row, so each row also fixes which of the two refuses it.
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidTermDrivePath(c.path), c.drive_ok) << c.path;
    EXPECT_EQ(IsValidTermPath(c.path), c.path_ok) << c.path;
  }
  EXPECT_TRUE(EndsWithBackslash("\\"));
  EXPECT_TRUE(EndsWithBackslash("A\\"));
  // The final 0x5C here is the trail byte of kSo, so it does not count as a backslash. An empty
  // string gives false.
  EXPECT_FALSE(EndsWithBackslash(std::string("A") + kSo));
  EXPECT_FALSE(EndsWithBackslash(""));
}

// IsValidFileName refuses '/' while IsValidPcPath allows it. A blank is refused only at the very
// start of a path, and a drive form with a colon fails both. Text that is not UTF-8, or has a
// character CP932 cannot hold, fails both.
TEST(PathChecks, PcFileNamesAndPaths) {
  // "ア" is 3 bytes in UTF-8 but 2 in CP932, so this 390-byte string passes the 260-byte name
  // limit. That shows the limit is counted after conversion, and one more "ア" (262 bytes) fails.
  const std::string katakana130 = Repeat("ア", 130);  // 260 bytes in CP932
  struct {
    std::string text;
    bool name_ok;  // IsValidFileName
    bool path_ok;  // IsValidPcPath
  } cases[] = {
      {"data.txt", true, true},
      {"データ.TXT", true, true},
      {"ｱｲｳ.DAT", true, true},
      {"", false, false},
      {" a.txt", false, false},
      {"...", false, false},
      {". .", false, false},
      {"a:b", false, false},
      {"a*b", false, false},
      {"a?b", false, false},
      {"a\"b", false, false},
      {"a<b", false, false},
      {"a>b", false, false},
      {"a|b", false, false},
      {"a\\b", false, false},
      {"a\x01", false, false},
      {"a\x7F", false, false},
      {"caf\xC3\xA9", false, false},  // é: CP932 cannot hold it
      {"\xFF", false, false},         // not UTF-8
      {"a/b", false, true},
      {"/", false, true},
      {"/home/user/recv/", false, true},
      {"/データ/受信", false, true},
      {"/ a", false, false},
      {"/..", false, false},
      {"/a/ b", false, true},  // only the start of the path is tested for a blank
      {"C:\\data", false, false},
      {Repeat("n", 260), true, true},
      {Repeat("n", 261), false, true},
      {katakana130, true, true},
      {katakana130 + "ア", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidFileName(c.text), c.name_ok) << c.text;
    EXPECT_EQ(IsValidPcPath(c.text), c.path_ok) << c.text;
  }
  std::vector<uint32_t> shown;
  auto show = [&](uint32_t id) { shown.push_back(id); };
  // An accepted path shows nothing, and a refused one shows 61222 exactly once.
  EXPECT_TRUE(CheckPcPath("/recv/a.dat", show));
  EXPECT_FALSE(CheckPcPath("/recv/a:dat", show));
  EXPECT_EQ(shown, std::vector<uint32_t>{61222});
}

TEST(PathChecks, DeviceNames) {
  // Matching ignores case and anything from the first dot on. COM and LPT need one digit from 1 to
  // 9, and CLOCK needs its '$'.
  for (const char* yes : {"CON", "con", "Aux.txt", "PRN", "NUL.tar.gz", "COM1", "com9", "LPT1",
                          "lpt1.txt", "CLOCK$", "clock$.x"})
    EXPECT_TRUE(IsReservedDeviceName(yes)) << yes;
  // A shorter or longer stem, digit 0 or 10, a letter in place of the digit, or a leading dot or
  // letter all fail.
  for (const char* no : {"", "CO", "CONX", "COM0", "LPT10", "COMA", "CLOCK", "XCON", ".CON"})
    EXPECT_FALSE(IsReservedDeviceName(no)) << no;

  // Every component is tested, with either '/' or '\' as separator. The drive form "c:CON" and a
  // "NUL:stream" last component both count.
  struct {
    std::string path;
    bool has;
  } paths[] = {
      {"/home/CON/x", true},
      {"/home/u/lpt1.txt", true},
      {"C:\\data\\aux\\", true},
      {"c:CON", true},
      {"/dir/NUL:stream", true},
      {"/dir/NUL:a/b", false},  // only the last component is cut at ':'
      {"/home/COM0/LPT10", false},
      {"/home/user/recv/", false},
      {std::string("/") + kSo + "CON", false},  // its 0x5C is no separator
  };
  for (const auto& p : paths) EXPECT_EQ(PathHasReservedDeviceName(p.path), p.has) << p.path;
}

// Each test gets a temporary folder holding a one-byte file, a subfolder and a symbolic link to
// that subfolder.
class FolderChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.path() + "/file.txt";
    // The unnamed stream is closed at the end of this statement, so the byte is written before the
    // tests look at the file.
    std::ofstream(file) << "x";
    // ASSERT inside SetUp stops the test at once if the tree cannot be built.
    ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir.path() + "/sub").c_str(), (dir.path() + "/link").c_str()), 0);
  }
  qk::ScopedTempDir dir{"pathchecks"};
  std::string file;
};

TEST_F(FolderChecks, ExistingFoldersFilesAndMissingPaths) {
  // CheckFolder gives 1 for a folder, following a link to it, 0 for something that exists but is
  // no folder, and -1 for a missing path.
  EXPECT_EQ(CheckFolder(dir.path()), 1);
  EXPECT_EQ(CheckFolder(dir.path() + "/link"), 1);
  EXPECT_EQ(CheckFolder(file), 0);
  EXPECT_EQ(CheckFolder(dir.path() + "/missing"), -1);
  // Built with an explicit length of 6 so the NUL stays inside the string. Cut at the NUL, the
  // name "/tmp" would be an existing folder, yet the result is still -1.
  EXPECT_EQ(CheckFolder(std::string("/tmp\0x", 6)), -1);
  EXPECT_TRUE(FolderExists(dir.path() + "/sub"));
  EXPECT_FALSE(FolderExists(file));
  EXPECT_FALSE(FolderExists(dir.path() + "/missing"));
}

TEST_F(FolderChecks, FullFolderPath) {
  const std::string& d = dir.path();
  // Starts out non-empty so the test can see that each call overwrites the result.
  std::string out = "stale";
  // An empty name is accepted and gives an empty result.
  EXPECT_TRUE(GetFullFolderPath("", &out));
  EXPECT_EQ(out, "");

  EXPECT_TRUE(GetFullFolderPath(d + "/sub/", &out));
  EXPECT_EQ(out, d + "/sub/");
  // Double slashes, "." and "x/.." are folded away, and a trailing slash in the input stays in the
  // result.
  EXPECT_TRUE(GetFullFolderPath(d + "//sub/./x/../", &out));
  EXPECT_EQ(out, d + "/sub/");
  EXPECT_TRUE(GetFullFolderPath(d + "/not/yet/made", &out)) << "a missing folder passes";
  EXPECT_EQ(out, d + "/not/yet/made");

  // Each refusal leaves an empty result.
  const std::string refused[] = {
      file,
      file + "/",
      d + "/CON/recv",
      d + "/recv/lpt1.txt",
      d + "/caf\xC3\xA9",
      d + "/" + Repeat("x", 300),
      std::string("/tmp/a\0b", 8),
  };
  for (const auto& name : refused) {
    // Reset before each call, so a refusal that left the old text in place would fail the empty
    // check.
    out = "stale";
    EXPECT_FALSE(GetFullFolderPath(name, &out)) << name;
    EXPECT_EQ(out, "");
  }

  // A relative name is taken from the current folder.
  std::vector<char> old(4096);
  // Saves the current folder so it can be restored, since the relative cases below change it.
  ASSERT_NE(getcwd(old.data(), old.size()), nullptr);
  ASSERT_EQ(chdir((d + "/sub").c_str()), 0);
  // The relative name is resolved against the current folder "sub", giving d + "/recv/" even
  // though recv does not exist; the trailing slash is kept.
  EXPECT_TRUE(GetFullFolderPath("../recv/", &out));
  EXPECT_EQ(out, d + "/recv/");
  // "." gives the folder with no trailing slash.
  EXPECT_TRUE(GetFullFolderPath(".", &out));
  EXPECT_EQ(out, d + "/sub");
  // Restores the saved folder, so later tests do not see "sub" as the current folder.
  ASSERT_EQ(chdir(old.data()), 0);
}

}  // namespace
}  // namespace tesseldesk
