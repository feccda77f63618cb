/*
 * Tests the helpers for terminal file names: the drive prefix up to the first colon, the backslash
 * right after it, trimming of space-padded names, and path length limits. It also covers IPv4 text
 * parsing and range checks, and appending a separator to a host folder.
 */
#include "tesseldesk/engine/term_names.h"

#include <gtest/gtest.h>

#include "tesseldesk/engine/folders.h"

namespace tesseldesk {
namespace {

// A name without a colon is treated as starting at the root. Drop removes one backslash after the
// prefix, and add inserts one only when it is absent.
TEST(TermNames, RootBackslashDropAndAdd) {
  struct Case {
    const char* name;
    const char* dropped;
    const char* added;
  } cases[] = {
      {"1:\\DATA.TXT", "1:DATA.TXT", "1:\\DATA.TXT"},
      {"2:DATA.TXT", "2:DATA.TXT", "2:\\DATA.TXT"},
      {"\\DATA.TXT", "DATA.TXT", "\\DATA.TXT"},
      {"DATA.TXT", "DATA.TXT", "\\DATA.TXT"},
      {"1:\\\\A", "1:\\A", "1:\\\\A"},          // only one backslash goes
      {"1:SUB\\A:\\B", "1:SUB\\A:\\B", "1:\\SUB\\A:\\B"},  // only after the first colon
      {"1:", "1:", "1:\\"},
      {"", "", "\\"},
      {"2:\x95\x5C.TXT", "2:\x95\x5C.TXT", "2:\\\x95\x5C.TXT"},  // CP932 trail byte 0x5C is no separator
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DropRootBackslash(c.name), c.dropped) << c.name;
    EXPECT_EQ(AddRootBackslash(c.name), c.added) << c.name;
  }
}

// Spaces before the last dot and at the end go, along with the drive prefix; inner spaces such as
// in "LOG 1" stay.
TEST(TermNames, TrimTermFileName) {
  struct Case {
    const char* name;
    const char* trimmed;
  } cases[] = {
      {"2:TEST1   .AAA", "TEST1.AAA"},
      {"2:TEST1   .AAA  ", "TEST1.AAA"},
      {"2:\\LOG 1  .TXT", "\\LOG 1.TXT"},
      {"2:NOEXT   ", "NOEXT"},
      {"A.B  .C  ", "A.B.C"},  // split at the last dot only
      {"1:a:b.c", "a:b.c"},    // up to the first colon only
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimTermFileName(c.name), c.trimmed) << c.name;
}

// The limit starts at 253, adds 2 for a drive prefix and 1 for a root backslash, so "1:\\A" gets
// 253+2+1=256.
TEST(TermNames, PathLimit) {
  struct Case {
    const char* name;
    int limit;
  } cases[] = {{"1:\\A", 256}, {"1:A", 255}, {"1:", 255}, {"\\A", 254}, {"A", 253}, {"", 253}, {"A:", 255}};
  for (const Case& c : cases) EXPECT_EQ(GetTermPathLimit(c.name), c.limit) << c.name;
}

// The strict parse and the terminal-name test disagree on some texts. "1.2.3.4.5" passes neither,
// and "1..2.3" passes both.
TEST(IpAddress, ParseValidateAndTerminalNames) {
  struct Case {
    const char* text;
    bool parses;
    bool terminal_name;
  } cases[] = {
      {"192.168.0.1", true, false},
      {"10.0.0.1", true, false},
      {"0.0.0.0", true, false},
      {"255.255.255.255", true, false},
      {"192.168.0", false, true},
      {"1.2.3.4.5", false, false},  // scans as four numbers: an address to the scan
      {"1.2.3.256", false, true},
      {"10.0.0.300", false, true},
      {"192.168.000.0010", false, false},  // 16 characters
      {"HT-01", false, true},
      {"", false, true},
      {"1..2.3", true, true},  // an empty part reads 0; scanf needs a number
      {" 1. 2. 3. 4", true, false},
      {"-1.2.3.4", true, true},  // digits only; scanf sees -1
  };
  for (const Case& c : cases) {
    IpOctets o;
    EXPECT_EQ(ParseIpAddress(c.text, &o), c.parses) << c.text;
    EXPECT_EQ(IsTerminalNameText(c.text), c.terminal_name) << c.text;
  }
  // The octets land in text order, a through d.
  IpOctets o;
  ASSERT_TRUE(ParseIpAddress("192.168.0.1", &o));
  EXPECT_EQ(o.a, 192);
  EXPECT_EQ(o.c, 0);
  EXPECT_EQ(o.b, 168);
  EXPECT_EQ(o.d, 1);

  // bad is left alone on success and otherwise names the first bad part, so 256 at index 1 is
  // reported before -1 at index 2.
  int bad = -1;
  EXPECT_TRUE(IsValidIpAddress(0, 255, 1, 2, &bad));
  EXPECT_EQ(bad, -1);
  EXPECT_FALSE(IsValidIpAddress(1, 256, -1, 2, &bad));
  EXPECT_EQ(bad, 1);
  EXPECT_FALSE(IsValidIpAddress(1, 2, -1, 2, &bad));
  EXPECT_EQ(bad, 2);
}

// A forward slash is appended despite the name, and an empty folder becomes "/".
TEST(Folders, AddBackslash) {
  EXPECT_EQ(AddBackslash(""), "/");
  EXPECT_EQ(AddBackslash("/data"), "/data/");
  EXPECT_EQ(AddBackslash("/data/"), "/data/");
  EXPECT_EQ(AddBackslash("rel"), "rel/");
}

}  // namespace
}  // namespace tesseldesk
