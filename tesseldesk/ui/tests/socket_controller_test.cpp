#include "tesseldesk/ui/socket_controller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/files.h"
#include "platform/testing/loopback.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/ui/logic/view_page.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"

namespace tesseldesk::ui {
namespace {

// The main view as the services see it.
class FakeView : public IRemoteControlView {
 public:
  explicit FakeView(const std::string& ini) : settings(ini) {}
  const CParamData* Settings() const override { return has_document ? &settings : nullptr; }
  int GetBusyState() const override { return busy; }
  int CurrentPageNumber() const override { return page; }
  bool StartFromRemote(int index) override {
    runs.push_back(index);
    return on_start ? on_start(index) : true;
  }

  CParamData settings;
  bool has_document = true;
  int busy = kBusyNone;
  int page = kPageLauncher;
  std::vector<int> runs;
  std::function<bool(int)> on_start;
};

// A client of the services on loopback. Reads pump the UI thread's events,
// where the services run.
class Peer {
 public:
  // `receive_buffer` > 0 shrinks the client's receive window.
  explicit Peer(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in a = qk::testing::LoopbackAddress(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // What has arrived once `n` bytes are there or `ms` passed.
  std::string Read(std::size_t n, int ms = 10000) {
    WaitUntil([&] { return Poll() || got_.size() >= n; }, ms);
    return Take();
  }
  // Everything up to the host's close; false when it did not close in time.
  bool ReadToEof(std::string* out, int ms = 20000) {
    bool closed = WaitUntil([&] { return Poll(); }, ms);
    *out = Take();
    return closed;
  }
  // What arrives while events run for `ms` (for "nothing more came").
  std::string Quiet(int ms = 300) {
    WaitUntil([&] { return Poll() && false; }, ms);
    return Take();
  }

 private:
  // Reads what is there; true once the host closed.
  bool Poll() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        got_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  std::string Take() {
    std::string s;
    s.swap(got_);
    return s;
  }

  int fd_ = -1;
  std::string got_;
};

// The line of `file` that holds `needle` ("" when none does).
std::string LineOf(const std::string& file, const std::string& needle) {
  std::size_t at = file.find(needle);
  if (at == std::string::npos) return "";
  std::size_t start = file.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return file.substr(start, file.find('\n', at) - start);
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class SocketControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApp(); }

  SocketControllerTest() {
    for (int i = 0; i < 2; ++i) view_.settings.AutoParam[i].ListenPort = HeldPort();
    view_.settings.SysParam.EchoLogPort = HeldPort();
  }

  // A port held for the test: the controller's listeners bind it (again
  // after a stop), nobody else can, and a connection finds it closed while
  // nothing listens.
  uint16_t HeldPort() {
    held_.emplace_back();
    return held_.back().port();
  }

  uint16_t PortOf(int index) const { return static_cast<uint16_t>(view_.settings.AutoParam[index].ListenPort); }
  uint16_t EchoPort() const { return static_cast<uint16_t>(view_.settings.SysParam.EchoLogPort); }

  // Starts the remote-control listener of setting `index`.
  void ListenRemote(int index) {
    view_.settings.AutoParam[index].RemoteStart = 1;
    ASSERT_EQ(ctrl_.StartListen(PortOf(index), kSocketKindRemote), 1);
    ASSERT_TRUE(ctrl_.IsListening(PortOf(index), kSocketKindRemote, index));
  }
  void ListenEcho() {
    view_.settings.SysParam.EchoLog = 1;
    ASSERT_EQ(ctrl_.StartListen(EchoPort(), kSocketKindEchoLog), 1);
  }
  // Connects and waits until the controller took the connection.
  std::unique_ptr<Peer> Connect(uint16_t port, int kind, int receive_buffer = 0) {
    const int before = ctrl_.ClientCount(kind);
    auto peer = std::make_unique<Peer>(port, receive_buffer);
    EXPECT_TRUE(peer->connected());
    EXPECT_TRUE(WaitUntil([&] { return ctrl_.ClientCount(kind) > before; }));
    return peer;
  }
  std::vector<std::string> Log() const { return sandbox_.LogTexts(); }

  std::vector<qk::testing::ReservedLoopbackPort> held_;
  testing::EngineSandbox sandbox_;
  FakeView view_{sandbox_.root() + "/TesselDesk.ini"};
  CSocketController ctrl_{&view_, htonl(INADDR_LOOPBACK)};
};

TEST_F(SocketControllerTest, RequestsAreAnsweredByWhatTheViewIsDoing) {
  ListenRemote(0);
  auto peer = Connect(PortOf(0), kSocketKindRemote);
  struct Case {
    int busy, page;
    std::string_view request, reply;
  };
  const Case cases[] = {
      {kBusyNone, kPageLauncher, kHelloRequest, "Hello This is Host OK\t"},
      {kBusyNone, kPageLog, kHelloRequest, "Hello This is Host OK\t"},
      {kBusyNone, kPageManual, kHelloRequest, "I am Busy Now\t"},
      {kBusyManual, kPageLauncher, kHelloRequest, "I am Busy Now\t"},
      {kBusyAuto1, kPageLauncher, kExecuteRequest, "I am Busy Now\t"},
      {kBusyNone, kPageSysParam, kExecuteRequest, "I am Busy Now\t"},
      {kBusyListen, kPageListen, kAreYouOkRequest, "OK\t"},
      {kBusyNone, kPageLauncher, kAreYouOkRequest, "OK\t"},
  };
  for (const Case& c : cases) {
    view_.busy = c.busy;
    view_.page = c.page;
    peer->Send(c.request);
    EXPECT_EQ(peer->Read(c.reply.size()), c.reply) << c.request << " busy " << c.busy << " page " << c.page;
  }
  EXPECT_TRUE(view_.runs.empty());
  EXPECT_EQ(peer->Quiet(), "");

  // The exchange is logged with both ends of the connection.
  const std::string local = "127.0.0.1:" + std::to_string(PortOf(0));
  const std::vector<std::string> log = Log();
  auto has = [&](const std::string& prefix) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& t) {
      return t.rfind(prefix, 0) == 0 && t.find("リモート[127.0.0.1:") != std::string::npos;
    });
  };
  EXPECT_TRUE(has("「Are you OK\t」を受信 ローカル[" + local + "]"));
  EXPECT_TRUE(has("「OK\t」で応答 ローカル[" + local + "]"));
  EXPECT_TRUE(has("接続許可 リモート[127.0.0.1:"));
}

