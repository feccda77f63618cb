// The listen page listening for real: the communication library and its
// server host program wait on loopback, a client plays the terminal (puts a
// file, gets one, disconnects), the page stores what it received and, set
// to end after one terminal, asks the main window to close. This program
// lives in the program folder, where the library finds the host programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "commapi/qkcomm.h"
#include "platform/testing/children.h"
#include "platform/testing/files.h"
#include "platform/testing/loopback.h"
#include "tesseldesk/engine/file_trans_thread.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/tests/fake_comm.h"
#include "tesseldesk/ui/logic/listen_comm_dlg.h"
#include "tesseldesk/ui/logic/tests/null_listen_view.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"

namespace tesseldesk::ui {
namespace {

using tesseldesk::testing::PumpUntil;

std::size_t LiveHosts() {
  return qk::testing::RunningChildren(::getpid(), "QKCommClient").size() +
         qk::testing::RunningChildren(::getpid(), "QKCommServer").size();
}

void SetText(char* field, std::size_t size, const std::string& text) {
  std::snprintf(field, size, "%s", text.c_str());
}

TEST(ListenEndToEnd, OneTerminalSendsAndFetchesThenTheProgramCloses) {
  testing::ViewSandbox sandbox;  // the unit search finds nothing; the rest is the real library
  const std::string prefix = "tdl" + std::to_string(::getpid()) + "_";
  ::setenv("QK_IPC_PREFIX", prefix.c_str(), 1);
  const std::string root = sandbox.box.root();
  for (const char* sub : {"/send", "/recv", "/terminal"}) ASSERT_TRUE(CreateFolderTree(root + sub));
  std::ofstream(root + "/send/GET.DAT", std::ios::binary) << "from the PC";
  std::string put_bytes;
  for (int i = 0; i < 200000; ++i) put_bytes += static_cast<char>(i * 7 + (i >> 9));
  std::ofstream(root + "/terminal/put.dat", std::ios::binary) << put_bytes;
  // The PC listens here for each session; held so no one else takes it.
  const qk::testing::ReservedLoopbackPort held;
  const uint16_t port = held.port();
  ASSERT_NE(port, 0);

  {
    // A socket-server target on loopback, the only one selected.
    CParamData file(sandbox.SettingsPath());
    SCommTarget target;
    target.head.kind = QKPORT_SOCKSV;
    target.head.port = port;
    target.SetAddressText("127.0.0.1");
    target.name = "127.0.0.1";
    target.Select = 1;
    file.ListenParam.targets = {target};
    file.ListenParam.RecvDir = root + "/recv/";
    file.ListenParam.SendDir = root + "/send/";
    file.ListenParam.GetSameFile = 2;
    file.ListenParam.AutoExitOnListening = 1;
    ASSERT_TRUE(file.SaveAll());
  }

  testing::FakeHost host;
  CTesselDeskDoc doc(sandbox.SettingsPath());
  CTesselDeskView view(doc, host, host.clock);
  // Only what the exit needs of the widget; the rest is not looked at.
  testing::NullListenView widget;
  widget.on_err_text = [](const std::string& text) { ADD_FAILURE() << "storing failed: " << text; };
  CListenCommDlg* page = nullptr;
  ASSERT_TRUE(view.OnInitialUpdate([&](int n) -> std::unique_ptr<IViewPage> {
    if (n != kPageListen) return nullptr;
    auto p = std::make_unique<CListenCommDlg>(view, doc);
    if (!p->Create()) return nullptr;
    p->SetView(&widget);
    page = p.get();
    return p;
  }));
  view.ShowPage(kPageListen);
  page->OnStartClicked();
  ASSERT_TRUE(PumpUntil([&] { return page->LastState() == kCommStateListening; }));

  // The terminal, on its own thread while this one serves the page.
  std::atomic<bool> done{false};
  QKCOMM_RESULT connect = 1, put = 1, get = 1, disconnect = 1;
  std::thread terminal([&] {
    QKCOMM_HTInfo info{};
    info.id = 0xFFFF;
    info.kind = QKPORT_SOCK;
    info.port = port;
    SetText(info.ipaddr, sizeof info.ipaddr, "127.0.0.1");
    QKCOMM_Param param{};
    SetText(param.send_folder, sizeof param.send_folder, root + "/terminal");
    SetText(param.recv_folder, sizeof param.recv_folder, root + "/terminal");
    QKCOMM_HANDLE h = qkcommCreateHTHandle(&info, &param);
    if (h != 0) {
      connect = qkcommConnect(h, 20);
      if (connect == QKCOMM_OK) {
        put = qkcommPutFile(h, (root + "/terminal/put.dat").c_str(), "PUT.DAT", 30);
        get = qkcommGetFile(h, "GET.DAT", (root + "/terminal/got.dat").c_str(), 30);
        disconnect = qkcommDisconnect(h, 20);
      }
      qkcommCloseHTHandle(h);
    }
    done = true;
  });
  const bool finished = PumpUntil([&] { return done.load(); }, 120000);
  terminal.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(connect, QKCOMM_OK);
  EXPECT_EQ(put, QKCOMM_OK);
  EXPECT_EQ(get, QKCOMM_OK);
  EXPECT_EQ(disconnect, QKCOMM_OK);
  EXPECT_EQ(qk::testing::ReadAll(root + "/terminal/got.dat"), "from the PC");

  // The terminal went: listening stops, what it sent is stored, and the
  // main window is asked to close.
  ASSERT_TRUE(PumpUntil([&] { return host.close_posts == 1; }, 60000));
  EXPECT_EQ(page->ExitFlag(), 1);
  ASSERT_TRUE(PumpUntil([&] { return !page->IsBusy(); }, 60000));
  EXPECT_EQ(qk::testing::ReadAll(root + "/recv/PUT.DAT"), put_bytes);
  EXPECT_TRUE(PumpUntil([&] { return page->LastState() == kCommStateIdle; }));
  EXPECT_TRUE(CFileTransThread::WaitAllEnded(30000));
  EXPECT_TRUE(PumpUntil([] { return LiveHosts() == 0; }, 30000)) << "no host outlives its session";
  view.OnDestroy();
}

}  // namespace
}  // namespace tesseldesk::ui
