// The transfer page core on the test thread with a scripted library: runs,
// the overall state, errors, listening notifications, the received-file
// queue and the watchdog.
#include "tesseldesk/engine/file_trans_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "addrkeeper/tests/nameip_test_peers.h"
#include "commcore/transport/host_messages.h"
#include "platform/testing/files.h"
#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/fs_hooks.h"
#include "tesseldesk/engine/tests/fake_comm.h"
#include "tesseldesk/engine/tests/fake_units.h"

namespace tesseldesk {
namespace {

using testing::EngineSandbox;
using testing::FakeComm;
using testing::PumpUntil;
using testing::Wireless;

// `want` appears in `got` in this order (other codes may come between).
bool InOrder(const std::vector<uint64_t>& got, const std::vector<uint64_t>& want) {
  std::size_t i = 0;
  for (uint64_t g : got)
    if (i < want.size() && g == want[i]) ++i;
  return i == want.size();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct Rig {
  explicit Rig(const EngineSandbox& box) {
    page.setting.SendDir = box.root() + "/send/";
    page.setting.RecvDir = box.root() + "/recv/";
    page.setting.SearchTimeout = 5;
    page.setting.CommTimeout = 10;
    page.setting.notify_window = page.handle();
    prompter = std::make_shared<testing::RecordingPrompter>();
    SetPrompter(prompter);
  }
  bool WaitIdle() {
    return PumpUntil([this] { return !page.IsBusy(); });
  }

  testing::ScopedFakeComm comm;
  FakeComm& fake = *comm.fake;
  testing::ViewWindow view;
  ThreadQueuePageHost host{view.handle()};
  testing::TestPage page{&host};
  std::shared_ptr<testing::RecordingPrompter> prompter;
};

TEST(TransferPage, ErrorTexts) {
  EngineSandbox box;
  CFileTransManagerBaseDlg page;
  const std::pair<int, const char*> table[] = {
      {-320, "エラーが発生しました。(-320)"},
      {-319, "初期化されていません。不正なハンドルです。"},
      {-318, "ポートをオープンできませんでした。"},
      {-317, "通信が確立していません。"},
      {-316, ""},
      {-315, "指定された端末が見つかりませんでした。"},
      {-314, "端末から接続を拒否されました。"},
      {-313, "切断されました。"},
      {-312, "端末からの応答がありませんでした｡"},
      {-311, "通信経路がダウンしました｡"},
      {-310, "ドライブの空き容量が不足しています。"},
      {-309, "送受信で指定したファイルが見つかりませんでした。"},
      {-308, "処理が完了しませんでした。"},
      {-307, "ファイルの変換処理に失敗しました｡"},
      {-306, "エラーが発生しました。(-306)"},
      {0, ""},
      {-1, ""},
      {-321, ""},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(page.GetCommErrorText(code), text) << code;

  // A receive from the log drives has its own advice for -309 and -308.
  const std::string advice = EngineText(114);
  ASSERT_FALSE(advice.empty());
  const std::pair<std::pair<int, const char*>, bool> first_commands[] = {
      {{kCmdReceive, "3:LOG"}, true}, {{kCmdReceive, "4:"}, true}, {{kCmdReceive, "2:LOG"}, false},
      {{kCmdSend, "3:LOG"}, false},   {{kCmdReceive, "3"}, false},
  };
  for (const auto& [command, hint] : first_commands) {
    CFileCmd c;
    c.code = command.first;
    c.RemoteFileName = command.second;
    page.commands = {c};
    EXPECT_EQ(page.GetCommErrorText(-309) == advice, hint) << command.second;
    EXPECT_EQ(page.GetCommErrorText(-308) == advice, hint) << command.second;
    EXPECT_NE(page.GetCommErrorText(-312), advice);
  }

  // Codes without a text show no box but are still remembered.
  auto prompter = std::make_shared<testing::RecordingPrompter>();
  SetPrompter(prompter);
  page.ReportError(-316, 1);
  page.ReportError(-312, 0);
  EXPECT_TRUE(prompter->asked.empty());
  EXPECT_EQ(page.first_error, -316);
  page.ReportError(-313, 1);
  EXPECT_EQ(prompter->asked, std::vector<std::string>{"切断されました。"});
  EXPECT_EQ(page.first_error, -316);
}

TEST(TransferPage, ConnectRunStatesAndBusy) {
  EngineSandbox box;
  Rig rig(box);
  rig.page.targets = {Wireless("127.0.0.1", 5000), Wireless("127.0.0.2", 5001, 0),
                      Wireless("127.0.0.3", 5002)};
  rig.fake.Block("Connect");
  rig.page.run_commands = 1;
  rig.page.StartConnect();
  EXPECT_TRUE(rig.page.IsBusy());
  EXPECT_EQ(rig.page.Sessions().size(), 2u) << "one session per selected target";
  // Started again while busy: nothing new, the state is posted again.
  rig.page.StartConnect();
  EXPECT_EQ(rig.page.Sessions().size(), 2u);
  EXPECT_EQ(rig.page.OverallState(), kCommStateStarting);
  rig.fake.Release("Connect");
  ASSERT_TRUE(rig.WaitIdle());
  ASSERT_TRUE(PumpUntil(
      [&] { return !rig.view.states.empty() && rig.view.states.back() == kCommStateIdle; }));
  EXPECT_TRUE(InOrder(rig.view.states, {kCommStateStarting, kCommStateStarting, kCommStateConnected,
                                        kCommStateIdle}));
  EXPECT_EQ(rig.page.CountOf(WM_FT_QUIT_END), 2);
  EXPECT_EQ(rig.fake.Count("CreateHTHandle"), 2);
  EXPECT_EQ(rig.fake.Count("CloseHTHandle"), 2);
  EXPECT_TRUE(rig.prompter->asked.empty());
}

TEST(TransferPage, BusyUntilTheLastQuitIsHandled) {
  EngineSandbox box;
  Rig rig(box);
  rig.page.targets = {Wireless("127.0.0.1", 5000), Wireless("127.0.0.2", 5001)};
  rig.page.StartConnect();
  ASSERT_TRUE(PumpUntil([&] { return rig.page.CountOf(WM_FT_CONNECT_END) == 2; }));
  rig.page.QuitAll();
  // The sessions are gone, their answers not yet handled.
  ASSERT_TRUE(CFileTransThread::WaitAllEnded(20000));
  EXPECT_TRUE(rig.page.Sessions().empty());
  EXPECT_TRUE(rig.page.IsBusy());
  rig.page.StartConnect();
  EXPECT_EQ(rig.fake.Count("CreateHTHandle"), 2) << "no new run before the last one ended";
  ASSERT_TRUE(PumpUntil([&] { return !rig.page.IsBusy(); }));
  EXPECT_EQ(rig.page.CountOf(WM_FT_QUIT_END), 2);
}

// Reads a session's results in its disconnect reply only after the run was
// ended (QuitAll) and every session thread has gone.
class LateReadingPage : public testing::TestPage {
 public:
  using TestPage::TestPage;
  void OnDisconnectEnd(uint64_t id, int result) override {
    auto session = FindSession(id);
    CFileTransManagerBaseDlg::OnDisconnectEnd(id, result);
    threads_ended = CFileTransThread::WaitAllEnded(20000);
    if (session) session->GetCommandResults(&late_results);
  }
  bool threads_ended = false;
  std::vector<CFileCmd> late_results;
};

TEST(TransferPage, ASessionFoundByItsReplyStaysValidUntilItsEndIsHandled) {
  EngineSandbox box;
  testing::ScopedFakeComm comm;
  testing::ViewWindow view;
  ThreadQueuePageHost host{view.handle()};
  LateReadingPage page{&host};
  page.setting.CommTimeout = 10;
  page.targets = {Wireless("127.0.0.1", 5000)};
  page.commands = {testing::Cmd(kCmdSend, "2:\\A.DAT", box.root() + "/A.DAT")};
  page.run_commands = 1;
  page.StartConnect();
  ASSERT_TRUE(PumpUntil([&] { return page.CountOf(WM_FT_QUIT_END) == 1; }));
  EXPECT_TRUE(page.threads_ended);
  ASSERT_EQ(page.late_results.size(), 1u);
  EXPECT_EQ(page.late_results[0].done, 1);
  EXPECT_FALSE(page.IsBusy());
}

TEST(TransferPage, AbortAllCancelsAndDisconnects) {
  EngineSandbox box;
  Rig rig(box);
  rig.page.targets = {Wireless("127.0.0.1", 5000)};
  rig.page.StartConnect();
  ASSERT_TRUE(PumpUntil([&] { return rig.page.CountOf(WM_FT_CONNECT_END) == 1; }));
  EXPECT_EQ(rig.page.OverallState(), kCommStateConnected);
  ASSERT_TRUE(PumpUntil(
      [&] { return !rig.view.states.empty() && rig.view.states.back() == kCommStateConnected; }));
  rig.view.states.clear();
  rig.page.AbortAll();
  ASSERT_TRUE(rig.WaitIdle());
  ASSERT_FALSE(rig.view.states.empty());
  PumpUntil([&] { return rig.view.states.back() == kCommStateIdle; });
  EXPECT_EQ(rig.view.states.front(), kCommStateEnding) << "the view hears 'ending' first";
  EXPECT_EQ(rig.view.states.back(), kCommStateIdle);
  EXPECT_EQ(rig.fake.Ops({"Cancel", "Disconnect", "CloseHTHandle"}),
            (std::vector<std::string>{"Cancel", "Cancel", "Disconnect", "CloseHTHandle"}));
}

TEST(TransferPage, ConnectFailureIsShownOnceUnlessQuiet) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    EngineSandbox box;
    if (quiet) SetQuietMode();
    Rig rig(box);
    rig.fake.Script("Connect", {}, QKCOMM_TIMEOUT);
    rig.page.targets = {Wireless("127.0.0.1", 5000)};
    rig.page.StartConnect();
    ASSERT_TRUE(rig.WaitIdle());
    EXPECT_EQ(rig.page.first_error, QKCOMM_TIMEOUT);
    EXPECT_EQ(rig.prompter->asked,
              quiet ? std::vector<std::string>{}
                    : std::vector<std::string>{"端末からの応答がありませんでした｡"});
  }
}

TEST(TransferPage, WatchdogEndsARunWithoutConnections) {
  EngineSandbox box;
  SetQuietMode();  // the watchdog's box is shown all the same
  Rig rig(box);
  rig.page.targets = {Wireless("127.0.0.1", 5000)};
  rig.page.StartConnect();
  ASSERT_TRUE(PumpUntil([&] { return rig.page.CountOf(WM_FT_CONNECT_END) == 1; }));
  rig.page.OnTimer(kWatchdogTimer);
  EXPECT_TRUE(rig.page.IsBusy()) << "still connected: the watchdog waits another round";
  EXPECT_TRUE(rig.prompter->asked.empty());
  rig.fake.DropLinks();
  rig.page.OnTimer(kWatchdogTimer);
  EXPECT_EQ(rig.prompter->asked, std::vector<std::string>{"切断されました。"});
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "切断検出"));
  ASSERT_TRUE(rig.WaitIdle());
}

