#include "platform/port_map.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qk {
namespace {

TEST(PortMap, ParsesPairsAndMapsOnlyListedPorts) {
  struct Case {
    const char* text;
    std::size_t pairs;
  };
  const Case good[] = {
      {"", 0},
      {"   ", 0},
      {"65011=41011", 1},
      {"65011=41011,65010=41010,65003=41003,65021=41021", 4},
      {" 65011 = 41011 ,\t65010=41010\t", 2},
      {"65011=41011,,65010=41010,", 2},  // empty items carry nothing
      {"65002=65002", 1},
      {"1=65535", 1},
  };
  for (const Case& c : good) {
    std::string why;
    auto m = PortMap::Parse(c.text, &why);
    ASSERT_TRUE(m) << c.text << ": " << why;
    EXPECT_EQ(m->size(), c.pairs) << c.text;
  }
  auto m = PortMap::Parse(" 65011 = 41011 ,\t65010=41010\t");
  EXPECT_EQ(m->Map(65011), 41011);
  EXPECT_EQ(m->Map(65010), 41010);
  EXPECT_EQ(m->Map(65021), 65021);
  EXPECT_EQ(PortMap().Map(65002), 65002);
}

TEST(PortMap, RefusesMalformedTextWhole) {
  const char* bad[] = {
      "65011",                    // no '='
      "65011=",                   // no port
      "=41011",                   // no fixed port
      "65011=41011=1",            // two '='
      "65011=41011;65010=41010",  // wrong separator
      "65011=abc",                // junk
      "0x10=41011",               // not decimal
      "+65011=41011",             // signs are junk
      "65011=4 1011",             // blank inside a number
      "65011=0",                  // out of range
      "0=41011",
      "65011=65536",
      "70000=41011",
      "65011=041011",             // more than five digits
      "65011=41011,65011=41012",  // listed twice
      "65011=41011,65011=41011",
      "65010=41010,junk",         // one bad item spoils the whole text
  };
  for (const char* text : bad) {
    std::string why;
    EXPECT_FALSE(PortMap::Parse(text, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
}

// The process map is read once, so each case runs in a fresh child process.
TEST(PortMapDeathTest, ProcessMapComesFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("QK_PORT_MAP", "65005=41005, 65021=41021", 1);
        bool ok = MapPort(65005) == 41005 && MapPort(65021) == 41021 && MapPort(65020) == 65020;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(PortMapDeathTest, MalformedEnvironmentIsReportedOnceAndIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("QK_PORT_MAP", "65005=41005,65021=junk", 1);
        bool ok = MapPort(65005) == 65005 && MapPort(65021) == 65021 && MapPort(65005) == 65005;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^QK_PORT_MAP ignored: [^\n]*junk[^\n]*\n$");
}

}  // namespace
}  // namespace qk
