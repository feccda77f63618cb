/*
 * Tests the Name-IP datagram codec and the UDP socket it travels over: building datagrams,
 * checking registrations, answering queries from a lookup, and the real query service answering a
 * burst. Each datagram has a 20-byte header (signature, big-endian payload length, command, two
 * zero bytes, the address, the big-endian name length) followed by the name. FakeTable stands in
 * for the table by handing BuildQueryAnswer two lookup callbacks over a map. The socket tests
 * cover a repeated CreateSocket, use after Close, and a datagram one byte over kNIMaxDatagram.
 */
#include "addrkeeper/ni_datagram.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <map>

#include "addrkeeper/tests/nameip_test_peers.h"
#include "addrkeeper/udp_socket.h"

namespace addrkeeper {
namespace {

using Bytes = std::vector<uint8_t>;

// Lets an expected datagram mix characters and numbers in one list.
Bytes Hex(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(uint8_t(x));
  return b;
}

Bytes Dgram(uint16_t cmd, IPv4 a, const std::string& name) { return BuildNIDatagram(cmd, a, name); }

TEST(NIDatagram, BuildsTheWireLayout) {
  // A registration's payload length is 12 + 2 = 14 for the two-byte name, and its command is 10.
  EXPECT_EQ(Dgram(NICMD_REGISTER, {192, 168, 0, 7}, "AB"),
            Hex({'M', 'L', 'S', 'C', 0, 0, 0, 14, 0, 10, 0, 0, 192, 168, 0, 7, 0, 0, 0, 2, 'A', 'B'}));
}

TEST(NIDatagram, RegistrationChecks) {
  struct Case {
    const char* what;
    Bytes data;
    int expected;
  };
  Bytes wrong_len = Dgram(NICMD_REGISTER, {10, 0, 0, 1}, "T1");
  // Payload length one more than 12 + n for the 2-byte name.
  PutU32BE(wrong_len.data() + 4, 12 + 2 + 1);
  Bytes bad_sig = Dgram(NICMD_REGISTER, {10, 0, 0, 1}, "T1");
  bad_sig[3] = 'D';
  Bytes cut = Dgram(NICMD_REGISTER, {10, 0, 0, 1}, "TERM");
  cut.pop_back();
  Bytes trailing = Dgram(NICMD_REGISTER, {10, 0, 0, 1}, "T1");
  trailing.push_back(0xEE);
  // 12 + n and 20 + n both wrap in 32 bits; must not pass.
  Bytes wrap = Dgram(NICMD_REGISTER, {10, 0, 0, 1}, "ABCDEFGH");
  // 12 + 0xFFFFFFF4 wraps to 0, matching the length field set next, and 20 + 0xFFFFFFF4 wraps to
  // 8, which the 28-byte datagram covers.
  PutU32BE(wrap.data() + 16, 0xFFFFFFF4u);
  PutU32BE(wrap.data() + 4, 0);

  // Names must be 1 to 63 bytes with no control or zero byte and no CP932 lead byte at the end;
  // bytes after the name are accepted. Fewer than 4 bytes is a signature error, while a signature
  // followed by a cut header is a length error.
  const std::vector<Case> cases = {
      {"n = 1", Dgram(NICMD_REGISTER, {10, 0, 0, 1}, "A"), kNIOk},
      {"n = 63", Dgram(NICMD_REGISTER, {10, 0, 0, 1}, std::string(63, 'x')), kNIOk},
      {"n = 0", Dgram(NICMD_REGISTER, {10, 0, 0, 1}, ""), kNIBadLength},
      {"n = 64", Dgram(NICMD_REGISTER, {10, 0, 0, 1}, std::string(64, 'x')), kNIBadLength},
      {"length says 12 + n + 1", wrong_len, kNIBadLength},
      {"bad signature", bad_sig, kNIBadSignature},
      {"too short for a signature", Hex({'M', 'L'}), kNIBadSignature},
      {"header cut", Hex({'M', 'L', 'S', 'C', 0, 0}), kNIBadLength},
      {"name beyond the datagram", cut, kNIBadLength},
      {"wrapping name length", wrap, kNIBadLength},
      {"trailing bytes", trailing, kNIOk},
      {"query sent to the registration port", Dgram(NICMD_IP_OF_NAME, {}, "T1"), kNIBadCommand},
      {"CP932 name", Dgram(NICMD_REGISTER, {10, 0, 0, 1}, "\x83\x5E\x81\x60"), kNIOk},
      {"control byte in name", Dgram(NICMD_REGISTER, {10, 0, 0, 1}, "A\nB"), kNIBadLength},
      {"NUL in name", Dgram(NICMD_REGISTER, {10, 0, 0, 1}, std::string("A\0B", 3)), kNIBadLength},
      {"lone lead byte", Dgram(NICMD_REGISTER, {10, 0, 0, 1}, "AB\x83"), kNIBadLength},
  };
  for (const Case& c : cases) {
    NIRequest req;
    EXPECT_EQ(CheckRegistration(c.data.data(), c.data.size(), &req), c.expected) << c.what;
  }
  NIRequest req;
  Bytes ok = Dgram(NICMD_REGISTER, {10, 1, 2, 3}, "T9");
  // A passing check fills both the address and the name.
  ASSERT_EQ(CheckRegistration(ok.data(), ok.size(), &req), kNIOk);
  EXPECT_EQ(req.address, (IPv4{10, 1, 2, 3}));
  EXPECT_EQ(req.name, "T9");
}

// Maps names to addresses; name_of_ip scans in key order and returns the first name whose address
// matches.
class FakeTable {
 public:
  std::map<std::string, IPv4> by_name;
  NILookup Lookup() {
    NILookup l;
    l.name_of_ip = [this](const IPv4& a, std::string* n) {
      for (auto& [k, v] : by_name)
        if (v == a) return *n = k, true;
      return false;
    };
    l.ip_of_name = [this](const std::string& n, IPv4* a) {
      auto it = by_name.find(n);
      if (it == by_name.end()) return false;
      *a = it->second;
      return true;
    };
    return l;
  }
};

TEST(NIDatagram, QueryAnswersAreByteExact) {
  FakeTable t;
  t.by_name["TERM01"] = {192, 168, 1, 5};
  t.by_name[std::string(64, 'L')] = {10, 0, 0, 64};
  auto answer = [&](const Bytes& q, Bytes* out) { return BuildQueryAnswer(q.data(), q.size(), t.Lookup(), out); };
  Bytes out;

  // 20, known: name filled in, payload length left at 12, 20 + n bytes.
  ASSERT_EQ(answer(Dgram(NICMD_NAME_OF_IP, {192, 168, 1, 5}, ""), &out), kNIOk);
  // Bytes 16-19 carry the name length 6 and the name follows the header.
  EXPECT_EQ(out, Hex({'M', 'L', 'S', 'C', 0, 0, 0, 12, 0, 20, 0, 0, 192, 168, 1, 5, 0, 0, 0, 6, 'T', 'E',
                      'R', 'M', '0', '1'}));
  // 20 with trailing bytes, known: still exactly 20 + n bytes.
  Bytes trailing = Dgram(NICMD_NAME_OF_IP, {192, 168, 1, 5}, "");
  trailing.insert(trailing.end(), {1, 2, 3});
  ASSERT_EQ(answer(trailing, &out), kNIOk);
  // 20 + 6 = 26; the three trailing bytes are dropped.
  EXPECT_EQ(out.size(), 26u);
  // 20, unknown: the request unchanged, trailing bytes and all.
  Bytes unknown = Dgram(NICMD_NAME_OF_IP, {1, 2, 3, 4}, "");
  unknown.push_back(9);
  ASSERT_EQ(answer(unknown, &out), kNIOk);
  EXPECT_EQ(out, unknown);
  // 20 whose stored name would not fit: as unknown.
  ASSERT_EQ(answer(Dgram(NICMD_NAME_OF_IP, {10, 0, 0, 64}, ""), &out), kNIOk);
  EXPECT_EQ(out, Dgram(NICMD_NAME_OF_IP, {10, 0, 0, 64}, ""));

  // 30, known and unknown.
  ASSERT_EQ(answer(Dgram(NICMD_IP_OF_NAME, {}, "TERM01"), &out), kNIOk);
  // A by-name answer writes the address into bytes 12-15 and keeps the name, with payload length
  // 12 + 6 = 18.
  EXPECT_EQ(out, Hex({'M', 'L', 'S', 'C', 0, 0, 0, 18, 0, 30, 0, 0, 192, 168, 1, 5, 0, 0, 0, 6, 'T', 'E', 'R',
                      'M', '0', '1'}));
  ASSERT_EQ(answer(Dgram(NICMD_IP_OF_NAME, {}, "NOBODY"), &out), kNIOk);
  EXPECT_EQ(out, Dgram(NICMD_IP_OF_NAME, {}, "NOBODY"));

  struct Bad {
    const char* what;
    Bytes q;
    int expected;
  };
  // The codes tell apart both or neither field set, a name sent with command 20 or a registration
  // command, and an address sent with command 30.
  const std::vector<Bad> bad = {
      {"both set", Dgram(NICMD_IP_OF_NAME, {1, 2, 3, 4}, "TERM01"), kNINeitherOrBoth},
      {"neither set", Dgram(NICMD_NAME_OF_IP, {}, ""), kNINeitherOrBoth},
      {"20 with a name", Dgram(NICMD_NAME_OF_IP, {}, "TERM01"), kNINotIpOfName},
      {"30 with an address", Dgram(NICMD_IP_OF_NAME, {1, 1, 1, 1}, ""), kNIBadCommand},
      {"registration to the query port", Dgram(NICMD_REGISTER, {}, "TERM01"), kNINotIpOfName},
      {"bad signature", Hex({'X', 'L', 'S', 'C'}), kNIBadSignature},
  };
  for (const Bad& b : bad) EXPECT_EQ(answer(b.q, &out), b.expected) << b.what;
  // A long name in a query has no bound of its own, only the datagram's.
  EXPECT_EQ(answer(Dgram(NICMD_IP_OF_NAME, {}, std::string(64, 'L')), &out), kNIOk);
  // Bytes 12-15 hold the address found for it, 10.0.0.64.
  EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16), Hex({10, 0, 0, 64}));
}

