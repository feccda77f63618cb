/*
 * Checks the toolkit's stateless helpers against fixed tables of input and expected output: button
 * strip frame widths and frame choice, font heights from point sizes, eliding cell text to a
 * column with a fake measurer, line-break normalizing, tab shading and colour bytes, key-field
 * text limits and character filters, and subnet mask validation. Each test calls one family of
 * helpers directly, with no window and nothing shared between tests.
 */
#include <gtest/gtest.h>

#include "tesseldesk/ui/logic/colorref.h"
#include "tesseldesk/ui/logic/hex_key.h"
#include "tesseldesk/ui/logic/subnet_mask.h"
#include "tesseldesk/ui/logic/toolkit_metrics.h"

namespace tesseldesk::ui {
namespace {

TEST(ButtonFrames, FrameWidthAndSelection) {
  // A four-frame strip splits 436 px into 109-px frames; a three-frame strip divides by 3, so 300
  // and 301 both give 100.
  EXPECT_EQ(StripFrameWidth(436, true), 109);
  EXPECT_EQ(StripFrameWidth(300, false), 100);
  EXPECT_EQ(StripFrameWidth(301, false), 100);  // integer division

  struct Case {
    bool disabled, pressed, hovering, four;
    ButtonFrame frame;
  };
  // Disabled wins over pressed and hovering, and pressed wins over hovering. Hovering picks the
  // hover frame only on a four-frame strip.
  const Case cases[] = {
      {false, false, false, true, kFrameNormal},  {false, false, true, true, kFrameHover},
      {false, false, true, false, kFrameNormal},  // three-frame strip: no hover frame
      {false, true, true, true, kFramePressed},   {true, false, true, true, kFrameDisabled},
      {true, true, false, false, kFrameDisabled},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectButtonFrame(c.disabled, c.pressed, c.hovering, c.four), c.frame)
        << c.disabled << c.pressed << c.hovering << c.four;
  }
}

TEST(FontHeight, TruncatesTowardZero) {
  struct Case {
    int points, ppi, height;
  } const cases[] = {{9, 96, -12}, {12, 96, -16}, {16, 96, -21}, {9, 120, -15}, {0, 96, 0}, {1, 96, -1}};
  // Heights are -points*ppi/72 truncated toward zero: 16 pt at 96 ppi is 21.33 px, kept as -21,
  // and 9 pt at 120 ppi gives -15.
  for (const Case& c : cases) EXPECT_EQ(FontHeightForPoints(c.points, c.ppi), c.height) << c.points;
}

// Every character (code point) 10 pixels wide, '.' 3 pixels.
int FakeMeasure(const std::string& s) {
  int w = 0;
  for (unsigned char ch : s) {
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so only lead bytes add width and each
    // code point counts once.
    if ((ch & 0xC0) == 0x80) continue;
    w += ch == '.' ? 3 : 10;
  }
  return w;
}

TEST(CellElision, LongestPrefixWithDotsWithinColumnLessFive) {
  const std::string ten = "ABCDEFGHIJ";  // 100 px
  // A text that fits exactly needs no elision, and neither does empty text.
  EXPECT_EQ(ElideCellText(ten, 100, FakeMeasure), std::nullopt);  // fits exactly
  EXPECT_EQ(ElideCellText("", 5, FakeMeasure), std::nullopt);
  // 60 px column: prefix + "..." at most 55 px -> 4 characters (49 px).
  EXPECT_EQ(ElideCellText(ten, 60, FakeMeasure), "ABCD...");
  // 99 px leaves 94 px; eight characters plus the 9-px dots take 89 px, while a ninth character
  // would make it 99.
  EXPECT_EQ(ElideCellText(ten, 99, FakeMeasure), "ABCDEFGH...");
  // Narrower than one character plus "...": the first character stays.
  EXPECT_EQ(ElideCellText(ten, 8, FakeMeasure), "A...");
  EXPECT_EQ(ElideCellText(ten, -3, FakeMeasure), "A...");
}

TEST(CellElision, CutsWholeCharactersOfMultiByteText) {
  const std::string jp = "送信ファイル一覧";  // 8 characters, 80 px
  // 50 px leaves 45 px, so three 10-px characters plus 9 px of dots (39 px) fit; the cut falls
  // between code points, never inside a character's UTF-8 bytes.
  EXPECT_EQ(ElideCellText(jp, 50, FakeMeasure), "送信フ...");
  EXPECT_EQ(ElideCellText(jp, 1, FakeMeasure), "送...");
}

TEST(LineBreaks, CarriageReturnsBecomeLineFeeds) {
  // A CR followed by LF collapses to one LF, a lone CR becomes LF, and an existing LF stays.
  EXPECT_EQ(NormalizeLineBreaks("a\r\nb\rc\nd"), "a\nb\nc\nd");
  EXPECT_EQ(NormalizeLineBreaks("\r\n次回"), "\n次回");
}

TEST(TabShade, EachByteLoweredAndNeverBorrows) {
  // Each byte is lowered on its own: 0xF0-0x26=0xCA, 0xFB-0x28=0xD3, 0xFF-0x28=0xD7.
  EXPECT_EQ(InactiveTabColor(0xF0FBFF), 0xCAD3D7u);
  EXPECT_EQ(InactiveTabColor(0xF0FBFF), 0xF0FBFFu - 0x262828u);
  // 0x10 and 0x20 are below 0x26 and 0x28 and stop at 0 without taking from the neighbouring byte,
  // while 0x30-0x28 gives 0x08.
  EXPECT_EQ(InactiveTabColor(0x102030), 0x000008u);  // bytes below the shade stop at 0
  EXPECT_EQ(MakeColorRef(0xFF, 0xFB, 0xF0), kPageColor);
  EXPECT_EQ(RedOf(kRunningColor), 0x90);
  EXPECT_EQ(GreenOf(kRunningColor), 0xFF);
  EXPECT_EQ(BlueOf(kRunningColor), 0x90);
}

TEST(HexKey, LimitsAndFilter) {
  // Hex limits are twice the text limits (10 vs 5, 26 vs 13); a mode or length outside the known
  // constants yields no limit.
  EXPECT_EQ(HexKeyTextLimit(kKeyText, kKeyShort), 5);
  EXPECT_EQ(HexKeyTextLimit(kKeyText, kKeyLong), 13);
  EXPECT_EQ(HexKeyTextLimit(kKeyHex, kKeyShort), 10);
  EXPECT_EQ(HexKeyTextLimit(kKeyHex, kKeyLong), 26);
  EXPECT_EQ(HexKeyTextLimit(2, kKeyLong), std::nullopt);
  EXPECT_EQ(HexKeyTextLimit(kKeyHex, 2), std::nullopt);
  EXPECT_EQ(HexKeyTextLimit(-1, -1), std::nullopt);

  // Control characters such as backspace and 0x1F pass the hex filter; letters past F, space,
  // dash, the fullwidth zero and kana do not.
  for (char32_t c : {U'0', U'9', U'a', U'f', U'A', U'F', U'\b', U'\x1f'}) EXPECT_TRUE(HexKeyAcceptsChar(kKeyHex, c));
  for (char32_t c : {U'g', U'G', U' ', U'-', U'０', U'あ'}) EXPECT_FALSE(HexKeyAcceptsChar(kKeyHex, c));
  // The text mode accepts any character.
  EXPECT_TRUE(HexKeyAcceptsChar(kKeyText, U'g'));
  EXPECT_TRUE(HexKeyAcceptsChar(kKeyText, U'あ'));
}

TEST(SubnetMask, OnesThenZeros) {
  struct Case {
    uint8_t b[4];
    bool ok;
    // Index of the byte where the ones-then-zeros rule breaks, or -1 when the mask is valid.
    int bad;
  } const cases[] = {
      {{255, 255, 255, 0}, true, -1},   {{255, 255, 0, 255}, false, 3}, {{255, 0, 255, 0}, false, 2},
      {{255, 255, 255, 255}, false, 3}, {{0, 0, 0, 0}, true, -1},       {{255, 255, 255, 254}, true, -1},
      {{128, 0, 0, 0}, true, -1},       {{127, 0, 0, 0}, false, 0},     {{255, 254, 1, 0}, false, 2},
  };
  for (const Case& c : cases) {
    int bad = -1;
    EXPECT_EQ(CheckSubnetMask(c.b, &bad), c.ok) << int(c.b[0]) << "." << int(c.b[1]) << "." << int(c.b[2]) << "."
                                               << int(c.b[3]);
    EXPECT_EQ(bad, c.bad);
  }
  const uint8_t ok[4] = {255, 255, 0, 0};
  // A null out-pointer is accepted when the caller does not need the index.
  EXPECT_TRUE(CheckSubnetMask(ok, nullptr));
}

}  // namespace
}  // namespace tesseldesk::ui