TEST(TransferPage, ListenNotifyMessagesFollowListPositions) {
  EngineSandbox box;
  Rig rig(box);
  for (int i = 0; i < 5; ++i)
    rig.page.targets.push_back(Wireless("127.0.0." + std::to_string(i + 1), 6000 + i, i % 2 == 0));
  rig.page.socket_server = 1;
  rig.page.StartListen();
  ASSERT_TRUE(PumpUntil([&] { return rig.page.CountOf(WM_FT_LISTEN_END) == 3; }));
  EXPECT_EQ(rig.page.OverallState(), kCommStateListening);
  std::vector<uint32_t> messages;
  for (const auto& s : rig.page.Sessions()) messages.push_back(s->GetNotifyMsg());
  EXPECT_EQ(messages, (std::vector<uint32_t>{0x914, 0x916, 0x918}));
  EXPECT_EQ(rig.page.targets[2].notify_message, 0x916u);
  EXPECT_EQ(rig.page.targets[1].notify_message, 0u);
  for (QKCOMM_HANDLE h : {100u, 101u, 102u}) {
    const QKCOMM_Param param = rig.fake.ParamOf(h);
    EXPECT_EQ(param.notify_window, rig.page.handle());
    EXPECT_EQ(param.notify_message, 0x914u + (rig.fake.InfoOf(h).port - 6000u));
    EXPECT_EQ(rig.fake.InfoOf(h).kind, QKPORT_RFSV) << "listened on with the PC as socket server";
  }
  rig.page.StopAll();
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_EQ(rig.fake.Count("StopListening"), 3);
  EXPECT_TRUE(PumpUntil([&] { return rig.page.CountOf(WM_FT_CLOSE_END) == 3; }));
}

