// Transfers against a terminal played by the test byte by byte: broken
// packet streams, compact file lists, and the two exchanges in which the PC
// meets a real terminal rather than its own other end (a get from a log
// drive, a terminal's log-file put).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "commcore/comm_context.h"
#include "commcore/fileservice/file_lib.h"
#include "commcore/message/connect_messages.h"
#include "commcore/message/file_messages.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/terminal/tests/transfer_test_util.h"
#include "commcore/terminal/transfer_machines.h"

namespace {

using qktest::Exists;
using qktest::I32At;
using qktest::Le16;
using qktest::Le32;
using qktest::ReadFile;
using qktest::ResCommonBytes;
using qktest::RlePacket;
using qktest::U16At;

// What the log-image converter was given.
std::mutex g_conv_mu;
// Filled by RecordingConverter and cleared in each fixture's SetUp. Every access holds g_conv_mu,
// because the converter runs on the endpoint's side while the test body reads the vector on the
// main thread.
std::vector<std::string> g_converted;
// Copies the image file's contents at the moment of the call, so a test can compare them after the
// file is gone. The other two arguments are ignored, and it returns 1 in every case.
int RecordingConverter(const std::string& image, const std::string&, uint32_t) {
  std::lock_guard<std::mutex> lock(g_conv_mu);
  g_converted.push_back(ReadFile(image));
  return 1;
}

std::string Wire(CMessage& m) { return qktest::Wire(m); }

// A block counts as a final answer only when it is exactly 8 bytes, its first 16-bit field is 1,
// its second (the sequence slot) is 0, and the 32-bit value at offset 4 equals result. Any other
// shape or result gives false.
bool IsFinal(const std::string& block, int32_t result) {
  return block.size() == 8 && U16At(block, 0) == 1 && U16At(block, 2) == 0 && I32At(block, 4) == result;
}

// A PC server endpoint and a scripted terminal.
class ServerSide : public ::testing::Test {
 protected:
  // TMPDIR is pointed at the fixture's root so that temporary files the endpoint makes land inside
  // it. The old value is saved for TearDown, and the recorder is installed for both converters.
  void SetUp() override {
    previous_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", root_.path().c_str(), 1);
    {
      std::lock_guard<std::mutex> lock(g_conv_mu);
      g_converted.clear();
    }
    SetLogImageConvertersForTest(&RecordingConverter, &RecordingConverter);
  }
  // The server is force-stopped and joined only if Start ran; a joinable std::thread left to its
  // destructor would terminate the process. TMPDIR is unset when it was empty or absent before
  // SetUp.
  void TearDown() override {
    if (server_thread_.joinable()) {
      server_->StopForce();
      server_thread_.join();
    }
    SetLogImageConvertersForTest(nullptr, nullptr);
    if (previous_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", previous_tmpdir_.c_str(), 1);
    }
  }

  // With the default mask of 3 a drive-image put is refused outright, while 0 lets it through (see
  // the drive-image test). Listen and Accept run on the server thread inside its own context
  // scope, and Link then connects the scripted end.
  void Start(int refusal_mask = 3) {
    server_ = std::make_unique<CommServer>(&pipe_.server(), nullptr);
    server_->NotifyDefaultPath(root_.path() + "/", root_.path() + "/");
    server_->SetRecvLevel(refusal_mask);
    server_thread_ = std::thread([this] {
      CommContext::Scope scope(server_ctx_);
      if (server_->Listen(5) == QKCOMM_OK) server_->Accept(5);
    });
    terminal_.Link();
  }

  // The body is serialised as a put-file request and only its first byte is overwritten with id.
  // This lets the same body serve MSG_REQ_PUT_LOG_FILE.
  std::string PutRequest(int32_t size, const char* name, uint16_t id = MSG_REQ_PUT_FILE) {
    ReqPutFile put;
    put.size = size;
    put.name.Set(name);
    std::string w = Wire(put);
    w[0] = static_cast<char>(id);
    return w;
  }

