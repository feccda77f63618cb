// Runs the real Addrkeeper daemon as a child process on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>

#include "addrkeeper/ni_datagram.h"
#include "addrkeeper/udp_socket.h"
#include "platform/registry.h"
#include "platform/tempfile.h"
#include "platform/testing/loopback.h"

namespace addrkeeper {
namespace {

using Bytes = std::vector<uint8_t>;

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

uint16_t FreeUdpPort() {
  CUDPSocket s;
  if (!s.CreateSocket(0, "127.0.0.1")) return 0;
  return s.LocalPort();
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("QK_TEST_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    program_ = std::string(bin) + "/Addrkeeper";
    data_ = dir_.path() + "/data";
    ::mkdir(data_.c_str(), 0755);
    ::mkdir((data_ + "/_log").c_str(), 0755);
    // The readiness channel: an abstract datagram socket of our own.
    notify_name_ = "@qk-addrkeeper-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, notify_name_.data(), notify_name_.size());
    sa.sun_path[0] = '\0';
    ASSERT_EQ(::bind(notify_, reinterpret_cast<sockaddr*>(&sa),
                     socklen_t(offsetof(sockaddr_un, sun_path) + notify_name_.size())),
              0);
    ASSERT_EQ(client_.CreateSocket(0, "127.0.0.1"), 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(notify_);
  }

  void Start(std::vector<std::string> args) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.push_back(*e);
    env_store.push_back("QK_REGISTRY_ROOT=" + dir_.path() + "/reg");
    env_store.push_back("QK_DATA_DIR=" + data_);
    env_store.push_back("QK_ADDRKEEPER_BIND=127.0.0.1");
    env_store.push_back("NOTIFY_SOCKET=" + notify_name_);
    env_store.push_back("TZ=UTC");
    for (const std::string& e : extra_env_) env_store.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    args.insert(args.begin(), program_);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);
  }

