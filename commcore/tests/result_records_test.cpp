/*
 * Tests the result codes and the byte records. Result names and transport codes are checked
 * against fixed tables, including values outside the set. Each record type is decoded from random
 * bytes and encoded back to check its layout. Fixed fields are checked at their byte offsets, and
 * text fields are checked for refusal and cutting.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "commcore/qkcomm_records.h"
#include "commcore/qkcomm_result.h"

namespace {

TEST(QkcommResult, LogNamesCoverTheClosedSet) {
  struct Case { int32_t value; const char* name; };
  const Case cases[] = {
      {0, ":OK:"}, {-306, ":OTHER:"}, {-307, ":CONVERT_FAILED:"}, {-308, ":INCOMPLETE:"},
      {-309, ":FILENOTFOUND:"}, {-310, ":BIGDATA:"}, {-311, ":NETDOWN:"}, {-312, ":TIMEOUT:"},
      {-313, ":CANCELED:"}, {-314, ":REFUSED:"}, {-315, ":NOTFOUND:"}, {-316, ":WOULDBLOCK:"},
      {-317, ":NOTCONNECT:"}, {-318, ":INUSE:"}, {-319, ":NOTINITIALISED:"},
      {-320, ":INVALID_VALUE:"}, {-305, ":BAD:"}, {-321, ":BAD:"}, {1, ":BAD:"}, {-1, ":BAD:"},
  };
  for (const Case& c : cases) EXPECT_STREQ(QkcommResultName(c.value), c.name) << c.value;
}

TEST(QkcommResult, TransportCodesMapByTheTable) {
  struct Case { long code; QKCOMM_RESULT result; };
  // -1, -11 and 5 have no row of their own and fall back to QKCOMM_OTHER.
  const Case cases[] = {
      {0, QKCOMM_OK}, {-2, QKCOMM_OTHER}, {-3, QKCOMM_REFUSED}, {-4, QKCOMM_CANCELED},
      {-5, QKCOMM_TIMEOUT}, {-6, QKCOMM_NETDOWN}, {-7, QKCOMM_NOTCONNECT}, {-8, QKCOMM_NOTFOUND},
      {-9, QKCOMM_INUSE}, {-10, QKCOMM_NOTINITIALISED}, {-1, QKCOMM_OTHER}, {-11, QKCOMM_OTHER},
      {5, QKCOMM_OTHER},
  };
  for (const Case& c : cases) EXPECT_EQ(TransportCodeToResult(c.code), c.result) << c.code;
}

// Every record: random bytes decode and encode back to the same bytes, so
// each field sits at its offset and no byte is lost or invented.
template <class T>
void ExpectByteRoundTrip(uint32_t seed) {
  std::mt19937 rng(seed);
  // The output has one byte more than the record, prefilled with 0xEE, so a write past kSize
  // changes that last byte.
  std::vector<uint8_t> in(T::kSize), out(T::kSize + 1, 0xEE);
  // Each record type gets its own fixed seed, so a failure repeats on every run.
  for (auto& b : in) b = static_cast<uint8_t>(rng());
  T r{};
  DecodeRecord(in.data(), r);
  EncodeRecord(r, out.data());
  EXPECT_EQ(0, std::memcmp(in.data(), out.data(), T::kSize)) << typeid(T).name();
  EXPECT_EQ(out[T::kSize], 0xEE) << "wrote past the record";
}

TEST(QkcommRecords, EveryRecordRoundTripsByteForByte) {
  ExpectByteRoundTrip<QKCOMM_HTInfo>(1);
  ExpectByteRoundTrip<QKCOMM_ChannelInfo>(2);
  ExpectByteRoundTrip<_HTVersionInfo>(3);
  ExpectByteRoundTrip<QKCOMM_HTInfo2>(4);
  ExpectByteRoundTrip<QKCOMM_FileInfo>(5);
  ExpectByteRoundTrip<QKCOMM_TransProgress>(6);
  ExpectByteRoundTrip<QKCOMM_TransProgress2>(7);
  ExpectByteRoundTrip<DayTimeInfo>(8);
  ExpectByteRoundTrip<QKCOMM_InitInfo>(9);
  ExpectByteRoundTrip<QKCOMM_COMPRESS_INFO>(10);
  ExpectByteRoundTrip<QKCOMM_UNCOMPRESS_INFO>(11);
  ExpectByteRoundTrip<QKCOMM_APP_INFO>(12);
}

TEST(QkcommRecords, FieldsAreLittleEndianAtTheirOffsets) {
  QKCOMM_HTInfo h{};
  h.id = 0x1234;
  h.kind = QKPORT_LAN;
  h.port = 0xBEEF;
  // SetText returns false when the text does not fit; ASSERT stops the test before the offsets are
  // checked.
  ASSERT_TRUE(SetText(h.ipaddr, "192.168.1.10"));
  uint8_t b[22];
  EncodeRecord(h, b);
  const uint8_t head[] = {0x34, 0x12, 0x03, 0x00, 0xEF, 0xBE, '1', '9', '2'};
  EXPECT_EQ(0, std::memcmp(b, head, sizeof head));
  // The address text starts at byte 6 and is 12 characters long, so its terminator sits at byte 18
  // (6 + 12).
  EXPECT_EQ(b[18], 0);

  QKCOMM_FileInfo f{};
  f.size = 0x01020304;
  ASSERT_TRUE(SetText(f.name, "2:TEST1   .AAA"));
  f.year = 2024; f.month = 5; f.day = 6; f.hour = 7; f.minute = 8;
  uint8_t fb[52];
  EncodeRecord(f, fb);
  EXPECT_EQ(fb[0], 0x04);
  EXPECT_EQ(fb[3], 0x01);
  EXPECT_EQ(0, std::memcmp(fb + 4, "2:TEST1   .AAA", 15));
  // The year is two bytes, low byte first: 2024 is 0xE8 at byte 44 and 0x07 at byte 45.
  EXPECT_EQ(fb[44] | (fb[45] << 8), 2024);
  // Month, day, hour and minute take bytes 46 to 49; the two bytes after them stay 0 because the
  // record was zero-initialized.
  EXPECT_EQ(fb[46], 5); EXPECT_EQ(fb[49], 8); EXPECT_EQ(fb[50], 0); EXPECT_EQ(fb[51], 0);

  DayTimeInfo d{0xF003, 1, 2, 3, 4, 5};
  uint8_t db[7];
  EncodeRecord(d, db);
  const uint8_t dexp[] = {0x03, 0xF0, 1, 2, 3, 4, 5};
  EXPECT_EQ(0, std::memcmp(db, dexp, 7));
}

TEST(QkcommRecords, TextFieldsRefuseWhatDoesNotFit) {
  char f[16];
  // A 16-byte field holds at most 15 characters plus the terminator; 16 characters are refused.
  EXPECT_TRUE(SetText(f, std::string(15, 'a')));
  EXPECT_EQ(GetText(f), std::string(15, 'a'));
  EXPECT_FALSE(SetText(f, std::string(16, 'b')));
  EXPECT_EQ(GetText(f), std::string(15, 'a')) << "a refused text leaves the field";
  // GetText reads no further than the array's size when no terminator is found.
  char g[4] = {'a', 'b', 'c', 'd'};  // no terminator: read stays inside
  EXPECT_EQ(GetText(g), "abcd");
}

TEST(QkcommRecords, ShortProgressNameKeepsDoubleByteCharactersWhole) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},             // exactly 15 single bytes
      {"ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJKLMNO"},         // longer: cut at 15
      {"ABCDEFGHIJKLMN\x81\x40XY", "ABCDEFGHIJKLMN"},     // byte 14 a lead byte
      {"ABCDEFGHIJKLMN\xE0\x40", "ABCDEFGHIJKLMN"},
      {"ABCDEFGHIJKLMN\xA0", "ABCDEFGHIJKLMN\xA0"},       // half-width kana is no lead
      {"short", "short"},
      {"", ""},
  };
  for (const Case& c : cases) {
    QKCOMM_TransProgress p{};
    // The field is filled with 'x' first, so a missing terminator or leftover bytes would show in
    // the result.
    std::memset(p.name, 'x', sizeof p.name);
    SetProgressShortName(p, c.in);
    EXPECT_EQ(GetText(p.name), c.out) << c.in;
    EXPECT_EQ(p.name[15], 0);
  }
  QKCOMM_TransProgress2 p2{};
  SetProgressLongName(p2, std::string(300, 'n'));
  // 300 characters are cut to 259 for the long progress name.
  EXPECT_EQ(GetText(p2.name).size(), 259u);
}

}  // namespace
