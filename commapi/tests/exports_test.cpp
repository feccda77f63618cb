/*
 * Drives each exported function of the library through its public C entry points, with a FakeProxy
 * in place of the transport so every result can be traced either to a check or to the proxy. The
 * fixture installs a proxy factory on the shared Library and remembers the newest proxy it built.
 * The factory can also be told to fail. Make then sets the state that proxy reports. A table test
 * runs each export against unregistered handles and states 0 to 5. Further tests cover time-out
 * adjustment, handle creation and numbering, record copying, the header used from C, and the
 * symbol list of the built shared object.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "commapi/api_library.h"
#include "commapi/qkcomm.h"
#include "commapi/tests/fake_proxy.h"
#include "platform/message_window.h"

// These are defined in a C translation unit compiled against the public header, so calling them
// shows the header works from C.
extern "C" size_t qkcomm_c_record_size(int which);
extern "C" const char* qkcomm_c_version(void);
extern "C" int qkcomm_c_connect_without_time(void);

namespace qk::api {
namespace {

using testing::FakeProxy;
// Short name for the fake's marker result; in the tables it means the call passed every check and
// reached the proxy.
constexpr QKCOMM_RESULT F = FakeProxy::kForwarded;

// The factory set in SetUp is global to the Library and captures this fixture, so TearDown must
// clear it before the fixture is destroyed.
class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every handle created through the API during a test gets a FakeProxy from here, and last_
    // keeps the newest one so the test can set its state and read its log after the create
    // returns.
    Library::Get().SetProxyFactory([this](const QKCOMM_HTInfo& i, const QKCOMM_Param& p) {
      // An empty pointer lets a test check how qkcommCreateHTHandle reports a factory that builds
      // nothing; the create returns handle 0 in that case.
      if (refuse_) return std::shared_ptr<FakeProxy>();
      auto f = std::make_shared<FakeProxy>(i, p);
      last_ = f;
      return f;
    });
  }
  void TearDown() override { Library::Get().SetProxyFactory(nullptr); }

  // A registered handle whose proxy reports `state`.
  QKCOMM_HANDLE Make(int state, uint16_t kind = QKPORT_COM) {
    // Zeroed records with only kind and port set are enough for the create to succeed.
    QKCOMM_HTInfo info{};
    info.kind = kind;
    info.port = 1;
    QKCOMM_Param param{};
    QKCOMM_HANDLE h = qkcommCreateHTHandle(&info, &param);
    EXPECT_NE(h, 0u);
    // The state can only be set after the create, because last_ is assigned inside the factory,
    // which runs within qkcommCreateHTHandle; the proxy's IsConnect returns this value.
    last_->state = state;
    return h;
  }

  // When true, the factory returns an empty proxy and every create must fail.
  bool refuse_ = false;
  // The next create replaces this, so tests copy it before making another handle.
  std::shared_ptr<FakeProxy> last_;
};

using Call = std::function<QKCOMM_RESULT(QKCOMM_HANDLE)>;
// One table entry: a label for failure messages, the export call with its fixed arguments, and
// seven expected results.
struct Row {
  const char* what;
  Call call;
  // Results for an unregistered handle, then for states 0, 1, 2, 3, 4, 5.
  QKCOMM_RESULT expect[7];
};

// S1 requests: a connected client (state & 3 == 1) passes.
#define S1_ROW(what, call) {what, call, {-319, -317, F, -317, -317, -317, F}}

TEST_F(ExportsTest, ChecksRunInOrderForEveryExportAndState) {
  // Static storage lets lambdas with an empty capture list still name these buffers. long_path
  // holds 260 characters, one more than the 259 in max_path, which the table accepts; the name
  // buffers differ the same way, 256 against 255. The last byte of each array stays zero as its
  // terminator.
  static char long_path[261];
  std::memset(long_path, 'a', 260);
  static char max_path[260];
  std::memset(max_path, 'a', 259);
  static char long_name[257];
  std::memset(long_name, 'b', 256);
  static char max_name[256];
  std::memset(max_name, 'b', 255);
  // These locals are captured by reference in the [&] rows and only need to be valid addresses.
  int count = 0;
  QKCOMM_FileInfo fi{};
  QKCOMM_InitInfo ii{};
  QKCOMM_COMPRESS_INFO ci{};
  QKCOMM_UNCOMPRESS_INFO ui{};
  QKCOMM_HTInfo hi{};
  uint8_t data[1024] = {};
  // How to read the rows: S1 rows pass only in states 1 and 5, since 5 & 3 is also 1. Connect and
  // Listen pass in states 0 and 4, where state & 3 is 0. IsConnect returns state & 3, so state 5
  // gives 1. Bad-argument rows expect -308 even for unregistered handles, so those checks run
  // before the handle lookup. FindFile drive 6 gives -319 when unregistered, so its drive check
  // runs after the lookup.
  const Row rows[] = {
      {"Connect", [](QKCOMM_HANDLE h) { return qkcommConnect(h, 5); }, {-319, F, -318, -318, -318, F, -318}},
      {"Connect t=0", [](QKCOMM_HANDLE h) { return qkcommConnect(h, 0); }, {-308, -308, -308, -308, -308, -308, -308}},
      S1_ROW("Disconnect", [](QKCOMM_HANDLE h) { return qkcommDisconnect(h, 5); }),
      {"Disconnect t=0", [](QKCOMM_HANDLE h) { return qkcommDisconnect(h, 0); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"IsConnect", [](QKCOMM_HANDLE h) { return qkcommIsConnect(h); }, {-319, 0, 1, 2, 3, 0, 1}},
      S1_ROW("PutFile", [](QKCOMM_HANDLE h) { return qkcommPutFile(h, "/tmp/a", "2:A.DAT", 5); }),
      S1_ROW("PutFile no drive", [](QKCOMM_HANDLE h) { return qkcommPutFile(h, "/tmp/a", "A.DAT", 5); }),
      S1_ROW("PutFile null name", [](QKCOMM_HANDLE h) { return qkcommPutFile(h, "/tmp/a", nullptr, 5); }),
      S1_ROW("PutFile drive 5", [](QKCOMM_HANDLE h) { return qkcommPutFile(h, "/tmp/a", "5:A", 5); }),
      S1_ROW("PutFile bare 3:", [](QKCOMM_HANDLE h) { return qkcommPutFile(h, "/tmp/a", "3:", 5); }),
      S1_ROW("PutFile longest", [](QKCOMM_HANDLE h) { return qkcommPutFile(h, max_path, max_name, 5); }),
      {"PutFile drive 3", [](QKCOMM_HANDLE h) { return qkcommPutFile(h, "/tmp/a", "3:A", 5); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"PutFile drive 4", [](QKCOMM_HANDLE h) { return qkcommPutFile(h, "/tmp/a", "4:A", 5); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"PutFile drive 6", [](QKCOMM_HANDLE h) { return qkcommPutFile(h, "/tmp/a", "6:A", 5); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"PutFile null local", [](QKCOMM_HANDLE h) { return qkcommPutFile(h, nullptr, "2:A", 5); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"PutFile long local", [](QKCOMM_HANDLE h) { return qkcommPutFile(h, long_path, "2:A", 5); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"PutFile long name", [](QKCOMM_HANDLE h) { return qkcommPutFile(h, "/tmp/a", long_name, 5); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"PutFile t=0", [](QKCOMM_HANDLE h) { return qkcommPutFile(h, "/tmp/a", "2:A", 0); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"PutFile_Compress t=0", [](QKCOMM_HANDLE h) { return qkcommPutFile_Compress(h, "/tmp/a", "2:A", 0); }, {-308, -308, -308, -308, -308, -308, -308}},
      S1_ROW("PutFile_Compress", [](QKCOMM_HANDLE h) { return qkcommPutFile_Compress(h, "/tmp/a", "2:A", 5); }),
      S1_ROW("GetFile", [](QKCOMM_HANDLE h) { return qkcommGetFile(h, "2:A", "/tmp/a", 5); }),
      S1_ROW("GetFile null local", [](QKCOMM_HANDLE h) { return qkcommGetFile(h, "2:A", nullptr, 5); }),
      S1_ROW("GetFile log drive", [](QKCOMM_HANDLE h) { return qkcommGetFile(h, "4:A", nullptr, 5); }),
      S1_ROW("GetFile_Compress", [](QKCOMM_HANDLE h) { return qkcommGetFile_Compress(h, "5:A", nullptr, 5); }),
      {"GetFile null name", [](QKCOMM_HANDLE h) { return qkcommGetFile(h, nullptr, "/tmp/a", 5); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"GetFile drive 6", [](QKCOMM_HANDLE h) { return qkcommGetFile(h, "6:A", "/tmp/a", 5); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"GetFile long local", [](QKCOMM_HANDLE h) { return qkcommGetFile(h, "2:A", long_path, 5); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"GetFile long name", [](QKCOMM_HANDLE h) { return qkcommGetFile(h, long_name, "/tmp/a", 5); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"GetFile_Compress t=0", [](QKCOMM_HANDLE h) { return qkcommGetFile_Compress(h, "2:A", nullptr, 0); }, {-308, -308, -308, -308, -308, -308, -308}},
      S1_ROW("GetLogFiles", [](QKCOMM_HANDLE h) { return qkcommGetLogFiles(h, 3, 5); }),
      {"GetLogFiles t=0", [](QKCOMM_HANDLE h) { return qkcommGetLogFiles(h, 3, 0); }, {-308, -308, -308, -308, -308, -308, -308}},
      S1_ROW("FindFile", [&](QKCOMM_HANDLE h) { return qkcommFindFile(h, 5, &count, 5); }),
      {"FindFile drive 6", [&](QKCOMM_HANDLE h) { return qkcommFindFile(h, 6, &count, 5); }, {-319, -308, -308, -308, -308, -308, -308}},
      {"FindFile null count", [](QKCOMM_HANDLE h) { return qkcommFindFile(h, 2, nullptr, 5); }, {-319, -308, -308, -308, -308, -308, -308}},
      {"FindFile t=0", [&](QKCOMM_HANDLE h) { return qkcommFindFile(h, 6, &count, 0); }, {-308, -308, -308, -308, -308, -308, -308}},
      S1_ROW("FindFileNext", [&](QKCOMM_HANDLE h) { return qkcommFindFileNext(h, &fi); }),
      S1_ROW("InitializeHT", [&](QKCOMM_HANDLE h) { return qkcommInitializeHT(h, &ii, 5); }),
      S1_ROW("RenameFile", [](QKCOMM_HANDLE h) { return qkcommRenameFile(h, "2:A", "2:B", 5); }),
      S1_ROW("RemoveFile", [](QKCOMM_HANDLE h) { return qkcommRemoveFile(h, "2:A", 5); }),
      S1_ROW("PutDriveImage", [](QKCOMM_HANDLE h) { return qkcomm_PutDriveImage(h, 255, 5); }),
      {"RemoveFile t=0", [](QKCOMM_HANDLE h) { return qkcommRemoveFile(h, "2:A", 0); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"ListenAll", [](QKCOMM_HANDLE h) { return qkcomm_ListenAll(h); }, {-319, F, F, F, F, F, F}},
      {"Listen", [](QKCOMM_HANDLE h) { return qkcommListen(h); }, {-319, F, -318, -318, -318, F, -318}},
      {"StopListening", [](QKCOMM_HANDLE h) { return qkcommStopListening(h); }, {-319, F, F, F, F, F, F}},
      {"Cancel", [](QKCOMM_HANDLE h) { return qkcommCancel(h); }, {-319, -317, -308, -317, -306, F, F}},
      {"CompressFile on PC", [&](QKCOMM_HANDLE h) { return qkcommCompressFile(h, &ci, 1, 0); }, {-319, F, F, F, F, F, F}},
      {"CompressFile none", [&](QKCOMM_HANDLE h) { return qkcommCompressFile(h, &ci, 0, 0); }, {-308, -308, -308, -308, -308, -308, -308}},
      S1_ROW("CompressFile terminal", [&](QKCOMM_HANDLE h) { return qkcommCompressFile(h, &ci, 0, 5); }),
      S1_ROW("UnCompressFile on PC", [&](QKCOMM_HANDLE h) { return qkcommUnCompressFile(h, &ui, 1, 5); }),
      {"UnCompressFile t=0", [&](QKCOMM_HANDLE h) { return qkcommUnCompressFile(h, &ui, 1, 0); }, {-308, -308, -308, -308, -308, -308, -308}},
      S1_ROW("SendMessage", [](QKCOMM_HANDLE h) { return qkcommSendMessage(h, 1, 2, 3, 5); }),
      S1_ROW("SendData", [&](QKCOMM_HANDLE h) { return qkcommSendData(h, 1, data, 5); }),
      {"SendData t=0", [&](QKCOMM_HANDLE h) { return qkcommSendData(h, 1, data, 0); }, {-308, -308, -308, -308, -308, -308, -308}},
      {"SetLogFileOption", [](QKCOMM_HANDLE h) { return qkcommSetLogFileOption(h, 7); }, {-319, 0, 0, 0, 0, 0, 0}},
      {"StopRemoteServer", [](QKCOMM_HANDLE h) { return qkcommStopRemoteServer(h, -313, 0); }, {-319, F, F, F, F, F, F}},
      {"GetHTInfo", [&](QKCOMM_HANDLE h) { return qkcommGetHTInfo(h, &hi, nullptr); }, {-319, 0, 0, 0, 0, 0, 0}},
      {"GetHTInfo nothing", [](QKCOMM_HANDLE h) { return qkcommGetHTInfo(h, nullptr, nullptr); }, {-308, -308, -308, -308, -308, -308, -308}},
  };
  // For each row, both handle 0 and a large value that is never handed out must give the
  // unregistered result.
  for (const Row& row : rows) {
    EXPECT_EQ(row.call(0), row.expect[0]) << row.what << " unregistered";
    EXPECT_EQ(row.call(0x7FFFFFF0u), row.expect[0]) << row.what << " unregistered";
    // A fresh handle for each state keeps one state's call log apart from the next.
    for (int state = 0; state <= 5; ++state) {
      QKCOMM_HANDLE h = Make(state);
      // Held so the log checked below belongs to this handle's proxy.
      std::shared_ptr<FakeProxy> proxy = last_;
      EXPECT_EQ(row.call(h), row.expect[state + 1]) << row.what << " state " << state;
      // A refusal never reaches the proxy's request methods.
      if (row.expect[state + 1] < 0 && row.expect[state + 1] != F) {
        // GetInfo may run during the checks, but any other recorded name means a refused call
        // reached a request method.
        for (const auto& c : proxy->calls()) EXPECT_EQ(c.name, "GetInfo") << row.what << " state " << state;
      }
      // Every handle must close with 1, so no row leaves a registered handle behind.
      EXPECT_EQ(qkcommCloseHTHandle(h), 1);
    }
  }
}

TEST_F(ExportsTest, TimeOutsReachTheProxyWithTheShiftAndCompressRules) {
  // Each case gives a time-out and the value the proxy must record. With shift alone, time-outs
  // under 1000 gain 1000 (50 becomes 1050, 999 becomes 1999), and 1000 or more pass unchanged.
  // Compress alone adds 1000 (200 becomes 1200). Shift and compress together at 50 still give
  // 1050, not 2050.
  struct Case {
    bool shift;
    bool compress;
    uint32_t t;
    uint32_t sent;
  } cases[] = {
      {false, false, 50, 50},   {true, false, 50, 1050},  {true, false, 999, 1999},
      {true, false, 1000, 1000}, {true, false, 1050, 1050}, {false, true, 50, 1050},
      {true, true, 50, 1050},   {false, true, 200, 1200},
  };
  for (const Case& c : cases) {
    // The shift key state is process-wide, so it is set for each case and cleared when the test
    // ends.
    qkcommSetShiftKeyState(c.shift);
    QKCOMM_HANDLE h = Make(1);
    auto proxy = last_;
    // In state 1 both calls pass the checks, which gives exactly two log entries; the compress
    // exports log under the plain PutFile and GetFile names.
    if (c.compress) {
      qkcommPutFile_Compress(h, "/tmp/a", "2:A", c.t);
      qkcommGetFile_Compress(h, "2:A", nullptr, c.t);
    } else {
      qkcommPutFile(h, "/tmp/a", "2:A", c.t);
      qkcommGetFile(h, "2:A", nullptr, c.t);
    }
    auto calls = proxy->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "PutFile");
    EXPECT_EQ(calls[0].t, c.sent) << c.shift << c.compress << c.t;
    EXPECT_EQ(calls[1].name, "GetFile");
    EXPECT_EQ(calls[1].t, c.sent) << c.shift << c.compress << c.t;
    qkcommCloseHTHandle(h);
  }
  // Cleared so later tests see unadjusted time-outs.
  qkcommSetShiftKeyState(0);
}

TEST_F(ExportsTest, CreateChecksItsArgumentsAndNeverReusesAHandle) {
  QKCOMM_HTInfo info{};
  QKCOMM_Param param{};
  // A null record of either kind makes the create fail with handle 0.
  EXPECT_EQ(qkcommCreateHTHandle(nullptr, &param), 0u);
  EXPECT_EQ(qkcommCreateHTHandle(&info, nullptr), 0u);
  // A notify window that does not exist also makes the create fail.
  param.notify_window = 0x7FFF0001u;  // no such window
  EXPECT_EQ(qkcommCreateHTHandle(&info, &param), 0u);

  // A real message window passes the window check, and the proxy must receive the window handle
  // unchanged.
  MessageWindow w;
  ASSERT_TRUE(w.Create("Test", "notify"));
  param.notify_window = w.handle();
  param.notify_message = 0x914;
  QKCOMM_HANDLE a = qkcommCreateHTHandle(&info, &param);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(last_->param().notify_window, w.handle());
  EXPECT_EQ(qkcommCloseHTHandle(a), 1);
  // A second close of the same handle finds nothing registered.
  EXPECT_EQ(qkcommCloseHTHandle(a), -319);
  QKCOMM_HANDLE b = qkcommCreateHTHandle(&info, &param);
  // The next handle is numbered above the closed one, so the old value stays unregistered, as the
  // IsConnect on a shows.
  EXPECT_GT(b, a);
  EXPECT_EQ(qkcommIsConnect(a), -319);
  EXPECT_EQ(qkcommCloseHTHandle(b), 1);

  // With the factory refusing, the create fails even with valid arguments.
  refuse_ = true;
  EXPECT_EQ(qkcommCreateHTHandle(&info, &param), 0u);
}

TEST_F(ExportsTest, GetHTInfoCopiesTheHandlesRecords) {
  QKCOMM_HTInfo info{};
  info.id = 7;
  info.kind = QKPORT_RF;
  info.port = 5000;
  std::strcpy(info.ipaddr, "127.0.0.1");
  QKCOMM_Param param{};
  std::strcpy(param.send_folder, "/send");
  QKCOMM_HANDLE h = qkcommCreateHTHandle(&info, &param);
  QKCOMM_HTInfo got{};
  QKCOMM_Param got_param{};
  // Both records come back from the proxy's GetInfo with the values given at creation.
  EXPECT_EQ(qkcommGetHTInfo(h, &got, &got_param), 0);
  EXPECT_EQ(got.port, 5000);
  EXPECT_STREQ(got.ipaddr, "127.0.0.1");
  EXPECT_STREQ(got_param.send_folder, "/send");
  // FakeProxy logs GetInfo's live argument as t, so 0 shows the stored records were requested
  // rather than live ones.
  EXPECT_EQ(last_->calls().back().t, 0u);  // not live
  qkcommCloseHTHandle(h);
}

TEST(ExportsPlain, VersionAndCradleArgumentChecks) {
  EXPECT_STREQ(qkcommGetVersion(), "4.7.6.1");
  // This compares the pointers, so each call must return the same string storage.
  EXPECT_EQ(qkcommGetVersion(), qkcommGetVersion());
  int count = -1;
  // A rejected flags value and a null count both give -308, and count is left untouched.
  EXPECT_EQ(qkcommSearchCradle(0x0003, &count), -308);
  EXPECT_EQ(qkcommSearchCradle(0x0400, nullptr), -308);
  EXPECT_EQ(count, -1);
  // A null output record gives 0.
  EXPECT_EQ(qkcommGetCradleNext(nullptr), 0);
}

TEST(ExportsPlain, PublicHeaderIsUsableFromC) {
  // Sizes of the ten records the C side measures, by index; any change in the header's layout or
  // packing shows up here.
  const size_t sizes[] = {22, 102, 52, 536, 792, 524, 12, 528, 44, 272};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(qkcomm_c_record_size(i), sizes[i]) << i;
  EXPECT_STREQ(qkcomm_c_version(), "4.7.6.1");
  // The C-side connect helper must be stopped by the argument checks with -308.
  EXPECT_EQ(qkcomm_c_connect_without_time(), -308);
}

// Collects the dynamic symbols the built library defines and compares them with the expected list,
// so an extra or a missing export both fail.
TEST(ExportsPlain, LibraryExportsExactlyTheApi) {
  // The binary directory must come from the environment; without it the test fails rather than
  // guess a path.
  const char* bin = std::getenv("QK_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  std::string cmd = std::string("nm -D --defined-only ") + bin + "/libQKCommLibEx.so";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> exported;
  char line[512];
  // Each nm line holds an address, a type letter and a name; lines without all three fields are
  // skipped.
  while (std::fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[400];
    // Only text (T) and initialised data (D) symbols count as exports, and the field widths keep
    // sscanf inside the buffers.
    if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3 && (type[0] == 'T' || type[0] == 'D'))
      exported.insert(name);
  }
  // A nonzero status from pclose means nm failed, and the set would then be incomplete.
  ASSERT_EQ(::pclose(p), 0);
  std::set<std::string> expected;
  // QK_EXPORTS_LIST names a file with one symbol per line; blank lines are ignored.
  std::ifstream list(QK_EXPORTS_LIST);
  for (std::string s; std::getline(list, s);)
    if (!s.empty()) expected.insert(s);
  EXPECT_EQ(exported, expected);
}

}  // namespace
}  // namespace qk::api
