// The shared Name-IP query client against the real query handler and against
// scripted peers on loopback.
#include "addrkeeper/nameip_query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "addrkeeper/tests/nameip_test_peers.h"

namespace addrkeeper {
namespace {

using testing::LoopbackQueryService;
using testing::ScriptedPeer;
using Bytes = std::vector<uint8_t>;
// Every peer in these tests listens on this address.
constexpr IPv4 kLoopback{127, 0, 0, 1};

TEST(NameIpQuery, AnswersOfTheRealHandler) {
  LoopbackQueryService service;
  ASSERT_TRUE(service.Started());
  service.Register({192, 168, 10, 21}, "HT-0021");

  IPv4 address{};
  std::string name = "HT-0021";
  EXPECT_EQ(NameIpQuery(kLoopback, service.Port(), 1, 2000, &address, &name), NameIpQueryStatus::kOk);
  EXPECT_EQ(address, (IPv4{192, 168, 10, 21}));
  EXPECT_EQ(name, "HT-0021");

  address = {};
  name = "HT-9999";
  EXPECT_EQ(NameIpQuery(kLoopback, service.Port(), 1, 2000, &address, &name), NameIpQueryStatus::kOk);
  // The service answered, so the status is kOk although the name is unknown.
  EXPECT_EQ(address, IPv4{}) << "an unknown name is answered with 0.0.0.0";

  address = {192, 168, 10, 21};
  name.clear();
  EXPECT_EQ(NameIpQuery(kLoopback, service.Port(), 1, 2000, &address, &name), NameIpQueryStatus::kOk);
  EXPECT_EQ(name, "HT-0021");

  address = {10, 9, 8, 7};
  name.clear();
  EXPECT_EQ(NameIpQuery(kLoopback, service.Port(), 1, 2000, &address, &name), NameIpQueryStatus::kOk);
  EXPECT_EQ(name, "") << "an unknown address comes back without a name";
  EXPECT_EQ(address, (IPv4{10, 9, 8, 7}));
}

TEST(NameIpQuery, RequestBytes) {
  ScriptedPeer peer;
  IPv4 address{};
  std::string name = "HT-01";
  // The peer never replies, so each call just waits out its 30 ms.
  NameIpQuery(kLoopback, peer.Port(), 1, 30, &address, &name);
  address = {192, 168, 1, 5};
  name.clear();
  NameIpQuery(kLoopback, peer.Port(), 1, 30, &address, &name);
  // Header: signature, big-endian payload length (12 + 5 by name, 12 by address), big-endian
  // command (30 by name, 20 by address), two zero bytes, the address, the big-endian name length,
  // then the name.
  const Bytes by_name = {'M', 'L', 'S', 'C', 0, 0, 0, 17, 0, 30, 0, 0, 0, 0, 0, 0,
                         0,   0,   0,   5,   'H', 'T', '-', '0', '1'};
  const Bytes by_address = {'M', 'L', 'S', 'C', 0, 0, 0, 12, 0, 20, 0, 0, 192, 168, 1, 5, 0, 0, 0, 0};
  EXPECT_EQ(peer.WaitReceived(2), (std::vector<Bytes>{by_name, by_address}));
}

TEST(NameIpQuery, InvalidRequestsSendNothing) {
  ScriptedPeer peer;
  struct Case {
    IPv4 address;
    std::string name;
  } cases[] = {
      {{}, ""},                         // neither
      {{10, 0, 0, 1}, "HT-01"},         // both
      {{}, std::string(64, 'N')},       // name too long
  };
  for (const Case& c : cases) {
    IPv4 address = c.address;
    std::string name = c.name;
    // Each pair is refused before anything is sent, and the caller's address and name are left
    // unchanged.
    EXPECT_EQ(NameIpQuery(kLoopback, peer.Port(), 3, 30, &address, &name),
              NameIpQueryStatus::kInvalidArgument);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(name, c.name);
  }
  IPv4 address{};
  std::string name(63, 'N');
  NameIpQuery(kLoopback, peer.Port(), 1, 30, &address, &name);
  // Gives any wrongly sent request time to arrive, so the count of one shows none of the three
  // cases went out.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(peer.WaitReceived(1).size(), 1u) << "only the 63-byte name went out";
  // 20 header bytes plus the 63-byte name.
  EXPECT_EQ(peer.Received()[0].size(), 20u + 63u);
}

TEST(NameIpQuery, SilentServiceCostsTriesTimesTimeOut) {
  struct Case {
    int tries;
    std::size_t sends;
  } cases[] = {{3, 3}, {1, 1}, {0, 1}, {-2, 1}};
  for (const Case& c : cases) {
    ScriptedPeer silent;
    IPv4 address{};
    std::string name = "HT-01";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NameIpQuery(kLoopback, silent.Port(), c.tries, 80, &address, &name),
              NameIpQueryStatus::kFailed);
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GE(spent, std::chrono::milliseconds(80 * c.sends)) << c.tries;
    // Ends, and not tries times some much longer wait (a loaded machine may
    // add seconds).
    EXPECT_LT(spent, std::chrono::milliseconds(80 * c.sends + 10000)) << c.tries;
    EXPECT_EQ(silent.WaitReceived(c.sends).size(), c.sends) << c.tries;
    EXPECT_EQ(address, IPv4{});
    EXPECT_EQ(name, "HT-01");
  }
}

// A reply to the request for "HT-01" carrying `address`.
Bytes ReplyFor(const Bytes& request, const IPv4& address) {
  // Bytes 12-15 of the copy are the address field, so the reply keeps the request's signature,
  // command and name.
  Bytes r = request;
  std::copy(address.begin(), address.end(), r.begin() + 12);
  return r;
}

TEST(NameIpQuery, IgnoresWhatIsNotTheAnswer) {
  CUDPSocket other;
  ASSERT_EQ(other.CreateSocket(0, "127.0.0.1"), 1);
  struct Case {
    const char* what;
    bool from_other_port;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"another port", true, [](Bytes&) {}},
      {"short of its name length", false, [](Bytes& r) { r[19] = 40; }},
      {"shorter than the header", false, [](Bytes& r) { r.resize(19); }},
      {"signature", false, [](Bytes& r) { r[3] = 'X'; }},
      {"command", false, [](Bytes& r) { r[9] = 20; }},
      {"name", false, [](Bytes& r) { r[24] = '2'; }},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer([&](const Bytes& req, uint16_t port, CUDPSocket& s) {
      Bytes bad = ReplyFor(req, {1, 1, 1, 1});
      c.spoil(bad);
      (c.from_other_port ? other : s).SendTo("127.0.0.1", port, bad.data(), bad.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Bytes good = ReplyFor(req, {2, 2, 2, 2});
      s.SendTo("127.0.0.1", port, good.data(), good.size());
    });
    IPv4 address{};
    std::string name = "HT-01";
    EXPECT_EQ(NameIpQuery(kLoopback, peer.Port(), 1, 3000, &address, &name), NameIpQueryStatus::kOk)
        << c.what;
    EXPECT_EQ(address, (IPv4{2, 2, 2, 2})) << c.what;
  }
}

TEST(NameIpQuery, NameOfTheAnswerIsBounded) {
  struct Case {
    std::string sent;
    uint32_t length;
    std::string taken;
  } cases[] = {
      {std::string(64, 'L'), 64, std::string(63, 'L')},  // at most 63 bytes
      {std::string("AB\0CD", 5), 5, "AB"},               // up to a zero byte
  };
  for (const Case& c : cases) {
    ScriptedPeer peer([&](const Bytes& req, uint16_t port, CUDPSocket& s) {
      // Keeps the request's 20-byte header and replaces the name length at bytes 16-19 with the
      // case's value before appending the sent bytes.
      Bytes r(req.begin(), req.begin() + 20);
      PutU32BE(r.data() + 16, c.length);
      r.insert(r.end(), c.sent.begin(), c.sent.end());
      s.SendTo("127.0.0.1", port, r.data(), r.size());
    });
    IPv4 address{10, 1, 2, 3};
    std::string name;
    EXPECT_EQ(NameIpQuery(kLoopback, peer.Port(), 1, 3000, &address, &name), NameIpQueryStatus::kOk);
    EXPECT_EQ(name, c.taken);
  }
}

TEST(NameIpQuery, AddressTextForms) {
  EXPECT_EQ(FormatIPv4({192, 168, 0, 255}), "192.168.0.255");
  EXPECT_EQ(ParseIPv4Text("127.0.0.1"), kLoopback);
  EXPECT_EQ(ParseIPv4Text("10.1"), (IPv4{10, 0, 0, 1}));
  EXPECT_EQ(ParseIPv4Text("terminal"), (IPv4{255, 255, 255, 255}));
  EXPECT_EQ(ParseIPv4Text(std::string_view("1.2.3.4\0x", 9)), (IPv4{255, 255, 255, 255}));
}

}  // namespace
}  // namespace addrkeeper