  // The next state line from the daemon, "" on time-out.
  std::string NextNotify(int timeout_ms = 20000) {
    pollfd p{notify_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return "";
    char buf[256];
    ssize_t n = ::recv(notify_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, std::size_t(n)) : "";
  }

  // Starts the daemon with the arguments `args` makes of a registration and
  // a query port picked free, and waits until it is ready; the two ports, or
  // zeros when it did not become ready. The daemon binds its ports without
  // SO_REUSEADDR, so they cannot be held for it: when another program took
  // one first (the daemon ends with 201 or 202), it starts again on new
  // picks.
  std::pair<uint16_t, uint16_t> StartOnFreePorts(
      const std::function<std::vector<std::string>(uint16_t rp, uint16_t qp)>& args) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const uint16_t rp = FreeUdpPort(), qp = FreeUdpPort();
      if (rp == 0 || rp == qp) continue;
      Start(args(rp, qp));
      for (int waited = 0; waited < 20000; waited += 100) {
        const std::string state = NextNotify(100);
        if (state == "READY=1") return {rp, qp};
        if (!state.empty()) break;
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          if (WIFEXITED(st) && (WEXITSTATUS(st) == 201 || WEXITSTATUS(st) == 202)) break;
          ADD_FAILURE() << "the daemon ended with status " << st;
          return {0, 0};
        }
      }
      if (pid_ > 0) break;
    }
    ADD_FAILURE() << "the daemon did not become ready";
    return {0, 0};
  }

  // Waits for the exit; the exit status, or -1 on time-out or a signal.
  int WaitExit(int timeout_ms = 20000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Sends and waits up to 5 s for an answer; empty on none.
  Bytes Ask(uint16_t port, const Bytes& request, int timeout_ms = 5000) {
    EXPECT_EQ(client_.SendTo("127.0.0.1", port, request.data(), request.size()), 1);
    pollfd p{client_.Handle(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return {};
    uint8_t buf[kNIMaxDatagram];
    int n = client_.ReceiveFrom(buf, sizeof buf, nullptr, nullptr);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }

  IPv4 IpOf(uint16_t qp, const std::string& name) {
    Bytes a = Ask(qp, BuildNIDatagram(NICMD_IP_OF_NAME, {}, name));
    EXPECT_EQ(a.size(), 20 + name.size());
    if (a.size() < 16) return {};
    return {a[12], a[13], a[14], a[15]};
  }

  // The echo goes out before the row is stored, so a query right after it
  // may still see the old table: ask again for a while.
  IPv4 EventuallyIpOf(uint16_t qp, const std::string& name, const IPv4& expected) {
    IPv4 got{};
    for (int i = 0; i < 100; ++i) {
      got = IpOf(qp, name);
      if (got == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }

  static inline int counter_ = 0;
  std::vector<std::string> extra_env_;
  qk::ScopedTempDir dir_{"akd"};
  std::string program_, data_, notify_name_;
  int notify_ = -1;
  pid_t pid_ = -1;
  CUDPSocket client_;
};

TEST_F(Daemon, RegistersAnswersAndSavesOnStop) {
  const auto [rp, qp] = StartOnFreePorts([](uint16_t rp, uint16_t qp) {
    return std::vector<std::string>{"-rp", std::to_string(rp), "-QP", std::to_string(qp), "-DM", "5"};
  });
  ASSERT_NE(rp, 0);

  const Bytes reg = BuildNIDatagram(NICMD_REGISTER, {192, 168, 1, 5}, "TERM01");
  EXPECT_EQ(Ask(rp, reg), reg) << "echoed unchanged";
  const std::string kanji = "\x92\x5B\x96\x96\x87\x40";  // 端末①
  const Bytes reg2 = BuildNIDatagram(NICMD_REGISTER, {192, 168, 1, 6}, kanji);
  EXPECT_EQ(Ask(rp, reg2), reg2);
  EXPECT_TRUE(Ask(rp, BuildNIDatagram(NICMD_REGISTER, {192, 168, 1, 7}, std::string(64, 'x')), 300).empty());

  EXPECT_EQ(EventuallyIpOf(qp, kanji, {192, 168, 1, 6}), (IPv4{192, 168, 1, 6}));
  Bytes name_answer = Ask(qp, BuildNIDatagram(NICMD_NAME_OF_IP, {192, 168, 1, 5}, ""));
  Bytes expected = BuildNIDatagram(NICMD_NAME_OF_IP, {192, 168, 1, 5}, "TERM01");
  PutU32BE(expected.data() + 4, 12);  // the payload length stays as asked
  EXPECT_EQ(name_answer, expected);
  EXPECT_EQ(IpOf(qp, kanji), (IPv4{192, 168, 1, 6}));
  EXPECT_EQ(IpOf(qp, "NOBODY"), IPv4{});
  EXPECT_TRUE(Ask(qp, BuildNIDatagram(NICMD_IP_OF_NAME, {1, 1, 1, 1}, "TERM01"), 300).empty());

  // Overwrite is on by default: a new name from a known address replaces it.
  const Bytes reg3 = BuildNIDatagram(NICMD_REGISTER, {192, 168, 1, 5}, "TERM02");
  EXPECT_EQ(Ask(rp, reg3), reg3);
  EXPECT_EQ(EventuallyIpOf(qp, "TERM02", {192, 168, 1, 5}), (IPv4{192, 168, 1, 5}));
  EXPECT_EQ(IpOf(qp, "TERM01"), IPv4{});

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(NextNotify(), "STOPPING=1");
  EXPECT_EQ(WaitExit(), 0);

  const std::string xml = ReadFile(data_ + "/Table/IP-NicknameTable.xml");
  EXPECT_NE(xml.find("<Nickname>TERM02</Nickname>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Nickname>" + kanji + "</Nickname>"), std::string::npos) << "Shift_JIS bytes";
  EXPECT_EQ(xml.find("TERM01"), std::string::npos);

  qk::reg::Registry hklm(dir_.path() + "/reg/HKLM");
  EXPECT_EQ(hklm.ReadDword("SOFTWARE\\ZORVANE\\Addrkeeper", "Registry Port"), rp);
  EXPECT_EQ(hklm.ReadDword("SOFTWARE\\ZORVANE\\Addrkeeper", "Delete Term Minutes"), 5u);
  const std::string log = ReadFile(data_ + "/_log/Addrkeeper_Log.txt");
  EXPECT_NE(log.find("[CAddrkeeper::EntryPoint] end"), std::string::npos);
}

TEST_F(Daemon, DefaultPortsFollowThePortMapAndArgumentsAreUsedAsGiven) {
  // Held: the daemon must not bind it, and no pick below can be it.
  const qk::testing::ReservedLoopbackPort unused_qp(SOCK_DGRAM);
  ASSERT_NE(unused_qp.port(), 0);
  const auto [rp, qp] = StartOnFreePorts([&](uint16_t rp, uint16_t qp) {
    extra_env_ = {"QK_PORT_MAP=65020=" + std::to_string(rp) + ",65021=" + std::to_string(unused_qp.port())};
    return std::vector<std::string>{"-QP", std::to_string(qp)};
  });
  ASSERT_NE(rp, 0);
  const Bytes reg = BuildNIDatagram(NICMD_REGISTER, {10, 1, 2, 3}, "MAPPED");
  EXPECT_EQ(Ask(rp, reg), reg) << "the default registration port moved";
  EXPECT_EQ(EventuallyIpOf(qp, "MAPPED", {10, 1, 2, 3}), (IPv4{10, 1, 2, 3})) << "the argument's port as given";
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(NextNotify(), "STOPPING=1");

  // The registry holds the unmapped default and the argument; the next start
  // under the same map serves on the same ports again.
  qk::reg::Registry hklm(dir_.path() + "/reg/HKLM");
  EXPECT_EQ(hklm.ReadDword("SOFTWARE\\ZORVANE\\Addrkeeper", "Registry Port"), 65020u);
  EXPECT_EQ(hklm.ReadDword("SOFTWARE\\ZORVANE\\Addrkeeper", "Query Port"), qp);
  Start({});
  ASSERT_EQ(NextNotify(), "READY=1");
  const Bytes again = BuildNIDatagram(NICMD_REGISTER, {10, 1, 2, 4}, "AGAIN");
  EXPECT_EQ(Ask(rp, again), again);
  EXPECT_EQ(EventuallyIpOf(qp, "AGAIN", {10, 1, 2, 4}), (IPv4{10, 1, 2, 4}));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(hklm.ReadDword("SOFTWARE\\ZORVANE\\Addrkeeper", "Registry Port"), 65020u);
}

TEST_F(Daemon, LoadsTheTableAndDropsExpiredRowsAtStart) {
  ::mkdir((data_ + "/Table").c_str(), 0755);
  const long now = long(::time(nullptr));
  auto member = [](const char* ip4, const char* name, long t) {
    return std::string("\t<Member><IP IPValue1=\"10\" IPValue2=\"0\" IPValue3=\"0\" IPValue4=\"") + ip4 +
           "\"/><Nickname>" + name + "</Nickname><Update UpdateValue=\"" + std::to_string(t) +
           "\"/></Member>\n";
  };
  std::ofstream(data_ + "/Table/IP-NicknameTable.xml", std::ios::binary)
      << "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<Root>\n"
      << member("1", "STALE", now - 301) << member("2", "FRESH", now - 10) << "</Root>\n";

  const auto [rp, qp] = StartOnFreePorts([](uint16_t rp, uint16_t qp) {
    return std::vector<std::string>{"-RP", std::to_string(rp), "-QP", std::to_string(qp), "-DM", "5"};
  });
  ASSERT_NE(rp, 0);
  EXPECT_EQ(IpOf(qp, "FRESH"), (IPv4{10, 0, 0, 2}));
  EXPECT_EQ(IpOf(qp, "STALE"), IPv4{});
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(WaitExit(), 0);
  const std::string xml = ReadFile(data_ + "/Table/IP-NicknameTable.xml");
  EXPECT_NE(xml.find("FRESH"), std::string::npos);
  EXPECT_EQ(xml.find("STALE"), std::string::npos);
}

// The temporary file a save of `file` killed half-way leaves in `folder`.
std::string LeftByKilledSave(const std::string& folder, const std::string& file) {
  int p[2];
  if (::pipe(p) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    auto f = qk::MakeOwnedTempFile("." + file + ".", folder);
    if (f) (void)!::write(p[1], f->path.data(), f->path.size());
    ::raise(SIGKILL);
  }
  ::close(p[1]);
  std::string path(512, '\0');
  path.resize(std::size_t(std::max<ssize_t>(0, ::read(p[0], path.data(), path.size()))));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return path;
}

TEST_F(Daemon, SavesKilledHalfWayLeaveNothingAfterTheNextStart) {
  const std::string table = data_ + "/Table";
  const std::string hive = dir_.path() + "/reg/HKLM";
  // A first run stores the settings, so the next start changes nothing.
  std::vector<std::string> args;
  const auto [rp, qp] = StartOnFreePorts([&](uint16_t rp, uint16_t qp) {
    return args = {"-RP", std::to_string(rp), "-QP", std::to_string(qp)};
  });
  ASSERT_NE(rp, 0);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_EQ(WaitExit(), 0);
  ASSERT_EQ(NextNotify(), "STOPPING=1");

  const std::string dead[] = {LeftByKilledSave(table, "IP-NicknameTable.xml"),
                              LeftByKilledSave(hive, "registry.txt")};
  for (const std::string& f : dead) ASSERT_EQ(::access(f.c_str(), F_OK), 0) << f;
  // A save of a process still at work stays.
  auto live = qk::MakeOwnedTempFile(".IP-NicknameTable.xml.", table);
  ASSERT_TRUE(live);

  Start(args);
  ASSERT_EQ(NextNotify(), "READY=1");
  for (const std::string& f : dead) EXPECT_NE(::access(f.c_str(), F_OK), 0) << f;
  EXPECT_EQ(::access(live->path.c_str(), F_OK), 0);
  ::close(live->fd);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(Daemon, StartErrorsEndWithTheirExitCodes) {
  const uint16_t p = FreeUdpPort();
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Case> cases = {
      {{"-RP", std::to_string(p), "-QP", std::to_string(p)}, 101},
      {{"-RP", "65020x"}, 100},
      {{"-OW", "YES"}, 199},
  };
  for (const Case& c : cases) {
    Start(c.args);
    EXPECT_EQ(WaitExit(), c.code) << c.args[0] << " " << c.args[1];
  }

  CUDPSocket taken;
  ASSERT_EQ(taken.CreateSocket(0, "127.0.0.1"), 1);
  const std::string busy = std::to_string(taken.LocalPort());
  // The registration port is opened first: the query port is never tried.
  Start({"-RP", busy, "-QP", std::to_string(FreeUdpPort())});
  EXPECT_EQ(WaitExit(), 201);
  // A registration port picked free may be taken before the daemon opens it
  // (201): then it is picked again.
  int code = 201;
  for (int attempt = 0; attempt < 5 && code == 201; ++attempt) {
    Start({"-RP", std::to_string(FreeUdpPort()), "-QP", busy});
    code = WaitExit();
  }
  EXPECT_EQ(code, 202);
  EXPECT_EQ(NextNotify(300), "") << "never reported ready";
}

}  // namespace
}  // namespace addrkeeper
