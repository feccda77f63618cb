// The library's Name-IP look-ups against the service's real query handler
// on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "addrkeeper/tests/nameip_test_peers.h"
#include "commapi/qkcomm.h"

namespace qk::api {
namespace {

using addrkeeper::testing::LoopbackQueryService;
using addrkeeper::testing::ScriptedPeer;

NameIpQueryInfo Record(uint16_t port, const char* address, const char* name, int attempts = 1,
                       int timeout_ms = 2000) {
  NameIpQueryInfo info;
  // Filling with a non-zero byte leaves no stray terminator after the copied text, so a lookup
  // that read past a field's own terminator would pick up filler.
  std::memset(&info, 0x5A, sizeof info);  // fields end where their terminators say
  std::strcpy(info.server_ip, "127.0.0.1");
  std::strcpy(info.terminal_ip, address);
  std::strcpy(info.terminal_name, name);
  info.server_port = port;
  info.attempts = attempts;
  info.timeout_ms = timeout_ms;
  return info;
}

class NameIpLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Started());
    service.Register({192, 168, 10, 21}, "HT-0021");
  }
  LoopbackQueryService service;
};

TEST_F(NameIpLookup, AddressOfAName) {
  NameIpQueryInfo info = Record(service.Port(), "1.2.3.4", "HT-0021");
  EXPECT_EQ(qkcommGetIPByName(&info), 1);
  EXPECT_STREQ(info.terminal_ip, "192.168.10.21");

  info = Record(service.Port(), "1.2.3.4", "HT-9999");
  EXPECT_EQ(qkcommGetIPByName(&info), 0);
  EXPECT_STREQ(info.terminal_ip, "0.0.0.0");
}

TEST_F(NameIpLookup, NameOfAnAddress) {
  NameIpQueryInfo info = Record(service.Port(), "192.168.10.21", "old");
  EXPECT_EQ(qkcommGetNameByIP(&info), 1);
  EXPECT_STREQ(info.terminal_name, "HT-0021");

  // Unlike a failed name lookup, which resets terminal_ip, a failed address lookup must leave
  // every byte of the record unchanged, filler included.
  info = Record(service.Port(), "192.168.10.99", "old");
  const NameIpQueryInfo before = info;
  EXPECT_EQ(qkcommGetNameByIP(&info), 0);
  EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "the record stays as it was";
}

TEST_F(NameIpLookup, FullTextFieldsAreReadWithinTheirSize) {
  // 16 characters, no terminator (the short and hex forms the sockets layer
  // takes): 127.0.0.1 and 192.168.10.21.
  NameIpQueryInfo info = Record(service.Port(), "", "");
  // Each 16-byte field is filled to its end with no terminator, so the lookup succeeds only if it
  // bounds its reads by the field size; 0xa is 10 and 0x15 is 21.
  std::memcpy(info.server_ip, "127.000.000.0001", 16);
  std::memcpy(info.terminal_ip, "192.168.0xa.0x15", 16);
  EXPECT_EQ(qkcommGetNameByIP(&info), 1);
  EXPECT_STREQ(info.terminal_name, "HT-0021");
}

TEST(NameIpLookupArgs, InvalidRecordsSendNothing) {
  ScriptedPeer peer;
  NameIpQueryInfo full = Record(peer.Port(), "1.2.3.4", "");
  // A name that fills the whole field with no terminator is rejected like an empty one, with
  // terminal_ip reset, before anything is sent.
  std::memset(full.terminal_name, 'N', sizeof full.terminal_name);  // 64 characters
  NameIpQueryInfo empty = Record(peer.Port(), "1.2.3.4", "");
  NameIpQueryInfo no_address = Record(peer.Port(), "0.0.0.0", "old");
  for (NameIpQueryInfo* info : {&full, &empty}) {
    EXPECT_EQ(qkcommGetIPByName(info), 0);
    EXPECT_STREQ(info->terminal_ip, "0.0.0.0");
  }
  EXPECT_EQ(qkcommGetNameByIP(&no_address), 0);
  // Both lookups refuse a null record with 0.
  EXPECT_EQ(qkcommGetIPByName(nullptr), 0);
  EXPECT_EQ(qkcommGetNameByIP(nullptr), 0);
  // The pause gives any stray datagram time to reach the peer before the check that it got none.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(peer.Received().empty());
}

TEST(NameIpLookupArgs, NoServiceAttemptsZeroSendsOnce) {
  ScriptedPeer silent;
  // Zero attempts still sends one request and waits out the full 100 ms timeout for a reply that
  // never comes.
  NameIpQueryInfo info = Record(silent.Port(), "1.2.3.4", "HT-0021", 0, 100);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qkcommGetIPByName(&info), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_STREQ(info.terminal_ip, "0.0.0.0");
  EXPECT_EQ(silent.WaitReceived(1).size(), 1u);
}

}  // namespace
}  // namespace qk::api