TEST_F(SocketControllerTest, RemoteRunIsAnsweredCompleteOrIncompleteOnce) {
  ListenRemote(1);
  auto peer = Connect(PortOf(1), kSocketKindRemote);
  // In two pieces: the run starts once both arrived.
  peer->Send("Please ");
  EXPECT_EQ(peer->Quiet(), "");
  EXPECT_TRUE(view_.runs.empty());
  peer->Send("Execute\t");
  EXPECT_EQ(peer->Read(18), "Wait a moment. OK\t");
  EXPECT_EQ(view_.runs, std::vector<int>{1});
  EXPECT_TRUE(ctrl_.HasPendingRequester());
  EXPECT_TRUE(Contains(Log(), "自動通信開始(外部) 設定[2]"));
  EXPECT_EQ(peer->Quiet(), "") << "no result before the run ends";
  ctrl_.FinishRemoteRequest();
  EXPECT_EQ(peer->Read(12), "Complete OK\t");
  EXPECT_FALSE(ctrl_.HasPendingRequester());
  ctrl_.FinishRemoteRequest();  // forgotten: nothing more is sent
  EXPECT_EQ(peer->Quiet(), "");

  // A failed session makes the next run incomplete.
  peer->Send(kExecuteRequest);
  EXPECT_EQ(peer->Read(18), "Wait a moment. OK\t");
  ctrl_.SetRemoteResult(0);
  ctrl_.FinishRemoteRequest();
  EXPECT_EQ(peer->Read(14), "Incomplete OK\t");
  EXPECT_EQ(peer->Quiet(), "");
  EXPECT_EQ(view_.runs, (std::vector<int>{1, 1}));
}

