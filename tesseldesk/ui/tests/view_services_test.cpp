// The launcher page and the TCP services inside the real view: the view's
// settings file asks for the services, the view opens them at start-up, the
// launcher shows them, and remote clients and log-echo clients talk to the
// view through loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <string>

#include "platform/testing/files.h"
#include "platform/testing/loopback.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/tests/fake_comm.h"
#include "tesseldesk/ui/launcher_dlg.h"
#include "tesseldesk/ui/logic/remote_control.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"
#include "tesseldesk/ui/main_frame.h"
#include "tesseldesk/ui/message_pump_bridge.h"
#include "tesseldesk/ui/socket_controller.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"

namespace tesseldesk::ui {
namespace {

// A blocking loopback client read while the UI thread's events run.
class Client {
 public:
  explicit Client(int port) : fd_(qk::testing::ConnectLoopback(static_cast<uint16_t>(port))) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }
  void Send(std::string_view s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // What arrived once it holds `want` (or 10 s passed).
  std::string ReadUntil(const std::string& want) {
    WaitUntil([&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got_.append(buf, static_cast<std::size_t>(n));
      return got_.find(want) != std::string::npos;
    });
    std::string s;
    s.swap(got_);
    return s;
  }

 private:
  int fd_;
  std::string got_;
};

// Settings file, frame, view with the real socket controller (on loopback)
// and the real pages.
class ServicesRig {
 public:
  ServicesRig() {
    remote_port = remote_hold.port();
    echo_port = echo_hold.port();
    qk::testing::WriteAll(sandbox.SettingsPath(), "[SystemParam]\r\nEchoLog=1\r\nEchoLogPort=" +
                                                      std::to_string(echo_port) +
                                                      "\r\n[AutoFileTransParam1]\r\nEnable=1\r\nRemoteStart=1\r\n"
                                                      "ListenPort=" +
                                                      std::to_string(remote_port) + "\r\n");
    frame = std::make_unique<CMainFrame>(doc);
    view = std::make_unique<CTesselDeskView>(doc, *frame);
    frame->SetView(view.get());
    view->SetSocketController(
        std::make_unique<CSocketController>(std::make_unique<ViewRemoteControl>(*view), htonl(INADDR_LOOPBACK)));
    started = view->OnInitialUpdate([this](int n) { return frame->Form()->CreatePage(n, *view, doc); });
    launcher = qobject_cast<CLauncherDlg*>(frame->Form()->PageWidget(kPageLauncher));
  }
  ~ServicesRig() {
    view->OnDestroy();
    view.reset();
    frame.reset();
  }
  std::string StateText(int id) const {
    return ToU8(static_cast<CStyledStatic*>(launcher->Control(id))->text());
  }

