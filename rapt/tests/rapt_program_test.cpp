// The program Rapt as a child process: closing by "-q" and by SIGTERM, the
// single instance, a query answered over its mapped ports with a fake
// Name-IP service, and pushes to a terminal played by a server endpoint over
// loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "addrkeeper/ni_datagram.h"
#include "addrkeeper/tests/nameip_test_peers.h"
#include "addrkeeper/udp_socket.h"
#include "commcore/comm_context.h"
#include "commcore/fileservice/srecord.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/transport/ml_irda.h"
#include "platform/message_window.h"
#include "platform/registry.h"
#include "platform/tempfile.h"
#include "platform/testing/child_program.h"
#include "platform/testing/loopback.h"
#include "platform/thread_queue.h"
#include "rapt/app_datagram.h"
#include "raptlib/tessel_rapt.h"
#include "raptlib/tests/rapt_test_util.h"

namespace {

using qk::testing::BuiltProgram;
using qk::testing::ChildProgram;
using qk::testing::FreeLoopbackPort;
using qk::testing::RunProgram;

// Polls `probe` every 50 ms until it holds, at most `seconds`.
template <class F>
bool WaitUntil(F probe, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (probe()) return true;
    ::usleep(50000);
  }
  return probe();
}

// Sends `query` from `terminal` to Rapt until an answer comes (the query
// socket opens a moment after the window); nullopt after 30 s.
std::optional<std::vector<uint8_t>> Ask(addrkeeper::CUDPSocket& terminal, uint16_t port,
                                        const rapt::SAppRequest& query) {
  const std::vector<uint8_t> bytes = rapt::EncodeAppDatagram(rapt::kTypeQuery, query);
  std::optional<std::vector<uint8_t>> answer;
  WaitUntil(
      [&] {
        terminal.SendTo("127.0.0.1", port, bytes.data(), bytes.size());
        pollfd p{terminal.Handle(), POLLIN, 0};
        if (::poll(&p, 1, 500) != 1) return false;
        uint8_t buf[300];
        int n = terminal.ReceiveFrom(buf, sizeof buf, nullptr, nullptr);
        if (n > 0) answer.emplace(buf, buf + n);
        return answer.has_value();
      },
      30);
  return answer;
}

// A private world for one Rapt: data folder (with the watch folder
// "data/Apps"), registry, IPC names and the fixed ports moved to free ones.
// The ports Rapt only sends to or connects to are held for the world's life,
// so no other program can be there to answer; a port given is the test's.
class RaptWorld {
 public:
  explicit RaptWorld(uint16_t answer_port = 0, uint16_t name_ip_port = 0, uint16_t push_port = 0)
      : dir_("raptprog") {
    static int counter = 0;
    ipc_ = "rp" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_";
    ::mkdir(data().c_str(), 0755);
    ::mkdir(apps().c_str(), 0755);
    auto held = [this](uint16_t given, int type) {
      if (given != 0) return given;
      held_.emplace_back(type);
      return held_.back().port();
    };
    fixed_ports_ = ",65010=" + std::to_string(held(answer_port, SOCK_DGRAM)) +
                   ",65021=" + std::to_string(held(name_ip_port, SOCK_DGRAM)) +
                   ",65005=" + std::to_string(held(0, SOCK_DGRAM)) +
                   ",65003=" + std::to_string(held(push_port, SOCK_STREAM));
    query_port_ = FreeLoopbackPort(SOCK_DGRAM);
  }

  std::string data() const { return dir_.path() + "/data"; }
  std::string apps() const { return data() + "/Apps"; }
  uint16_t query_port() const { return query_port_; }

  qk::testing::ChildEnvironment env() const {
    return {{"QK_DATA_DIR=" + data(), "QK_REGISTRY_ROOT=" + dir_.path() + "/reg",
             "QK_IPC_PREFIX=" + ipc_,
             "QK_PORT_MAP=65011=" + std::to_string(query_port_) + fixed_ports_},
            {}};
  }
  // The same world for this process (its own update manager).
  void Enter() const {
    ::setenv("QK_DATA_DIR", data().c_str(), 1);
    ::setenv("QK_REGISTRY_ROOT", (dir_.path() + "/reg").c_str(), 1);
    ::setenv("QK_IPC_PREFIX", ipc_.c_str(), 1);
  }