  // Members are built in declaration order, so root_ exists before anything that uses its path and
  // is destroyed last.
  qk::ScopedTempDir root_{"qkscript"};
  std::string previous_tmpdir_;
  qktest::PipePair pipe_;
  // terminal_ takes pipe_.client(), so it must stay declared after pipe_.
  qktest::ScriptedTerminal terminal_{pipe_.client()};
  CommContext server_ctx_;
  std::unique_ptr<CommServer> server_;
  std::thread server_thread_;
};

TEST_F(ServerSide, BrokenPacketStreamsEndWithTheirResult) {
  Start();
  const std::string data(100, 'd');
  struct Case {
    const char* what;
    int32_t size;
    std::vector<std::string> blocks;
    int32_t final_result;
  };
  // Expected outcomes are as follows. A first packet numbered 1 ends with QKCOMM_OTHER. A common
  // answer in place of a packet passes its own result through. Data that is short, overshooting or
  // mis-counted ends with QKCOMM_INCOMPLETE. A size of -5 fails with no packets read.
  const Case cases[] = {
      {"out of order", 100, {RlePacket(1, data)}, QKCOMM_OTHER},
      {"answer instead of packet", 100, {ResCommonBytes(0, QKCOMM_CONVERT_FAILED)}, QKCOMM_CONVERT_FAILED},
      {"success before all data", 100, {RlePacket(0, data.substr(0, 40)), ResCommonBytes(0, 0)}, QKCOMM_INCOMPLETE},
      {"overshoot", 60, {RlePacket(0, data)}, QKCOMM_INCOMPLETE},
      {"count that lies", 100, {RlePacket(0, data, 99)}, QKCOMM_INCOMPLETE},
      {"negative size", -5, {}, QKCOMM_INCOMPLETE},
      // Ends the connection: the last case.
      {"other message", 100, {Le16(MSG_RES_GET_FILE) + std::string(10, '\0')}, QKCOMM_NETDOWN},
  };
  // Each failure leaves the connection serving (the last one ends it).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round first proves the connection still serves. It does a good 100-byte put in two
    // packets of 50 bytes and checks both the final 0 and the stored file.
    terminal_.Send(PutRequest(100, "GOOD.BIN"));
    terminal_.Send(RlePacket(0, data.substr(0, 50)));
    terminal_.Send(RlePacket(1, data.substr(50)));
    EXPECT_TRUE(IsFinal(terminal_.RecvSkippingWorking(), 0));
    EXPECT_EQ(ReadFile(root_.path() + "/GOOD.BIN"), data);
    terminal_.Send(PutRequest(c.size, "BROKEN.BIN"));
    for (const std::string& b : c.blocks) terminal_.Send(b);
    std::string got = terminal_.RecvSkippingWorking();
    EXPECT_TRUE(IsFinal(got, c.final_result));
    // A failed put must leave no partial file behind.
    EXPECT_FALSE(Exists(root_.path() + "/BROKEN.BIN"));
  }
}

// A terminal hands over a log file: the PC runs the drive-image receiver,
// answers first and then waits for the terminal's own final answer.
TEST_F(ServerSide, TerminalPutsALogFile) {
  Start();
  const std::string image = "log-image-bytes";
  // The announced size is 15, the length of image, and the whole image goes in packet 0.
  terminal_.Send(PutRequest(static_cast<int32_t>(image.size()), "_l4gfile_SALES.DAT", MSG_REQ_PUT_LOG_FILE));
  terminal_.Send(RlePacket(0, image));
  // The PC's final answer arrives only after the converter has run, so the recorded image can be
  // checked right away.
  EXPECT_TRUE(IsFinal(terminal_.RecvSkippingWorking(), 0));
  {
    std::lock_guard<std::mutex> lock(g_conv_mu);
    ASSERT_EQ(g_converted.size(), 1u);
    EXPECT_EQ(g_converted[0], image);
  }
  // This is the terminal's own final answer. The server waits for it before it takes another
  // request.
  terminal_.Send(ResCommonBytes(0, 0));
  // The server is free again for the next request.
  ReqRemoveFile remove;
  remove.name.Set("NOTHERE.TXT");
  terminal_.Send(remove);
  std::string answer = terminal_.RecvSkippingWorking();
  ASSERT_EQ(answer.size(), 8u);
  EXPECT_EQ(I32At(answer, 4), QKCOMM_FILENOTFOUND);
}

