/*
 * Checks the byte-level helpers of the TCP transport: the MLSC frame header and its byte-by-byte
 * scanner, the 8-byte discovery frame, the version-reply checksum and the mapping of driver
 * results to transport result codes.
 */
#include <gtest/gtest.h>

#include <string>

#include "commcore/transport/ml_tcp_driver.h"
#include "commcore/transport/ml_tcp_frames.h"

using namespace qk::tcp;

namespace {

TEST(TcpFrames, MlscHeaderIsMagicAndLittleEndianLength) {
  uint8_t h[8];
  EncodeMlscHeader(0x00020810, h);
  // "MLSC" in ASCII, then 0x00020810 low byte first.
  const uint8_t want[8] = {0x4D, 0x4C, 0x53, 0x43, 0x10, 0x08, 0x02, 0x00};
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 8), std::string(reinterpret_cast<const char*>(want), 8));
}

// Feeds a stream; returns the offset after the first complete header and
// its length, or -1.
std::pair<int, uint32_t> Scan(const std::string& s) {
  // Feed returns true on the byte that completes a header, so i + 1 is the offset of the first
  // payload byte.
  MlscHeaderScanner sc;
  for (size_t i = 0; i < s.size(); ++i)
    if (sc.Feed(uint8_t(s[i]))) return {int(i + 1), sc.length()};
  return {-1, 0};
}

// A byte that breaks a partial match is dropped rather than tried as a new start, so in "MMLSC"
// the second M ends the attempt and "LSC" is garbage. The fifth case ends at 17: 5 + 4 bytes of
// the broken attempt, then 8 of the real header.
TEST(TcpFrames, HeaderScanSkipsGarbageAndDropsTheBreakingByte) {
  const std::string len5("\x05\x00\x00\x00", 4);
  struct Case {
    std::string stream;
    int end;  // -1: no header found
  } cases[] = {
      {"MLSC" + len5, 8},
      {std::string("xyz\x00\xff", 5) + "MLSC" + len5, 13},
      {"MMLSC" + len5, -1},   // the second M breaks the match and is dropped
      {"MLMLSC" + len5, -1},  // likewise the M after "ML"
      {"MMLSC" + len5 + "MLSC" + len5, 17},
      {"MLS", -1},
  };
  for (const Case& c : cases) {
    auto [end, length] = Scan(c.stream);
    EXPECT_EQ(end, c.end) << c.stream;
    if (end > 0) {
      EXPECT_EQ(length, 5u);
    }
  }
}

TEST(TcpFrames, DiscoveryFrameBytesAndParse) {
  DiscoveryFrame f = BuildDiscoveryFrame(kDiscoveryRequest, DISCOVERY_CONNECT, 0x1234);
  // 0x43 is 'C'; id 0x1234 goes out as 34 12 and its complement 0xEDCB as CB ED.
  const DiscoveryFrame want{0x10, 0x10, 0x05, 0x43, 0x34, 0x12, 0xCB, 0xED};
  EXPECT_EQ(f, want);
  DiscoveryFrame any = BuildDiscoveryFrame(kDiscoveryAccepted, DISCOVERY_WITH_VERSION, 0xFFFF);
  EXPECT_EQ(any, (DiscoveryFrame{0x10, 0x10, 0x06, 0x45, 0xFF, 0xFF, 0x00, 0x00}));

  auto parsed = ParseDiscoveryFrame(f.data(), f.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->code, kDiscoveryRequest);
  EXPECT_EQ(parsed->kind, 'C');
  EXPECT_EQ(parsed->id, 0x1234);

  // Each of these corruptions makes the frame unrecognised.
  for (int at : {0, 1, 2, 3, 6, 7}) {
    DiscoveryFrame bad = f;
    // Flipping the low bit of byte 2, for instance, turns the request code 0x05 into 0x04.
    bad[at] ^= 0x01;
    EXPECT_FALSE(ParseDiscoveryFrame(bad.data(), bad.size())) << at;
  }
  // Seven bytes are too few for any frame.
  EXPECT_FALSE(ParseDiscoveryFrame(f.data(), 7));
}

TEST(TcpFrames, VersionReplyChecksum) {
  uint8_t reply[kVersionReplySize] = {};
  for (int i = 0; i < 82; ++i) reply[i] = uint8_t(i * 7 + 1);
  uint16_t sum = 0;
  // The checksum is the complement of the wrapping 16-bit sum of the 41 little-endian words in the
  // first 82 bytes, stored low byte first in bytes 82 and 83.
  for (int i = 0; i < 82; i += 2) sum = uint16_t(sum + (reply[i] | (reply[i + 1] << 8)));
  uint16_t ck = VersionReplyChecksum(reply);
  EXPECT_EQ(ck, uint16_t(~sum));
  reply[82] = uint8_t(ck);
  reply[83] = uint8_t(ck >> 8);
  EXPECT_TRUE(VersionReplyValid(reply));
  reply[40] ^= 0x80;
  EXPECT_FALSE(VersionReplyValid(reply));
}

TEST(TcpFrames, DriverResultsMapToTransportCodes) {
  struct {
    int driver;
    long code;
  } table[] = {{0, 0}, {2, -8}, {5, -9}, {1223, -4}, {1460, -5}, {-5, -5}, {-1, -2}, {3, -2}, {1, -2}};
  for (auto& row : table) EXPECT_EQ(MapDriverResult(row.driver), row.code) << row.driver;
}

}  // namespace