  // Starts Rapt and waits for its window and its query socket: 0 when they
  // did not come. Rapt binds the query port without SO_REUSEADDR, so it
  // cannot be held for it: when another program took the picked port first,
  // Rapt is stopped and started again on a new pick.
  uint32_t Start(std::unique_ptr<ChildProgram>* child) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      *child =
          std::make_unique<ChildProgram>(BuiltProgram("Rapt"), std::vector<std::string>{}, env());
      if (!(*child)->started()) return 0;
      const pid_t pid = (*child)->pid();
      const uint32_t window = qk::WaitForProcessWindow(pid, "RAPT", 30000);
      if (window == 0) return 0;
      // The query socket opens a moment after the window.
      qk::testing::PortHolder holder = qk::testing::PortHolder::kNobody;
      WaitUntil(
          [&] {
            holder = qk::testing::HolderOfUdpPort(pid, query_port_);
            return holder != qk::testing::PortHolder::kNobody;
          },
          60);
      if (holder != qk::testing::PortHolder::kOther) return window;
      ::kill(pid, SIGTERM);
      (*child)->Wait(30000);
      query_port_ = FreeLoopbackPort(SOCK_DGRAM);
    }
    return 0;
  }

 private:
  qk::ScopedTempDir dir_;
  std::string ipc_;
  std::vector<qk::testing::ReservedLoopbackPort> held_;
  std::string fixed_ports_;
  uint16_t query_port_ = 0;
};

TEST(RaptProgram, QuitAndStopSignalEndTheInstanceOfTheirOwnSession) {
  RaptWorld one, two;
  qktest::WriteAll(one.apps() + "/Menu.sb2", rapttest::Sb2Bytes("Menu", 1, 0));
  std::unique_ptr<ChildProgram> first, second;
  const uint32_t first_window = one.Start(&first);
  const uint32_t second_window = two.Start(&second);
  ASSERT_NE(first_window, 0u);
  ASSERT_NE(second_window, 0u);
  auto info = qk::QueryWindow(first_window);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "Rapt");

  // Another start in the first world ends at once, leaves the first alone
  // and changes nothing in the store, even when the watch folder setting
  // has changed meanwhile: a started update manager would scan the new
  // folder, empty the application store and notify every registered window.
  one.Enter();
  CRaptIF rif;
  qk::MessageWindow sink;
  ASSERT_TRUE(sink.Create("RaptTestSink", "sink"));
  uint32_t store_message = 0;
  ASSERT_EQ(rif.NotifyHWnd(sink.handle(), &store_message), 0);
  qk::reg::Registry settings(qk::reg::Hive::kCurrentUser);
  ASSERT_TRUE(settings.CreateKey(kRaptRegistryKey));
  ASSERT_TRUE(settings.WriteString(kRaptRegistryKey, kValueWatchFolder, one.data()));
  EXPECT_EQ(RunProgram(BuiltProgram("Rapt"), {}, one.env(), 30000).status, 0);
  EXPECT_TRUE(qk::IsWindow(first_window));
  qk::ThreadQueue& queue = qk::ThreadQueue::Current();
  queue.WaitMessage(700);
  for (qk::Message m; queue.PeekMessage(&m);) EXPECT_NE(m.message, store_message);
  mylist<CAPPInfo> apps;
  ASSERT_EQ(rif.GetAPPInfoList(&apps), 0);
  EXPECT_EQ(apps.count, 1);
  apps.Free();

  // "-q" closes the instance of its own world only.
  EXPECT_EQ(RunProgram(BuiltProgram("Rapt"), {"-q"}, one.env(), 30000).status, 0);
  EXPECT_EQ(first->Wait(30000), 0) << first->error_text();
  EXPECT_TRUE(qk::IsWindow(second_window));
  // With nothing running "-q" just ends.
  EXPECT_EQ(RunProgram(BuiltProgram("Rapt"), {"-q"}, one.env(), 30000).status, 0);

  ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
  EXPECT_EQ(second->Wait(30000), 0) << second->error_text();
  EXPECT_EQ(first->error_text(), "");
}