TEST_F(ServerSide, DriveImageAboveThirteenFailsWithItsFinalAnswer) {
  // Mask 0 lets drive-image puts through, so drive 14 reaches the receiver instead of being
  // refused.
  Start(0);
  ReqPutDriveImage put;
  put.drive = 14;
  put.size = 100;
  terminal_.Send(put);
  std::string answer = terminal_.RecvSkippingWorking();
  ASSERT_EQ(answer.size(), 8u);
  // The first answer echoes the request's sequence number with result 0, and the failing final
  // follows without any packet being read.
  EXPECT_EQ(U16At(answer, 2), put.GetSeq());
  EXPECT_EQ(I32At(answer, 4), 0);
  // No packet was read: the failure comes at once.
  EXPECT_TRUE(IsFinal(terminal_.RecvSkippingWorking(), QKCOMM_INCOMPLETE));
  terminal_.Send(ResCommonBytes(0, QKCOMM_INCOMPLETE));
  // Refused outright with the default refusal mask.
  server_->SetRecvLevel(3);
  ReqPutDriveImage refused;
  refused.drive = 1;
  refused.size = 10;
  terminal_.Send(refused);
  answer = terminal_.RecvSkippingWorking();
  ASSERT_EQ(answer.size(), 8u);
  EXPECT_EQ(I32At(answer, 4), QKCOMM_REFUSED);
}

TEST_F(ServerSide, GetFileChecksTheRequestersSpace) {
  Start();
  qktest::WriteFile(root_.path() + "/SRC.TXT", std::string(500, 's'));
  struct Case {
    int32_t free_bytes;
    const char* name;
    int32_t result;
  };
  // SRC.TXT holds 500 bytes, so free space of 0 or 499 is too small and gives QKCOMM_BIGDATA. A
  // name that climbs out of the root with "../" is reported as not found, like a missing file.
  const Case cases[] = {{0, "SRC.TXT", QKCOMM_BIGDATA},
                        {499, "SRC.TXT", QKCOMM_BIGDATA},
                        {100000, "MISSING.TXT", QKCOMM_FILENOTFOUND},
                        {100000, "../SRC.TXT", QKCOMM_FILENOTFOUND}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free_bytes);
    ReqGetFile get;
    get.free_bytes = c.free_bytes;
    get.name.Set(c.name);
    terminal_.Send(get);
    std::string answer = terminal_.RecvSkippingWorking();
    // A get answer is 12 bytes and carries its result at offset 8.
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(U16At(answer, 0), MSG_RES_GET_FILE);
    EXPECT_EQ(U16At(answer, 2), get.GetSeq());
    EXPECT_EQ(I32At(answer, 8), c.result);
  }
}