  QApplication& app = TestApp();  // before the bridge's notifier
  testing::ViewSandbox sandbox;
  MessagePumpBridge pump;
  // The view's listeners bind these; held for the rig's life, nobody else can.
  qk::testing::ReservedLoopbackPort remote_hold, echo_hold;
  int remote_port = 0, echo_port = 0;
  CTesselDeskDoc doc{sandbox.SettingsPath()};
  std::unique_ptr<CMainFrame> frame;
  std::unique_ptr<CTesselDeskView> view;
  bool started = false;
  CLauncherDlg* launcher = nullptr;
};

TEST(ViewServices, TheLauncherIsPageZeroAndDrivesTheView) {
  ServicesRig rig;
  ASSERT_TRUE(rig.started);
  ASSERT_NE(rig.launcher, nullptr);
  EXPECT_EQ(rig.view->CurrentPageNumber(), kPageLauncher);
  // The view opened the listener the settings ask for; the launcher says so.
  EXPECT_EQ(rig.StateText(kLauncherListenState), "待ち受けしていません");
  EXPECT_EQ(rig.StateText(kLauncherAuto1State),
            "通信していません\nソケット接続 待ち受け中(" + std::to_string(rig.remote_port) + ")");
  EXPECT_EQ(rig.StateText(kLauncherAuto2State), "未設定です");

  static_cast<QAbstractButton*>(rig.launcher->Control(kLauncherManualButton))->click();
  EXPECT_EQ(rig.view->CurrentPageNumber(), kPageManual);
  EXPECT_NE(qk::testing::ReadAll(rig.sandbox.box.data() + "/commlog.txt").find("\t手動通信ボタン押下\r\n"),
            std::string::npos);
  // Closing the listener shows on the next refresh.
  rig.view->GetSocketController().StopListen(kSocketKindRemote, 0);
  rig.view->ShowPage(kPageLauncher);
  EXPECT_EQ(rig.StateText(kLauncherAuto1State),
            "通信していません\nソケット接続 待ち受け失敗(" + std::to_string(rig.remote_port) + ")");

  // The view greys the exit button through the page while it must not close.
  rig.view->GetPage(kPageLauncher)->EnableExitButton(false);
  EXPECT_FALSE(rig.launcher->Control(kLauncherExitButton)->isEnabled());
  rig.view->GetPage(kPageLauncher)->EnableExitButton(true);
  static_cast<QAbstractButton*>(rig.launcher->Control(kLauncherExitButton))->click();
  EXPECT_NE(qk::testing::ReadAll(rig.sandbox.box.data() + "/commlog.txt").find("\t終了ボタン押下\r\n"),
            std::string::npos);
}

TEST(ViewServices, RemoteClientsAndLogEchoClientsTalkToTheView) {
  ServicesRig rig;
  ASSERT_TRUE(rig.started);
  Client remote(rig.remote_port);
  Client echo(rig.echo_port);
  ASSERT_TRUE(remote.connected());
  ASSERT_TRUE(echo.connected());

  remote.Send("Hello This is Client\t");
  EXPECT_EQ(remote.ReadUntil("\t"), "Hello This is Host OK\t");
  rig.view->ShowPage(kPageSysParam);
  remote.Send("Hello This is Client\t");
  EXPECT_EQ(remote.ReadUntil("\t"), "I am Busy Now\t");
  // The automatic page starts no session here: the client is answered at once.
  rig.view->ShowPage(kPageLog);
  remote.Send("Please Execute\t");
  EXPECT_EQ(remote.ReadUntil("Incomplete OK\t"), "Wait a moment. OK\tIncomplete OK\t");

  // Every record of the log reaches the log-echo client as one line.
  WriteCommLog(kLogSummary, 12, "接続を完了しました COM3", -312);
  const std::string got = echo.ReadUntil("接続を完了しました COM3\r\n");
  EXPECT_NE(got.find("\t「Please Execute\t」を受信 ローカル[127.0.0.1:"), std::string::npos)
      << "the services' own lines too";
  const std::size_t at = got.rfind("\nS\t");
  ASSERT_NE(at, std::string::npos);
  const std::string line = got.substr(at + 1);
  EXPECT_EQ(line.substr(22), "00012\t接続を完了しました COM3\r\n") << line;
}

TEST(ViewServices, ARemoteRunIsAnsweredOnceWhenItsLastSessionHasEnded) {
  ServicesRig rig;
  ASSERT_TRUE(rig.started);
  tesseldesk::testing::ScopedFakeComm comm;  // after the rig's unit search
  CParamData::CAutoCommParam& p = rig.doc.Params().AutoParam[0];
  p.targets = {tesseldesk::testing::Wireless("10.0.0.1", 1), tesseldesk::testing::Wireless("10.0.0.2", 2)};
  p.commands = {tesseldesk::testing::Cmd(kCmdSend, "2:\\A.DAT", "A.DAT")};
  rig.view->ShowPage(kPageAuto1);  // the page shows the targets
  rig.view->ShowPage(kPageLauncher);
  Client remote(rig.remote_port);
  ASSERT_TRUE(remote.connected());

  remote.Send("Please Execute\t");
  EXPECT_EQ(remote.ReadUntil("Complete OK\t"), "Wait a moment. OK\tComplete OK\t");
  EXPECT_EQ(comm.fake->Count("PutFile"), 2);

  // One target that is not found: the run ends incomplete, answered once.
  comm.fake->Script("Connect", {QKCOMM_NOTFOUND}, QKCOMM_NOTFOUND, 2);
  ASSERT_TRUE(WaitUntil([&] { return rig.view->GetBusyState() == kBusyNone; }));
  remote.Send("Please Execute\t");
  EXPECT_EQ(remote.ReadUntil("Incomplete OK\t"), "Wait a moment. OK\tIncomplete OK\t");
  ASSERT_TRUE(WaitUntil([&] { return rig.view->GetBusyState() == kBusyNone; }));
  remote.Send("Are you OK\t");
  EXPECT_EQ(remote.ReadUntil("OK\t"), "OK\t");  // nothing else was sent
}

}  // namespace
}  // namespace tesseldesk::ui