TEST(RaptProgram, UnknownTerminalIsAnsweredWithStateFive) {
  // The Name-IP service knows no one: it sends each request back unchanged.
  addrkeeper::testing::ScriptedPeer name_service(
      [](const std::vector<uint8_t>& req, uint16_t port, addrkeeper::CUDPSocket& sock) {
        std::vector<uint8_t> answer;
        addrkeeper::NILookup nobody{[](const addrkeeper::IPv4&, std::string*) { return false; },
                                    [](const std::string&, addrkeeper::IPv4*) { return false; }};
        if (addrkeeper::BuildQueryAnswer(req.data(), req.size(), nobody, &answer) == 0)
          sock.SendTo("127.0.0.1", port, answer.data(), answer.size());
      });
  addrkeeper::CUDPSocket terminal;
  ASSERT_EQ(terminal.CreateSocket(0, "127.0.0.1"), 1);
  RaptWorld world(terminal.LocalPort(), name_service.Port());
  std::unique_ptr<ChildProgram> rapt;
  ASSERT_NE(world.Start(&rapt), 0u);

  rapt::SAppRequest query;
  query.kind = rapt::kKindXho;
  query.title = "Inventory";
  query.major = 2;
  query.minor = 7;
  query.state = 1;
  const auto answer = Ask(terminal, world.query_port(), query);
  ASSERT_TRUE(answer.has_value());
  rapt::SAppRequest got;
  ASSERT_EQ(rapt::DecodeAppDatagram(answer->data(), answer->size(), &got), rapt::kTypeAnswer);
  EXPECT_EQ(got.kind, query.kind);
  EXPECT_EQ(got.filename, "");
  EXPECT_EQ(got.title, query.title);
  EXPECT_EQ(got.major, 2);
  EXPECT_EQ(got.minor, 7);
  EXPECT_EQ(got.state, 5);

  // The name was asked for at the mapped query port of the service.
  const auto asked = name_service.WaitReceived(1);
  ASSERT_FALSE(asked.empty());
  addrkeeper::NIRequest req;
  ASSERT_EQ(addrkeeper::ParseNIRequest(asked[0].data(), asked[0].size(), &req), addrkeeper::kNIOk);
  EXPECT_EQ(req.command, addrkeeper::NICMD_NAME_OF_IP);
  EXPECT_EQ(req.address, (addrkeeper::IPv4{127, 0, 0, 1}));

  EXPECT_EQ(RunProgram(BuiltProgram("Rapt"), {"-q"}, world.env(), 30000).status, 0);
  EXPECT_EQ(rapt->Wait(30000), 0);
}

// A terminal on loopback: a server endpoint listening on `port` that takes
// connections one after the other and stores what it is sent in `folder`.
class LoopbackTerminal {
 public:
  LoopbackTerminal(uint16_t port, const std::string& folder) {
    {
      CommContext::Scope scope(ctx_);
      ml_ = std::make_unique<ML_IrDA>("127.0.0.1", port);
      server_ = std::make_unique<CommServer>(ml_.get(), nullptr);
    }
    server_->NotifyDefaultPath(folder + "/", folder + "/");
    thread_ = std::thread([this] {
      CommContext::Scope scope(ctx_);
      while (!stop_) {
        if (server_->Listen(2) == QKCOMM_OK) server_->Accept(30);
      }
    });
  }
  ~LoopbackTerminal() {
    stop_ = true;
    server_->StopForce();
    thread_.join();
  }

