#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace qk::cp {
namespace {

std::string B(std::initializer_list<unsigned> bytes) {
  std::string s;
  for (unsigned b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

struct Pair {
  const char* utf8;
  std::string cp932;
};

TEST(Codepage, RoundTripsKnownCharacters) {
  const Pair cases[] = {
      {"", ""},
      {"abc\\~", "abc\\~"},
      {"\xE8\xA1\xA8", B({0x95, 0x5C})},              // 表: trail byte 0x5C
      {"\xE3\x82\xBD", B({0x83, 0x5C})},              // ソ
      {"\xEF\xBD\xB6\xEF\xBE\x9E", B({0xB6, 0xDE})},  // ｶﾞ half-width
      {"\xEF\xBD\xA1", B({0xA1})},                    // ｡ first half-width
      {"\xEF\xBE\x9F", B({0xDF})},                    // ﾟ last half-width
      {"\xE2\x91\xA0", B({0x87, 0x40})},              // ① NEC row 13
      {"\xE3\x88\xB1", B({0x87, 0x8A})},              // ㈱ NEC row 13
      {"\xE2\x85\xB0", B({0xFA, 0x40})},              // ⅰ IBM extension
      {"\xE9\xAB\x99", B({0xFB, 0xFC})},              // 髙 IBM extension
      {"\xEF\xBD\x9E", B({0x81, 0x60})},              // ～ full-width tilde
      {"\xEF\xBC\x8D", B({0x81, 0x7C})},              // － full-width minus
      {"\xEE\x80\x80", B({0xF0, 0x40})},              // user-defined area
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    auto to = Utf8ToCp932(c.utf8);
    ASSERT_TRUE(to.has_value());
    EXPECT_EQ(*to, c.cp932);
    auto back = Cp932ToUtf8(c.cp932);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.utf8);
  }
}

TEST(Codepage, EmbeddedNulIsKept) {
  std::string s("a\0b", 3);
  EXPECT_EQ(Utf8ToCp932(s), s);
  EXPECT_EQ(Cp932ToUtf8(s), s);
}

TEST(Codepage, JisVariantsMapOneWayToTheCp932Forms) {
  // Text typed on a JIS-minded system still reaches the terminal; it reads
  // back in the CP932 form.
  EXPECT_EQ(Utf8ToCp932("\xE3\x80\x9C"), B({0x81, 0x60}));  // 〜 wave dash
  EXPECT_EQ(Utf8ToCp932("\xE2\x88\x92"), B({0x81, 0x7C}));  // − minus sign
  EXPECT_EQ(Cp932ToUtf8(B({0x81, 0x60})), "\xEF\xBD\x9E");
}

TEST(Codepage, DuplicateCodesEncodeToTheWindowsPreferredForm) {
  struct Case {
    std::string from;
    std::string preferred;
  };
  const Case cases[] = {
      {B({0xED, 0x40}), B({0xFA, 0x5C})},  // NEC-selected IBM -> IBM (纊)
      {B({0xEE, 0xEF}), B({0xFA, 0x40})},  // NEC-selected IBM -> IBM (ⅰ)
      {B({0x87, 0x90}), B({0x81, 0xE0})},  // NEC row 13 -> JIS (≒)
      {B({0x87, 0x9A}), B({0x81, 0xE6})},  // NEC row 13 -> JIS (∵)
      {B({0xFA, 0x4A}), B({0x87, 0x54})},  // IBM -> NEC row 13 (Ⅰ)
      {B({0xFA, 0x54}), B({0x81, 0xCA})},  // IBM -> JIS (￢)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.from));
    auto utf8 = Cp932ToUtf8(c.from);
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(Cp932ToUtf8(c.preferred), utf8);
    EXPECT_EQ(Utf8ToCp932(*utf8), c.preferred);
  }
}

// Every character CP932 can decode must encode again, to bytes that decode
// to the same text (duplicates may come back in their preferred form).
TEST(Codepage, EveryDecodableCharacterEncodesBack) {
  int decoded = 0;
  auto check = [&](const std::string& bytes) {
    auto utf8 = Cp932ToUtf8(bytes);
    if (!utf8) return;
    ++decoded;
    auto again = Utf8ToCp932(*utf8);
    ASSERT_TRUE(again.has_value()) << testing::PrintToString(bytes);
    EXPECT_EQ(Cp932ToUtf8(*again), utf8) << testing::PrintToString(bytes);
  };
  for (unsigned b = 0; b < 0x100; ++b) {
    if (IsLeadByte(932, static_cast<unsigned char>(b))) {
      for (unsigned t = 0; t < 0x100; ++t) check(B({b, t}));
    } else {
      check(B({b}));
    }
  }
  // 128 ASCII + 63 half-width katakana + the double-byte table with its
  // user-defined area; a broken converter lands far from this.
  EXPECT_GT(decoded, 9000);
}

// The codes whose round trip through Unicode changes bytes (398 of them),
// and the normal form that makes either code of a character the same.
TEST(Codepage, NormalFormIsTheRoundTripOfEveryCode) {
  int changed = 0;
  for (unsigned b = 0; b < 0x100; ++b) {
    const bool lead = IsLeadByte(932, static_cast<unsigned char>(b));
    for (unsigned t = 0; t < (lead ? 0x100u : 1u); ++t) {
      const std::string bytes = lead ? B({b, t}) : B({b});
      auto utf8 = Cp932ToUtf8(bytes);
      if (!utf8) {
        EXPECT_EQ(Cp932NormalForm(bytes), bytes);  // not CP932: unchanged
        continue;
      }
      const std::string back = Utf8ToCp932(*utf8).value_or("?");
      if (back != bytes) ++changed;
      ASSERT_EQ(Cp932NormalForm(bytes), back) << testing::PrintToString(bytes);
      ASSERT_EQ(Cp932NormalForm("a" + bytes + "\x95\x5C"), "a" + back + "\x95\x5C");
    }
  }
  EXPECT_EQ(changed, 398);
}

TEST(Codepage, LongTextConvertsWhole) {
  std::string utf8, cp932;
  for (int i = 0; i < 5000; ++i) {
    utf8 += "\xEF\xBD\xB6" "a" "\xE8\xA1\xA8";  // ｶa表: the widest growth and a 0x5C trail
    cp932 += B({0xB6, 'a', 0x95, 0x5C});
  }
  // Compared as booleans: a failure would print 20 000 characters.
  EXPECT_TRUE(Utf8ToCp932(utf8) == cp932);
  EXPECT_TRUE(Cp932ToUtf8(cp932) == utf8);
  // One bad character at the very end still fails the whole text.
  EXPECT_EQ(Utf8ToCp932(utf8 + "\xE2\x82\xAC"), std::nullopt);
  EXPECT_EQ(Cp932ToUtf8(cp932 + B({0x95})), std::nullopt);
}

TEST(Codepage, UnconvertibleUtf8IsRefused) {
  const char* cases[] = {
      "\xE2\x82\xAC",          // € not in CP932
      "\xF0\x9F\x98\x80",      // emoji
      "a\xC2\xA5" "b",         // ¥ would become 0x5C, a separator
      "\xE2\x80\xBE",          // ‾ would become 0x7E
      "\xC0\xAF",              // overlong '/'
      "\xED\xA0\x80",          // surrogate
      "\xE8\xA1",              // truncated sequence
      "\xFF",                  // never valid
  };
  for (const char* c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c)));
    EXPECT_EQ(Utf8ToCp932(c), std::nullopt);
  }
}