TEST_F(SocketControllerTest, RunThatStartsNothingIsAnsweredIncompleteAtOnce) {
  ListenRemote(0);
  view_.on_start = [](int) { return false; };
  auto peer = Connect(PortOf(0), kSocketKindRemote);
  peer->Send(kExecuteRequest);
  EXPECT_EQ(peer->Read(32), "Wait a moment. OK\tIncomplete OK\t");
  EXPECT_FALSE(ctrl_.HasPendingRequester());
  // The next request starts a run again.
  view_.on_start = nullptr;
  peer->Send(kExecuteRequest);
  EXPECT_EQ(peer->Read(18), "Wait a moment. OK\t");
  EXPECT_TRUE(ctrl_.HasPendingRequester());
  EXPECT_EQ(view_.runs.size(), 2u);
}

TEST_F(SocketControllerTest, SecondRequesterIsAnsweredItselfAndTheFirstKeepsItsResult) {
  ListenRemote(0);
  auto first = Connect(PortOf(0), kSocketKindRemote);
  auto second = Connect(PortOf(0), kSocketKindRemote);
  first->Send(kExecuteRequest);
  EXPECT_EQ(first->Read(18), "Wait a moment. OK\t");
  // The fake view stays idle, so a second request gets through the check.
  second->Send(kExecuteRequest);
  EXPECT_EQ(second->Read(32), "Wait a moment. OK\tIncomplete OK\t");
  EXPECT_EQ(first->Quiet(), "");
  EXPECT_EQ(view_.runs.size(), 1u);
  ctrl_.FinishRemoteRequest();
  EXPECT_EQ(first->Read(12), "Complete OK\t") << "the refused request did not spoil the running one's result";
  EXPECT_EQ(second->Quiet(), "");
}

TEST_F(SocketControllerTest, RequestOnAPortTheSettingNoLongerHasIsRefused) {
  ListenRemote(1);
  auto peer = Connect(PortOf(1), kSocketKindRemote);
  view_.settings.AutoParam[1].ListenPort = HeldPort();  // edited, listener not replaced
  peer->Send(kExecuteRequest);
  EXPECT_EQ(peer->Read(32), "Wait a moment. OK\tIncomplete OK\t");
  EXPECT_TRUE(view_.runs.empty());
  EXPECT_FALSE(ctrl_.HasPendingRequester());
}

TEST_F(SocketControllerTest, TwoSettingsOnOnePortShareOneListenerThatStartsSettingOne) {
  view_.settings.AutoParam[0].RemoteStart = 1;
  view_.settings.AutoParam[1].RemoteStart = 1;
  view_.settings.AutoParam[1].ListenPort = PortOf(0);
  EXPECT_EQ(ctrl_.StartAllListeners(), 1);
  EXPECT_TRUE(ctrl_.IsListening(PortOf(0), kSocketKindRemote, 0));
  EXPECT_FALSE(ctrl_.IsListening(PortOf(0), kSocketKindRemote, 1));
  const std::string port = std::to_string(PortOf(0));
  EXPECT_TRUE(Contains(Log(), "外部接続用のポート(" + port + ")が重複しました。"));
  EXPECT_TRUE(Contains(Log(), "外部接続待ち受け開始 設定[2] ポート[" + port + "]"));
  auto peer = Connect(PortOf(0), kSocketKindRemote);
  peer->Send(kExecuteRequest);
  EXPECT_EQ(peer->Read(18), "Wait a moment. OK\t");
  EXPECT_EQ(view_.runs, std::vector<int>{0});
}

