#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "commcore/fileservice/conversion_worker.h"
#include "commcore/fileservice/srecord.h"
#include "commcore/fileservice/tests/test_folder.h"
#include "platform/tempfile.h"

namespace {

using qktest::ReadAll;
using qktest::WriteAll;
using qktest::ListDir;

using namespace std::chrono_literals;

// Two data bytes 0x11 0x22 at 0x100.
constexpr char kMot[] = "S00600004844521B\r\nS307000001001122C4\r\nS70500000000FA\r\n";

constexpr char kDefinitionCsv[] =
    "[FILE_DEFINITION]\nEXTENSION1=CSV\n[RECORD_DEFINITION]\nRECORDFORMAT=1\nRECORDLENGTH=3\n"
    "SEPARATOR=0x2c\n[SORT DEFINITION]\nSORTTYPE=0\n[INDEX_1]\nPOSITION=1\n";
constexpr char kDefinitionTxt[] =
    "[FILE_DEFINITION]\nEXTENSION1=TXT\n[RECORD_DEFINITION]\nRECORDFORMAT=1\nRECORDLENGTH=3\n"
    "SEPARATOR=0x2c\n[SORT DEFINITION]\nSORTTYPE=0\n[INDEX_1]\nPOSITION=1\n";

// An endpoint whose keep-alive counts and fails from a given call on.
class FakeEndpoint : public ConversionEndpoint {
 public:
  FileEndpoint Folders() const override { return folders; }
  NameOrigin Origin() const override { return origin; }
  QKCOMM_RESULT KeepAlive() override {
    int n = ++calls;
    return fail_from > 0 && n >= fail_from ? failure : QKCOMM_OK;
  }
  FileEndpoint folders;
  NameOrigin origin = NameOrigin::kLocal;
  std::atomic<int> calls{0};
  int fail_from = 0;
  QKCOMM_RESULT failure = QKCOMM_NETDOWN;
};

class ConvertTest : public qktest::FolderTest {
 protected:
  ConvertTest() : FolderTest("convert") {}
  void SetUp() override {
    MakeFolders({"send"});
    UseTempFolder();
    ep_.folders.send_folder = P("send") + "/";
    tmp_ = PcTempFolder();
    ASSERT_FALSE(tmp_.empty());
  }
  void TearDown() override { SetConvertersForTest(nullptr, nullptr); }

  // Runs a conversion; the name afterwards and the converted flag.
  QKCOMM_RESULT Convert(std::string* name, const std::string& terminal, int* converted) {
    *converted = -1;
    return ConvertForSending(ep_, name, terminal, converted);
  }