// A PC client endpoint and a scripted terminal on a thread of its own.
class ClientSide : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", root_.path().c_str(), 1);
    {
      std::lock_guard<std::mutex> lock(g_conv_mu);
      g_converted.clear();
    }
    SetLogImageConvertersForTest(&RecordingConverter, &RecordingConverter);
    client_.NotifyDefaultPath(root_.path() + "/", root_.path() + "/");
    // The client end is connected before any test body starts its script thread.
    pipe_.client().Connect(0);
  }
  void TearDown() override {
    // The script thread is joined here too, in case a test returned before its own join.
    if (script_.joinable()) script_.join();
    SetLogImageConvertersForTest(nullptr, nullptr);
    if (previous_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", previous_tmpdir_.c_str(), 1);
    }
  }

  // The request's sequence number from the first block the client sent.
  template <class F>
  void Script(F body) {
    // body is copied into the thread and given terminal_.
    script_ = std::thread([this, body] { body(terminal_); });
  }

  qk::ScopedTempDir root_{"qkscriptc"};
  std::string previous_tmpdir_;
  qktest::PipePair pipe_;
  qktest::ScriptedTerminal terminal_{pipe_.server()};
  CommContext client_ctx_;
  // scope_ is declared after client_ctx_ and before client_, so the client is built and used
  // inside that context on the main thread.
  CommContext::Scope scope_{client_ctx_};
  CommClient client_{&pipe_.client(), nullptr};
  std::thread script_;
  // The flag is atomic because the script thread sets it while the main thread reads it after the
  // join.
  std::atomic<bool> terminal_final_seen_{false};
};

// A get from drive 3 is a drive-image receive: the PC answers, then waits
// for the terminal's second final answer.
TEST_F(ClientSide, GetFromALogDriveWaitsForTheSecondFinalAnswer) {
  // The 5000 bytes go as packet 0 with 4000 bytes and packet 1 with 1000.
  const std::string image(5000, 'L');
  Script([&](qktest::ScriptedTerminal& t) {
    std::string req = t.Recv();
    ASSERT_GE(req.size(), 8u);
    ASSERT_EQ(U16At(req, 0), MSG_REQ_GET_FILE);
    ResGetFile answer;
    answer.SetSeq(U16At(req, 2));
    answer.size = static_cast<uint32_t>(image.size());
    answer.result = 0;
    t.Send(answer);
    t.Send(RlePacket(0, image.substr(0, 4000)));
    t.Send(RlePacket(1, image.substr(4000)));
    // The PC sends its final answer first, and only then does the terminal send its own.
    if (IsFinal(t.Recv(), 0)) terminal_final_seen_ = true;
    t.Send(ResCommonBytes(0, 0));
  });
  ReqGetFile get;
  get.name.Set("3:LOG.DAT");
  get.local_name = "log.txt";
  // Execute returns QKCOMM_WOULDBLOCK, and the outcome of the whole exchange comes from GetResult.
  ASSERT_EQ(get.Execute(&client_, 5), QKCOMM_WOULDBLOCK);
  EXPECT_EQ(client_.GetResult(), QKCOMM_OK);
  script_.join();
  EXPECT_TRUE(terminal_final_seen_);
  std::lock_guard<std::mutex> lock(g_conv_mu);
  ASSERT_EQ(g_converted.size(), 1u);
  EXPECT_EQ(g_converted[0], image);
}

TEST_F(ClientSide, AnnouncedSizeOfTwoGigabytesFailsAtOnce) {
  Script([&](qktest::ScriptedTerminal& t) {
    std::string req = t.Recv();
    ResGetFile answer;
    answer.SetSeq(U16At(req, 2));
    // 0x80000000 is 2^31, one more than the largest int32_t. The client fails before any packet,
    // sends a final QKCOMM_INCOMPLETE and creates no local file.
    answer.size = 0x80000000u;
    answer.result = 0;
    t.Send(answer);
    if (IsFinal(t.Recv(), QKCOMM_INCOMPLETE)) terminal_final_seen_ = true;
  });
  ReqGetFile get;
  get.name.Set("HUGE.BIN");
  get.local_name = "huge.bin";
  ASSERT_EQ(get.Execute(&client_, 5), QKCOMM_WOULDBLOCK);
  EXPECT_EQ(client_.GetResult(), QKCOMM_INCOMPLETE);
  script_.join();
  EXPECT_TRUE(terminal_final_seen_);
  EXPECT_FALSE(Exists(root_.path() + "/huge.bin"));
}