TEST_F(SocketControllerTest, ConnectionsBeyondTheLimitAreRefusedWithoutWaitingForThePeer) {
  ListenRemote(0);
  ListenRemote(1);
  // Two remote-control clients over both listeners; the third is refused.
  auto a = Connect(PortOf(0), kSocketKindRemote);
  auto b = Connect(PortOf(1), kSocketKindRemote);
  EXPECT_EQ(ctrl_.FreeSlots(kSocketKindRemote), 0);
  Peer c(PortOf(0));
  // The refused client neither reads nor closes; the controller is done with
  // it at once.
  ASSERT_TRUE(WaitUntil([&] {
    const auto log = Log();
    return std::any_of(log.begin(), log.end(),
                       [](const std::string& t) { return t.rfind("接続許可数を超えたので切断  リモート[", 0) == 0; });
  }));
  EXPECT_EQ(ctrl_.ClientCount(kSocketKindRemote), 2);
  EXPECT_EQ(ctrl_.FreeSlots(kSocketKindRemote), 0);
  std::string got;
  EXPECT_TRUE(c.ReadToEof(&got));
  EXPECT_EQ(got, "Disconnected by Host Becasue Max Users");

  // A client leaving frees its slot.
  a->Close();
  ASSERT_TRUE(WaitUntil([&] { return ctrl_.ClientCount(kSocketKindRemote) == 1; }));
  auto d = Connect(PortOf(1), kSocketKindRemote);
  d->Send(kAreYouOkRequest);
  EXPECT_EQ(d->Read(3), "OK\t");
  b->Send(kAreYouOkRequest);
  EXPECT_EQ(b->Read(3), "OK\t");

  // Five log-echo clients; the sixth is refused.
  ListenEcho();
  std::vector<std::unique_ptr<Peer>> echo;
  for (int i = 0; i < 5; ++i) echo.push_back(Connect(EchoPort(), kSocketKindEchoLog));
  Peer sixth(EchoPort());
  EXPECT_TRUE(sixth.ReadToEof(&got));
  EXPECT_EQ(got, kRefusalText);
  EXPECT_EQ(ctrl_.ClientCount(kSocketKindEchoLog), 5);
  EXPECT_EQ(ctrl_.ClientCount(kSocketKindRemote), 2);
}

TEST_F(SocketControllerTest, RequesterLeavingBeforeTheEndGetsNothingAndTheRunGoesOn) {
  ListenRemote(0);
  auto peer = Connect(PortOf(0), kSocketKindRemote);
  peer->Send(kExecuteRequest);
  peer->Close();
  ASSERT_TRUE(WaitUntil([&] { return ctrl_.ClientCount(kSocketKindRemote) == 0; }));
  EXPECT_EQ(view_.runs, std::vector<int>{0});
  EXPECT_FALSE(ctrl_.HasPendingRequester());
  ctrl_.FinishRemoteRequest();  // nobody to answer
  auto next = Connect(PortOf(0), kSocketKindRemote);
  next->Send(kExecuteRequest);
  EXPECT_EQ(next->Read(18), "Wait a moment. OK\t");
  EXPECT_TRUE(ctrl_.HasPendingRequester());
}

TEST_F(SocketControllerTest, RunStartedInsideANestedLoopMayCloseTheRequester) {
  ListenRemote(0);
  auto peer = Connect(PortOf(0), kSocketKindRemote);
  // Starting the run asks a question (a nested event loop) while the client
  // goes away, then the save replaces the setting's listener.
  view_.on_start = [&](int index) {
    peer->Close();
    EXPECT_TRUE(WaitUntil([&] { return ctrl_.ClientCount(kSocketKindRemote) == 0; }))
        << "the close was handled inside the nested loop";
    ctrl_.StopListen(kSocketKindRemote, index);
    return true;
  };
  peer->Send(std::string(kExecuteRequest) + std::string(kAreYouOkRequest));
  ASSERT_TRUE(WaitUntil([&] { return !view_.runs.empty(); }));
  WaitUntil([] { return false; }, 200);  // deferred deletions run
  EXPECT_FALSE(ctrl_.HasPendingRequester());
  EXPECT_FALSE(ctrl_.IsListening(PortOf(0), kSocketKindRemote, 0));
  EXPECT_EQ(ctrl_.ClientCount(kSocketKindRemote), 0);
  // The second request of the closed client was not answered.
  EXPECT_FALSE(Contains(Log(), "「Are you OK\t」を受信 ローカル[127.0.0.1:" + std::to_string(PortOf(0)) + "]"));

  // Same while the client stays: the save closes it inside its own handler.
  ListenRemote(0);
  auto again = Connect(PortOf(0), kSocketKindRemote);
  view_.on_start = [&](int index) {
    ctrl_.StopListen(kSocketKindRemote, index);
    return true;
  };
  again->Send(kExecuteRequest);
  std::string got;
  EXPECT_TRUE(again->ReadToEof(&got));
  EXPECT_EQ(got, "Wait a moment. OK\t");
  EXPECT_FALSE(ctrl_.HasPendingRequester());
}