TEST(TransferPage, OneOfTwoListenersFailing) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    EngineSandbox box;
    if (quiet) SetQuietMode();
    std::vector<uint32_t> sleeps;
    Rig rig(box);
    rig.fake.Script("Listen", {}, QKCOMM_NOTFOUND, 6001);
    rig.page.targets = {Wireless("127.0.0.1", 6000), Wireless("127.0.0.2", 6001)};
    rig.page.StartListen();
    if (quiet) {
      // Quiet listening retries every 20 s; the page stops it.
      ASSERT_TRUE(PumpUntil([&] { return rig.fake.Count("Listen") >= 3; }));
      rig.page.StopAll();
    }
    ASSERT_TRUE(rig.WaitIdle());
    EXPECT_EQ(rig.prompter->asked,
              quiet ? std::vector<std::string>{}
                    : std::vector<std::string>{"指定された端末が見つかりませんでした。"});
    // The good listener is stopped with the failed one.
    EXPECT_EQ(rig.fake.Count("StopListening"), 1);
    EXPECT_EQ(rig.fake.Count("CloseHTHandle"), rig.fake.Count("CreateHTHandle"));
    EXPECT_TRUE(testing::Contains(box.LogTexts(), "待ち受けの開始に失敗しました 127.0.0.2"));
  }
}

TEST(TransferPage, ListeningNotificationsWhileTheSessionStillStartsListening) {
  // The library says that listening started before the session's own call
  // has returned; the session then records what the library tells of the
  // terminal while the page handles the notifications.
  EngineSandbox box;
  Rig rig(box);
  rig.fake.notify_listening = 2;
  rig.page.targets = {Wireless("127.0.0.1", 6000)};
  rig.page.StartListen();
  ASSERT_TRUE(PumpUntil([&] { return rig.page.CountOf(WM_FT_LISTEN_END) == 1; }));
  EXPECT_EQ(rig.page.ReplyOf(WM_FT_LISTEN_END), QKCOMM_OK);
  EXPECT_EQ(rig.page.OverallState(), kCommStateListening);
  EXPECT_EQ(rig.fake.Count("CreateHTHandle"), 1) << "an address target is not looked up again";
  rig.page.StopAll();
  ASSERT_TRUE(rig.WaitIdle());
}

// Starts the page listening for the wireless terminal named "HT-7" (port
// 6000); true once the listen has answered.
bool ListenForNamedTerminal(Rig& rig) {
  SCommTarget named = testing::Target(QKPORT_RF, "HT-7");
  named.head.port = 6000;
  named.Select = 1;
  rig.page.targets = {named};
  rig.page.StartListen();
  return PumpUntil([&] { return rig.page.CountOf(WM_FT_LISTEN_END) == 1; });
}

