// Start-up decisions: the command line, the settings file's place and its
// one-time move, the access grant, the single-instance guard and the
// double-byte check.
#include "tesseldesk/ui/logic/app_startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"
#include "platform/tempfile.h"
#include "platform/testing/files.h"

namespace tesseldesk::ui {
namespace {

using qk::testing::ReadAll;
using qk::testing::WriteAll;

// Only the single argument "-d" counts. Each case in the loop is expected false: no arguments,
// another letter case, an extra argument after it, a suffix, a leading space, the slash form and a
// later position. The failure message names the first argument, or "(none)" when there are no
// arguments.
TEST(CommandLine, OnlyAnExactDashDIsHiddenAndQuiet) {
  EXPECT_TRUE(IsHiddenQuietCommandLine({"-d"}));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-D"}, {"-d", "x"}, {"-dx"}, {" -d"}, {"/d"}, {"x", "-d"}}) {
    EXPECT_FALSE(IsHiddenQuietCommandLine(args)) << (args.empty() ? "(none)" : args[0]);
  }
}

// Returns only the permission bits of st_mode, masked with 07777. If stat fails, the
// zero-initialised struct is left as it was, so a missing path reads as 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// F_OK asks only whether the path exists, not whether it can be read or written.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Each test gets a fresh temporary directory with a "bin" program folder. SetUp does not create
// the nested common path, so each test decides whether that folder exists before calling Locate.
class SettingsMove : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.path() + "/bin";
    common_ = dir_.path() + "/common/ZORVANE/QK/QK-D3";
    qk::paths::MakeFolders(program_);
  }
  std::string Old() const { return program_ + "/TesselDesk.ini"; }
  std::string New() const { return common_ + "/TesselDesk.ini"; }
  SettingsLocation Locate() { return LocateSettingsFile(common_, program_, "TesselDesk.ini"); }

  qk::ScopedTempDir dir_{"settings"};
  std::string program_, common_;
};

// The old file is set to 0600 first. Seeing 0660 on the new file then shows that the move adds
// group read and write rather than keeping the old mode.
TEST_F(SettingsMove, FirstStartMovesTheFileBesideTheProgram) {
  WriteAll(Old(), "[SystemParam]\r\nEchoLog=1\r\n");
  ::chmod(Old().c_str(), 0600);
  SettingsLocation loc = Locate();
  EXPECT_EQ(loc.path, New());
  EXPECT_TRUE(loc.moved);
  EXPECT_EQ(ReadAll(New()), "[SystemParam]\r\nEchoLog=1\r\n");
  EXPECT_EQ(ModeOf(New()), 0660u);
  EXPECT_FALSE(Exists(Old()));
}

// When the common file already exists it is used as it is, and the old file beside the program is
// neither read nor removed.
TEST_F(SettingsMove, LaterStartsUseTheCommonFileAndLeaveTheOldOneAlone) {
  qk::paths::MakeFolders(common_);
  WriteAll(New(), "new");
  WriteAll(Old(), "old");
  SettingsLocation loc = Locate();
  EXPECT_EQ(loc.path, New());
  EXPECT_FALSE(loc.moved);
  EXPECT_EQ(ReadAll(New()), "new");
  EXPECT_EQ(ReadAll(Old()), "old");
}

// With no old file, only the common folder is created; no empty settings file appears there.
TEST_F(SettingsMove, NoOldFileCreatesOnlyTheFolder) {
  SettingsLocation loc = Locate();
  EXPECT_EQ(loc.path, New());
  EXPECT_FALSE(loc.moved);
  EXPECT_TRUE(Exists(common_));
  EXPECT_FALSE(Exists(New()));
}

// A regular file named "common" stands where the folder must go, so the nested folders cannot be
// made. The common path is still returned, and the old file keeps its content.
TEST_F(SettingsMove, AFolderThatCannotBeMadeKeepsTheOldFile) {
  WriteAll(dir_.path() + "/common", "a file in the way");
  WriteAll(Old(), "old");
  SettingsLocation loc = Locate();
  EXPECT_EQ(loc.path, New());  // used anyway
  EXPECT_FALSE(loc.moved);
  EXPECT_EQ(ReadAll(Old()), "old");
}