TEST_F(SocketControllerTest, EchoClientsGetEveryLineInOrderAndRemoteClientsNone) {
  ListenEcho();
  ListenRemote(0);
  auto one = Connect(EchoPort(), kSocketKindEchoLog);
  auto two = Connect(EchoPort(), kSocketKindEchoLog);
  auto remote = Connect(PortOf(0), kSocketKindRemote);
  one->Send("anything a log-echo client sends is ignored\r\n");
  const std::string lines[] = {"S\t2025/03/05\t09:05:00\t00000\t接続を開始しました COM3 1\r\n",
                               "D\t2025/03/05\t09:05:01\t00012\t[SEND] a - b\r\n",
                               "S\t2025/03/05\t09:05:02\t00012\t切断を完了しました COM3\r\n"};
  std::string all;
  for (const std::string& l : lines) {
    EXPECT_EQ(ctrl_.BroadcastLogLine(l), 1);
    all += l;
  }
  EXPECT_EQ(one->Read(all.size()), all);
  EXPECT_EQ(two->Read(all.size()), all);
  EXPECT_EQ(remote->Quiet(), "");
}

TEST_F(SocketControllerTest, StalledEchoClientLosesWholeLinesOnlyAndDoesNotHoldUpTheOther) {
  ListenEcho();
  auto fast = Connect(EchoPort(), kSocketKindEchoLog);
  auto stalled = Connect(EchoPort(), kSocketKindEchoLog, 4096);
  // Numbered lines of 1000 bytes, far more than the stalled client's window
  // and the bytes the controller keeps for it.
  auto line = [](int n) {
    std::string s = "D\t2025/03/05\t09:05:00\t00000\t" + std::to_string(n) + ":";
    s.append(998 - s.size(), 'x');
    return s + "\r\n";
  };
  const int kLines = 8000;
  std::string fast_got;
  for (int n = 0; n < kLines; n += 40) {
    std::string batch;
    for (int k = n; k < n + 40; ++k) {
      ctrl_.BroadcastLogLine(line(k));
      batch += line(k);
    }
    // The reading client gets every line while the other reads nothing.
    fast_got += fast->Read(batch.size());
    ASSERT_EQ(fast_got.size(), static_cast<std::size_t>(n + 40) * 1000) << "line " << n;
  }
  EXPECT_EQ(fast_got.substr(fast_got.size() - 1000), line(kLines - 1));

  // Closing the service lets the stalled client read what it was given.
  ctrl_.StopListen(kSocketKindEchoLog, -1);
  std::string got;
  ASSERT_TRUE(stalled->ReadToEof(&got, 60000));
  ASSERT_GE(got.size(), 1000u);
  EXPECT_LT(got.size(), static_cast<std::size_t>(kLines) * 1000) << "some lines were dropped";
  // Whole lines in increasing order (the last may be cut by the close).
  int last = -1, whole = 0;
  for (std::size_t at = 0; at + 1000 <= got.size(); at += 1000, ++whole) {
    std::string l = got.substr(at, 1000);
    int n = std::stoi(l.substr(28));
    ASSERT_EQ(l, line(n)) << "at byte " << at;
    ASSERT_GT(n, last);
    last = n;
  }
  EXPECT_GT(whole, 0);
  EXPECT_LT(whole, kLines);
}

