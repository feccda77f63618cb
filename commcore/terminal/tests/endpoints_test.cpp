// A client and a server endpoint in one process, on two threads with a
// connection context each, joined by an in-memory message pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "commcore/comm_context.h"
#include "commcore/message/connect_messages.h"
#include "commcore/message/msg_service.h"
#include "commcore/message/res_common.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/terminal/tests/pipe_transport.h"
#include "commcore/terminal/tests/terminal_test_util.h"
#include "platform/tempfile.h"

namespace {

using Clock = std::chrono::steady_clock;

class Endpoints : public ::testing::Test {
 protected:
  // A server still in Listen or Accept is stopped and joined before the fixture goes. The plug-in
  // folder and update handlers are process-wide, so both go back to empty for the next test.
  void TearDown() override {
    if (server_thread_.joinable()) {
      server_->StopForce();
      server_thread_.join();
    }
    UserPlugin::SetFolderForTesting("");
    SetUpdateQueryHandlers(UpdateQueryHandlers{});
  }

  // Builds the server (loading the plug-in now) and runs Listen, then Accept
  // when Listen served a connect, on a thread of its own.
  void StartServer(long timeout = 10) {
    // A fresh server per call lets a test start it again after JoinServer; both default paths are
    // the temp folder.
    server_ = std::make_unique<CommServer>(&pipe_.server(), nullptr);
    server_->NotifyDefaultPath(folder_.path() + "/", folder_.path() + "/");
    server_thread_ = std::thread([this, timeout] {
      // The server thread opens its own context; client_scope_ covers only the test thread.
      CommContext::Scope scope(server_ctx_);
      listen_result_ = server_->Listen(timeout);
      // Accept runs only when Listen returned OK; otherwise accept_result_ keeps its starting 1.
      if (listen_result_ == QKCOMM_OK) accept_result_ = server_->Accept(timeout);
      server_done_ = true;
    });
  }

  void JoinServer() { server_thread_.join(); }

  QKCOMM_RESULT Connect() {
    ReqConnect req;
    return req.Execute(&client_, 5);
  }

