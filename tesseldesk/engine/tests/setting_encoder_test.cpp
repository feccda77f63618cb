// The setting-file encoder: the fixed vectors, its limits, and a round trip
// through a reader written here from the format description.
#include "tesseldesk/engine/setting_encoder.h"

#include <gtest/gtest.h>

#include "tesseldesk/engine/tests/setting_decoder.h"

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace tesseldesk {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Of(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// Encodes into a roomy buffer; the result and the counted bytes plus the
// trailing zero.
struct Encoded {
  int result = 0;
  Bytes bytes;  // result + 1 bytes when result > 0
};
Encoded Encode(const Bytes& record, int capacity = 8192) {
  Bytes out(static_cast<std::size_t>(capacity) + 64, 0xEE);
  Encoded e;
  e.result =
      EncodeSettingData(record.data(), static_cast<int>(record.size()), out.data(), capacity);
  if (e.result > 0) e.bytes.assign(out.begin(), out.begin() + e.result + 1);
  return e;
}

TEST(SettingEncoder, FixedVectors) {
  struct Case {
    const char* record;
    Bytes expected;
  } cases[] = {
      // ranks 1-10: coded
      {"0123456789", {0x7F, 0x00, 0x00, 0x00, 0x0A, 0x5D, 0x68, 0x56, 0x39, 0x02, 0x25, 0x00}},
      // ranks 11-20: the code passes the bound after the ninth byte, so raw
      {"ABCDEFGHIJ",
       {0x3F, 0x00, 0x00, 0x00, 0x0A, 0x68, 0x0C, 0x16, 0x07, 0x07, 0x40, 0x11, 0x08, 0x24, 0x32,
        0x05, 0x00}},
  };
  for (const auto& c : cases) {
    Encoded e = Encode(Of(c.record));
    ASSERT_EQ(e.result, static_cast<int>(c.expected.size())) << c.record;
    Bytes counted(e.bytes.begin(), e.bytes.end() - 1);
    EXPECT_EQ(counted, c.expected) << c.record;
    EXPECT_EQ(e.bytes.back(), 0) << "the byte behind the output is zero";
  }
}

TEST(SettingEncoder, RankTableKeepsTheFixedRowsAndIsItsOwnInverse) {
  const auto& rank = SettingRankTable();
  for (int b = 0; b < 256; ++b) EXPECT_EQ(rank[rank[b]], b) << b;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rank['0' + i], 1 + i);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(rank['A' + i], 11 + i);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rank['V' + i], 33 + i);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rank['a' + i], 38 + i);
  EXPECT_EQ(rank[0], 0);
  EXPECT_EQ(rank[' '], 32);
  for (int b = 0x80; b < 256; ++b) EXPECT_GE(rank[b], 128) << b;
}

TEST(SettingEncoder, StreamEndingOnAGroupBoundaryGetsAnAllZeroGroup) {
  // 14 NUL bytes: 14 three-bit codes = 42 bits = 6 groups, then 7 padding bits.
  Encoded e = Encode(Bytes(14, 0));
  ASSERT_EQ(e.result, 12);
  EXPECT_EQ(e.bytes[0], 0x7F);
  EXPECT_EQ((Bytes(e.bytes.begin() + 5, e.bytes.end())),
            (Bytes{0x49, 0x12, 0x24, 0x49, 0x12, 0x24, 0x00, 0x00}));
  // Raw: 7 bytes of rank 0xFF = 56 bits = 8 groups, + 3 non-paying bytes.
  Bytes raw(14, 0xFF);
  e = Encode(raw);
  ASSERT_EQ(e.result, 6 + 8 * 14 / 7);
  EXPECT_EQ(e.bytes[0], 0x3F);
  EXPECT_EQ(e.bytes[e.result - 1], 0x00) << "the padding group";
  EXPECT_EQ(e.bytes[e.result - 2], 0x7F);
}

