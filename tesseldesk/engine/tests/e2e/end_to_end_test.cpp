// Two transfer page cores through the real communication library and host
// programs on loopback: one listens as the terminal would (a server host on
// 127.0.0.1), the other connects to it by terminal name, resolved at a
// loopback Name-IP service, puts a file, gets a file, lists a drive and
// disconnects. The listening page stores what it received through its save
// worker. This program lives in the program folder, where the library finds
// the host programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "addrkeeper/tests/nameip_test_peers.h"
#include "commapi/qkcomm.h"
#include "commcore/fileservice/tests/log_image_builder.h"
#include "platform/testing/children.h"
#include "platform/testing/files.h"
#include "platform/testing/loopback.h"
#include "tesseldesk/engine/file_trans_manager.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/fake_comm.h"

namespace tesseldesk {
namespace {

using testing::PumpUntil;

// Host programs this process started that are still running.
std::size_t LiveHosts() {
  return qk::testing::RunningChildren(::getpid(), "QKCommClient").size() +
         qk::testing::RunningChildren(::getpid(), "QKCommServer").size();
}

TEST(EndToEnd, ConnectByNamePutGetListAndListenAndStore) {
  testing::EngineSandbox box;
  const std::string prefix = "tdk" + std::to_string(::getpid()) + "_";
  ::setenv("QK_IPC_PREFIX", prefix.c_str(), 1);
  // The discovery datagram of a wireless connect goes to a port nobody uses.
  const qk::testing::ReservedLoopbackPort discovery(SOCK_DGRAM);
  ASSERT_NE(discovery.port(), 0);
  const std::string map = "65005=" + std::to_string(discovery.port());
  ::setenv("QK_PORT_MAP", map.c_str(), 1);
  const std::string root = box.root();
  for (const char* sub : {"/term_send", "/term_recv", "/pc_send", "/pc_recv"})
    ASSERT_TRUE(CreateFolderTree(root + sub));
  std::string put_bytes;
  for (int i = 0; i < 300000; ++i) put_bytes += static_cast<char>(i * 31 + (i >> 7));
  std::ofstream(root + "/pc_send/put.dat", std::ios::binary) << put_bytes;
  std::ofstream(root + "/term_send/GET.DAT", std::ios::binary) << "from the terminal";

  addrkeeper::testing::LoopbackQueryService names;
  ASSERT_TRUE(names.Started());
  names.Register({127, 0, 0, 1}, "HT-E2E");
  CFileTransThread::SetAddressServicePort(names.Port());
  // The terminal listens here again after each session; held so no one
  // else takes it in between.
  const qk::testing::ReservedLoopbackPort held;
  const uint16_t port = held.port();
  ASSERT_NE(port, 0);

  testing::ViewWindow view;
  ThreadQueuePageHost host(view.handle());

  // The terminal: a listening page whose server host waits on 127.0.0.1.
  testing::TestPage terminal(&host);
  terminal.setting.notify_window = terminal.handle();
  terminal.setting.SendDir = root + "/term_send/";
  terminal.setting.RecvDir = root + "/term_recv/";
  terminal.setting.GetSameFile = kSameFileOverwrite;
  SCommTarget listener;
  listener.head.kind = QKPORT_SOCK;
  listener.head.port = port;
  listener.SetAddressText("127.0.0.1");
  listener.name = "127.0.0.1";
  listener.Select = 1;
  terminal.targets = {listener};
  terminal.StartListen();
  ASSERT_TRUE(PumpUntil([&] { return terminal.CountOf(WM_FT_LISTEN_END) == 1; }, 60000));
  ASSERT_EQ(terminal.ReplyOf(WM_FT_LISTEN_END), QKCOMM_OK);
  EXPECT_EQ(terminal.OverallState(), kCommStateListening);

  // The PC: a run against the wireless terminal named HT-E2E.
  testing::TestPage pc(&host);
  pc.setting.SendDir = root + "/pc_send/";
  pc.setting.RecvDir = root + "/pc_recv/";
  pc.setting.SearchTimeout = 20;
  pc.setting.CommTimeout = 30;
  pc.setting.GetSameFile = kSameFileOverwrite;
  SCommTarget terminal_target;
  terminal_target.head.kind = QKPORT_RF;
  terminal_target.head.port = port;
  terminal_target.name = "HT-E2E";
  terminal_target.Select = 1;
  pc.targets = {terminal_target};
  CFileCmd put, get, find;
  put.code = kCmdSend;
  put.LocalFileName = "put.dat";
  put.RemoteFileName = "\\PUT.DAT";  // the server endpoint takes names without a drive
  get.code = kCmdReceive;
  get.LocalFileName = "got.dat";
  get.RemoteFileName = "GET.DAT";
  find.code = kCmdFind;
  find.RemoteFileName = "2:";
  for (CFileCmd* c : {&put, &get, &find}) c->recv_folder = pc.setting.RecvDir;
  pc.commands = {put, get, find};
  pc.run_commands = 1;
  view.states.clear();
  pc.StartConnect();
  ASSERT_TRUE(PumpUntil([&] { return pc.Idle(); }, 120000));
  // The session's client host ended with it; only the listener's remains.
  EXPECT_EQ(qk::testing::RunningChildren(::getpid(), "QKCommClient").size(), 0u);

  EXPECT_EQ(pc.ReplyOf(WM_FT_CONNECT_END), QKCOMM_OK);
  EXPECT_EQ(pc.ReplyOf(WM_FT_EXECUTE_END), QKCOMM_OK);
  ASSERT_EQ(pc.results.size(), 1u);
  ASSERT_EQ(pc.results[0].size(), 3u);
  for (const CFileCmd& c : pc.results[0]) EXPECT_EQ(c.done, 1) << c.code << " " << c.error;
  EXPECT_EQ(qk::testing::ReadAll(root + "/pc_recv/got.dat"), "from the terminal");
  EXPECT_EQ(pc.first_error, 0);
  const std::vector<std::string> texts = box.LogTexts();
  auto logged = [&](const std::string& t) {
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  };
  EXPECT_TRUE(logged("接続を完了しました HT-E2E"));
  EXPECT_TRUE(logged("put.datをPUT.DATに送信しました"));
  EXPECT_TRUE(logged("GET.DATを受信しました"));
  EXPECT_TRUE(logged("切断を完了しました HT-E2E"));

  ASSERT_EQ(pc.found.size(), 1u);
  EXPECT_FALSE(pc.found[0].empty()) << "the listing of drive 2";
  EXPECT_TRUE(
      PumpUntil([&] { return !view.states.empty() && view.states.back() == kCommStateIdle; }));
  EXPECT_NE(std::find(view.states.begin(), view.states.end(), kCommStateConnected),
            view.states.end());

  // The terminal side stored the file it was given, heard the terminal go,
  // and goes on listening.
  EXPECT_TRUE(PumpUntil(
      [&] { return qk::testing::ReadAll(root + "/term_recv/PUT.DAT") == put_bytes; }, 30000));
  EXPECT_TRUE(PumpUntil([&] { return terminal.own.size() >= 2; }, 30000));
  EXPECT_EQ(terminal.OverallState(), kCommStateListening);

  terminal.StopAll();
  ASSERT_TRUE(PumpUntil([&] { return terminal.Idle(); }, 60000));
  EXPECT_TRUE(CFileTransThread::WaitAllEnded(30000));
  EXPECT_TRUE(PumpUntil([] { return LiveHosts() == 0; }, 30000)) << "no host outlives its session";
  // Work folders go with their sessions.
  EXPECT_NE(::access(pc.targets[0].work_folder.c_str(), F_OK), 0);
  EXPECT_NE(::access(terminal.targets[0].work_folder.c_str(), F_OK), 0);
  CFileTransThread::SetAddressServicePort(65021);
}

// A log-drive image in the converter's first record layout: one file,
// "LOGA.TXT", with two records.
std::string LogDriveImage() {
  return qktest::Image(1)
      .Header("LOGA    TXT")
      .Data(0x2222, 1, ',', {"20261215", "0800", "00", "00007", "A"})
      .Data(0x2222, 2, ',', {"20261215", "0800", "00", "00007", "B"})
      .Pad(0)
      .bytes();
}

TEST(EndToEnd, ALogDriveImageHandedToAListeningPageReachesTheReceiveFolderAsTextFiles) {
  testing::EngineSandbox box;
  const std::string prefix = "tdl" + std::to_string(::getpid()) + "_";
  ::setenv("QK_IPC_PREFIX", prefix.c_str(), 1);
  const std::string root = box.root();
  for (const char* sub : {"/term", "/recv"}) ASSERT_TRUE(CreateFolderTree(root + sub));
  std::ofstream(root + "/term/drive4.img", std::ios::binary) << LogDriveImage();
  const qk::testing::ReservedLoopbackPort held;
  ASSERT_NE(held.port(), 0);

  testing::ViewWindow view;
  ThreadQueuePageHost host(view.handle());
  testing::TestPage page(&host);
  page.setting.notify_window = page.handle();
  page.setting.RecvDir = root + "/recv/";
  page.setting.GetSameFile = kSameFileNewName;
  SCommTarget listener;
  listener.head.kind = QKPORT_SOCK;
  listener.head.port = held.port();
  listener.SetAddressText("127.0.0.1");
  listener.name = "127.0.0.1";
  listener.Select = 1;
  page.targets = {listener};
  page.StartListen();
  ASSERT_TRUE(PumpUntil([&] { return page.CountOf(WM_FT_LISTEN_END) == 1; }, 60000));
  ASSERT_EQ(page.ReplyOf(WM_FT_LISTEN_END), QKCOMM_OK);

  // The terminal, a client of the library on a thread of its own (the page
  // answers the host's records on this one).
  std::atomic<int> put{1};
  std::thread terminal([&] {
    QKCOMM_HTInfo info{};
    info.id = 0xFFFF;
    info.kind = QKPORT_SOCK;
    info.port = held.port();
    SetText(info.ipaddr, "127.0.0.1");
    QKCOMM_Param param{};
    SetText(param.send_folder, root + "/term");
    SetText(param.recv_folder, root + "/term");
    const QKCOMM_HANDLE h = qkcommCreateHTHandle(&info, &param);
    if (h == 0) {
      put = -1;
      return;
    }
    int r = qkcommConnect(h, 20);
    if (r == QKCOMM_OK) {
      r = qkcomm_PutDriveImage(h, 4, 60);
      qkcommDisconnect(h, 10);
    }
    qkcommCloseHTHandle(h);
    put = r;
  });
  const bool answered = PumpUntil([&] { return put.load() != 1; }, 120000);
  terminal.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(put.load(), QKCOMM_OK) << "the terminal hears OK for the image";
  EXPECT_TRUE(PumpUntil([&] { return qk::testing::ReadAll(root + "/recv/LOGA.TXT") ==
                                     "20261215,0800,00,00007,A\n20261215,0800,00,00007,B\n"; },
                        30000))
      << qk::testing::ReadAll(root + "/recv/LOGA.TXT");
  page.StopAll();
  ASSERT_TRUE(PumpUntil([&] { return page.Idle(); }, 60000));
  // Only the text file: none of the converter's staging files, no image.
  EXPECT_EQ(qk::testing::ListDir(root + "/recv"), std::vector<std::string>{"LOGA.TXT"});
  for (const std::string& text : box.LogTexts()) {
    EXPECT_EQ(text.find("オープンに失敗"), std::string::npos) << text;
    EXPECT_EQ(text.find("一時保存できませんでした"), std::string::npos) << text;
  }
  EXPECT_TRUE(CFileTransThread::WaitAllEnded(30000));
  EXPECT_TRUE(PumpUntil([] { return LiveHosts() == 0; }, 30000));
}

}  // namespace
}  // namespace tesseldesk
