/*
 * Checks the UI text lookups, font face mapping and byte clamping, version word formatting and the
 * dialog helpers against exact values. It also covers the empty results for an unknown id, a null
 * version block and empty or description-less filters.
 */
#include <gtest/gtest.h>

#include "platform/string_table.h"
#include "tesseldesk/ui/logic/dialog_texts.h"
#include "tesseldesk/ui/logic/font_faces.h"
#include "tesseldesk/ui/logic/program_version.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

TEST(UiTexts, ByteExactAndTitle) {
  EXPECT_EQ(UiText(61265), "設定を保存中です。しばらくお待ちください。");
  EXPECT_EQ(UiText(61268), "フォルダを選択してください");
  EXPECT_EQ(qk::strings::Load(121), "ＭＳ Ｐゴシック");  // registered in the shared table
  EXPECT_EQ(ApplicationTitle(), "QK Data Transfer Software");
  // An unknown id yields an empty string rather than failing.
  EXPECT_EQ(UiText(999999), "");
}

TEST(FontFaces, ResourceFacesMapToInstalledFonts) {
  EXPECT_EQ(GetUIFontName(), "ＭＳ Ｐゴシック");
  EXPECT_EQ(GetFixedFontName(), "ＭＳ ゴシック");
  EXPECT_EQ(FontFamilyForFace(GetUIFontName()), "IPAPGothic");
  EXPECT_EQ(FontFamilyForFace(GetFixedFontName()), "IPAGothic");
  EXPECT_EQ(FontFamilyForFace("DejaVu Sans"), "DejaVu Sans");
  // 31 bytes in CP932: a full-width character counts two bytes and is never split.
  EXPECT_EQ(ClampFaceName("ＭＳ Ｐゴシック"), "ＭＳ Ｐゴシック");
  // ASCII takes one byte per character, so 40 characters are cut to the 31-byte limit.
  EXPECT_EQ(ClampFaceName(std::string(40, 'a')), std::string(31, 'a'));
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "ア";
  std::string clamped = ClampFaceName(wide);
  // Each katakana is 3 bytes in UTF-8 but 2 in CP932. Fifteen take 30 bytes and a sixteenth would
  // reach 32, so 45 UTF-8 bytes remain.
  EXPECT_EQ(clamped.size(), 15u * 3);  // 15 characters = 30 bytes in CP932
}

TEST(Version, FourWordsAndEmptyWithoutBlock) {
  // The high 16 bits of each word come first: 0x00040007 gives 4.7 and 0x00060001 gives 6.1.
  EXPECT_EQ(FormatVersionWords(0x00040007, 0x00060001), "4.7.6.1");
  EXPECT_EQ(FormatVersionWords(0xFFFF0000, 0x0000FFFF), "65535.0.0.65535");
  VersionBlock block{0x00020003, 0x00040005, 0x00010000, 0x00000009, "Product"};
  CVersion v(&block);
  EXPECT_EQ(v.GetFileVersion(), "2.3.4.5");
  EXPECT_EQ(v.GetProductVersion(), "1.0.0.9");
  EXPECT_EQ(v.GetProductName(), "Product");
  // Without a block every getter returns an empty string.
  CVersion none(nullptr);
  EXPECT_EQ(none.GetFileVersion(), "");
  EXPECT_EQ(none.GetProductVersion(), "");
  EXPECT_EQ(none.GetProductName(), "");
  EXPECT_FALSE(CVersion().GetFileVersion().empty());  // the program's own block
}

TEST(DialogTexts, ButtonsFormattingFiltersAndStartFolder) {
  EXPECT_EQ(MessageBoxButtons(MB_OK | MB_ICONQUESTION), std::vector<int>{IDOK});
  EXPECT_EQ(MessageBoxButtons(MB_YESNO | MB_ICONQUESTION), (std::vector<int>{IDYES, IDNO}));
  EXPECT_EQ(MessageBoxButtons(MB_YESNOCANCEL), (std::vector<int>{IDYES, IDNO, IDCANCEL}));

  qk::strings::Register({{7003, "%1～%2の範囲で入力してください。"}});
  // %1 and %2 are replaced by the arguments in order.
  EXPECT_EQ(FormatStringResource(7003, {"0", "10"}), "0～10の範囲で入力してください。");

  // A trailing bar adds no empty third entry, and the space before each bar is trimmed from the
  // description.
  auto f = ParseFileFilter("無線端末管理情報ﾌｧｲﾙ (*.xml) |*.xml|無線端末情報ﾌｧｲﾙ (*.Vemo) |*.Vemo|");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].description, "無線端末管理情報ﾌｧｲﾙ (*.xml)");
  EXPECT_EQ(f[0].patterns, "*.xml");
  EXPECT_EQ(f[1].patterns, "*.Vemo");
  EXPECT_EQ(ParseFileFilter("Text|*.txt;*.csv").at(0).patterns, "*.txt;*.csv");
  EXPECT_TRUE(ParseFileFilter("").empty());
  // A pair with an empty description yields no entry.
  EXPECT_TRUE(ParseFileFilter("|*.txt|").empty());

  EXPECT_EQ(BrowseStartFolder("/"), "/");
  // A trailing slash is removed unless the path is the root itself.
  EXPECT_EQ(BrowseStartFolder("/data/in/"), "/data/in");
  EXPECT_EQ(BrowseStartFolder("/data/in"), "/data/in");
  EXPECT_EQ(BrowseStartFolder(""), "");
}

}  // namespace
}  // namespace tesseldesk::ui
