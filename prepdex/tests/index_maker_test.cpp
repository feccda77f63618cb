#include "prepdex/index_maker.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/tempfile.h"

extern char** environ;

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

// Runs the built program with no display at all; its exit status.
int RunPrepdex(const std::vector<std::string>& args, const std::string& tmpdir) {
  const std::string exe = std::string(std::getenv("QK_TEST_BIN_DIR")) + "/Prepdex";
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text{"TMPDIR=" + tmpdir, "QK_DATA_DIR=" + tmpdir};
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("TMPDIR=", 0) == 0 ||
        v.rfind("QK_DATA_DIR=", 0) == 0) {
      continue;
    }
    env_text.push_back(v);
  }
  std::vector<char*> env;
  for (std::string& v : env_text) env.push_back(v.data());
  env.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Prepdex, CommandLineExitStatusIsTheResult) {
  ScopedTempDir dir("prepdex");
  const std::string master = dir.path() + "/m.csv";
  const std::string def = dir.path() + "/m.idx";
  const std::string out = dir.path() + "/m.sbk";
  Write(master, "a,1\nb,2\n");
  Write(def, kDefinition);
  EXPECT_EQ(RunPrepdex({master, def, out, "ignored"}, dir.path()), 0);
  EXPECT_EQ(Read(out).size(), 52u + 4 * (2 + 3 + 2) + 16 + 10);
  // -200 leaves the process as 56 (the code modulo 256).
  EXPECT_EQ(RunPrepdex({master, dir.path() + "/none.idx", out}, dir.path()), 56);
  EXPECT_EQ(RunPrepdex({master, def}, dir.path()), 1);
  EXPECT_EQ(RunPrepdex({master}, dir.path()), 1);
  // Without a display the dialog path reports and fails instead of aborting.
  EXPECT_EQ(RunPrepdex({}, dir.path()), 1);
}

TEST(Prepdex, AppDispatchesOnTheArgumentCount) {
  ScopedTempDir dir("prepdex");
  int dialogs = 0;
  std::ostringstream err;
  CIndexMakerApp app([&] { ++dialogs; return 0; }, err);
  app.InitInstance({});
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(app.ExitInstance(), 0);
  app.InitInstance({"a", "b"});
  EXPECT_EQ(app.ExitInstance(), 1);
  EXPECT_NE(err.str().find(CIndexMakerApp::kUsage), std::string::npos);
  app.InitInstance({dir.path() + "/m.csv", dir.path() + "/none.idx", dir.path() + "/o"});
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

  EXPECT_EQ(GetResultMessage(-300), "その他エラー");
  EXPECT_EQ(GetResultMessage(-110), "マスタファイルの作成に失敗しました");
  EXPECT_EQ(Convert({"", "x", "y"}).message, "マスタファイル名が不正です");
}

}  // namespace
}  // namespace qk::prepdex