// Seven records sent as 196 bytes of compact records arrive as seven full
// records; a peer announcing more records than the area holds fills only
// the area.
TEST_F(ClientSide, FileListsCompactAndOversized) {
  struct Case {
    uint16_t count;
    bool compact;
  };
  for (const Case c : {Case{7, true}, Case{200, false}, Case{200, true}}) {
    // The trace reads as count*10+compact, for example 71 for the first case and 2000 or 2001 for
    // the others.
    SCOPED_TRACE(c.count * 10 + c.compact);
    std::string records;
    for (uint16_t i = 0; i < c.count; ++i) {
      char name[17] = {};
      // The 14-character name is zero-padded to the 16 bytes copied into each record.
      std::snprintf(name, sizeof name, "2:F%04u   .DAT", i);
      // The date is a 16-bit year followed by bytes that the checks below read as month 1, hour 3
      // and minute 4.
      std::string date = Le16(2024) + std::string{1, 2, 3, 4, 0, 0};
      if (c.compact) {
        // Compact records are 4+16+8 = 28 bytes, so 7 of them make 196 bytes. Full records add 24
        // zero bytes and take 52 bytes each.
        records += Le32(1000u + i) + std::string(name, 16) + date;
      } else {
        records += Le32(1000u + i) + std::string(name, 16) + std::string(24, '\0') + date;
      }
    }
    Script([&](qktest::ScriptedTerminal& t) {
      std::string req = t.Recv();
      ResFindFile answer;
      answer.SetSeq(U16At(req, 2));
      answer.count = c.count;
      answer.free_bytes = 4096;
      t.Send(answer);
      uint16_t number = 0;
      // Records go in packets of at most 8000 bytes. For example, 200 full records make 10400
      // bytes, sent as packets 0 and 1 of 8000 and 2400.
      for (std::size_t at = 0; at < records.size(); at += 8000)
        t.Send(RlePacket(number++, records.substr(at, 8000)));
      if (IsFinal(t.Recv(), 0)) terminal_final_seen_ = true;
    });
    uint16_t count = 0;
    uint32_t free_bytes = 0;
    std::vector<QKCOMM_FileInfo> area(kMaxFileListRecords + 1);
    // One extra element past the area is filled with 0x5A as a guard.
    std::memset(&area[kMaxFileListRecords], 0x5A, sizeof(QKCOMM_FileInfo));
    client_.BindFindFileOutputs(&count, &free_bytes, area.data());
    ReqFindFile find;
    ASSERT_EQ(find.Execute(&client_, 5), QKCOMM_WOULDBLOCK);
    EXPECT_EQ(client_.GetResult(), QKCOMM_OK);
    script_.join();
    EXPECT_TRUE(terminal_final_seen_);
    // The flag is reset so the next case proves its own final answer.
    terminal_final_seen_ = false;
    // The stored count is the announced one, capped at the area's size.
    EXPECT_EQ(count, c.count < kMaxFileListRecords ? c.count : kMaxFileListRecords);
    EXPECT_EQ(free_bytes, 4096u);
    EXPECT_EQ(area[0].size, 1000u);
    EXPECT_STREQ(area[0].name, "2:F0000   .DAT");
    EXPECT_EQ(area[0].year, 2024);
    EXPECT_EQ(area[0].month, 1);
    EXPECT_EQ(area[0].minute, 4);
    const std::size_t last = (count < kMaxFileListRecords ? count : kMaxFileListRecords) - 1;
    EXPECT_EQ(area[last].size, 1000u + last);
    EXPECT_EQ(area[last].hour, 3);
    // Nothing past the area was touched.
    const auto* guard = reinterpret_cast<const uint8_t*>(&area[kMaxFileListRecords]);
    for (std::size_t i = 0; i < sizeof(QKCOMM_FileInfo); ++i) ASSERT_EQ(guard[i], 0x5A);
  }
}