  FakeEndpoint ep_;
  std::string tmp_;
};

TEST_F(ConvertTest, SRecordFilesAreConvertedWhateverTheCase) {
  WriteAll(P("send/APP.MOT"), kMot);
  std::string name = "APP.MOT";
  int converted;
  ASSERT_EQ(Convert(&name, "0:APP.MOT", &converted), QKCOMM_OK);
  EXPECT_EQ(converted, 1);
  char pid[16];
  std::snprintf(pid, sizeof pid, "%08x", static_cast<unsigned>(::getpid()));
  EXPECT_EQ(name, tmp_ + "/APP.MOT" + std::string(43, ' ') + pid);
  EXPECT_EQ(ReadAll(name), "\x11\x22");
  EXPECT_EQ(ListDir(tmp_).size(), 1u);  // no staging file left

  // A terminal's name: "0:" dropped, looked up in the send folder.
  ep_.origin = NameOrigin::kPeer;
  WriteAll(P("send/app.xho"), kMot);
  name = "0:app.xho";
  ASSERT_EQ(Convert(&name, "0:app.xho", &converted), QKCOMM_OK);
  EXPECT_EQ(converted, 1);
  EXPECT_EQ(ReadAll(name), "\x11\x22");
}

TEST_F(ConvertTest, RoutingAndFailures) {
  WriteAll(P("send/ITEM.csv"), "A1,B1,C1\r\nA2,B2,C2\r\n");
  WriteAll(P("send/DATA.dat"), "x");
  WriteAll(P("send/BAD.mot"), "S307000001001122C4\r\nnot a record\r\n");
  WriteAll(P("send/HDR.mot"), "S315000D0000000102030405060708090A0B0C0D0E0F1005\r\n");
  // Symlinks in the send folder leading out of it, to files that would convert.
  MakeFolders({"outside"});
  WriteAll(P("outside/A.mot"), kMot);
  WriteAll(P("outside/M.csv"), "A1,B1,C1\r\n");
  WriteAll(P("outside/M.idx"), kDefinitionCsv);
  WriteAll(P("send/INNER.csv"), "A1,B1,C1\r\n");
  ASSERT_EQ(::symlink(P("outside/A.mot").c_str(), P("send/LINK.mot").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside/M.csv").c_str(), P("send/LINKM.csv").c_str()), 0);
  WriteAll(P("send/LINKM.idx"), kDefinitionCsv);
  ASSERT_EQ(::symlink(P("outside/M.idx").c_str(), P("send/INNER.idx").c_str()), 0);
  struct Case {
    const char* what;
    NameOrigin origin;
    const char* name;
    const char* terminal;
    QKCOMM_RESULT result;
  };
  const Case cases[] = {
      {"master without definition goes unchanged", NameOrigin::kLocal, "ITEM.csv", "ITEM.csv",
       QKCOMM_OK},
      {"other file for drive 0 is refused", NameOrigin::kLocal, "DATA.dat", "0:DATA.dat",
       QKCOMM_CONVERT_FAILED},
      {"other file for drive 2 goes unchanged", NameOrigin::kLocal, "DATA.dat", "2:DATA.dat",
       QKCOMM_OK},
      {"missing S-record file", NameOrigin::kLocal, "NONE.mot", "0:NONE.mot", QKCOMM_FILENOTFOUND},
      {"bad S-record line", NameOrigin::kLocal, "BAD.mot", "0:BAD.mot", QKCOMM_CONVERT_FAILED},
      {"only header records", NameOrigin::kLocal, "HDR.mot", "0:HDR.mot", QKCOMM_CONVERT_FAILED},
      {"terminal name leaving the send folder", NameOrigin::kPeer, "..\\APP.mot", "0:APP.mot",
       QKCOMM_FILENOTFOUND},
      {"S-record file through a symlink leading out", NameOrigin::kPeer, "LINK.mot", "0:LINK.mot",
       QKCOMM_FILENOTFOUND},
      {"master through a symlink leading out", NameOrigin::kPeer, "LINKM.csv", "LINKM.csv",
       QKCOMM_OK},
      {"definition through a symlink leading out", NameOrigin::kPeer, "INNER.csv", "INNER.csv",
       QKCOMM_OK},
  };
  for (const Case& c : cases) {
    ep_.origin = c.origin;
    std::string name = c.name;
    int converted;
    EXPECT_EQ(Convert(&name, c.terminal, &converted), c.result) << c.what;
    EXPECT_EQ(converted, 0) << c.what;
    EXPECT_EQ(name, c.name) << c.what;
  }
  EXPECT_TRUE(ListDir(tmp_).empty());
}

TEST_F(ConvertTest, MasterWithDefinitionBecomesSearchFile) {
  WriteAll(P("send/ITEM.csv"), "A1,B1,C1\r\nA2,B2,C2\r\n");
  WriteAll(P("send/ITEM.idx"), kDefinitionCsv);
  std::string name = "ITEM.csv";
  int converted;
  ASSERT_EQ(Convert(&name, "ITEM.csv", &converted), QKCOMM_OK);
  EXPECT_EQ(converted, 1);
  EXPECT_EQ(name.rfind(tmp_ + "/ITEM.csv ", 0), 0u);
  EXPECT_FALSE(ReadAll(name).empty());

  // A definition for another extension: the master goes as it lies, at once.
  WriteAll(P("send/ITEM.idx"), kDefinitionTxt);
  name = "ITEM.csv";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Convert(&name, "ITEM.csv", &converted), QKCOMM_OK);
  // The retry path would pause 200 ms nine times; a loaded machine must not
  // be mistaken for it, so the bound sits well between the two.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(converted, 0);
  EXPECT_EQ(name, "ITEM.csv");
}

// A converter the test holds up until it lets go.
std::atomic<bool> g_release{false};
std::atomic<bool> g_finished{false};
int HeldConverter(const std::string&, const std::string& output) {
  while (!g_release.load()) std::this_thread::sleep_for(5ms);
  WriteAll(output, "image");
  g_finished.store(true);
  return kSRecordOk;
}
// A converter that finishes only once the caller's endpoint has sent two
// keep-alives, however slowly the machine runs, and notes how long they
// took to come.
std::atomic<FakeEndpoint*> g_waiting_endpoint{nullptr};
std::atomic<int64_t> g_two_keep_alives_ms{-1};
int KeepAliveWaitingConverter(const std::string& source, const std::string& output) {
  const auto start = std::chrono::steady_clock::now();
  while (g_waiting_endpoint.load()->calls.load() < 2) std::this_thread::sleep_for(5ms);
  g_two_keep_alives_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  return ConvertSRecordFile(source, output);
}

TEST_F(ConvertTest, KeepAlivesWhileConverting) {
  g_waiting_endpoint = &ep_;
  SetConvertersForTest(&KeepAliveWaitingConverter, nullptr);
  WriteAll(P("send/APP.mot"), kMot);
  std::string name = "APP.mot";
  int converted;
  ASSERT_EQ(Convert(&name, "0:APP.mot", &converted), QKCOMM_OK);
  EXPECT_EQ(converted, 1);
  EXPECT_GE(ep_.calls.load(), 2);
  // One keep-alive per half second, never more often (a slow machine only
  // makes the wait longer).
  EXPECT_GE(g_two_keep_alives_ms.load(), 900);
}

TEST_F(ConvertTest, KeepAliveFailureAbandonsTheConversion) {
  g_release = false;
  g_finished = false;
  SetConvertersForTest(&HeldConverter, nullptr);
  WriteAll(P("send/APP.mot"), kMot);
  ep_.fail_from = 2;
  ep_.failure = QKCOMM_NETDOWN;
  std::string name = "APP.mot";
  int converted;
  EXPECT_EQ(Convert(&name, "0:APP.mot", &converted), QKCOMM_NETDOWN);
  EXPECT_EQ(converted, 0);
  EXPECT_EQ(name, "APP.mot");
  EXPECT_EQ(ep_.calls.load(), 2);

  // The job goes on by itself and, once done, keeps nothing.
  g_release = true;
  for (int i = 0; i < 400 && !g_finished.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(g_finished.load());
  for (int i = 0; i < 400 && !ListDir(tmp_).empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ListDir(tmp_).empty());
}

}  // namespace
