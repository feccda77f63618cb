#include "platform/confine.h"

#include <gtest/gtest.h>

#include <string>

namespace qk {
namespace {

const std::string kFolder = "/srv/qk/data";

TEST(Confine, HostileNamesAreRefused) {
  const std::string cases[] = {
      "",
      ".",
      ".\\",
      "\\",
      "/",
      "..",
      "..\\x",
      "../x",
      "a\\..\\..\\b",
      "a\\..\\b",  // any ".." is refused, even one that stays inside
      "a/./../b",
      "0:..\\..\\x",
      "C:\\x",
      "C:x",
      "d:",
      "a:b",
      "\\x",
      "\\\\server\\share\\x",
      "/etc/passwd",
      "//etc/passwd",
      "x\x01y",
      "x\ny",
      "tab\there",
      "del\x7F",
      std::string("nul\0inside", 11),
      "trail\x95",            // lone lead byte at the end
      "\x95\x20",             // lead byte with an invalid trail
      "\x80",                 // unassigned CP932 byte
      "\x95\x5C..\\..\\x",    // 表 then ".." components
  };
  for (const auto& name : cases) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_EQ(ConfinePeerName(kFolder, name), std::nullopt);
    EXPECT_EQ(ConfinePeerName(kFolder, name, NameEncoding::kUtf8), std::nullopt);
  }
}

TEST(Confine, GoodNamesResolveInsideTheFolder) {
  struct Case {
    std::string name;
    std::string rel;
  };
  const Case cases[] = {
      {"f.txt", "f.txt"},
      {"dir\\sub\\f.txt", "dir/sub/f.txt"},
      {"dir/sub/f.txt", "dir/sub/f.txt"},
      {"dir\\\\f", "dir/f"},  // repeated separators collapse
      {".\\f", "f"},          // "." components are dropped
      {"a\\.\\b", "a/b"},
      {"...", "..."},  // only "." and ".." are special
      {"..a", "..a"},
      {"a b", "a b"},
      {"\x95\x5C", "\xE8\xA1\xA8"},                                 // 表: 0x5C is a trail byte
      {"\x95\x5C\\\x83\x5C.txt", "\xE8\xA1\xA8/\xE3\x82\xBD.txt"},  // 表\ソ.txt
      {"\xB6\xDE", "\xEF\xBD\xB6\xEF\xBE\x9E"},                     // half-width ｶﾞ
      {"\x87\x40", "\xE2\x91\xA0"},                                 // NEC ①
      {"\x95\\..\\x", "\xE8\xA1\xA8../x"},  // the '\' is 表's trail byte: "表.." is a plain name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    auto got = ConfinePeerName(kFolder, c.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, kFolder + "/" + c.rel);
  }
}

// A name ending in a separator (or a "." component) names a folder: refused
// where a file is meant, accepted where a folder is.
TEST(Confine, TrailingSeparatorNamesAFolder) {
  struct Case {
    std::string name;
    std::string rel;
  };
  const Case cases[] = {
      {"dir\\", "dir"},
      {"dir/", "dir"},
      {"a\\b\\\\", "a/b"},
      {"dir\\.", "dir"},
      {"\x95\x5C\\", "\xE8\xA1\xA8"},  // 表 then a real separator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(ConfinePeerName(kFolder, c.name), std::nullopt);
    EXPECT_EQ(ConfinePeerName(kFolder, c.name, NameEncoding::kUtf8), std::nullopt);
    EXPECT_EQ(ConfinePeerName(kFolder, c.name, NameEncoding::kCp932, PeerNameKind::kFolder),
              kFolder + "/" + c.rel);
  }
}

TEST(Confine, Utf8Names) {
  EXPECT_EQ(ConfinePeerName(kFolder, "\xE8\xA1\xA8\\x", NameEncoding::kUtf8),
            kFolder + "/\xE8\xA1\xA8/x");
  EXPECT_EQ(ConfinePeerName(kFolder, "\xE2\x82\xAC.txt", NameEncoding::kUtf8),
            kFolder + "/\xE2\x82\xAC.txt");
  // Invalid UTF-8: bare continuation, overlong '/', surrogate, truncated.
  for (const char* bad : {"\x80", "\xC0\xAF", "\xED\xA0\x80", "a\xE8\xA1"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    EXPECT_EQ(ConfinePeerName(kFolder, bad, NameEncoding::kUtf8), std::nullopt);
  }
  // The same bytes read as CP932 are a different, valid name.
  EXPECT_EQ(ConfinePeerName(kFolder, "\xE8\xA1"), kFolder + "/\xE9\x99\xA6");  // 陦
}

TEST(Confine, FolderForms) {
  EXPECT_EQ(ConfinePeerName("/srv/x/", "f"), "/srv/x/f");
  EXPECT_EQ(ConfinePeerName("rel", "f"), "rel/f");
  // No folder: the name would land at the root.
  EXPECT_EQ(ConfinePeerName("", "f"), std::nullopt);
  EXPECT_EQ(ConfinePeerName("/", "f"), std::nullopt);
}

// Whatever the bytes, an accepted name stays inside the folder.
TEST(Confine, AcceptedNamesNeverEscape) {
  const char alphabet[] = {'a', '.', '\\', '/', ':', '\x95', '\x5C', '\x81'};
  std::string name;
  for (int n = 0; n < 8 * 8 * 8 * 8; ++n) {
    name.clear();
    for (int k = n, d = 0; d < 4; ++d, k /= 8) name.push_back(alphabet[k % 8]);
    for (auto enc : {NameEncoding::kCp932, NameEncoding::kUtf8}) {
      auto got = ConfinePeerName(kFolder, name, enc);
      if (!got) continue;
      ASSERT_EQ(got->rfind(kFolder + "/", 0), 0u) << testing::PrintToString(name);
      std::string rel = got->substr(kFolder.size() + 1);
      ASSERT_FALSE(rel.empty());
      ASSERT_NE(rel.front(), '/');
      for (std::size_t s = 0, e; s <= rel.size(); s = e + 1) {
        e = rel.find('/', s);
        if (e == std::string::npos) e = rel.size();
        std::string part = rel.substr(s, e - s);
        ASSERT_FALSE(part.empty() || part == "." || part == "..") << testing::PrintToString(name);
      }
    }
  }
}

}  // namespace
}  // namespace qk