// A deflate sender whose source ends early tells the peer at once.
class ShortSourceSender : public Fortune {
 public:
  ShortSourceSender(CommTerm* term, long announced, std::string data)
      : Fortune(term, announced), data_(std::move(data)) {}
  QKCOMM_RESULT Run() override {
    StartProgress("short");
    struct Source : DataIterator {
      std::string d;
      std::size_t at = 0;
      long Read(void* b, long cap) override {
        // Each Read returns at most cap bytes and returns 0 once the string is used up. The Write
        // below returns -1 because this source is only read.
        long n = std::min<long>(cap, static_cast<long>(d.size() - at));
        std::memcpy(b, d.data() + at, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        return n;
      }
      long Write(const void*, long) override { return -1; }
    } source;
    source.d = data_;
    SendLoop(&source, false);
    // After the short send loop it waits for the peer's final answer and returns whatever result_
    // holds.
    WaitFinal(QKPROGRESS_DONE);
    return result_;
  }

 private:
  std::string data_;
};

TEST_F(ClientSide, ShortDeflateSourceSendsAFailingFinalAtOnce) {
  std::atomic<int> packets{0};
  Script([&](qktest::ScriptedTerminal& t) {
    for (;;) {
      std::string b = t.Recv(3);
      // An empty block from Recv ends the script.
      if (b.empty()) return;
      if (U16At(b, 0) == MSG_TRANS_DEFLATE_DATA) {
        ++packets;
        continue;
      }
      // The first block that is not a deflate packet must be the failing final. The script answers
      // it with its own final and stops.
      if (IsFinal(b, QKCOMM_INCOMPLETE)) terminal_final_seen_ = true;
      t.Send(ResCommonBytes(0, QKCOMM_INCOMPLETE));
      return;
    }
  });
  ShortSourceSender sender(&client_, 5000, std::string(3000, 'x'));
  client_.SetMachine(&sender, nullptr);
  EXPECT_EQ(client_.GetResult(), QKCOMM_INCOMPLETE);
  script_.join();
  EXPECT_TRUE(terminal_final_seen_);
  EXPECT_GE(packets.load(), 1);
}

// A long store keeps the waiting peer alive with "still working" answers.
class SlowStoreReceiver : public Fortune {
 public:
  explicit SlowStoreReceiver(CommTerm* term) : Fortune(term, 0) {}
  // Each tick sends one "still working" answer with QKCOMM_WOULDBLOCK and counts it.
  void Tick() override {
    ++ticks;
    ResCommon working(nullptr, QKCOMM_WOULDBLOCK);
    term_->SendMess(&working);
  }
  QKCOMM_RESULT Run() override {
    StartProgress("slow");
    // The store sleeps 2300 ms inside RunPumped, which leaves time for about two ticks at one per
    // second. The test allows 1 to 3.
    const bool stored = RunPumped([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2300));
      return true;
    });
    result_ = stored ? QKCOMM_OK : QKCOMM_INCOMPLETE;
    SendFinal(result_);
    return result_;
  }
  std::atomic<int> ticks{0};
};

TEST_F(ClientSide, LongStoreTicksAtMostOncePerSecond) {
  std::atomic<int> working{0};
  Script([&](qktest::ScriptedTerminal& t) {
    for (;;) {
      std::string b = t.Recv(5);
      if (b.empty()) return;
      // A "still working" answer is 8 bytes with QKCOMM_WOULDBLOCK at offset 4.
      if (b.size() == 8 && I32At(b, 4) == QKCOMM_WOULDBLOCK) {
        ++working;
        continue;
      }
      if (IsFinal(b, 0)) terminal_final_seen_ = true;
      return;
    }
  });
  SlowStoreReceiver receiver(&client_);
  client_.SetMachine(&receiver, nullptr);
  EXPECT_EQ(client_.GetResult(), QKCOMM_OK);
  script_.join();
  EXPECT_TRUE(terminal_final_seen_);
  EXPECT_GE(working.load(), 1);
  EXPECT_LE(working.load(), 3);
  // Every tick reached the terminal as exactly one working block.
  EXPECT_EQ(working.load(), receiver.ticks.load());
}

}  // namespace
