/*
 * Tests a byte writer and a bounded reader for packed binary fields. Values are appended little-
 * or big-endian, and the resulting bytes are read back in the same order. Any read past the end
 * leaves the reader failed for good and returns zeros. Fixed-width strings are padded or cut at
 * the first NUL. The raw load and store helpers work on a bare buffer.
 */
#include "platform/byte_fields.h"

#include <gtest/gtest.h>

#include <memory>

namespace qk {
namespace {

TEST(ByteFields, WriterThenReaderRoundTrip) {
  ByteWriter w;
  w.U8(0xAB);
  w.U16LE(0x1234);
  w.U32LE(0xDEADBEEF);
  w.U64LE(0x0102030405060708ull);
  w.U16BE(0x1234);
  w.U32BE(0xDEADBEEF);
  w.I32LE(-2);
  w.I16LE(-3);
  w.Bytes("xy");
  w.Zeros(2);
  EXPECT_EQ(w.size(), 1u + 2 + 4 + 8 + 2 + 4 + 4 + 2 + 2 + 2);

  // Multi-byte values reverse their bytes in LE order and keep them in BE order; -2 as I32LE is FE
  // FF FF FF.
  const std::vector<uint8_t> expect = {0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 8,    7,    6,
                                       5,    4,    3,    2,    1,    0x12, 0x34, 0xDE, 0xAD, 0xBE,
                                       0xEF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFD, 0xFF, 'x',  'y',  0,
                                       0};
  EXPECT_EQ(w.data(), expect);

  auto bytes = w.Take();
  ByteReader r(bytes.data(), bytes.size());
  EXPECT_EQ(r.U8(), 0xAB);
  EXPECT_EQ(r.U16LE(), 0x1234);
  EXPECT_EQ(r.U32LE(), 0xDEADBEEFu);
  EXPECT_EQ(r.U64LE(), 0x0102030405060708ull);
  EXPECT_EQ(r.U16BE(), 0x1234);
  // The bytes written by U32BE(0xDEADBEEF) read back as the same bit pattern, now signed and
  // negative.
  EXPECT_EQ(r.I32BE(), static_cast<int32_t>(0xDEADBEEF));
  EXPECT_EQ(r.I32LE(), -2);
  EXPECT_EQ(r.I16LE(), -3);
  EXPECT_EQ(r.Bytes(2), "xy");
  // The two bytes left are the ones from Zeros(2).
  EXPECT_EQ(r.remaining(), 2u);
  r.Skip(2);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.pos(), bytes.size());
}

// Each reader call on a buffer one byte too short: it fails, yields zero,
// and the heap copy lets the sanitizer catch any read past the end.
TEST(ByteFields, ShortReadsFailWithZeros) {
  struct Case {
    const char* what;
    std::size_t need;
    uint64_t (*read)(ByteReader&);
  };
  const Case cases[] = {
      {"U8", 1, [](ByteReader& r) -> uint64_t { return r.U8(); }},
      {"U16LE", 2, [](ByteReader& r) -> uint64_t { return r.U16LE(); }},
      {"U32LE", 4, [](ByteReader& r) -> uint64_t { return r.U32LE(); }},
      {"U64LE", 8, [](ByteReader& r) -> uint64_t { return r.U64LE(); }},
      {"U16BE", 2, [](ByteReader& r) -> uint64_t { return r.U16BE(); }},
      {"U32BE", 4, [](ByteReader& r) -> uint64_t { return r.U32BE(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t have = c.need - 1;
    auto buf = std::make_unique<uint8_t[]>(have + 1);  // never size 0
    // Filling with 0xFF means a zero result can only come from the failure, not from the data.
    std::memset(buf.get(), 0xFF, have);
    ByteReader r(buf.get(), have);
    EXPECT_EQ(c.read(r), 0u);
    EXPECT_TRUE(r.failed());
    // A failed read leaves nothing readable: a U32LE on 3 bytes ends with 0 remaining, not 3.
    EXPECT_EQ(r.remaining(), 0u);
    // Failure sticks: later reads yield zeros too.
    EXPECT_EQ(r.U8(), 0u);
    EXPECT_TRUE(r.failed());
  }
}

TEST(ByteFields, EmptyAndNullBuffers) {
  // A null pointer with size 0 counts as a valid empty buffer, so zero-length reads still succeed.
  ByteReader r(nullptr, 0);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.Bytes(0), "");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.U32LE(), 0u);
  EXPECT_FALSE(r.ok());
}

TEST(ByteFields, OverlongBytesAndSkipFail) {
  std::string data = "abc";
  {
    ByteReader r(data);
    char out[8];
    std::memset(out, 'z', sizeof out);
    r.Bytes(out, 5);
    EXPECT_TRUE(r.failed());
    // All n output bytes are zeroed on failure, even the 3 that the input could have filled.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], 0);
    EXPECT_EQ(out[5], 'z');  // nothing written past n
  }
  {
    // A length taken from a peer must not decide what we allocate.
    ByteReader r(data);
    EXPECT_EQ(r.Bytes(SIZE_MAX), "");
    EXPECT_TRUE(r.failed());
  }
  {
    ByteReader r(data);
    r.U8();
    // After U8, pos is 1, so 1 + SIZE_MAX would wrap to 0 if it were added unchecked.
    r.Skip(SIZE_MAX);  // no wrap-around of pos + n
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.U8(), 0u);
  }
  {
    ByteReader r(data);
    // Skipping exactly to the end is allowed; one byte more fails.
    r.Skip(3);
    EXPECT_TRUE(r.ok());
    r.Skip(1);
    EXPECT_TRUE(r.failed());
  }
}

TEST(ByteFields, FixedStrings) {
  ByteWriter w;
  EXPECT_TRUE(w.FixedString("abc", 6));
  EXPECT_TRUE(w.FixedString("full", 4));  // exactly fits: no NUL
  EXPECT_TRUE(w.FixedString("", 2));
  // 6 + 4 + 2 = 12: each field takes its full width, padded with NULs.
  EXPECT_EQ(w.size(), 12u);
  // Too long: refused, nothing written.
  EXPECT_FALSE(w.FixedString("toolong", 6));
  EXPECT_EQ(w.size(), 12u);

  std::string s = w.TakeString();
  EXPECT_EQ(s, std::string("abc\0\0\0full\0\0", 12));
  ByteReader r(s);
  EXPECT_EQ(r.FixedString(6), "abc");
  EXPECT_EQ(r.FixedString(4), "full");
  EXPECT_EQ(r.FixedString(2), "");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.FixedString(1), "");
  EXPECT_TRUE(r.failed());
}