TEST(Codepage, InvalidCp932IsRefused) {
  const std::string cases[] = {
      B({0x95}),              // lone lead byte
      B({'a', 0x95}),         // truncated at the end
      B({0x95, 0x20}),        // trail byte out of range
      B({0x80}),              // unassigned single bytes
      B({0xA0}),
      B({0xFD}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_EQ(Cp932ToUtf8(c), std::nullopt);
  }
}

TEST(Codepage, LeadBytes) {
  for (int b = 0; b < 256; ++b) {
    auto u = static_cast<unsigned char>(b);
    EXPECT_EQ(IsLeadByte(932, u), (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) << b;
    EXPECT_EQ(IsLeadByte(936, u), b >= 0x81 && b <= 0xFE) << b;
    EXPECT_EQ(IsLeadByte(950, u), b >= 0x81 && b <= 0xFE) << b;
    EXPECT_FALSE(IsLeadByte(1252, u));
    EXPECT_FALSE(IsLeadByte(0, u));
  }
}

TEST(Codepage, DbcsScans) {
  struct Case {
    std::string s;
    int cp;
    std::size_t last;
    bool backslash;
    bool truncated;
  };
  const std::size_t npos = std::string_view::npos;
  const Case cases[] = {
      {"", 932, npos, false, false},
      {"a", 932, 0, false, false},
      {"dir\\", 932, 3, true, false},
      {B({'d', 0x95, 0x5C}), 932, 1, false, false},         // 表 is not a '\' end
      {B({0x95, 0x5C, '\\'}), 932, 2, true, false},         // 表 then a real '\'
      {B({'a', 0x95}), 932, 1, false, true},                // lone lead byte
      {B({0x95, 0x5C, 0x95}), 932, 2, false, true},
      // 0x83 0x81 is ャ; its trail byte 0x81 is also a lead value, so only a
      // scan from the start sees the final 0x5C as a backslash.
      {B({0x83, 0x81, 0x5C}), 932, 2, true, false},
      {B({0x83, 0x81, 0x95}), 932, 2, false, true},
      {B({0xB6, '\\'}), 932, 1, true, false},               // half-width kana is single
      {B({0xA0, 0x5C}), 932, 1, true, false},               // 0xA0 is no lead in 932
      {B({0xA0, 0x5C}), 936, 0, false, false},              // but is in 936
      {B({0xFD, 0x5C}), 950, 0, false, false},
      {B({0xFD, 0x5C}), 932, 1, true, false},
      {B({0x95, 0x5C}), 1252, 1, true, false},              // no DBCS outside 932/936/950
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.s) + " cp" + std::to_string(c.cp));
    EXPECT_EQ(LastCharOffset(c.s, c.cp), c.last);
    EXPECT_EQ(EndsWithBackslash(c.s, c.cp), c.backslash);
    EXPECT_EQ(HasTruncatedLeadByte(c.s, c.cp), c.truncated);
  }
}

TEST(Codepage, AfterLastSeparator) {
  struct Case {
    std::string s;
    const char* separators;
    std::size_t cut;
  };
  const Case cases[] = {
      {"", "\\/", 0},
      {"NAME.TXT", "\\/", 0},
      {"a\\b/c.txt", "\\/", 4},
      {"a\\b/c.txt", "\\", 2},                         // '/' not asked for
      {"dir\\", "\\", 4},
      {B({'d', '\\', 0x95, 0x5C, 'x'}), "\\", 2},       // 表's trail byte is no '\'
      {B({0x95, 0x5C, '\\', 'x'}), "\\", 3},
      {B({'a', '/', 0x95}), "/", 2},                      // lone lead byte at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.s));
    EXPECT_EQ(AfterLastSeparator(c.s, c.separators), c.cut);
  }
  EXPECT_EQ(AfterLastSeparator(B({0x95, 0x5C}), "\\", 1252), 2u);  // no DBCS there
}

}  // namespace
}  // namespace qk::cp