TEST_F(SettingsMove, AFailedCopyKeepsTheOldFile) {
  // A regular file whose reading fails for every user, root included.
  ASSERT_EQ(::symlink("/proc/self/clear_refs", Old().c_str()), 0);
  // A failed copy must set copy_failed, create no new file and leave the old one in place.
  SettingsLocation loc = Locate();
  EXPECT_TRUE(loc.copy_failed);
  EXPECT_FALSE(Exists(New()));
  EXPECT_TRUE(Exists(Old()));
}

TEST_F(SettingsMove, TheSameFolderIsNoMove) {
  WriteAll(program_ + "/TesselDesk.ini", "same");
  // When both places are the same folder, the file is neither moved nor rewritten.
  SettingsLocation loc = LocateSettingsFile(program_, program_, "TesselDesk.ini");
  EXPECT_EQ(loc.path, program_ + "/TesselDesk.ini");
  EXPECT_FALSE(loc.moved);
  EXPECT_EQ(ReadAll(loc.path), "same");
}

// Each pair is the mode before and after the call. Group read and write are added and the other
// bits stay, so 0644 becomes 0664 and 0400 becomes 0460. A missing file returns -1.
TEST(GrantUsersAccess, AddsGroupReadWriteAndKeepsTheRest) {
  qk::ScopedTempDir dir("grant");
  const std::string f = dir.path() + "/TesselDesk.ini";
  WriteAll(f, "x");
  for (auto [before, after] :
       {std::pair{0600u, 0660u}, {0644u, 0664u}, {0660u, 0660u}, {0400u, 0460u}}) {
    ::chmod(f.c_str(), before);
    EXPECT_EQ(GrantUsersAccess(f), 0);
    EXPECT_EQ(ModeOf(f), after) << std::oct << before;
  }
  EXPECT_EQ(GrantUsersAccess(dir.path() + "/missing.ini"), -1);
}

// The environment prefix, built from the process id, keeps this test's lock names apart from those
// of other processes. The inner block releases all three locks before the address check and the
// unsetenv.
TEST(SingleInstance, TheFirstKeepsTheNameUnlessHiddenOrMultiInstance) {
  ::setenv("QK_IPC_PREFIX", ("startup" + std::to_string(::getpid()) + ".").c_str(), 1);
  {
    qk::NameLock first, second, third;
    // False means no other instance holds the name. With the last argument true, the lock stays
    // held afterwards, so the second check is refused.
    EXPECT_FALSE(CheckPrevInstance(first, kSingleInstanceName, true));
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(CheckPrevInstance(second, kSingleInstanceName, true));  // refused
    EXPECT_FALSE(second.held());
    first.Release();
    // A hidden (or PrevMultiInst 0) instance checks but does not keep the name.
    EXPECT_FALSE(CheckPrevInstance(second, kSingleInstanceName, false));
    EXPECT_FALSE(second.held());
    EXPECT_FALSE(CheckPrevInstance(third, kSingleInstanceName, true));
  }
  // Machine-wide: the address carries no user id.
  EXPECT_EQ(qk::NameLock::AddressFor(kSingleInstanceName)
                .find("qklock." + std::to_string(::getuid()) + "."),
            std::string::npos);
  ::unsetenv("QK_IPC_PREFIX");
}

// Without a file the value defaults to 1; PrevMultiInst=0 under [SystemParam] reads as 0.
TEST(SingleInstance, PrevMultiInstIsReadFromTheFile) {
  qk::ScopedTempDir dir("multi");
  const std::string f = dir.path() + "/TesselDesk.ini";
  EXPECT_EQ(ReadPrevMultiInst(f), 1);  // no file: default
  WriteAll(f, "[SystemParam]\r\nPrevMultiInst=0\r\n");
  EXPECT_EQ(ReadPrevMultiInst(f), 0);
}

// Expects 1 for any text holding a double-byte code page 932 character, a character outside that
// code page, or bytes that are not UTF-8. Plain ASCII, half-width katakana and the empty string
// give 0.
TEST(DbcsCheck, SingleByteOnlyInCodePage932) {
  struct Case {
    const char* text;
    int result;
  };
  const Case cases[] = {
      {"", 0},         {"SSID-01 ~!", 0}, {"ｱｲｳｴｵ", 0},  // half-width katakana are single bytes
      {"あ", 1},       {"abcＡ", 1},      {"€", 1},      // not in code page 932 at all
      {"\xff\xfe", 1},                                   // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(ContainsDbcsLeadByte(c.text), c.result) << c.text;
}

}  // namespace
}  // namespace tesseldesk::ui