TEST(TransferPage, ListeningTerminalNameIsResolvedAgain) {
  EngineSandbox box;
  addrkeeper::testing::LoopbackQueryService names;
  ASSERT_TRUE(names.Started());
  CFileTransThread::SetAddressServicePort(names.Port());
  Rig rig(box);
  ASSERT_TRUE(ListenForNamedTerminal(rig));
  const auto session = rig.page.FirstSession();
  auto addresses = [&] {
    std::vector<std::string> out;
    for (const testing::CommCall& c : rig.fake.Calls())
      if (c.op == "CreateHTHandle") out.push_back(c.a);
    return out;
  };
  ASSERT_EQ(addresses().size(), 1u);
  EXPECT_TRUE(CFileTransThread::IsPseudoAddress(addresses()[0]));
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "端末名を検出できませんでした HT-7"));

  // Two "listening" notifications after a listen attempt before the name is
  // asked for again; still unknown at a pseudo address: nothing to do.
  rig.page.OnListenNotify(0x914, COMMNOTIFY_LISTENING, 0);
  rig.page.OnListenNotify(0x914, COMMNOTIFY_LISTENING, 0);
  EXPECT_EQ(addresses().size(), 1u);

  // Known now: listening moves to its address.
  names.Register({127, 0, 0, 5}, "HT-7");
  rig.page.OnListenNotify(0x914, COMMNOTIFY_LISTENING, 0);
  ASSERT_EQ(addresses().size(), 2u);
  EXPECT_EQ(addresses()[1], "127.0.0.5");
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "端末名を検出しました HT-7"));
  EXPECT_EQ(session->GetTimerId(), 0u);

  // Moved again, and listening there fails: the page re-resolves on its
  // timer until it works.
  names.Register({127, 0, 0, 6}, "HT-7");
  rig.fake.Script("Listen", {QKCOMM_NOTFOUND});
  rig.page.OnListenNotify(0x914, COMMNOTIFY_LISTENING, 0);
  rig.page.OnListenNotify(0x914, COMMNOTIFY_LISTENING, 0);
  EXPECT_EQ(session->GetTimerId(), 0x914u);
  EXPECT_TRUE(session->listen_ended());
  rig.page.OnTimer(0x914);
  EXPECT_EQ(session->GetTimerId(), 0u);
  EXPECT_FALSE(session->listen_ended());
  EXPECT_EQ(addresses().back(), "127.0.0.6");
  EXPECT_EQ(rig.fake.Count("CloseHTHandle") + 1, rig.fake.Count("CreateHTHandle"));

  rig.page.StopAll();
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_EQ(rig.fake.Count("CloseHTHandle"), rig.fake.Count("CreateHTHandle"));
  CFileTransThread::SetAddressServicePort(65021);
}

TEST(TransferPage, ASessionThatQuitsWhileItsTimerIsDueResolvesNothing) {
  EngineSandbox box;
  addrkeeper::testing::LoopbackQueryService names;
  ASSERT_TRUE(names.Started());
  CFileTransThread::SetAddressServicePort(names.Port());
  Rig rig(box);
  ASSERT_TRUE(ListenForNamedTerminal(rig));
  // Found at an address where listening fails: the page's timer is armed.
  names.Register({127, 0, 0, 6}, "HT-7");
  rig.fake.Script("Listen", {QKCOMM_NOTFOUND});
  rig.page.OnListenNotify(0x914, COMMNOTIFY_LISTENING, 0);
  rig.page.OnListenNotify(0x914, COMMNOTIFY_LISTENING, 0);
  const auto session = rig.page.FirstSession();  // as the timer's copy holds it
  ASSERT_EQ(session->GetTimerId(), 0x914u);
  const int created = rig.fake.Count("CreateHTHandle");

  rig.page.QuitAll();
  ASSERT_TRUE(CFileTransThread::WaitAllEnded(20000));
  EXPECT_EQ(session->GetTimerId(), 0u);
  EXPECT_FALSE(rig.page.KillTimer(0x914)) << "the timer ended with the session";

  // The timer's round for the copy it made before the session quit.
  names.Register({127, 0, 0, 7}, "HT-7");
  EXPECT_EQ(session->ResolveTerminalName(), QKCOMM_OK);
  rig.page.OnTimer(0x914);
  rig.page.OnListenNotify(0x914, COMMNOTIFY_LISTENING, 0);
  EXPECT_EQ(rig.fake.Count("CreateHTHandle"), created) << "nothing was listened on again";
  EXPECT_EQ(rig.fake.Count("CloseHTHandle"), created);
  EXPECT_FALSE(rig.page.KillTimer(0x914));
  ASSERT_TRUE(rig.WaitIdle());
  CFileTransThread::SetAddressServicePort(65021);
}

// A listening page that accepted a terminal on target 0.
struct ListeningRig : Rig {
  explicit ListeningRig(const EngineSandbox& box) : Rig(box) {
    page.targets = {Wireless("127.0.0.1", 6000)};
    page.setting.GetSameFile = kSameFileOverwrite;
    page.StartListen();
    PumpUntil([this] { return page.CountOf(WM_FT_LISTEN_END) == 1; });
    page.OnListenNotify(0x914, COMMNOTIFY_ACCEPTED, 0);
  }
  // A progress record `state` for `name` (`total` bytes to move) at a fresh
  // address.
  // The page's answer to the host.
  int64_t Progress(uint32_t state, const std::string& name, uint32_t total = 1) {
    QKCOMM_TransProgress2 r{};
    r.state = state;
    r.total = total;
    SetText(r.name, name);
    fake.progress[++address] = r;
    return page.OnListenNotify(0x914, COMMNOTIFY_PROGRESS2, address);
  }
  std::string WorkFolder() const { return page.targets[0].work_folder; }
  uint32_t address = 0x5000;
};

