// Files, drive images, parameters and file lists between a client and a
// server endpoint in one process: two threads, a connection context each,
// joined by an in-memory message pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "commcore/comm_context.h"
#include "commcore/fileservice/file_lib.h"
#include "commcore/message/connect_messages.h"
#include "commcore/message/file_messages.h"
#include "commcore/message/msg_file_transfer.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/terminal/progress.h"
#include "commcore/terminal/tests/transfer_test_util.h"
#include "commcore/terminal/transfer_machines.h"

namespace {

using qktest::Crc;
using qktest::Exists;
using qktest::MixedData;
using qktest::ReadFile;
using qktest::WriteFile;

bool GoneSoon(const std::string& path) {
  for (int i = 0; i < 200 && Exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !Exists(path);
}

// Free space the file library sees, for the space checks.
std::atomic<uint64_t> g_free_bytes{0};
int FakeStatvfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 1;
  st->f_bavail = st->f_bfree = g_free_bytes.load();
  st->f_blocks = st->f_bavail + 1;
  return 0;
}

class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    for (const char* d : {"/srv_send", "/srv_recv", "/cli_send", "/cli_recv", "/local", "/cwd"})
      ::mkdir((root_.path() + d).c_str(), 0700);
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    previous_cwd_ = here;
    ASSERT_EQ(::chdir((root_.path() + "/cwd").c_str()), 0);
    client_.NotifyDefaultPath(Dir("cli_send"), Dir("cli_recv"));
  }
  void TearDown() override {
    if (server_thread_.joinable()) {
      server_->StopForce();
      server_thread_.join();
    }
    SetStatvfsForTest(nullptr);
    SetLogImageConvertersForTest(nullptr, nullptr);
    if (::chdir(previous_cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    if (previous_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", previous_tmpdir_.c_str(), 1);
    }
  }

  std::string Dir(const char* name) const { return root_.path() + "/" + name + "/"; }

  void StartServer(int refusal_mask = 3) {
    server_ = std::make_unique<CommServer>(&pipe_.server(), nullptr);
    server_->NotifyDefaultPath(Dir("srv_send"), Dir("srv_recv"));
    server_->SetRecvLevel(refusal_mask);
    server_thread_ = std::thread([this] {
      CommContext::Scope scope(server_ctx_);
      if (server_->Listen(10) == QKCOMM_OK) server_->Accept(10);
    });
  }

  // Starts the server and connects with protocol 256 (run-length packets)
  // or 512 (deflate packets).
  void Connect(uint16_t protocol, int refusal_mask = 3) {
    StartServer(refusal_mask);
    ReqConnect req;
    req.SetProtocolVersion(protocol);
    ASSERT_EQ(req.Execute(&client_, 5), QKCOMM_OK);
    ASSERT_EQ(client_.GetProtocolVersion(), protocol);
  }

  // A request that starts a transfer, run to its end as the host does.
  QKCOMM_RESULT Run(CRequest& req) {
    QKCOMM_RESULT r = req.Execute(&client_, 10);
    return r == QKCOMM_WOULDBLOCK ? client_.GetResult() : r;
  }

  QKCOMM_RESULT Put(const std::string& local, const std::string& terminal, const std::string& archive = "") {
    MacPutFile put;
    put.local_name.Set(local);
    put.terminal_name.Set(terminal);
    put.archive.Set(archive);
    return Run(put);
  }
  QKCOMM_RESULT Get(const std::string& terminal, const std::string& local, const std::string& archive = "") {
    MacGetFile get;
    get.terminal_name.Set(terminal);
    get.local_name.Set(local);
    get.archive.Set(archive);
    return Run(get);
  }

  qk::ScopedTempDir root_{"qkxfer"};
  qk::ScopedTempDir tmp_{"qkxfertmp"};
  std::string previous_tmpdir_;
  std::string previous_cwd_;
  qktest::PipePair pipe_;
  CommContext server_ctx_;
  CommContext client_ctx_;
  CommContext::Scope client_scope_{client_ctx_};
  CommClient client_{&pipe_.client(), nullptr};
  std::unique_ptr<CommServer> server_;
  std::thread server_thread_;
};

// ------------------------------------------------- both directions, all sizes

class TransferSizes : public TransferFixture,
                      public ::testing::WithParamInterface<std::tuple<uint16_t, std::size_t>> {};

TEST_P(TransferSizes, PutAndGetArriveByteExact) {
  const auto [protocol, size] = GetParam();
  Connect(protocol);
  const std::string data = MixedData(size, static_cast<uint32_t>(size) + protocol);
  const std::string local = Dir("local") + "up.bin";
  WriteFile(local, data);

  ASSERT_EQ(Put(local, "UP.BIN"), QKCOMM_OK);
  const std::string stored = ReadFile(Dir("srv_recv") + "UP.BIN");
  EXPECT_EQ(stored.size(), size);
  EXPECT_EQ(Crc(stored), Crc(data));

  WriteFile(Dir("srv_send") + "DOWN.BIN", data);
  const std::string down = Dir("local") + "down.bin";
  ASSERT_EQ(Get("DOWN.BIN", down), QKCOMM_OK);
  const std::string got = ReadFile(down);
  EXPECT_EQ(got.size(), size);
  EXPECT_EQ(Crc(got), Crc(data));
}

INSTANTIATE_TEST_SUITE_P(RunLengthAndDeflate, TransferSizes,
                         ::testing::Combine(::testing::Values<uint16_t>(256, 512),
                                            ::testing::Values<std::size_t>(0, 1, 64, 65, 2038, 2048, 100000,
                                                                           1 << 20)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == 256 ? "RunLength" : "Deflate") + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Progress reports of the sender while it sends: one per packet.
std::atomic<int> g_sending_reports{0};
void CountSending(QKCOMM_TransProgress p) {
  if (p.state == QKPROGRESS_SENDING && std::string(p.name) == "long.bin") ++g_sending_reports;
}

// Packet numbers wrap after 65535: a transfer of more than 65536 packets.
TEST_F(TransferFixture, LongTransferWrapsPacketNumbers) {
  RegistCallback(&CountSending);
  pipe_.client().max_send = 256;  // the smallest messages: about 192 data bytes each
  Connect(256);
  ASSERT_EQ(client_.GetMaxSendSize(), 256);
  std::string data(13 * 1000 * 1000, '\0');
  uint32_t x = 7;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  const std::string local = Dir("local") + "long.bin";
  WriteFile(local, data);
  ASSERT_EQ(Put(local, "LONG.BIN"), QKCOMM_OK);
  RegistCallback(nullptr);
  EXPECT_GT(g_sending_reports.load(), 65536);
  EXPECT_EQ(Crc(ReadFile(Dir("srv_recv") + "LONG.BIN")), Crc(data));
}

// ------------------------------------------------------------ failing sizes

// A local file that changed size after its put was announced: both ends end
// with QKCOMM_INCOMPLETE and nothing is stored.
TEST_F(TransferFixture, SizeChangedAfterAnnouncementFailsAtBothEnds) {
  for (uint16_t protocol : {256, 512}) {
    SCOPED_TRACE(protocol);
    Connect(protocol);
    qktest::ProgressRecorder progress;
    const std::string local = Dir("local") + "grown.bin";
    WriteFile(local, MixedData(5000));
    ReqPutFile put;
    put.local_name = local;
    put.name.Set("remote.bin");
    put.size = 4000;  // announced before the file grew
    EXPECT_EQ(Run(put), QKCOMM_INCOMPLETE);
    EXPECT_EQ(progress.LastState("grown.bin"), QKPROGRESS_FAILED);
    EXPECT_EQ(progress.LastState("remote.bin"), QKPROGRESS_FAILED);
    EXPECT_FALSE(Exists(Dir("srv_recv") + "remote.bin"));
    // The connection still serves the next request.
    WriteFile(local, "ok");
    EXPECT_EQ(Put(local, "after.bin"), QKCOMM_OK);
    server_->StopForce();
    server_thread_.join();
    pipe_.server().Reset();
  }
}

// ---------------------------------------------------------- BIGDATA fallback

TEST_F(TransferFixture, CompressedTransfersFallBackToPlainWhenSpaceIsShort) {
  Connect(512);
  const std::string text = [] {
    std::string t;
    for (int i = 0; i < 3000; ++i) t += "1234,ITEM" + std::to_string(i % 97) + ",ok\r\n";
    return t;
  }();
  const std::string local = Dir("local") + "table.csv";
  WriteFile(local, text);

  // Enough space: both ways through an archive.
  ASSERT_EQ(Put(local, "TABLE.CSV", "TABLE.ZIP"), QKCOMM_OK);
  EXPECT_EQ(ReadFile(Dir("srv_recv") + "TABLE.CSV"), text);
  EXPECT_FALSE(Exists(Dir("cli_send") + "TABLE.ZIP"));
  WriteFile(Dir("srv_send") + "SRC.CSV", text);
  ASSERT_EQ(Get("SRC.CSV", Dir("local") + "src1.csv", "SRC.ZIP"), QKCOMM_OK);
  EXPECT_EQ(ReadFile(Dir("local") + "src1.csv"), text);
  // The server deletes its archive once the client's final answer came.
  EXPECT_TRUE(GoneSoon(Dir("srv_send") + "SRC.ZIP"));

  // Room for the plain file, not for file and archive together.
  g_free_bytes = text.size() + 200;
  SetStatvfsForTest(&FakeStatvfs);
  ASSERT_EQ(Put(local, "TABLE2.CSV", "TABLE2.ZIP"), QKCOMM_OK);
  EXPECT_EQ(ReadFile(Dir("srv_recv") + "TABLE2.CSV"), text);
  EXPECT_FALSE(Exists(Dir("cli_send") + "TABLE2.ZIP"));
  ASSERT_EQ(Get("SRC.CSV", Dir("local") + "src2.csv", "SRC2.ZIP"), QKCOMM_OK);
  EXPECT_EQ(ReadFile(Dir("local") + "src2.csv"), text);
  EXPECT_TRUE(GoneSoon(Dir("srv_send") + "SRC2.ZIP"));

  // No room at all.
  g_free_bytes = 10;
  EXPECT_EQ(Put(local, "TABLE3.CSV"), QKCOMM_BIGDATA);
  EXPECT_EQ(Get("SRC.CSV", Dir("local") + "src3.csv"), QKCOMM_BIGDATA);
  EXPECT_FALSE(Exists(Dir("srv_recv") + "TABLE3.CSV"));
  EXPECT_FALSE(Exists(Dir("local") + "src3.csv"));
}

// A put the server cannot take is answered before the data flow.
TEST_F(TransferFixture, ServerRefusesAPutLargerThanItsFreeSpace) {
  Connect(512);
  const std::string local = Dir("local") + "big.bin";
  WriteFile(local, MixedData(300000));
  g_free_bytes = 1000;
  SetStatvfsForTest(&FakeStatvfs);
  ReqPutFile put;  // without the space question first
  put.local_name = local;
  put.name.Set("BIG.BIN");
  put.size = 300000;
  EXPECT_EQ(Run(put), QKCOMM_BIGDATA);
  EXPECT_FALSE(Exists(Dir("srv_recv") + "BIG.BIN"));
}

// ----------------------------------------------------- names, lists, results

TEST_F(TransferFixture, MissingFilesRenameAndDelete) {
  Connect(512);
  EXPECT_EQ(Get("NONE.BIN", Dir("local") + "none.bin"), QKCOMM_FILENOTFOUND);
  EXPECT_FALSE(Exists(Dir("local") + "none.bin"));
  EXPECT_EQ(Put(Dir("local") + "none.bin", "NONE.BIN"), QKCOMM_FILENOTFOUND);
  EXPECT_EQ(Put(Dir("local") + "none.bin", "7:NONE.BIN"), QKCOMM_FILENOTFOUND);
  WriteFile(Dir("local") + "x.bin", "x");
  EXPECT_EQ(Put(Dir("local") + "x.bin", "7:X.BIN"), QKCOMM_INCOMPLETE);  // no such terminal drive

  WriteFile(Dir("srv_recv") + "OLD.TXT", "content");
  struct Case {
    const char* what;
    std::function<QKCOMM_RESULT()> run;
    QKCOMM_RESULT expected;
  };
  auto rename = [this](const char* from, const char* to) {
    ReqRenameFile r;
    r.old_name.Set(from);
    r.new_name.Set(to);
    return r.Execute(&client_, 5);
  };
  auto remove = [this](const char* name) {
    ReqRemoveFile r;
    r.name.Set(name);
    return r.Execute(&client_, 5);
  };
  const Case cases[] = {
      {"rename", [&] { return rename("OLD.TXT", "NEW.TXT"); }, QKCOMM_OK},
      {"rename missing", [&] { return rename("OLD.TXT", "NEW2.TXT"); }, QKCOMM_FILENOTFOUND},
      {"rename out of folder", [&] { return rename("NEW.TXT", "../NEW.TXT"); }, QKCOMM_INCOMPLETE},
      {"delete", [&] { return remove("NEW.TXT"); }, QKCOMM_OK},
      {"delete missing", [&] { return remove("NEW.TXT"); }, QKCOMM_FILENOTFOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
  EXPECT_FALSE(Exists(Dir("srv_recv") + "NEW.TXT"));
  EXPECT_FALSE(Exists(root_.path() + "/NEW.TXT"));
}

// ------------------------------------------------ hostile names and symlinks

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Symlinks in the server's folders that lead outside: a compressed get whose
// archive name is one sends the plain file, announced with its own size; a
// put onto one, plain or compressed, is refused. Nothing outside changes and
// the links stay as they were.
TEST_F(TransferFixture, SymlinksInTheServerFoldersAreNeverWrittenThrough) {
  Connect(512);
  const std::string outside = root_.path() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  WriteFile(outside + "/target", "outside");
  ASSERT_EQ(::symlink((outside + "/target").c_str(), (Dir("srv_send") + "slink").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/target").c_str(), (Dir("srv_recv") + "link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (Dir("srv_recv") + "ldir").c_str()), 0);
  const std::string data = MixedData(3000, 3);
  WriteFile(Dir("srv_send") + "SRC.DAT", data);
  WriteFile(Dir("local") + "put.dat", data);

  ASSERT_EQ(Get("SRC.DAT", Dir("local") + "got.dat", "slink"), QKCOMM_OK);
  EXPECT_EQ(ReadFile(Dir("local") + "got.dat"), data);
  const std::pair<const char*, const char*> puts[] = {
      {"link", ""}, {"link", "P.ZIP"}, {"ldir\\P.DAT", ""}, {"ldir\\P.DAT", "P.ZIP"}};
  for (const auto& [name, archive] : puts) {
    SCOPED_TRACE(testing::Message() << name << " " << archive);
    EXPECT_EQ(Put(Dir("local") + "put.dat", name, archive), QKCOMM_INCOMPLETE);
  }
  EXPECT_EQ(ReadFile(outside + "/target"), "outside");
  EXPECT_FALSE(Exists(outside + "/P.DAT"));
  for (const char* link : {"srv_send/slink", "srv_recv/link", "srv_recv/ldir"})
    EXPECT_TRUE(IsSymlink(root_.path() + "/" + link)) << link;
}

// Names a terminal sends that hold NUL, or that end in a separator (and so
// name a folder), are refused by every request: nothing is stored, served,
// moved or removed under a shortened name.
TEST_F(TransferFixture, NamesWithNulOrATrailingSeparatorAreRefused) {
  Connect(512);
  const std::string local = Dir("local") + "p.dat";
  WriteFile(local, "put me");
  WriteFile(Dir("cli_send") + "A.ZIP", "zipped");  // what the client sends as the archive
  WriteFile(Dir("srv_send") + "x", "served");
  WriteFile(Dir("srv_recv") + "x", "kept");
  ASSERT_EQ(::mkdir((Dir("srv_recv") + "dir").c_str(), 0700), 0);
  auto put = [&](const std::string& name, const std::string& archive) {
    ReqPutFile p;
    p.local_name = local;
    p.name.Set(name);
    p.archive.Set(archive);
    p.size = 6;
    return Run(p);
  };
  auto put_log = [&](const std::string& name) {
    ReqPutLogFile p;
    p.local_name = local;
    p.name.Set(name);
    p.size = 6;
    return Run(p);
  };
  auto get = [&](const std::string& name, const std::string& archive) {
    return Get(name, Dir("local") + "got", archive);
  };
  auto rename = [&](const std::string& from, const std::string& to) {
    ReqRenameFile r;
    r.old_name.Set(from);
    r.new_name.Set(to);
    return r.Execute(&client_, 5);
  };
  auto remove = [&](const std::string& name) {
    ReqRemoveFile r;
    r.name.Set(name);
    return r.Execute(&client_, 5);
  };
  const std::string nul_name("p_nul.dat\0.txt", 14);
  const std::string nul_x("x\0.txt", 6);
  const std::string nul_zip("A.ZIP\0x", 7);
  const struct {
    const char* what;
    std::function<QKCOMM_RESULT()> run;
  } cases[] = {
      {"put, NUL in the name", [&] { return put(nul_name, ""); }},
      {"put, NUL in the archive name", [&] { return put("P.DAT", nul_zip); }},
      {"get, NUL in the name", [&] { return get(nul_x, ""); }},
      {"get, NUL in the archive name", [&] { return get("x", nul_zip); }},
      {"rename, NUL in the old name", [&] { return rename(nul_x, "y"); }},
      {"rename, NUL in the new name", [&] { return rename("x", nul_name); }},
      {"remove, NUL in the name", [&] { return remove(nul_x); }},
      {"put x\\", [&] { return put("x\\", ""); }},
      {"put dir\\", [&] { return put("dir\\", ""); }},
      {"put x/", [&] { return put("x/", ""); }},
      {"get x\\", [&] { return get("x\\", ""); }},
      {"rename x\\", [&] { return rename("x\\", "y"); }},
      {"rename to y\\", [&] { return rename("x", "y\\"); }},
      {"remove x\\", [&] { return remove("x\\"); }},
      // Last: a drive-image receive waits for a final answer of its sender
      // after its own, which this client's file sender does not give.
      {"put of a log file, NUL in the name", [&] { return put_log(std::string("3:LOG\0X", 7)); }},
  };
  for (const auto& c : cases) EXPECT_NE(c.run(), QKCOMM_OK) << c.what;
  EXPECT_EQ(ReadFile(Dir("srv_recv") + "x"), "kept");
  EXPECT_EQ(ReadFile(Dir("srv_send") + "x"), "served");
  for (const char* gone : {"srv_recv/p_nul.dat", "srv_recv/P.DAT", "srv_recv/y", "local/got"})
    EXPECT_FALSE(Exists(root_.path() + "/" + gone)) << gone;
  EXPECT_FALSE(Exists(Dir("srv_send") + "A.ZIP"));
  // Nor did a log file arrive.
  EXPECT_FALSE(Exists(PcTempFolder() + "/drive3.img"));
}

TEST_F(TransferFixture, FileListFromTheServer) {
  for (uint16_t protocol : {256, 512}) {
    SCOPED_TRACE(protocol);
    Connect(protocol);
    uint16_t count = 0;
    uint32_t free_bytes = 0;
    QKCOMM_FileInfo records[kMaxFileListRecords] = {};
    client_.BindFindFileOutputs(&count, &free_bytes, records);
    ReqFindFile find;
    find.drive = 5;
    EXPECT_EQ(find.NotifyCode(), 8);
    ASSERT_EQ(Run(find), QKCOMM_OK);
    ASSERT_EQ(count, 7);
    EXPECT_STREQ(records[0].name, "5:TEST1   .AAA");
    EXPECT_EQ(records[0].size, 1010u);
    EXPECT_STREQ(records[6].name, "5:TEST7   .AAA");
    EXPECT_EQ(records[6].size, 102400u);
    EXPECT_EQ(records[6].year, 2002);
    EXPECT_EQ(records[6].minute, 34);
    // Without outputs bound the list is received and dropped.
    client_.BindFindFileOutputs(nullptr, nullptr, nullptr);
    ReqFindFile again;
    EXPECT_EQ(Run(again), QKCOMM_OK);
    server_->StopForce();
    server_thread_.join();
    pipe_.server().Reset();
  }
}

// --------------------------------------------------- drive images, parameters

TEST_F(TransferFixture, RefusalMaskDecidesParameterAndDriveImagePuts) {
  const std::string image = MixedData(3000, 9);
  WriteFile(Dir("cli_send") + "drive1.img", image);
  uint8_t block[256];
  for (int i = 0; i < 256; ++i) block[i] = static_cast<uint8_t>(i);
  for (int mask = 0; mask < 4; ++mask) {
    SCOPED_TRACE(mask);
    Connect(512, mask);
    ReqPutParam param;
    ASSERT_TRUE(param.SetBlock(block, 200));
    const QKCOMM_RESULT param_result = Run(param);
    ReqPutDriveImage drive;
    drive.drive = 1;
    const QKCOMM_RESULT drive_result = Run(drive);
    EXPECT_EQ(param_result, (mask & 1) ? QKCOMM_REFUSED : QKCOMM_OK);
    EXPECT_EQ(drive_result, (mask & 2) ? QKCOMM_REFUSED : QKCOMM_OK);
    if (!(mask & 1)) {
      EXPECT_EQ(ReadFile(Dir("cwd") + "param.img"), std::string(reinterpret_cast<char*>(block), 200));
    }
    if (!(mask & 2)) {
      EXPECT_EQ(ReadFile(PcTempFolder() + "/drive1.img"), image);
    }
    ::unlink((Dir("cwd") + "param.img").c_str());
    ::unlink((PcTempFolder() + "/drive1.img").c_str());
    server_->StopForce();
    server_thread_.join();
    pipe_.server().Reset();
  }
}

TEST_F(TransferFixture, DriveImageFetchAndMissingImages) {
  Connect(512);
  const std::string image = MixedData(70000, 4);
  WriteFile(Dir("srv_send") + "drive2.img", image);
  ReqGetDriveImage get;
  get.drive = 2;
  ASSERT_EQ(Run(get), QKCOMM_OK);
  EXPECT_EQ(ReadFile(PcTempFolder() + "/drive2.img"), image);
  ReqGetDriveImage none;
  none.drive = 0;
  EXPECT_EQ(Run(none), QKCOMM_FILENOTFOUND);
  // A clone stops at its first image, which the PC does not hold.
  MacClone clone;
  EXPECT_EQ(Run(clone), QKCOMM_FILENOTFOUND);
}

TEST_F(TransferFixture, PutOfDriveSixSendsNothing) {
  qktest::ScriptTransport wire;
  CommClient client(&wire, nullptr);
  ReqPutDriveImage put;
  put.drive = 6;
  EXPECT_EQ(put.Execute(&client, 5), QKCOMM_FILENOTFOUND);
  EXPECT_TRUE(wire.sent.empty());
  EXPECT_EQ(client.GetResult(), QKCOMM_OTHER);
}

// ------------------------------------------------------------------ progress

// Every progress record handed to the callbacks, with the side that gave it.
struct ProgressEntry {
  bool client;  // reported on the test's (client) thread
  bool full;    // the long record
  uint32_t state;
  std::string name;
  uint32_t total;
  uint32_t done;
};
std::mutex g_progress_mu;
std::vector<ProgressEntry> g_progress;
std::thread::id g_client_thread;

template <class R>
void Record(const R& p, bool full) {
  std::lock_guard<std::mutex> lock(g_progress_mu);
  g_progress.push_back({std::this_thread::get_id() == g_client_thread, full, p.state, GetText(p.name),
                        p.total, p.done});
}
void RecordShort(QKCOMM_TransProgress p) { Record(p, false); }
void RecordLong(QKCOMM_TransProgress2 p) { Record(p, true); }

struct SideProgress {
  std::vector<uint32_t> states;  // repeats folded
  std::set<std::string> names;
  std::set<uint32_t> totals;
  uint32_t done_when_moved = 0;  // done of the last sending/receiving record
  uint32_t last_done = 0;
};

SideProgress ProgressOf(bool client, bool full) {
  std::lock_guard<std::mutex> lock(g_progress_mu);
  SideProgress out;
  for (const ProgressEntry& e : g_progress) {
    if (e.client != client || e.full != full) continue;
    if (out.states.empty() || out.states.back() != e.state) out.states.push_back(e.state);
    out.names.insert(e.name);
    out.totals.insert(e.total);
    if (e.state <= QKPROGRESS_RECEIVING) out.done_when_moved = e.done;
    out.last_done = e.done;
  }
  return out;
}

// Each side's records follow the transfer: moving (0 or 1), storing (2),
// then done (3, or 6 for a received drive image); totals are the announced
// size; the short name is cut at 15 bytes, a log-file marker is skipped.
TEST_F(TransferFixture, ProgressStatesTotalsAndNames) {
  g_client_thread = std::this_thread::get_id();
  RegistCallback(&RecordShort);
  RegistCallback2(&RecordLong);
  struct Case {
    const char* what;
    std::function<QKCOMM_RESULT()> run;
    std::string client_name, server_name;
    uint32_t total;
    std::vector<uint32_t> client_states, server_states;
  };
  const std::string data = MixedData(5000, 3);
  WriteFile(Dir("local") + "progress-of-a-long-name.bin", data);
  WriteFile(Dir("local") + "log.img", std::string(4, '\0'));  // padding only: converts to nothing
  WriteFile(Dir("cli_send") + "drive1.img", data);
  auto put = [this](const std::string& local, const char* remote, int32_t size) {
    return [this, local, remote, size] {
      ReqPutFile req;
      req.local_name = Dir("local") + local;
      req.name.Set(remote);
      req.size = size;
      return Run(req);
    };
  };
  const Case cases[] = {
      {"file", put("progress-of-a-long-name.bin", "REMOTE-WITH-LONG-NAME.BIN", 5000),
       "progress-of-a-long-name.bin", "REMOTE-WITH-LONG-NAME.BIN", 5000, {0, 2, 3}, {1, 2, 3}},
      {"log file", put("log.img", "_l0gfile_LOG.TXT", 4), "log.img", "LOG.TXT", 4, {0, 2, 3}, {1, 2, 3}},
      {"drive image",
       [this] {
         ReqPutDriveImage req;
         req.drive = 1;
         return Run(req);
       },
       "Drive 1", "Drive 1", 5000, {0, 2, 3}, {1, 2, 6}},
      {"parameters",
       [this] {
         ReqPutParam req;
         const uint8_t block[4] = {1, 2, 3, 4};
         EXPECT_TRUE(req.SetBlock(block, sizeof block));
         return Run(req);
       },
       "System parameter", "System parameter", 1, {2, 3}, {2, 3}},
  };
  Connect(256, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(g_progress_mu);
      g_progress.clear();
    }
    ASSERT_EQ(c.run(), QKCOMM_OK);
    // A drive-image receiver reports its end after the sender's final answer.
    auto server_ended = [&] {
      const std::vector<uint32_t> states = ProgressOf(false, true).states;
      return !states.empty() && states.back() == c.server_states.back();
    };
    for (int i = 0; i < 200 && !server_ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (bool client : {true, false}) {
      SCOPED_TRACE(client ? "client" : "server");
      const std::string& name = client ? c.client_name : c.server_name;
      const SideProgress shorter = ProgressOf(client, false);
      const SideProgress full = ProgressOf(client, true);
      EXPECT_EQ(shorter.states, client ? c.client_states : c.server_states);
      EXPECT_EQ(full.states, shorter.states);
      EXPECT_EQ(shorter.names, std::set<std::string>{name.substr(0, 15)});
      EXPECT_EQ(full.names, std::set<std::string>{name});
      EXPECT_EQ(shorter.totals, std::set<uint32_t>{c.total});
      EXPECT_EQ(full.totals, std::set<uint32_t>{c.total});
      if (c.total != 1) {
        EXPECT_EQ(shorter.done_when_moved, c.total);
        EXPECT_EQ(full.last_done, c.total);
      }
    }
  }
  RegistCallback(nullptr);
  RegistCallback2(nullptr);
}

// The delivery callback's view of one final record.
struct Delivered {
  bool client;  // the receiving side was the test's (client) thread
  uint32_t state;
  bool both_alike;         // the long and the short record say the same
  std::size_t peer_ended;  // records of the other side's end seen by then
};
std::vector<Delivered> g_delivered;
std::atomic<bool> g_take{true};

bool OnDelivery(const QKCOMM_TransProgress2* full, const QKCOMM_TransProgress* brief) {
  const bool client = std::this_thread::get_id() == g_client_thread;
  const bool alike = full != nullptr && brief != nullptr && full->state == brief->state &&
                     full->done == brief->done && full->total == brief->total;
  {
    std::lock_guard<std::mutex> lock(g_progress_mu);
    std::size_t peer_ended = 0;
    for (const ProgressEntry& e : g_progress)
      if (e.client != client && (e.state == QKPROGRESS_DONE || e.state == QKPROGRESS_FAILED)) ++peer_ended;
    g_delivered.push_back({client, full ? full->state : brief->state, alike, peer_ended});
  }
  // Taken or not, the records travel on as reports.
  if (full) RecordLong(*full);
  if (brief) RecordShort(*brief);
  return g_take.load();
}

// A received file or drive image is answered OK only once its final record
// was taken; one nobody took fails at both ends with QKCOMM_INCOMPLETE and
// is reported failed. A drive image's "stored" goes out once, before the
// sender hears the result.
TEST_F(TransferFixture, OnlyAFileSomeoneTookIsAnsweredOk) {
  g_client_thread = std::this_thread::get_id();
  RegistCallback(&RecordShort);
  RegistCallback2(&RecordLong);
  RegistDeliveryCallback(&OnDelivery);
  WriteFile(Dir("local") + "up.bin", MixedData(3000, 1));
  WriteFile(Dir("local") + "log.img", std::string(4, '\0'));  // converts to nothing
  WriteFile(Dir("cli_send") + "drive1.img", MixedData(2000, 2));
  WriteFile(Dir("cli_send") + "drive3.img", std::string(4, '\0'));
  WriteFile(Dir("srv_send") + "DOWN.BIN", MixedData(1000, 3));
  auto image = [this](uint8_t drive) {
    return [this, drive] {
      ReqPutDriveImage req;
      req.drive = drive;
      return Run(req);
    };
  };
  struct Case {
    const char* what;
    std::function<QKCOMM_RESULT()> run;
    bool received_by_client;
    uint32_t end_state;
    std::string stored;  // the file a taken transfer leaves on the receiving side
  } cases[] = {
      {"file", [this] { return Put(Dir("local") + "up.bin", "UP.BIN"); }, false, QKPROGRESS_DONE,
       Dir("srv_recv") + "UP.BIN"},
      {"log file", [this] { return Put(Dir("local") + "log.img", "_l0gfile_LOG.TXT"); }, false,
       QKPROGRESS_DONE, ""},
      {"drive image", image(1), false, QKPROGRESS_IMAGE_STORED, PcTempFolder() + "/drive1.img"},
      {"log drive image", image(3), false, QKPROGRESS_IMAGE_STORED, ""},
      {"get", [this] { return Get("DOWN.BIN", Dir("local") + "down.bin"); }, true, QKPROGRESS_DONE,
       Dir("local") + "down.bin"},
  };
  Connect(512, 0);
  for (bool take : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (take ? ", taken" : ", not taken"));
      {
        std::lock_guard<std::mutex> lock(g_progress_mu);
        g_progress.clear();
        g_delivered.clear();
      }
      if (!c.stored.empty()) ::unlink(c.stored.c_str());
      g_take = take;
      EXPECT_EQ(c.run(), take ? QKCOMM_OK : QKCOMM_INCOMPLETE);
      // Both sides' last records, so none comes late into the next case:
      // the receiver's end (or failure), the sender's done or failed.
      const uint32_t last = take ? c.end_state : QKPROGRESS_FAILED;
      auto both_ended = [&] {
        const std::vector<uint32_t> receiver = ProgressOf(c.received_by_client, true).states;
        const std::vector<uint32_t> sender = ProgressOf(!c.received_by_client, true).states;
        return !receiver.empty() && receiver.back() == last && !sender.empty() &&
               (sender.back() == QKPROGRESS_DONE || sender.back() == QKPROGRESS_FAILED);
      };
      for (int i = 0; i < 1000 && !both_ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard<std::mutex> lock(g_progress_mu);
      ASSERT_EQ(g_delivered.size(), 1u);
      const Delivered& d = g_delivered[0];
      EXPECT_EQ(d.client, c.received_by_client);
      EXPECT_EQ(d.state, c.end_state);
      EXPECT_TRUE(d.both_alike);
      if (!c.received_by_client) {
        EXPECT_EQ(d.peer_ended, 0u);  // the sender still waits for its answer
      }
      std::vector<uint32_t> after;  // the receiver's records from the final one on
      bool seen = false;
      for (const ProgressEntry& e : g_progress) {
        if (e.client != c.received_by_client || !e.full) continue;
        seen = seen || e.state == c.end_state;
        if (seen) after.push_back(e.state);
      }
      const std::vector<uint32_t> expected =
          take ? std::vector<uint32_t>{c.end_state} : std::vector<uint32_t>{c.end_state, QKPROGRESS_FAILED};
      EXPECT_EQ(after, expected);
      if (take && !c.stored.empty()) {
        EXPECT_TRUE(Exists(c.stored));
      }
    }
  }
  RegistDeliveryCallback(nullptr);
  RegistCallback(nullptr);
  RegistCallback2(nullptr);
}

// One machine per connection: a second start builds nothing.
TEST_F(TransferFixture, BusyMachineSlotBuildsNothing) {
  CommClient first(nullptr, nullptr);
  CommClient second(nullptr, nullptr);
  first.StartDriveFormatRecv();
  EXPECT_TRUE(TransferSlotInUse());
  second.StartDriveFormatRecv();
  EXPECT_EQ(second.GetMachine(), nullptr);
  EXPECT_EQ(second.GetResult(), QKCOMM_OTHER);
  EXPECT_EQ(first.GetResult(), QKCOMM_NOTINITIALISED);  // no transport to wait on
  EXPECT_FALSE(TransferSlotInUse());
  second.StartDriveFormatRecv();
  EXPECT_NE(second.GetMachine(), nullptr);
  EXPECT_EQ(second.GetResult(), QKCOMM_NOTINITIALISED);
}

}  // namespace