 private:
  CommContext ctx_;
  std::unique_ptr<ML_IrDA> ml_;
  std::unique_ptr<CommServer> server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

CRaptInfo RecordOf(CRaptIF& rif, uint32_t ip) {
  mylist<CRaptInfo> list;
  CRaptInfo found;
  if (rif.GetRaptInfoList(&list) == 0)
    for (int i = 0; i < list.count; ++i)
      if (list.data[i].GetIp() == ip) found = list.data[i];
  RaptFree(list.data);
  return found;
}

TEST(RaptProgram, PushesAssignedApplicationsToTheTerminal) {
  qk::ScopedTempDir received("raptterm");
  // The terminal listens here for each push; held so no one else takes it.
  const qk::testing::ReservedLoopbackPort terminal_hold;
  const uint16_t terminal_port = terminal_hold.port();
  ASSERT_NE(terminal_port, 0);
  addrkeeper::CUDPSocket terminal_udp;
  ASSERT_EQ(terminal_udp.CreateSocket(0, "127.0.0.1"), 1);
  RaptWorld world(terminal_udp.LocalPort(), 0, terminal_port);
  world.Enter();
  // Two ".xho" applications: they go to "0:UPDATED.APP", a name the PC's
  // own server endpoint takes on behalf of the terminal, as the memory image
  // the client makes of the S-record text. The second is "テスト.xho": UTF-8
  // in the watch folder, CP932 everywhere else.
  auto application = [&](const std::string& name, uint8_t major, const std::string& title) {
    std::vector<uint8_t> image = rapttest::XhoNewImage(1, major, 0, title);
    for (int i = 0; i < 600; ++i) image.push_back(uint8_t(i * 7 + major));
    const std::string path = world.apps() + "/" + name;
    qktest::WriteAll(path, rapttest::SRecordText(image));
    std::vector<uint8_t> loaded;
    EXPECT_EQ(ConvertSRecordImage(path, &loaded), kSRecordOk);
    return std::string(loaded.begin(), loaded.end());
  };
  const std::string first = application("First.xho", 1, "First");
  const std::string second = application("\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88.xho", 2, "Test");
  const std::string second_name = "\x83\x65\x83\x58\x83\x67.xho";
  ASSERT_FALSE(first.empty());

  // This process shares the store: the loopback terminal gets the first
  // application before Rapt starts.
  CRaptIF rif;
  const uint32_t loopback = rapttest::Ip(127, 0, 0, 1);
  ASSERT_EQ(rif.SetRaptInfo(loopback, "loopback", 0, "First.xho"), 0);
  ASSERT_EQ(RecordOf(rif, loopback).GetState(), STATE_CUR_UNKNOWN);

  LoopbackTerminal terminal(terminal_port, received.path());
  std::unique_ptr<ChildProgram> rapt;
  ASSERT_NE(world.Start(&rapt), 0u);

  // Pushed at start, then recorded as the terminal's current application.
  const std::string target = received.path() + "/UPDATED.APP";
  EXPECT_TRUE(WaitUntil([&] { return qktest::ReadAll(target) == first; }, 60));
  EXPECT_TRUE(
      WaitUntil([&] { return RecordOf(rif, loopback).GetState() == STATE_UP_TO_DATE; }, 60));
  CAPPInfo current;
  RecordOf(rif, loopback).GetCurInfo(&current);
  ASSERT_NE(current.GetFilename(), nullptr);
  EXPECT_STREQ(current.GetFilename(), "First.xho");

  // A new assignment at once, while the terminal rests after its push:
  // it reaches Rapt as a store notification and is pushed when the rest ends.
  ASSERT_EQ(rif.SetRaptInfo(loopback, "loopback", 0, second_name.c_str()), 0);
  EXPECT_EQ(RecordOf(rif, loopback).GetState(), STATE_NEED_UPDATE) << "its file is in the store";
  EXPECT_TRUE(WaitUntil([&] { return qktest::ReadAll(target) == second; }, 60));
  EXPECT_TRUE(
      WaitUntil([&] { return RecordOf(rif, loopback).GetState() == STATE_UP_TO_DATE; }, 60));
  RecordOf(rif, loopback).GetCurInfo(&current);
  ASSERT_NE(current.GetFilename(), nullptr);
  EXPECT_EQ(std::string(current.GetFilename()), second_name);

  // The terminal asks what to run: the answer names it in the terminal's
  // code page.
  rapt::SAppRequest query;
  query.kind = rapt::kKindXho;
  query.title = "Test";
  query.major = 2;
  query.state = 1;
  const auto answer = Ask(terminal_udp, world.query_port(), query);
  ASSERT_TRUE(answer.has_value());
  rapt::SAppRequest got;
  ASSERT_EQ(rapt::DecodeAppDatagram(answer->data(), answer->size(), &got), rapt::kTypeAnswer);
  EXPECT_EQ(got.filename, second_name);
  EXPECT_EQ(got.title, "Test");
  EXPECT_EQ(got.major, 2);
  EXPECT_EQ(got.state, 1);

  EXPECT_EQ(RunProgram(BuiltProgram("Rapt"), {"-q"}, world.env(), 30000).status, 0);
  EXPECT_EQ(rapt->Wait(30000), 0) << rapt->error_text();
}

}  // namespace
