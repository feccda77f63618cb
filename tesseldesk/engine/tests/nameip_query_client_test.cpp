// The transfer program's Name-IP client against the service's real query
// handler on loopback.
#include "tesseldesk/engine/nameip_query_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "addrkeeper/tests/nameip_test_peers.h"

namespace tesseldesk {
namespace {

using addrkeeper::testing::LoopbackQueryService;
using addrkeeper::testing::ScriptedPeer;
constexpr IPv4 kLoopback{127, 0, 0, 1};

std::string Repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

class NameIpQueryClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Started());
    service.Register({192, 168, 10, 21}, "HT-0021");
    service.Register({10, 0, 0, 7}, "\x92\x5B\x96\x96");  // CP932 of a two-kanji name
  }
  LoopbackQueryService service;
};

TEST_F(NameIpQueryClient, KnownAndUnknownNames) {
  IPv4 address{9, 9, 9, 9};
  EXPECT_EQ(QueryIPByName(kLoopback, service.Port(), 1, "HT-0021", 2000, &address), 0);
  EXPECT_EQ(address, (IPv4{192, 168, 10, 21}));
  std::string text;
  EXPECT_EQ(QueryIPTextByName(kLoopback, service.Port(), 1, "HT-0021", 2000, &text), 0);
  EXPECT_EQ(text, "192.168.10.21");
  EXPECT_EQ(QueryIPTextByName(kLoopback, service.Port(), 1, "\u7AEF\u672B", 2000, &text), 0)
      << "the settings' UTF-8 name goes out in CP932";
  EXPECT_EQ(text, "10.0.0.7");

  address = {9, 9, 9, 9};
  EXPECT_EQ(QueryIPByName(kLoopback, service.Port(), 1, "HT-9999", 2000, &address), 1);
  EXPECT_EQ(address, (IPv4{9, 9, 9, 9})) << "no address for an unknown name";
  EXPECT_EQ(QueryIPTextByName(kLoopback, service.Port(), 1, "HT-9999", 2000, &text), 1);
  EXPECT_EQ(text, "0.0.0.0");
}

TEST_F(NameIpQueryClient, NameOfAnAddress) {
  IPv4 address{192, 168, 10, 21};
  std::string name;
  EXPECT_EQ(QueryAddressService(kLoopback, &name, service.Port(), 1, 2000, &address), S_OK);
  EXPECT_EQ(name, "HT-0021");
  address = {192, 168, 10, 99};
  name.clear();
  EXPECT_EQ(QueryAddressService(kLoopback, &name, service.Port(), 1, 2000, &address), S_OK);
  EXPECT_EQ(name, "");
}

TEST(NameIpQueryClientArgs, InvalidNamesSendNothing) {
  ScriptedPeer peer;
  const std::string cases[] = {
      "",
      std::string(64, 'N'),
      Repeat("\u7AEF", 32),  // 64 bytes in CP932
      "\xF0\x9F\x98\x80",  // not in CP932
      "\xFF\xFE",          // not UTF-8
  };
  for (const std::string& name : cases) {
    std::string text = "x";
    EXPECT_EQ(QueryIPTextByName(kLoopback, peer.Port(), 1, name, 30, &text), E_INVALIDARG) << name;
    EXPECT_EQ(text, "0.0.0.0");
  }
  IPv4 address{};
  std::string long_name(64, 'N');
  EXPECT_EQ(QueryAddressService(kLoopback, &long_name, peer.Port(), 1, 30, &address), E_INVALIDARG);
  std::string both = "HT-01";
  address = {1, 2, 3, 4};
  EXPECT_EQ(QueryAddressService(kLoopback, &both, peer.Port(), 1, 30, &address), E_INVALIDARG);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(peer.Received().empty());
}

TEST(NameIpQueryClientArgs, NoServiceFailsAfterTriesTimesTimeOut) {
  for (int tries : {2, 0}) {
    ScriptedPeer silent;
    std::string text;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QueryIPTextByName(kLoopback, silent.Port(), tries, "HT-0021", 100, &text), E_FAIL);
    auto spent = std::chrono::steady_clock::now() - start;
    const std::size_t sends = tries < 1 ? 1 : std::size_t(tries);
    EXPECT_GE(spent, std::chrono::milliseconds(100 * sends));
    // Ends, and not tries times some much longer wait (a loaded machine may
    // add seconds).
    EXPECT_LT(spent, std::chrono::milliseconds(100 * sends + 10000));
    EXPECT_EQ(text, "0.0.0.0");
    EXPECT_EQ(silent.WaitReceived(sends).size(), sends) << "tries " << tries;
  }
}

}  // namespace
}  // namespace tesseldesk