TEST(TransferPage, ProgressRecordsByDirection) {
  struct Case {
    int direction;  // before
    uint32_t state;
    uint32_t total;
    std::vector<const char*> lines;  // in this order
    int after;
    const char* stored;  // the bytes stored, nullptr: nothing queued
  };
  const char* kSendStart = "ファイル送信を開始します 127.0.0.1 1:A.DAT";
  const char* kRecvStart = "ファイル受信を開始します 127.0.0.1 1:A.DAT";
  const char* kRecvDone = "ファイルの受信が完了しました 127.0.0.1 1:A.DAT";
  const Case table[] = {
      {-1, 0, 1, {kSendStart}, 0, nullptr},
      {0, 0, 1, {}, 0, nullptr},
      {-1, 1, 1, {kRecvStart}, 1, nullptr},
      {1, 1, 1, {}, 1, nullptr},
      {1, 2, 1, {"受信したファイルを保存中です 127.0.0.1 1:A.DAT"}, 1, nullptr},
      {0, 2, 1, {"送信したファイルを保存中です 127.0.0.1 1:A.DAT"}, 0, nullptr},
      {-1, 2, 1, {"送受信したファイルを保存中です 127.0.0.1 1:A.DAT"}, -1, nullptr},
      {1, 3, 1, {kRecvDone}, -1, "a"},
      // A converter's file is finished only with the "done" or "image
      // stored" of its image: it is taken then, not now.
      {1, 5, 1, {kRecvDone}, 1, nullptr},
      {0, 3, 1, {"ファイルの送信が完了しました 127.0.0.1 1:A.DAT"}, -1, nullptr},
      {-1, 3, 1, {}, -1, nullptr},
      {1, 4, 1, {"ファイルの受信に失敗しました 127.0.0.1 1:A.DAT"}, -1, nullptr},
      {0, 4, 1, {"ファイルの送信に失敗しました 127.0.0.1 1:A.DAT"}, -1, nullptr},
      {-1, 4, 1, {"ファイルの送受信に失敗しました 127.0.0.1 1:A.DAT"}, -1, nullptr},
      {1, 9, 1, {}, 1, nullptr},
      // A file received empty brings no "receiving" record: its "saving" or
      // "done" starts the receive, and it is stored as an empty file.
      {-1, 2, 0, {kRecvStart, "受信したファイルを保存中です 127.0.0.1 1:A.DAT"}, 1, nullptr},
      {-1, 3, 0, {kRecvStart, kRecvDone}, -1, ""},
      {1, 3, 0, {kRecvDone}, -1, ""},
      // A send of an empty file reports "sending" first.
      {0, 3, 0, {"ファイルの送信が完了しました 127.0.0.1 1:A.DAT"}, -1, nullptr},
  };
  EngineSandbox box;
  ListeningRig rig(box);
  ASSERT_TRUE(rig.page.SaveWorkerRunning());
  for (const Case& c : table) {
    SCOPED_TRACE(std::to_string(c.direction) + "/" + std::to_string(c.state) + "/" +
                 std::to_string(c.total));
    rig.page.targets[0].direction = c.direction;
    const std::vector<std::string> earlier = box.LogTexts();
    const std::size_t lines = earlier.size();
    std::ofstream(rig.WorkFolder() + "A.DAT") << (c.total == 0 ? "" : "a");
    rig.Progress(c.state, "1:A.DAT", c.total);
    const std::vector<std::string> texts = box.LogTexts();
    ASSERT_GE(texts.size(), lines + c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(texts[lines + i], c.lines[i]);
    if (c.stored == nullptr) {
      EXPECT_EQ(texts.size(), lines + c.lines.size());
    }
    EXPECT_EQ(rig.page.targets[0].direction, c.after);
    if (c.stored != nullptr) {
      // The save worker stores it under the name without its drive, and
      // logs it once stored; the next row counts lines after that.
      const std::string stored = box.root() + "/recv/A.DATを受信しました";
      const auto stored_lines = [&stored](const std::vector<std::string>& all) {
        return std::count(all.begin(), all.end(), stored);
      };
      EXPECT_TRUE(PumpUntil([&] { return stored_lines(box.LogTexts()) > stored_lines(earlier); }));
      EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/A.DAT"), c.stored);
      ::unlink((box.root() + "/recv/A.DAT").c_str());
    }
  }
}

TEST(TransferPage, LateProgressAndForeignMessages) {
  EngineSandbox box;
  Rig rig(box);
  rig.page.targets = {Wireless("127.0.0.1", 6000)};
  rig.page.StartListen();
  ASSERT_TRUE(PumpUntil([&] { return rig.page.CountOf(WM_FT_LISTEN_END) == 1; }));
  const char* kLate = "待ち受け終了後のイベントなので破棄";
  // A record the library cannot hand over is said, not dropped quietly,
  // and refused: were it a file's last record, no one would keep the file.
  EXPECT_EQ(rig.page.OnListenNotify(0x914, COMMNOTIFY_PROGRESS2, 0x6000), kProgressRefused);
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "進捗情報を読み出せませんでした 127.0.0.1 (0x00006000)"));
  EXPECT_FALSE(testing::Contains(box.LogTexts(), kLate)) << "the page's session can still report";
  // A record without an address is late.
  EXPECT_EQ(rig.page.OnListenNotify(0x914, COMMNOTIFY_PROGRESS2, 0), kProgressRefused);
  EXPECT_TRUE(testing::Contains(box.LogTexts(), kLate));
  // Messages in the notify range that no target of the page carries are the
  // page's own, not library notifications.
  qk::PostMessage(rig.page.handle(), 0x1675, COMMNOTIFY_SERVE_ENDED, 0);
  qk::PostMessage(rig.page.handle(), 0x914, COMMNOTIFY_SERVE_ENDED,
                  uint64_t(uint32_t(QKCOMM_TIMEOUT)));
  qk::PostMessage(rig.page.handle(), 0x914, COMMNOTIFY_SERVE_ENDED, 0);
  ASSERT_TRUE(PumpUntil([&] { return rig.page.own.size() >= 2; }));
  EXPECT_EQ(rig.page.own,
            (std::vector<uint32_t>{WM_FT_TERM_DISCONNECTED, WM_FT_LISTEN_DISCONNECTED}));
  EXPECT_TRUE(rig.page.Sessions()[0]->terminal_disconnected());
  rig.page.StopAll();
  ASSERT_TRUE(rig.WaitIdle());
  // Once every session has ended no host of the page is left: late.
  const auto late = [&] {
    const std::vector<std::string> t = box.LogTexts();
    return std::count(t.begin(), t.end(), std::string(kLate));
  };
  const auto before = late();
  QKCOMM_TransProgress2 r{};
  r.state = 1;
  SetText(r.name, "1:A.DAT");
  rig.fake.progress[0x7000] = r;
  EXPECT_EQ(rig.page.OnListenNotify(0x914, COMMNOTIFY_PROGRESS2, 0x7000), kProgressRefused);
  EXPECT_EQ(late(), before + 1);
}