TEST(SettingEncoder, LengthsOutsideTheFormatWriteNothing) {
  Bytes record(16, 'A');
  Bytes out(64, 0xEE);
  EXPECT_EQ(EncodeSettingData(record.data(), 9, out.data(), 64), -1);
  EXPECT_EQ(EncodeSettingData(record.data(), 0, out.data(), 64), -1);
  EXPECT_EQ(EncodeSettingData(record.data(), -5, out.data(), 64), -1);
  EXPECT_EQ(EncodeSettingData(nullptr, 16, out.data(), 64), -1);
  // The length field has 28 bits; the record is never read.
  EXPECT_EQ(EncodeSettingData(record.data(), 1 << 28, out.data(), 64), -1);
  EXPECT_EQ(EncodeSettingData(record.data(), 16, nullptr, 64), -2);
  EXPECT_EQ(out, Bytes(64, 0xEE));
}

TEST(SettingEncoder, OutputThatDoesNotFitIsRefusedWithinTheCapacity) {
  // n + 5 above the capacity: refused before anything is written.
  Bytes record(476, 'x');
  Bytes out(600, 0xEE);
  EXPECT_EQ(EncodeSettingData(record.data(), 476, out.data(), 480), -2);
  EXPECT_EQ(out, Bytes(600, 0xEE));

  // The digits encode to 12 bytes, yet a capacity below n + 5 = 15 is refused.
  Bytes digits = Of("0123456789");
  out.assign(64, 0xEE);
  EXPECT_EQ(EncodeSettingData(digits.data(), 10, out.data(), 14), -2);
  EXPECT_EQ(out, Bytes(64, 0xEE));
  EXPECT_EQ(EncodeSettingData(digits.data(), 10, out.data(), 15), 12);

  // A raw string is longer than its record: 10 high bytes need 17 bytes and
  // the trailing zero, so 17 is one short, and nothing goes past it.
  Bytes high(10, 0xF0);
  out.assign(64, 0xEE);
  EXPECT_EQ(EncodeSettingData(high.data(), 10, out.data(), 17), -2);
  for (std::size_t i = 17; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
  EXPECT_EQ(EncodeSettingData(high.data(), 10, out.data(), 18), 17);
}

TEST(SettingEncoder, RoundTripsAndStaysWithinItsBounds) {
  std::mt19937 gen(20110307);
  std::vector<Bytes> records = {Of("0123456789"), Of("ABCDEFGHIJ"), Bytes(476, 0), Bytes(476, 0xFF),
                                Bytes(2560, ' ')};
  // A setting record: mostly NULs, digits and capitals, a few other bytes.
  Bytes typical(476, 0);
  const char* text = "SSID-OFFICE 192.168.001.010 255.255.255.000 wpa-psk";
  for (std::size_t i = 0; text[i]; ++i) typical[40 + i] = static_cast<unsigned char>(text[i]);
  records.push_back(typical);
  for (int len : {10, 11, 13, 16, 44, 476, 2000}) {
    Bytes r(static_cast<std::size_t>(len));
    for (auto& b : r) b = static_cast<unsigned char>(gen());
    records.push_back(r);
  }
  for (const auto& record : records) {
    SCOPED_TRACE(record.size());
    Encoded e = Encode(record, 8192);
    ASSERT_GE(e.result, 6);
    EXPECT_LE(e.result, 6 + static_cast<int>(8 * record.size() / 7));
    for (unsigned char b : e.bytes) ASSERT_LT(b, 0x80);
    EXPECT_EQ(e.bytes.back(), 0);
    auto decoded = testing::DecodeSettingData(e.bytes, e.result);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, record);
  }
  EXPECT_LE(Encode(Bytes(476, 0xFF)).result, 550);
  EXPECT_EQ(Encode(typical).bytes[0], 0x7F) << "a typical record is coded";
}

}  // namespace
}  // namespace tesseldesk