TEST(ByteFields, FixedStringStopsAtFirstNulAndConsumesField) {
  std::string s("ab\0cd" "XY", 7);
  ByteReader r(s);
  // The value stops at the first NUL, but all 5 bytes are consumed, so "XY" comes next.
  EXPECT_EQ(r.FixedString(5), "ab");
  EXPECT_EQ(r.Bytes(2), "XY");
}

TEST(ByteFields, PatchLengthFields) {
  ByteWriter w;
  w.Zeros(8);
  // Both calls overwrite bytes in place at the given offsets; the size stays 8.
  w.PutU32LEAt(0, 0x11223344);
  w.PutU32BEAt(4, 0x11223344);
  EXPECT_EQ(w.data(), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x11, 0x22, 0x33, 0x44}));
}

TEST(ByteFields, RawHelpers) {
  uint8_t b[4];
  StoreU32LE(b, 0x01020304);
  EXPECT_EQ(LoadU32LE(b), 0x01020304u);
  // The stored bytes are 04 03 02 01, so a big-endian load reverses the value.
  EXPECT_EQ(LoadU32BE(b), 0x04030201u);
  StoreU16BE(b, 0xA1B2);
  EXPECT_EQ(b[0], 0xA1);
  EXPECT_EQ(LoadU16BE(b), 0xA1B2);
  // StoreU16BE overwrote the first two bytes with A1 B2; read little-endian, they give 0xB2A1.
  EXPECT_EQ(LoadU16LE(b), 0xB2A1);
  StoreU16LE(b, 0xA1B2);
  EXPECT_EQ(LoadU16LE(b), 0xA1B2);
  StoreU32BE(b, 0xCAFEBABE);
  EXPECT_EQ(LoadU32BE(b), 0xCAFEBABEu);
}

}  // namespace
}  // namespace qk
