/*
 * Tests the file-name wildcard matcher against a table of names and then the folder listing that
 * uses it. The listing is run on a temporary folder that holds three files and a folder whose name
 * also matches, plus an empty folder, to show which entries are reported and how the result value
 * relates to them.
 */
#include "tesseldesk/ui/logic/file_pattern.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "platform/tempfile.h"

namespace tesseldesk::ui {
namespace {

// Matching follows the Windows rules: "*.*" also takes a name with no dot, letters compare without
// regard to case, '?' stands for exactly one character, and an empty pattern matches nothing.
TEST(Wildcard, WindowsRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } const cases[] = {
      {"*.*", "README", true},  {"*.*", "a.txt", true},   {"*.txt", "A.TXT", true},  {"*.txt", "a.txt.bak", false},
      {"a?c", "abc", true},     {"a?c", "ac", false},     {"*", ".", true},          {"d*a*.t?t", "data1.txt", true},
      {"*.zzz", "..", false},   {"送*", "送信.txt", true}, {"", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(ListMatchingFiles, FilesOnlyAndResults) {
  qk::ScopedTempDir dir{"filepattern"};
  for (const char* n : {"b.txt", "a.dat", "送信.TXT"}) std::ofstream(dir.path() + "/" + n) << "x";
  // The folder "sub.txt" matches "*.txt" by name, so it shows that only files are listed.
  ASSERT_EQ(mkdir((dir.path() + "/sub.txt").c_str(), 0755), 0);

  std::vector<std::string> names;
  EXPECT_EQ(ListMatchingFiles(dir.path() + "/*.*", names), 1);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.dat", "b.txt", "送信.TXT"}));

  names.clear();
  EXPECT_EQ(ListMatchingFiles(dir.path() + "/*.txt", names), 1);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "送信.TXT"}));  // the folder matched but is left out

  // A pattern that matches nothing returns 0 and leaves the vector as it was; found names are
  // appended, never replacing what is there.
  names = {"kept"};
  EXPECT_EQ(ListMatchingFiles(dir.path() + "/*.zzz", names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  EXPECT_EQ(ListMatchingFiles(dir.path() + "/missing/*.*", names), 0);

  qk::ScopedTempDir empty{"filepattern_empty"};
  // A result of 1 only tells that something matched: here only "." and ".." did, so nothing was
  // appended and "kept" is still the single entry.
  EXPECT_EQ(ListMatchingFiles(empty.path() + "/*.*", names), 1);  // "." and ".." matched
  EXPECT_EQ(names.size(), 1u);
}

}  // namespace
}  // namespace tesseldesk::ui