  qktest::PipePair pipe_;
  qk::ScopedTempDir folder_{"qkep"};
  CommContext server_ctx_;
  CommContext client_ctx_;
  // Declared before client_, so the client context is already open when the client is built.
  CommContext::Scope client_scope_{client_ctx_};
  CommClient client_{&pipe_.client(), nullptr};
  std::unique_ptr<CommServer> server_;
  std::thread server_thread_;
  // 1 marks "not run" and matches none of the results the tests expect.
  std::atomic<QKCOMM_RESULT> listen_result_{1};
  std::atomic<QKCOMM_RESULT> accept_result_{1};
  std::atomic<bool> server_done_{false};
};

TEST_F(Endpoints, ConnectServeAndDisconnectWithoutPlugin) {
  StartServer();
  ASSERT_EQ(Connect(), QKCOMM_OK);
  EXPECT_EQ(client_.IsConnect(), 1);
  EXPECT_EQ(client_.GetRemoteID(), 0);  // the PC server's own id
  EXPECT_EQ(client_.GetProtocolVersion(), 512);
  EXPECT_EQ(client_.GetMaxSendSize(), 16384);

  ReqInitializeHT init;
  EXPECT_EQ(init.Execute(&client_, 5), QKCOMM_OK);
  // A ConDisconnect is answered OK and leaves the link up; the requests after it still succeed.
  ConDisconnect keep;
  EXPECT_EQ(keep.Execute(&client_, 5), QKCOMM_OK);
  ReqSendMessage msg;
  msg.value[0] = 1;
  msg.value[1] = 2;
  msg.value[2] = 3;
  // Without the plug-in, a user message is still answered OK.
  EXPECT_EQ(msg.Execute(&client_, 5), QKCOMM_OK);
  ReqSendData data;
  data.value = 10;
  for (std::size_t i = 0; i < data.block.size(); ++i) data.block[i] = static_cast<uint8_t>(i);
  auto before = data.block;
  // Without the plug-in, a data request is answered with result 0 and the block unchanged.
  EXPECT_EQ(data.Execute(&client_, 5), QKCOMM_OK);
  EXPECT_EQ(data.result, 0);
  EXPECT_EQ(data.block, before);
  // No update services installed: answered OTHER, the caller's record kept.
  ReqQuQuery query;
  QKCOMM_APP_INFO answer{};
  answer.version1 = 9;
  query.caller = &answer;
  EXPECT_EQ(query.Execute(&client_, 5), QKCOMM_OK);
  EXPECT_EQ(query.result, QKCOMM_OTHER);

  ReqDisconnect bye;
  // The disconnect request ends the client's link and the server's Accept, both with OK.
  EXPECT_EQ(bye.Execute(&client_, 5), QKCOMM_OK);
  EXPECT_EQ(client_.IsConnect(), 0);
  JoinServer();
  EXPECT_EQ(listen_result_, QKCOMM_OK);
  EXPECT_EQ(accept_result_, QKCOMM_OK);
  EXPECT_EQ(server_->GetRemoteID(), 0);
}

TEST_F(Endpoints, PluginAnswersUserMessagesAndData) {
  // QK_TEST_USERCB_DIR holds the test plug-in, which is loaded when StartServer builds the server.
  // The two handlers answer the update query and the system-update version request.
  UserPlugin::SetFolderForTesting(QK_TEST_USERCB_DIR);
  SetUpdateQueryHandlers(UpdateQueryHandlers{
      [](CommTerm*, const QKCOMM_APP_INFO& q, QKCOMM_APP_INFO* a) {
        *a = q;
        // The query handler echoes the record with version2 raised by one and returns 3, which
        // comes back as the request's result.
        a->version2 = static_cast<uint8_t>(q.version2 + 1);
        return 3;
      },
      [](CommTerm*, SysUpVersionRecord* r) {
        // Five bytes copy "1.02" with its terminator, so EXPECT_STREQ can read it.
        std::memcpy(r->version, "1.02", 5);
        r->word = 0x55;
        return QKCOMM_OK;
      }});
  StartServer();
  ASSERT_EQ(Connect(), QKCOMM_OK);

  ReqSendMessage msg;
  msg.value[0] = 1;
  msg.value[1] = 20;
  msg.value[2] = 300;
  // The plug-in's answer becomes the request's return value: 321 for 1, 20 and 300.
  EXPECT_EQ(msg.Execute(&client_, 5), 321);

  ReqSendData data;
  data.value = 10;
  for (std::size_t i = 0; i < data.block.size(); ++i) data.block[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(data.Execute(&client_, 5), QKCOMM_OK);
  // The answer is 10 + 1024, and the block comes back reversed: index 0 holds 1023 cut to eight
  // bits, index 1023 holds 0.
  EXPECT_EQ(data.result, 10 + 1024);
  EXPECT_EQ(data.block[0], static_cast<uint8_t>(1023));
  EXPECT_EQ(data.block[1023], 0);

  ReqQuQuery query;
  // version2 4 goes out; the handler raises it, so the caller's record gets 5.
  query.record.version2 = 4;
  QKCOMM_APP_INFO answer{};
  query.caller = &answer;
  EXPECT_EQ(query.Execute(&client_, 5), QKCOMM_OK);
  EXPECT_EQ(query.result, 3);
  EXPECT_EQ(answer.version2, 5);

  ReqGetSysUpFileVersion sysup;
  SysUpVersionRecord rec{};
  sysup.caller = &rec;
  EXPECT_EQ(sysup.Execute(&client_, 5), QKCOMM_OK);
  EXPECT_EQ(sysup.result, QKCOMM_OK);
  EXPECT_STREQ(rec.version, "1.02");
  EXPECT_EQ(rec.word, 0x55);

  ReqDisconnect bye;
  EXPECT_EQ(bye.Execute(&client_, 5), QKCOMM_OK);
  JoinServer();
}

TEST_F(Endpoints, PluginAbsentFromTheProgramFolderAnswersZero) {
  // Load looks in the folder set for testing. The temp folder has no plug-in, so Load fails and
  // both calls answer 0 with the block untouched.
  UserPlugin plugin;
  UserPlugin::SetFolderForTesting(folder_.path());
  EXPECT_FALSE(plugin.Load());
  uint8_t block[4] = {1, 2, 3, 4};
  EXPECT_EQ(plugin.Message(1, 2, 3), 0u);
  EXPECT_EQ(plugin.Data(1, block, 4), 0u);
  EXPECT_EQ(block[0], 1);
  // Pointed at the test plug-in's folder, the same object loads, and Message(1, 2, 3) answers 6.
  UserPlugin::SetFolderForTesting(QK_TEST_USERCB_DIR);
  EXPECT_TRUE(plugin.Load());
  EXPECT_EQ(plugin.Message(1, 2, 3), 6u);
}

// How a served connection ends, after a request that failed with
// FILENOTFOUND kept it going.
TEST_F(Endpoints, AcceptContinuesAfterFileNotFoundAndEndsByThePeer) {
  // A dropped link gives Accept NETDOWN, a disconnect request gives OK, and a stop request makes
  // Accept return the code it carries (INCOMPLETE here).
  enum class End { kLinkBreaks, kDisconnect, kStopServer };
  struct Case {
    End end;
    QKCOMM_RESULT result;
  };
  for (const Case& c : {Case{End::kLinkBreaks, QKCOMM_NETDOWN}, Case{End::kDisconnect, QKCOMM_OK},
                        Case{End::kStopServer, QKCOMM_INCOMPLETE}}) {
    SCOPED_TRACE(static_cast<int>(c.end));
    // The fixture is reused across cases: StartServer replaces server_ and the thread after the
    // previous JoinServer.
    StartServer();
    ASSERT_EQ(Connect(), QKCOMM_OK);
    ReqCompressFile compress;
    ASSERT_TRUE(SetText(compress.record.source, "missing.txt"));
    ASSERT_TRUE(SetText(compress.record.archive, "missing.zip"));
    ASSERT_TRUE(SetText(compress.record.entry, "missing.txt"));
    QKCOMM_COMPRESS_INFO out{};
    compress.caller = &out;
    // The request is answered OK with the failure in its result, and the next request shows that
    // Accept kept serving.
    EXPECT_EQ(compress.Execute(&client_, 5), QKCOMM_OK);
    EXPECT_EQ(compress.result, QKCOMM_FILENOTFOUND);
    ReqInitializeHT init;
    EXPECT_EQ(init.Execute(&client_, 5), QKCOMM_OK);  // still serving

    if (c.end == End::kLinkBreaks) {
      // Dropping the link from the client side, with no request, makes the server see a broken
      // link.
      client_.Disconnect(5);
    } else if (c.end == End::kDisconnect) {
      ReqDisconnect bye;
      EXPECT_EQ(bye.Execute(&client_, 5), QKCOMM_OK);
    } else {
      ReqStopServer stop(QKCOMM_INCOMPLETE);
      EXPECT_EQ(stop.Execute(&client_, 5), QKCOMM_OK);
      // The stop request is answered first, then the client drops the link.
      client_.Disconnect(5);
    }
    JoinServer();
    EXPECT_EQ(listen_result_, QKCOMM_OK);
    EXPECT_EQ(accept_result_, c.result);
  }
}

TEST_F(Endpoints, PeerNamesOfACompressStayInsideTheFolder) {
  {
    // A file one level above the served folder, which the peer names with a backslash relative
    // path.
    std::ofstream(folder_.path() + "/../qkep_outside.txt") << "secret";
  }
  StartServer();
  ASSERT_EQ(Connect(), QKCOMM_OK);
  ReqCompressFile compress;
  ASSERT_TRUE(SetText(compress.record.source, "..\\qkep_outside.txt"));
  ASSERT_TRUE(SetText(compress.record.archive, "out.zip"));
  ASSERT_TRUE(SetText(compress.record.entry, "x.txt"));
  EXPECT_EQ(compress.Execute(&client_, 5), QKCOMM_OK);
  // A source name that leaves the folder fails the compress with INCOMPLETE, and no archive is
  // written.
  EXPECT_EQ(compress.result, QKCOMM_INCOMPLETE);
  struct stat st;
  EXPECT_NE(stat((folder_.path() + "/out.zip").c_str(), &st), 0);
  // The file lies outside folder_, so folder_'s cleanup doesn't reach it.
  std::remove((folder_.path() + "/../qkep_outside.txt").c_str());
  ReqDisconnect bye;
  bye.Execute(&client_, 5);
  JoinServer();
}

TEST_F(Endpoints, DiscoveryOnlyAndWrongTerminalAreRefusedByTheServer) {
  struct Case {
    const char* what;
    uint16_t id;    // request identifier
    uint16_t wanted;
    QKCOMM_RESULT client;
  };
  // A discovery-only request is answered OK to the client, but Listen returns REFUSED and neither
  // end keeps the link. A connect for terminal 5 gets NOTFOUND because the server's id is 0.
  const Case cases[] = {
      {"discovery only", MSG_REQ_DISCOVERY, 0xFFFF, QKCOMM_OK},
      {"connect to terminal 5", MSG_REQ_CONNECT, 5, QKCOMM_NOTFOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartServer();
    std::unique_ptr<ReqConnect> req;
    // Both request kinds are held through a ReqConnect pointer, so they share the wanted_id and
    // Execute calls below.
    if (c.id == MSG_REQ_DISCOVERY) {
      req = std::make_unique<ReqDiscovery>(DISCOVERY_REQUEST_ONLY);
    } else {
      req = std::make_unique<ReqConnect>();
    }
    req->wanted_id = c.wanted;
    EXPECT_EQ(req->Execute(&client_, 5), c.client);
    JoinServer();
    EXPECT_EQ(listen_result_, QKCOMM_REFUSED);
    EXPECT_EQ(accept_result_, 1);  // no Accept
    EXPECT_EQ(pipe_.server().IsConnect(), 0);
    EXPECT_EQ(client_.IsConnect(), 0);
  }
}

TEST_F(Endpoints, PreConnectKindsAndDiscoveryWithVersion) {
  uint16_t id = 0xFFFF;
  // No server runs, so each PreConnect times out; the pipe records the kind asked for: 1 gives
  // DISCOVERY_ONLY, 0 gives DISCOVERY_CONNECT.
  EXPECT_EQ(client_.PreConnect(&id, 1, 5), QKCOMM_TIMEOUT);
  EXPECT_EQ(pipe_.client().last_kind, DISCOVERY_ONLY);
  EXPECT_EQ(client_.PreConnect(&id, 0, 5), QKCOMM_TIMEOUT);
  EXPECT_EQ(pipe_.client().last_kind, DISCOVERY_CONNECT);

  // The pipe now answers pre-connects itself with result 0 and id 42; ReqDiscovery2 takes the id
  // and the peer's version info from that answer.
  pipe_.client().preconnect_result = 0;
  pipe_.client().preconnect_id = 42;
  ReqDiscovery2 disc;
  EXPECT_EQ(disc.Execute(&client_, 5), QKCOMM_OK);
  EXPECT_EQ(pipe_.client().last_kind, DISCOVERY_WITH_VERSION);
  EXPECT_EQ(client_.GetRemoteID(), 42);
  EXPECT_EQ(client_.GetRemoteVersionInfo().head[0], 1);
  EXPECT_EQ(client_.GetRemoteVersionInfo().tail[47], 0xA0 + 47);
  EXPECT_EQ(pipe_.client().IsConnect(), 0);  // no link follows

  // A pre-connect answer of -3 makes the connect request REFUSED, and no link is made.
  pipe_.client().preconnect_result = -3;
  ReqConnect refused;
  EXPECT_EQ(refused.Execute(&client_, 5), QKCOMM_REFUSED);
  EXPECT_EQ(pipe_.client().IsConnect(), 0);
}

TEST_F(Endpoints, SendAndWaitDropsStaleBytesAndResetSequenceReadsToTheDisconnectAnswer) {
  StartServer();
  ASSERT_EQ(Connect(), QKCOMM_OK);
  ResCommon stale;
  stale.SetResult(QKCOMM_BIGDATA);
  // The stale ResCommon arrives ahead of the request and is dropped: init still gets OK rather
  // than the stale BIGDATA.
  pipe_.client().Inject(qktest::Wire(stale));
  ReqInitializeHT init;
  EXPECT_EQ(init.Execute(&client_, 5), QKCOMM_OK);

  // Two answers nobody waited for, then the keep-alive's answer.
  pipe_.client().Inject(qktest::Wire(stale));
  ResDisconnect res;
  pipe_.client().Inject(qktest::Wire(stale) + qktest::Wire(res));
  pipe_.client().Inject(qktest::Wire(stale));
  // ResetSequence discards everything up to and including the ResDisconnect and stops there,
  // leaving the later stale message pending.
  client_.ResetSequence();
  EXPECT_EQ(pipe_.client().HasRecvData(), 1);  // what came after stays

  ReqDisconnect bye;
  bye.Execute(&client_, 5);
  JoinServer();
}

TEST_F(Endpoints, StopForceFromAnotherThreadEndsAccept) {
  // Timeout 40 is well beyond the 5-second bound, so only the stop can end Accept in time; the 200
  // ms sleep lets Accept start waiting.
  StartServer(40);
  ASSERT_EQ(Connect(), QKCOMM_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = Clock::now();
  // Called from the test thread while Accept waits on the server thread.
  server_->StopForce();
  JoinServer();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(accept_result_, QKCOMM_CANCELED);
}

TEST_F(Endpoints, StopForceEndsAWaitingListen) {
  // With no connect, the server is still in Listen when it is stopped.
  StartServer(40);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server_->StopForce();
  JoinServer();
  EXPECT_EQ(listen_result_, QKCOMM_CANCELED);
}

// A stop for good ends the waiting listen and every later one, at once and
// without linking a peer; a plain StopForce lasts only until the next listen.
TEST_F(Endpoints, StopForGoodRefusesEveryLaterListen) {
  StartServer(40);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server_->StopForGood();
  JoinServer();
  EXPECT_EQ(listen_result_, QKCOMM_CANCELED);
  EXPECT_TRUE(server_->StoppedForGood());
  // This Listen runs on the test thread in the server's context and returns CANCELED long before
  // its 10 timeout.
  CommContext::Scope scope(server_ctx_);
  auto t0 = Clock::now();
  EXPECT_EQ(server_->Listen(10), QKCOMM_CANCELED);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  // No peer gets linked, and the server reports itself force-stopped.
  EXPECT_FALSE(server_->PeerLinked());
  EXPECT_TRUE(server_->ForceStopped());
}

}  // namespace