TEST_F(SocketControllerTest, ListenerFailuresAreLoggedWithTheErrorAndBadPortsRefused) {
  qk::testing::LoopbackListener taken;  // holds a port on loopback
  view_.settings.SysParam.EchoLog = 1;
  view_.settings.SysParam.EchoLogPort = taken.port();
  view_.settings.AutoParam[0].RemoteStart = 1;
  view_.settings.AutoParam[1].RemoteStart = 1;
  view_.settings.AutoParam[1].ListenPort = 70000;
  EXPECT_EQ(ctrl_.StartAllListeners(), 0);
  EXPECT_TRUE(ctrl_.IsListening(PortOf(0), kSocketKindRemote, 0)) << "the others still open";
  EXPECT_FALSE(ctrl_.IsListening(taken.port(), kSocketKindEchoLog, -1));
  // The failures carry the error number; the remote-control one is a summary line.
  const std::string file = qk::testing::ReadAll(sandbox_.data() + "/commlog.txt");
  EXPECT_EQ(LineOf(file, "外部ログ出力用のポート(" + std::to_string(taken.port()) + ")のオープン中にエラーが発生。(" +
                             std::to_string(EADDRINUSE) + ")")
                .substr(0, 2),
            "D\t");
  EXPECT_EQ(LineOf(file, "外部接続用のポート(70000)のオープン中にエラーが発生。(" + std::to_string(EINVAL) + ")").substr(0, 2),
            "S\t");
  EXPECT_EQ(ctrl_.StartListen(0, kSocketKindEchoLog), 0);
  EXPECT_EQ(ctrl_.StartListen(PortOf(1), 2), 0);

  view_.has_document = false;
  EXPECT_EQ(ctrl_.StartAllListeners(), 0);
  EXPECT_EQ(ctrl_.StartListen(PortOf(1), kSocketKindRemote), 0);
}

TEST_F(SocketControllerTest, SavedSettingsReplaceTheirListeners) {
  ListenEcho();
  ListenRemote(0);
  ListenRemote(1);
  auto echo = Connect(EchoPort(), kSocketKindEchoLog);
  auto remote0 = Connect(PortOf(0), kSocketKindRemote);
  auto remote1 = Connect(PortOf(1), kSocketKindRemote);

  // System settings saved with a new log-echo port: the old listener and its
  // client go, a new listener opens.
  const int old_port = EchoPort();
  view_.settings.SysParam.EchoLogPort = HeldPort();
  UpdateEchoLogListener(ctrl_, 1, old_port, view_.settings.SysParam);
  std::string got;
  EXPECT_TRUE(echo->ReadToEof(&got));
  EXPECT_FALSE(ctrl_.IsListening(old_port, kSocketKindEchoLog, -1));
  EXPECT_TRUE(ctrl_.IsListening(EchoPort(), kSocketKindEchoLog, -1));
  EXPECT_FALSE(Peer(static_cast<uint16_t>(old_port)).connected());
  // Unchanged but not listening (a failed start): opened.
  ctrl_.StopListen(kSocketKindEchoLog, -1);
  UpdateEchoLogListener(ctrl_, 1, EchoPort(), view_.settings.SysParam);
  EXPECT_TRUE(ctrl_.IsListening(EchoPort(), kSocketKindEchoLog, -1));

  // Setting 1 saved with RemoteStart off: its listener and client go; setting
  // 2 keeps its own.
  view_.settings.AutoParam[0].RemoteStart = 0;
  UpdateRemoteListener(ctrl_, 0, 1, PortOf(0), view_.settings.AutoParam[0]);
  EXPECT_TRUE(remote0->ReadToEof(&got));
  EXPECT_FALSE(ctrl_.IsListening(PortOf(0), kSocketKindRemote, 0));
  remote1->Send(kAreYouOkRequest);
  EXPECT_EQ(remote1->Read(3), "OK\t");

  // Everything closes with the view; the controller can start again.
  ctrl_.CloseAllSockets();
  EXPECT_TRUE(remote1->ReadToEof(&got));
  EXPECT_EQ(ctrl_.ClientCount(kSocketKindRemote) + ctrl_.ClientCount(kSocketKindEchoLog), 0);
  EXPECT_FALSE(ctrl_.IsListening(PortOf(1), kSocketKindRemote, 1));
  EXPECT_EQ(ctrl_.FreeSlots(kSocketKindRemote), g_nMaxRemoteCtrlClients);
  EXPECT_EQ(ctrl_.StartAllListeners(), 1);
  EXPECT_TRUE(ctrl_.IsListening(PortOf(1), kSocketKindRemote, 1));
  EXPECT_TRUE(ctrl_.IsListening(EchoPort(), kSocketKindEchoLog, -1));
}

}  // namespace
}  // namespace tesseldesk::ui
