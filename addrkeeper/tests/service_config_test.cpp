/*
 * Tests the service's start-up settings: start arguments applied over settings read from the
 * registry, the expiry plan, registry defaults and the first write, file paths, registry key paths
 * and size limits, the trace log, and running a command with a time limit. The ServiceEnv fixture
 * points QK_REGISTRY_ROOT and QK_DATA_DIR into a folder of its own before each test body, so
 * registry and data start empty each time. Tests declared with TEST do not use it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "addrkeeper/registry_access.h"
#include "addrkeeper/service.h"
#include "addrkeeper/service_config.h"
#include "addrkeeper/service_log.h"
#include "platform/tempfile.h"

namespace addrkeeper {
namespace {

// Reads the whole file as bytes. A missing file gives an empty string, because inserting a stream
// buffer that yields nothing copies nothing.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A private registry root and data folder for each test.
class ServiceEnv : public ::testing::Test {
 protected:
  // The third argument 1 replaces any value already set in the process environment.
  void SetUp() override {
    ::setenv("QK_REGISTRY_ROOT", (dir_.path() + "/reg").c_str(), 1);
    ::setenv("QK_DATA_DIR", (dir_.path() + "/data").c_str(), 1);
  }
  // Unset, so later tests do not see folders that were removed with dir_.
  void TearDown() override {
    ::unsetenv("QK_REGISTRY_ROOT");
    ::unsetenv("QK_DATA_DIR");
  }
  // Built before SetUp and removed when the fixture is destroyed, after TearDown.
  qk::ScopedTempDir dir_{"aksvc"};
};

// `args` is taken by value, so adding the program name as argv[0] leaves the case's own vector
// unchanged.
int Parse(std::vector<const char*> args, ServiceSettings* s) {
  args.insert(args.begin(), "Addrkeeper");
  return ParseStartArguments(int(args.size()), args.data(), s);
}

// Each case lists the arguments, the expected code, and then registry port, query port, days,
// minutes and overwrite. As the cases show, 0 is success, 100 is trailing junk after a number, and
// 199 is an unknown option, a value out of range or a stray value. With 199 the bad field takes
// its default: 65020 ports, 7 days, 0 minutes.
TEST(ParamAnalyze, StartArgumentTable) {
  struct Case {
    std::vector<const char*> args;
    int rc;
    uint32_t rp, qp, days, minutes, ow;
  };
  // Settings before the arguments: as if read from the registry.
  const ServiceSettings reg{1001, 1000, 3, 4, 1};  // query, registry, days, minutes, overwrite
  // Options are case-insensitive, and a value may have spaces and a plus sign (" +123 "). "-RP"
  // followed by another option takes no value and resets to 65020. A later "-OW" wins. In "-RP 1
  // 2", 1 is kept before the stray 2 fails.
  const std::vector<Case> cases = {
      {{}, 0, 1000, 1001, 3, 4, 1},
      {{"-RP", "60000", "-QP", "60001"}, 0, 60000, 60001, 3, 4, 1},
      {{"-RP"}, 0, 65020, 1001, 3, 4, 1},
      {{"-rp", " +123 "}, 0, 123, 1001, 3, 4, 1},
      {{"-RP", "65020x"}, 100, 1000, 1001, 3, 4, 1},
      {{"-RP", "0"}, 199, 65020, 1001, 3, 4, 1},
      {{"-RP", "-QP", "60000"}, 0, 65020, 60000, 3, 4, 1},
      {{"-RP", "70000"}, 199, 65020, 1001, 3, 4, 1},
      {{"-QP", "65535"}, 0, 1000, 65535, 3, 4, 1},
      {{"-DT", "2", "-DM", "0"}, 0, 1000, 1001, 2, 0, 1},
      {{"-DT", "0"}, 199, 1000, 1001, 7, 4, 1},
      {{"-DT", "99999999999"}, 199, 1000, 1001, 7, 4, 1},
      {{"-DM", "-1"}, 199, 1000, 1001, 3, 0, 1},
      {{"-DM", "5 x"}, 100, 1000, 1001, 3, 4, 1},
      {{"-OW"}, 199, 1000, 1001, 3, 4, 1},
      {{"-OW", "YES"}, 199, 1000, 1001, 3, 4, 1},
      {{"-ow", "disable"}, 0, 1000, 1001, 3, 4, 0},
      {{"-OW", "DISABLE", "-OW", "Enable"}, 0, 1000, 1001, 3, 4, 1},
      {{"XYZ"}, 199, 1000, 1001, 3, 4, 1},
      {{"-RP", "1", "2"}, 199, 1, 1001, 3, 4, 1},
  };
  // Every case starts from a fresh copy of the registry settings.
  for (const Case& c : cases) {
    ServiceSettings s = reg;
    std::string what;
    for (const char* a : c.args) what += std::string(a) + " ";
    EXPECT_EQ(Parse(c.args, &s), c.rc) << what;
    if (c.rc != 0 && c.rc != 199) continue;  // the rest is not looked at after 100
    EXPECT_EQ(s.registry_port, c.rp) << what;
    EXPECT_EQ(s.query_port, c.qp) << what;
    EXPECT_EQ(s.delete_term_days, c.days) << what;
    EXPECT_EQ(s.delete_term_minutes, c.minutes) << what;
    EXPECT_EQ(s.overwrite, c.ow) << what;
  }
}

// Minutes, when nonzero, give a term of minutes*60 (5 gives 300 s) and a one-minute period.
// Otherwise days give days*86400 (2 gives 172800 s) and a one-hour period.
TEST(ParamAnalyze, ExpiryPlan) {
  ServiceSettings s;
  s.delete_term_minutes = 5;
  EXPECT_EQ(PlanExpiry(s).term_seconds, 300);
  EXPECT_EQ(PlanExpiry(s).period_ms, 60000);
  s.delete_term_minutes = 0;
  s.delete_term_days = 2;
  EXPECT_EQ(PlanExpiry(s).term_seconds, 172800);
  EXPECT_EQ(PlanExpiry(s).period_ms, 3600000);
  s.delete_term_days = 0x7FFFFFFF;  // no 32-bit overflow
  // 0x7FFFFFFF * 86400 needs 64-bit arithmetic.
  EXPECT_EQ(PlanExpiry(s).term_seconds, int64_t(0x7FFFFFFF) * 86400);
}

// The registry holds port 40000, which the bare -RP resets to 65020. Query port 0 and a delete
// term of 0xFFFFFFFF are out of range and take their defaults, 65021 and 7 days.
TEST_F(ServiceEnv, NoKeyGivesDefaultsAndInitialWriteCreatesAllValues) {
  ServiceSettings s;
  const char* argv[] = {"Addrkeeper", "-RP"};
  CRegistryAccess reg;
  SetServiceKey(reg);
  ASSERT_TRUE(reg.CreateKey());
  ASSERT_TRUE(reg.WriteDword(kValueRegistryPort, 40000));
  ASSERT_TRUE(reg.WriteDword(kValueQueryPort, 0));          // out of range: default
  ASSERT_TRUE(reg.WriteDword(kValueDeleteTerm, 0xFFFFFFFF));  // -1 days: default
  EXPECT_EQ(ParamAnalyze(2, argv, &s), 0);
  EXPECT_EQ(s.registry_port, 65020u) << "-RP without a value resets the registry's port";
  EXPECT_EQ(s.query_port, 65021u);
  EXPECT_EQ(s.delete_term_days, 7u);
  EXPECT_EQ(s.delete_term_minutes, 0u);
  EXPECT_EQ(s.overwrite, 1u);
  ASSERT_TRUE(SaveServiceSettings(s));

  ServicePaths p;
  ASSERT_TRUE(LoadServicePaths(&p));
  // The folder is QK_DATA_DIR with a slash added. The file paths are appended to it as given, so
  // the result holds "//".
  const std::string install = dir_.path() + "/data/";
  EXPECT_EQ(p.install_folder, install);
  EXPECT_EQ(p.xml_file, install + "/Table/IP-NicknameTable.xml");
  EXPECT_EQ(p.xsl_file, install + "/Common/Style/IPNicknametableStyle.xsl");

  qk::reg::Registry hklm(qk::reg::Hive::kLocalMachine);
  const std::string key = "SOFTWARE\\ZORVANE\\Addrkeeper";
  // The initial save writes all 8 values under the service key.
  EXPECT_EQ(hklm.Values(key).size(), 8u);
  EXPECT_EQ(hklm.ReadDword(key, "Registry Port"), 65020u);
  EXPECT_EQ(hklm.ReadString(key, "XML Path"), install + "/Table/");

  const char* same[] = {"Addrkeeper", "-RP", "60000", "-QP", "60000"};
  // Both ports set to 60000 is refused with its own code.
  EXPECT_EQ(ParamAnalyze(5, same, &s), ERRCODE_PARAM_SAME_PORT);
}

// An empty XML Path is kept as it is and not rebuilt from the install folder, so the table file is
// the bare file name. The XSL path is still built from the install folder.
TEST_F(ServiceEnv, EmptyXmlPathCountsAsPresent) {
  CRegistryAccess reg;
  SetServiceKey(reg);
  ASSERT_TRUE(reg.WriteString(kValueInstallPath, "/srv/ak/"));
  ASSERT_TRUE(reg.WriteString(kValueXmlPath, ""));
  ServicePaths p;
  ASSERT_TRUE(LoadServicePaths(&p));
  EXPECT_EQ(p.install_folder, "/srv/ak/");
  EXPECT_EQ(p.xml_file, "IP-NicknameTable.xml");
  EXPECT_EQ(p.xsl_file, "/srv/ak//Common/Style/IPNicknametableStyle.xsl");
}

TEST_F(ServiceEnv, RegistryAccessKeyPathAndLimits) {
  CRegistryAccess reg;
  // With no key set, the default app and section parts are used.
  EXPECT_EQ(reg.KeyPath(), "Software\\ZORVANE\\DefApp\\DefSection");
  reg.SetKey("", nullptr, nullptr, nullptr);
  EXPECT_EQ(reg.KeyPath(), "Software\\ZORVANE\\DefApp");
  reg.SetKey("X", "");
  // SetKey takes its parts from the innermost outwards, so an empty part drops it and every part
  // after it.
  EXPECT_EQ(reg.KeyPath(), "Software\\ZORVANE") << "parts stop at the first empty one";
  SetServiceKey(reg);
  EXPECT_EQ(reg.KeyPath(), "SOFTWARE\\ZORVANE\\Addrkeeper");
  EXPECT_EQ(reg.Root(), RegRoot::kLocalMachine);

  // The key does not exist yet, but the WriteString calls below succeed, so writing creates it.
  EXPECT_FALSE(reg.OpenKey());
  uint32_t v = 0;
  std::string t;
  EXPECT_FALSE(reg.ReadDword("x", &v));
  ASSERT_TRUE(reg.WriteString("long", std::string(511, 'a')));
  ASSERT_TRUE(reg.WriteString("too long", std::string(512, 'a')));
  EXPECT_TRUE(reg.ReadString("long", &t));
  EXPECT_EQ(t.size(), 511u);
  // The 512-byte value can be written but not read back.
  EXPECT_FALSE(reg.ReadString("too long", &t)) << "text and its zero must fit 512 bytes";

  CRegistryAccess parent;
  parent.SetKey("", "", kKeyPart2, kKeyPart1, RegRoot::kLocalMachine);
  EXPECT_FALSE(parent.DeleteKey("")) << "a key with sub-keys stays";
  // Once its one sub-key is gone, the service key can no longer be opened.
  EXPECT_TRUE(parent.DeleteKey("Addrkeeper"));
  EXPECT_FALSE(reg.OpenKey());
}

TEST_F(ServiceEnv, TraceLogOnlyWithItsFolderAndEmptiedAboveTheLimit) {
  const std::string folder = dir_.path() + "/data/_log";
  // With no _log folder this writes nothing.
  WriteServiceLog("[Test] %d", 1);
  EXPECT_FALSE(FileExists(folder)) << "the log never makes its folder";
  EXPECT_FALSE(FileExists(ServiceLogPath()));

  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  EXPECT_EQ(ServiceLogPath(), folder + "/Addrkeeper_Log.txt");
  WriteServiceLog("[Test] %s", std::string(2000, 'x').c_str());
  std::string text = ReadFile(ServiceLogPath());
  ASSERT_EQ(text.size(), 511u) << "a line is cut to 511 bytes";
  EXPECT_EQ(text[0], '[');
  // Byte 0 is '[' and byte 13 is ']', so each line starts with a 14-byte bracketed stamp, then a
  // tab and the text.
  EXPECT_EQ(text.substr(13, 8), "]\t[Test]");
  EXPECT_EQ(text.back(), '\n');

  // 999 999 bytes: appended to; 1 000 000: emptied first.
  for (std::size_t size : {std::size_t(999999), std::size_t(1000000)}) {
    { std::ofstream(ServiceLogPath(), std::ios::binary | std::ios::trunc) << std::string(size, 'o'); }
    // "next" adds 14 + 1 (tab) + 4 + 1 (newline) = 20 bytes.
    WriteServiceLog("next");
    std::size_t after = ReadFile(ServiceLogPath()).size();
    if (size == 999999)
      EXPECT_EQ(after, size + 20);
    else
      EXPECT_EQ(after, 20u);
  }
}

TEST_F(ServiceEnv, NetworkSnapshotRunsSsWithATimeLimit) {
  const std::string folder = dir_.path() + "/data/_log";
  // Without the _log folder the snapshot writes nothing either.
  DumpNetstat();
  EXPECT_FALSE(FileExists(ServiceLogPath()));
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  if (FileExists("/usr/bin/ss")) {
    DumpNetstat();
    // "State" is looked for as a column heading in ss output, and it is checked only where
    // /usr/bin/ss exists.
    EXPECT_NE(ReadFile(ServiceLogPath()).find("State"), std::string::npos);
  }

  const std::string out = dir_.path() + "/out.txt";
  // O_APPEND, so each run's output follows the earlier output.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const char* echo[] = {"/bin/echo", "hello", nullptr};
  EXPECT_TRUE(RunWithOutputTo(fd, echo, 5000));
  const char* slow[] = {"/bin/sleep", "30", nullptr};
  auto start = std::chrono::steady_clock::now();
  // The 200 ms limit ends the run well before sleep's 30 s; the check allows up to 10 s.
  EXPECT_FALSE(RunWithOutputTo(fd, slow, 200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const char* missing[] = {"/nonexistent/ss", nullptr};
  EXPECT_FALSE(RunWithOutputTo(fd, missing, 200));
  ::close(fd);
  // Only echo's output reached the file: the timed-out and missing programs added nothing.
  EXPECT_EQ(ReadFile(out), "hello\n");
}

}  // namespace
}  // namespace addrkeeper