TEST(TransferPage, AcceptedTerminalIsNamedAndStoringFinishesBeforeClose) {
  EngineSandbox box;
  ListeningRig rig(box);
  EXPECT_EQ(rig.page.targets[0].head.id, 7) << "the accepted terminal's id";
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "端末が接続されました 127.0.0.1"));
  // Files queued while the worker is busy are all stored before the
  // sessions close their work folders.
  for (int i = 0; i < 20; ++i) {
    std::ofstream(rig.WorkFolder() + "F" + std::to_string(i)) << i;
    rig.page.QueueReceivedFile(rig.page.targets[0], "F" + std::to_string(i));
  }
  rig.page.StopAll();
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_FALSE(rig.page.SaveWorkerRunning()) << "it ends with the last session";
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/F" + std::to_string(i)), std::to_string(i));
}

// Holds every sync of a store into `recv` (the step before a store counts
// as done) until Release, for the scope; the spool's syncs go through. The
// state outlives the scope: a store may still be inside the hook when the
// scope ends.
class HeldStores {
 public:
  explicit HeldStores(const std::string& recv) : state_(std::make_shared<State>()) {
    testing::SetStoreSync([state = state_, recv](const std::string& path) {
      if (path.compare(0, recv.size(), recv) != 0) return true;
      std::unique_lock<std::mutex> lock(state->mu);
      ++state->waiting;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released; });
      return true;
    });
  }
  ~HeldStores() {
    Release();
    testing::SetStoreSync(nullptr);
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_for(lock, std::chrono::seconds(30), [this] { return state_->waiting > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

TEST(TransferPage, EveryVersionOfANameIsStoredOnceInOrder) {
  struct Case {
    int mode;
    std::vector<std::pair<const char*, const char*>> stored;  // file, bytes
  };
  const Case table[] = {
      {kSameFileAppend, {{"A.DAT", "v1v2v3"}}},
      {kSameFileNewName, {{"A.DAT", "v1"}, {"A~1.DAT", "v2"}, {"A~2.DAT", "v3"}}},
      {kSameFileOverwrite, {{"A.DAT", "v3"}}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.mode);
    EngineSandbox box;
    ListeningRig rig(box);
    rig.page.targets[0].GetSameFile = c.mode;
    {
      // The terminal puts A.DAT three times while the first is still being
      // stored; the host writes each version over the work file.
      HeldStores held(box.root() + "/recv/");
      for (const char* version : {"v1", "v2", "v3"}) {
        std::ofstream(rig.WorkFolder() + "A.DAT", std::ios::trunc) << version;
        rig.Progress(1, "1:A.DAT");
        rig.Progress(3, "1:A.DAT");
        if (version[1] == '1') {
          ASSERT_TRUE(held.WaitHeld());
        }
      }
    }
    rig.page.StopAll();
    ASSERT_TRUE(rig.WaitIdle());
    for (const auto& [file, bytes] : c.stored) {
      EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/" + file), bytes) << file;
    }
    const std::vector<std::string> texts = box.LogTexts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("受信しました") != std::string::npos; }),
              3);
    EXPECT_FALSE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
      return t.find("オープンに失敗") != std::string::npos;
    }));
  }
}

TEST(TransferPage, TextFilesALogImageBecameAreStored) {
  // A log file or log drive image a terminal hands over is turned into text
  // files of their own names in the work folder; the record names only the
  // image. Every file the work folder holds when the record comes is stored.
  EngineSandbox box;
  ListeningRig rig(box);
  ::mkdir((rig.WorkFolder() + "SUB").c_str(), 0700);
  std::ofstream(rig.WorkFolder() + "A.TXT") << "a";
  std::ofstream(rig.WorkFolder() + "SUB/B.TXT") << "b";
  rig.Progress(1, "LOGS");  // "_l0gfile_LOGS" as the progress shows it
  // While the converter writes, its files are hidden temp files and its
  // records say "converting": nothing is taken before the image is done.
  const std::string staging = rig.WorkFolder() + ".D.TXT.4242.0.0badf00d.tmp";
  std::ofstream(staging) << "half";
  EXPECT_EQ(rig.Progress(5, "A.TXT", 0), 0);
  EXPECT_TRUE(Exists(rig.WorkFolder() + "A.TXT"));
  EXPECT_EQ(rig.Progress(3, "LOGS"), 0);
  rig.Progress(1, "Drive 4");
  std::ofstream(rig.WorkFolder() + "C.TXT") << "c";
  EXPECT_EQ(rig.Progress(6, "Drive 4"), 0);
  EXPECT_TRUE(Exists(staging)) << "never taken from its writer";
  ::unlink(staging.c_str());
  rig.page.StopAll();
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/A.TXT"), "a");
  EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/SUB/B.TXT"), "b");
  EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/C.TXT"), "c");
  EXPECT_FALSE(Exists(box.root() + "/recv/.D.TXT.4242.0.0badf00d.tmp"));
  for (const std::string& text : box.LogTexts())
    EXPECT_EQ(text.find("オープンに失敗"), std::string::npos) << text;
}

