/*
 * Checks DebugLog's output formats, the .bak kept on reopen, its silence when the folder or name
 * is missing, and the lines a CommTerm writes over its life. Log names resolve under the folder
 * set by ScopedDataDir. The last test checks that a later progress registration replaces the
 * earlier one and that null switches it off.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "commcore/terminal/comm_term.h"
#include "commcore/terminal/debug_log.h"
#include "commcore/terminal/progress.h"
#include "commcore/terminal/tests/pipe_transport.h"
#include "commcore/terminal/tests/terminal_test_util.h"

namespace {

using qktest::ReadFile;
using qktest::ScopedDataDir;

TEST(DebugLog, WritesTheFormatsAndResultNames) {
  ScopedDataDir data;
  ASSERT_EQ(mkdir((data.path() + "/_log").c_str(), 0755), 0);
  DebugLog log;
  // The backslash relative name resolves to a slash path under the data folder; the file itself is
  // opened by the Open() that follows.
  log.Open(".\\_log\\Ctest.log");
  EXPECT_EQ(log.Path(), data.path() + "/_log/Ctest.log");
  log.Open();
  ASSERT_TRUE(log.IsOpen());
  log.Output("a");
  log.Output(-42);
  log.OutputHex(0xbeef);
  log.LineFeed();
  // Known codes print their names between colons; -305, -321 and 5 all print BAD.
  for (int r : {0, -306, -314, -320, -305, -321, 5}) log.OutputResult(r);
  log.OutputDate();
  log.Close();
  // Output after Close writes nothing: the regex must match everything after the head, which is
  // only the date line.
  log.Output("after close");
  std::string text = ReadFile(log.Path());
  // -42 prints as plain decimal, 0xbeef as lower-case hex with a 0x prefix, and LineFeed writes CR
  // LF.
  const std::string head = "a-420xbeef\r\n:OK::OTHER::REFUSED::INVALID_VALUE::BAD::BAD::BAD:";
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_TRUE(std::regex_match(text.substr(head.size()), std::regex("\n\\[\\d{4}/\\d{1,2}/\\d{1,2} \\d{1,2}:\\d{1,2}:\\d{1,2}\\]")))
      << text;
}

TEST(DebugLog, ReopenKeepsThePreviousFileAsBak) {
  ScopedDataDir data;
  ASSERT_EQ(mkdir((data.path() + "/_log").c_str(), 0755), 0);
  DebugLog log;
  log.Open("_log/s.log");
  log.Open();
  log.Output("first");
  // Each Open() moves the current file to .bak and starts an empty one, so after three opens
  // "first" is gone, .bak holds "second" and the log is empty.
  log.Open();
  log.Output("second");
  log.Open();
  log.Close();
  EXPECT_EQ(ReadFile(log.Path()), "");
  EXPECT_EQ(ReadFile(log.Path() + ".bak"), "second");
}

TEST(DebugLog, MissingFolderOrNameKeepsEverythingSilent) {
  ScopedDataDir data;
  DebugLog log;
  log.Open("_log/x.log");  // no _log folder: logging stays off
  log.Open();
  EXPECT_FALSE(log.IsOpen());
  log.Output("x");
  struct stat st;
  // With logging off, the folder isn't created either.
  EXPECT_NE(stat((data.path() + "/_log").c_str(), &st), 0);

  DebugLog unnamed;
  // A null name leaves nothing to open.
  unnamed.Open(nullptr);
  unnamed.Open();
  EXPECT_FALSE(unnamed.IsOpen());
}

TEST(DebugLog, EndpointInitialiseAndDestructionLines) {
  ScopedDataDir data;
  ASSERT_EQ(mkdir((data.path() + "/_log").c_str(), 0755), 0);
  qktest::PipePair pipe;
  std::string path;
  {
    struct Probe : CommTerm {
      using CommTerm::CommTerm;
      using CommTerm::Initialize;
    } term(&pipe.client(), ".\\_log\\Cprobe.log");
    // Initialize writes a banner line and a dated line ending in init; DebugOut appends to that
    // line, so "initx" comes before the CR LF.
    term.Initialize();
    term.DebugOut("x");
    path = term.Log().Path();
  }
  // Leaving the block destroyed the endpoint, whose last line is ~CommTerm.
  std::string text = ReadFile(path);
  EXPECT_TRUE(std::regex_match(text, std::regex("CommLib v4\\.76\n\\[[0-9/ :]+\\]initx\r\n~CommTerm"))) << text;
}

// Globals, because the callbacks are captureless lambdas converted to plain function pointers.
QKCOMM_TransProgress g_last{};
int g_first_calls = 0;
int g_second_calls = 0;
QKCOMM_TransProgress2 g_last2{};

TEST(Progress, LaterRegistrationReplacesAndNullSwitchesOff) {
  NotifyProgress(QKCOMM_TransProgress{});  // none registered: nothing happens
  // This registration is replaced before any notify, so its counter stays at 0.
  RegistCallback([](QKCOMM_TransProgress) { ++g_first_calls; });
  RegistCallback([](QKCOMM_TransProgress p) {
    ++g_second_calls;
    g_last = p;
  });
  QKCOMM_TransProgress p{};
  p.state = QKPROGRESS_RECEIVING;
  p.total = 100;
  p.done = 40;
  NotifyProgress(p);
  EXPECT_EQ(g_first_calls, 0);
  EXPECT_EQ(g_second_calls, 1);
  EXPECT_EQ(g_last.done, 40u);
  // Null switches the callback off: the count stays at 1.
  RegistCallback(nullptr);
  NotifyProgress(p);
  EXPECT_EQ(g_second_calls, 1);

  RegistCallback2([](QKCOMM_TransProgress2 q) { g_last2 = q; });
  QKCOMM_TransProgress2 q{};
  q.state = QKPROGRESS_DONE;
  q.total = 7;
  NotifyProgress2(q);
  EXPECT_EQ(g_last2.state, QKPROGRESS_DONE);
  EXPECT_EQ(g_last2.total, 7u);
  // Registration is process-wide, so it is cleared to keep it from reaching later tests.
  RegistCallback2(nullptr);
}

}  // namespace