// A second CreateSocket returns 0 and keeps the first descriptor and port; after Close,
// ReceiveFrom returns -1 and SendTo 0.
TEST(CUDPSocket, SecondCreateLeavesTheOpenSocketAlone) {
  CUDPSocket s;
  ASSERT_EQ(s.CreateSocket(0, "127.0.0.1"), 1);
  int fd = s.Handle();
  uint16_t port = s.LocalPort();
  EXPECT_EQ(s.CreateSocket(0, "127.0.0.1"), 0);
  EXPECT_EQ(s.Handle(), fd);
  EXPECT_EQ(s.LocalPort(), port);
  s.Close();
  EXPECT_FALSE(s.IsOpen());
  char buf[4];
  EXPECT_EQ(s.ReceiveFrom(buf, sizeof buf, nullptr, nullptr), -1);
  EXPECT_EQ(s.SendTo("127.0.0.1", port, buf, 1), 0);
}

TEST(CUDPSocket, OverlongDatagramIsDroppedAndTheNextOneRead) {
  CUDPSocket rx, tx;
  ASSERT_EQ(rx.CreateSocket(0, "127.0.0.1"), 1);
  ASSERT_EQ(tx.CreateSocket(0, "127.0.0.1"), 1);
  uint8_t buf[kNIMaxDatagram];
  // With nothing queued, ReceiveFrom returns 0 at once instead of waiting.
  EXPECT_EQ(rx.ReceiveFrom(buf, sizeof buf, nullptr, nullptr), 0) << "nothing waits";
  Bytes big(kNIMaxDatagram + 1, 'x'), fit(kNIMaxDatagram, 'y');
  ASSERT_EQ(tx.SendTo("127.0.0.1", rx.LocalPort(), big.data(), big.size()), 1);
  ASSERT_EQ(tx.SendTo("127.0.0.1", rx.LocalPort(), fit.data(), fit.size()), 1);
  char from[16];
  uint16_t port = 0;
  // The over-long datagram is consumed and reported as -4, and the next call reads the full-size
  // one with the sender's text address and port.
  EXPECT_EQ(rx.ReceiveFrom(buf, sizeof buf, from, &port), -4);
  EXPECT_EQ(rx.ReceiveFrom(buf, sizeof buf, from, &port), int(kNIMaxDatagram));
  EXPECT_STREQ(from, "127.0.0.1");
  EXPECT_EQ(port, tx.LocalPort());
  // Text that is not an address makes SendTo return 0.
  EXPECT_EQ(tx.SendTo("not an address", rx.LocalPort(), buf, 1), 0);
}