TEST(TransferPage, AVersionIsSyncedInTheSpoolBeforeTheTerminalHearsOKElseItIsRefused) {
  EngineSandbox box;
  ListeningRig rig(box);
  const std::string spool = box.data() + "/_spool/";
  // The page's own syncs, on its thread (the save worker's stores record
  // their steps in the same journal meanwhile).
  const std::thread::id page_thread = std::this_thread::get_id();
  std::vector<std::string> syncs;
  int fail = 0;
  testing::SetStoreSync([&](const std::string& path) {
    if (std::this_thread::get_id() != page_thread || path.compare(0, spool.size(), spool) != 0) return true;
    syncs.push_back(path);
    errno = fail;
    return fail == 0 || path.back() != '/';
  });
  struct Restore {
    ~Restore() { testing::SetStoreSync(nullptr); }
  } restore;

  std::ofstream(rig.WorkFolder() + "A.DAT") << "a";
  rig.Progress(1, "1:A.DAT");
  syncs.clear();
  EXPECT_EQ(rig.Progress(3, "1:A.DAT"), 0) << "taken: the host may answer OK";
  // While the host waits for the answer: the version's bytes, its entry in
  // the spool and the journal's record that names it.
  ASSERT_GE(syncs.size(), 3u);
  const std::string& file = syncs[syncs.size() - 3];
  const std::string& owner = syncs[syncs.size() - 2];
  EXPECT_EQ(owner.back(), '/');
  EXPECT_EQ(file.compare(0, owner.size(), owner), 0) << file;
  EXPECT_NE(file.find("_A.DAT"), std::string::npos) << file;
  EXPECT_EQ(syncs.back(), spool + "journal");
  EXPECT_FALSE(Exists(rig.WorkFolder() + "A.DAT"));

  // A version the spool cannot hold is refused: the terminal keeps it and
  // sends it again, so nothing of it stays here.
  fail = EIO;
  std::ofstream(rig.WorkFolder() + "B.DAT") << "b";
  rig.Progress(1, "1:B.DAT");
  EXPECT_EQ(rig.Progress(3, "1:B.DAT"), kProgressRefused);
  EXPECT_FALSE(Exists(rig.WorkFolder() + "B.DAT"));
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "受信したファイルを一時保存できませんでした 127.0.0.1 B.DAT (5)"));
  fail = 0;
  rig.page.StopAll();
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/A.DAT"), "a");
  EXPECT_FALSE(Exists(box.root() + "/recv/B.DAT"));
}

TEST(TransferPage, AnImageWhoseFilesCannotAllBeTakenLeavesNothingQueued) {
  // The terminal hears an error and sends the image again: a file of it
  // already taken would be stored twice.
  EngineSandbox box;
  ListeningRig rig(box);
  rig.page.targets[0].GetSameFile = kSameFileAppend;
  struct Restore {
    ~Restore() { testing::SetJournalWriteFault(nullptr); }
  } restore;
  for (const char* name : {"A.TXT", "B.TXT", "C.TXT"}) std::ofstream(rig.WorkFolder() + name) << name;
  testing::SetJournalWriteFault(
      [](const std::string& bytes) { return bytes.find("B.TXT") != std::string::npos ? 0 : bytes.size(); });
  rig.Progress(1, "Drive 4");
  EXPECT_EQ(rig.Progress(6, "Drive 4"), kProgressRefused);
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "受信したファイルを一時保存できませんでした 127.0.0.1 A.TXT (28)"));
  testing::SetJournalWriteFault(nullptr);
  EXPECT_TRUE(qk::testing::ListDir(rig.WorkFolder()).empty()) << "the terminal sends it all again";
  // It does: every file once.
  for (const char* name : {"A.TXT", "B.TXT", "C.TXT"}) std::ofstream(rig.WorkFolder() + name) << name;
  rig.Progress(1, "Drive 4");
  EXPECT_EQ(rig.Progress(6, "Drive 4"), 0);
  rig.page.StopAll();
  ASSERT_TRUE(rig.WaitIdle());
  for (const char* name : {"A.TXT", "B.TXT", "C.TXT"})
    EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/" + name), name);
}

TEST(TransferPage, AVersionRefusedForWantOfASpoolLogsTheErrorThatHappened) {
  EngineSandbox box;
  ListeningRig rig(box);
  // The data folder can no longer hold a spool: something else has its name.
  testing::ForgetRecvJournal();
  std::filesystem::rename(box.data() + "/_spool", box.data() + "/_spool.old");
  std::ofstream(box.data() + "/_spool") << "";
  std::ofstream(rig.WorkFolder() + "A.DAT") << "a";
  rig.Progress(1, "1:A.DAT");
  EXPECT_EQ(rig.Progress(3, "1:A.DAT"), kProgressRefused);
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "受信したファイルを一時保存できませんでした 127.0.0.1 A.DAT (17)"));
  ::unlink((box.data() + "/_spool").c_str());
  rig.page.StopAll();
  ASSERT_TRUE(rig.WaitIdle());
  testing::ForgetRecvJournal();
}

