/*
 * Tests the index maker without any window. It runs the built program as a child process with no
 * display, drives the argument dispatch of CIndexMakerApp through a counting dialog runner, and
 * checks the profile round trip and the result texts. The child uses the temporary directory as
 * its data folder and temp folder, so it never touches the real profile.
 */
#include "prepdex/index_maker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/tempfile.h"
#include "platform/testing/child_program.h"

namespace qk::prepdex {
namespace {

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const char* const kDefinition =
    "[FILE_DEFINITION]\nEXTENSION1=CSV\n[RECORD_DEFINITION]\nRECORDFORMAT=1\nRECORDLENGTH=2\n"
    "SEPARATOR=44\n[SORT DEFINITION]\nSORTTYPE=0\n[INDEX_1]\nPOSITION=1\n";

// Runs the built program with no display at all: its exit status and first
// stderr line.
qk::testing::ProgramResult RunPrepdex(const std::vector<std::string>& args,
                                      const std::string& tmpdir,
                                      std::vector<std::string> set = {}) {
  // Pointing the data folder at the temporary directory means the program's default profile ends
  // up there too.
  set.push_back("TMPDIR=" + tmpdir);
  set.push_back("QK_DATA_DIR=" + tmpdir);
  return qk::testing::RunProgram(qk::testing::BuiltProgram("Prepdex"), args,
                                 {set, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}});
}

TEST(Prepdex, CommandLineExitStatusAndMessage) {
  ScopedTempDir dir("prepdex");
  const std::string master = dir.path() + "/m.csv";
  const std::string def = dir.path() + "/m.idx";
  const std::string out = dir.path() + "/m.sbk";
  Write(master, "a,1\nb,2\n");
  Write(def, kDefinition);
  const std::string usage = CIndexMakerApp::kUsage;
  const std::string no_display =
      "Prepdex: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); give the master, index "
      "definition and output file names to build without a window";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string first_line;
  };
  // Each case gives the arguments, the extra environment, the expected status and the first error
  // line; an empty line means nothing was printed.
  const Case cases[] = {
      {{master, def, out, "ignored"}, {}, 0, ""},
      // -200 leaves the process as 56 (the code modulo 256); the line gives
      // the whole code and its text.
      {{master, dir.path() + "/none.idx", out},
       {},
       56,
       "Prepdex: インデックス情報定義ファイルが見つからない (-200)"},
      {{master, def}, {}, 1, usage},
      {{master}, {}, 1, usage},
      // The dialog path says there is no display instead of aborting, also
      // when the toolkit is told to use a display server that is not there.
      {{}, {}, 1, no_display},
      {{}, {"QT_QPA_PLATFORM=xcb"}, 1, no_display},
  };
  // All runs share one output path, so the failing runs must leave the first run's file as it was.
  for (const Case& c : cases) {
    const qk::testing::ProgramResult r = RunPrepdex(c.args, dir.path(), c.env);
    EXPECT_EQ(r.status, c.status) << c.args.size() << " arguments";
    EXPECT_EQ(r.first_error_line, c.first_line) << c.args.size() << " arguments";
  }
  // The failed runs left the search file the first one wrote.
  EXPECT_EQ(Read(out).size(), 52u + 4 * (2 + 3 + 2) + 16 + 10);
}

TEST(Prepdex, AppDispatchesOnTheArgumentCount) {
  ScopedTempDir dir("prepdex");
  int dialogs = 0;
  std::ostringstream err;
  // The runner counts its calls, so the test can see that only the empty argument list takes the
  // dialog path.
  CIndexMakerApp app([&] { ++dialogs; return 0; }, err);
  app.InitInstance({});
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(app.ExitInstance(), 0);
  app.InitInstance({"a", "b"});
  EXPECT_EQ(app.ExitInstance(), 1);
  EXPECT_NE(err.str().find(CIndexMakerApp::kUsage), std::string::npos);
  app.InitInstance({dir.path() + "/m.csv", dir.path() + "/none.idx", dir.path() + "/o"});
  // In process the whole negative code is kept; only the child's exit status is cut down to a
  // byte.
  EXPECT_EQ(app.ExitInstance(), -200);
  EXPECT_EQ(dialogs, 1);
}

TEST(Prepdex, ProfileAndMessages) {
  ScopedTempDir dir("prepdex");
  IndexMakerProfile profile(dir.path() + "/Prepdex.ini");
  EXPECT_EQ(profile.Load().master, "");
  ASSERT_TRUE(profile.Save({"/d/マスタ.csv", "/d/m.idx", "/d/m.sbk"}));
  const IndexMakerPaths p = profile.Load();
  EXPECT_EQ(p.master, "/d/マスタ.csv");
  EXPECT_EQ(p.definition, "/d/m.idx");
  EXPECT_EQ(p.output, "/d/m.sbk");
  const std::string text = Read(profile.file());
  EXPECT_NE(text.find("[FileInfo]"), std::string::npos);
  EXPECT_NE(text.find("IndexDefFileName=/d/m.idx"), std::string::npos);

  ::setenv("QK_DATA_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(IndexMakerProfile().file(), dir.path() + "/Prepdex.ini");

  // A code with no text of its own falls back to the generic text, and an empty master name comes
  // back from MakeSearchFile with its own text.
  EXPECT_EQ(GetResultMessage(-300), "その他エラー");
  EXPECT_EQ(GetResultMessage(-110), "マスタファイルの作成に失敗しました");
  EXPECT_EQ(Convert({"", "x", "y"}).message, "マスタファイル名が不正です");
}

}  // namespace
}  // namespace qk::prepdex