// A burst the query worker takes in batches: every valid query is answered,
// byte for byte and in the order sent; over-long and invalid ones are
// dropped without disturbing the rest.
TEST(QueryWorker, AnswersABurstInOrder) {
  testing::LoopbackQueryService service;
  ASSERT_TRUE(service.Started());
  service.Register({10, 1, 0, 1}, "KNOWN1");
  service.Register({10, 1, 0, 2}, "KNOWN2");
  FakeTable t;
  t.by_name["KNOWN1"] = {10, 1, 0, 1};
  t.by_name["KNOWN2"] = {10, 1, 0, 2};
  CUDPSocket client;
  ASSERT_EQ(client.CreateSocket(0, "127.0.0.1"), 1);
  // A 1 MiB receive buffer lets the answers queue while the test is still sending all 300 queries.
  ASSERT_TRUE(client.SetReceiveBuffer(1 << 20));
  std::vector<Bytes> expected;
  for (int i = 0; i < 300; ++i) {
    Bytes q;
    if (i % 7 == 3) {
      q = Bytes(kNIMaxDatagram + 1, 'x');  // over-long
    } else if (i % 11 == 5) {
      q = Dgram(NICMD_IP_OF_NAME, {1, 2, 3, 4}, "KNOWN1");  // both set
    } else if (i % 3 == 0) {
      q = Dgram(NICMD_NAME_OF_IP, {10, 1, 0, uint8_t(1 + i % 2)}, "");
    } else {
      q = Dgram(NICMD_IP_OF_NAME, {}, i % 3 == 1 ? "KNOWN" + std::to_string(1 + i % 2) : "NOBODY");
    }
    q.push_back(uint8_t(i));  // trailing bytes come back: every answer is told apart
    // Only queries that fit are expected, and only those BuildQueryAnswer accepts against the same
    // two rows in FakeTable.
    if (q.size() <= kNIMaxDatagram) {
      Bytes a;
      if (BuildQueryAnswer(q.data(), q.size(), t.Lookup(), &a) == kNIOk) expected.push_back(a);
    }
    ASSERT_EQ(client.SendTo("127.0.0.1", service.Port(), q.data(), q.size()), 1);
  }
  std::vector<Bytes> got;
  uint8_t buf[256];
  pollfd p{client.Handle(), POLLIN, 0};
  // Each answer gets up to 5 s; if one never comes the loop ends and the size assertion fails.
  while (got.size() < expected.size() && ::poll(&p, 1, 5000) == 1) {
    const int n = client.ReceiveFrom(buf, sizeof buf, nullptr, nullptr);
    if (n > 0) got.emplace_back(buf, buf + n);
  }
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
  // Another 200 ms of silence shows no dropped or rejected query was answered.
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "nothing more";
}

}  // namespace
}  // namespace addrkeeper