TEST(TransferPage, ASpoolOnAnotherFileSystemStoresEveryVersionOnce) {
  EngineSandbox box;
  char shm_pattern[] = "/dev/shm/qkspoolXXXXXX";
  if (::mkdtemp(shm_pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::string shm = shm_pattern;
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{shm};
  struct stat a, b;
  ASSERT_EQ(::stat(shm.c_str(), &a), 0);
  ASSERT_EQ(::stat(box.data().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the data folder's file system";
  ::setenv("TMPDIR", shm.c_str(), 1);  // the work folders go there
  ListeningRig rig(box);
  ASSERT_EQ(rig.WorkFolder().compare(0, shm.size(), shm), 0);
  rig.page.targets[0].GetSameFile = kSameFileNewName;
  for (const char* version : {"v1", "v2", "v3"}) {
    std::ofstream(rig.WorkFolder() + "A.DAT", std::ios::trunc) << version;
    rig.Progress(1, "1:A.DAT");
    EXPECT_EQ(rig.Progress(3, "1:A.DAT"), 0);
    EXPECT_FALSE(Exists(rig.WorkFolder() + "A.DAT")) << "copied, synced, then gone here";
  }
  rig.page.StopAll();
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/A.DAT"), "v1");
  EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/A~1.DAT"), "v2");
  EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/A~2.DAT"), "v3");
  EXPECT_FALSE(Exists(box.root() + "/recv/A~3.DAT"));
  for (const std::string& text : box.LogTexts())
    EXPECT_EQ(text.find("オープンに失敗"), std::string::npos) << text;
}

TEST(TransferPage, FilesReportedBeforeAcceptedOrWhileClosingAreStored) {
  EngineSandbox box;
  Rig rig(box);
  rig.page.targets = {Wireless("127.0.0.1", 6000)};
  rig.page.setting.GetSameFile = kSameFileOverwrite;
  rig.page.StartListen();
  ASSERT_TRUE(PumpUntil([&] { return rig.page.CountOf(WM_FT_LISTEN_END) == 1; }));
  uint32_t address = 0x5000;
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(rig.page.targets[0].work_folder + name) << bytes;
    for (uint32_t state : {1u, 3u}) {
      QKCOMM_TransProgress2 r{};
      r.state = state;
      r.total = static_cast<uint32_t>(bytes.size());
      SetText(r.name, "2:" + name);
      rig.fake.progress[++address] = r;
      rig.page.OnListenNotify(0x914, COMMNOTIFY_PROGRESS2, address);
    }
  };
  // Sent records overtake the posted "accepted".
  put("EARLY.DAT", "early");
  // Stop pressed while the host still closes (its listen stop waits).
  rig.fake.Block("StopListening");
  rig.page.StopAll();
  ASSERT_TRUE(PumpUntil([&] { return rig.fake.Count("StopListening") == 1; }));
  put("CLOSING.DAT", "closing");
  rig.fake.Release("StopListening");
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/EARLY.DAT"), "early");
  EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/CLOSING.DAT"), "closing");
  EXPECT_FALSE(testing::Contains(box.LogTexts(), "待ち受け終了後のイベントなので破棄"));
}

TEST(TransferPage, AFileHandledBeforeItsTerminalWasAcceptedGoesToThatTerminalsFolder) {
  // Terminal 7 was accepted; terminal 9 connects and its file's records are
  // handled before its "accepted" (a post the sent records overtake).
  EngineSandbox box;
  Rig rig(box);
  rig.page.targets = {Wireless("127.0.0.1", 6000)};
  rig.page.setting.ExistSubRecvDir = 1;
  rig.page.StartListen();
  ASSERT_TRUE(PumpUntil([&] { return rig.page.CountOf(WM_FT_LISTEN_END) == 1; }));
  rig.page.OnListenNotify(0x914, COMMNOTIFY_ACCEPTED, 0);
  ASSERT_EQ(rig.page.targets[0].head.id, 7);
  rig.fake.terminal_id = 9;
  std::ofstream(rig.page.targets[0].work_folder + "N.DAT") << "nine";
  uint32_t address = 0x5000;
  for (uint32_t state : {1u, 3u}) {
    QKCOMM_TransProgress2 r{};
    r.state = state;
    r.total = 4;
    SetText(r.name, "2:N.DAT");
    rig.fake.progress[++address] = r;
    rig.page.OnListenNotify(0x914, COMMNOTIFY_PROGRESS2, address);
  }
  rig.page.StopAll();
  ASSERT_TRUE(rig.WaitIdle());
  EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/00009/N.DAT"), "nine");
}

TEST(TransferPage, ATerminalAcceptedWhileItsSessionClosesNeverHoldsThePage) {
  // The session's thread holds its handle while the host closes, and the
  // host may wait for the page's thread: the page must not wait for it.
  EngineSandbox box;
  ListeningRig rig(box);
  rig.fake.Block("StopListening");
  rig.page.StopAll();
  ASSERT_TRUE(PumpUntil([&] { return rig.fake.Count("StopListening") == 1; }));
  // Should the page wait after all, the close goes on after a while and
  // the test fails instead of hanging.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    rig.fake.Release("StopListening");
  });
  const auto start = std::chrono::steady_clock::now();
  rig.page.OnListenNotify(0x914, COMMNOTIFY_ACCEPTED, 0);
  rig.page.OnTimer(0x914);
  const auto spent = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_LT(spent, std::chrono::seconds(10)) << "the page waited for the closing session";
  ASSERT_TRUE(rig.WaitIdle());
}

TEST(TransferPage, QueueIsStoredWhenThePageGoes) {
  EngineSandbox box;
  testing::ScopedFakeComm comm;
  SCommTarget target = Wireless("127.0.0.1", 6000);
  target.work_folder = box.root() + "/work/";
  target.recv_folder = box.root() + "/recv/";
  ::mkdir(target.work_folder.c_str(), 0700);
  std::ofstream(target.work_folder + "LEFT.DAT") << "left";
  {
    testing::TestPage page;
    page.QueueReceivedFile(target, "LEFT.DAT");
  }
  EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/LEFT.DAT"), "left");
}

TEST(TransferPage, SessionsOutliveTheirPageSafely) {
  EngineSandbox box;
  testing::ScopedFakeComm comm;
  comm.fake->Block("Connect");
  {
    testing::TestPage page;
    page.setting.CommTimeout = 10;
    page.targets = {Wireless("127.0.0.1", 5000), Wireless("127.0.0.2", 5001)};
    page.StartConnect();
    PumpUntil([&] { return comm.fake->Count("Connect") == 2; });
  }
  comm.fake->Release("Connect");
  EXPECT_TRUE(CFileTransThread::WaitAllEnded(20000));
  EXPECT_EQ(comm.fake->Count("CloseHTHandle"), 2) << "each session closed its handle on its own";
}

}  // namespace
}  // namespace tesseldesk
