/*
 * Table-driven tests of the port-string grammar. Each accepted text must parse to the expected
 * kind, port and address. Each refused text must fail to parse and must make CreateML return null.
 * Every buildable port info must produce the expected text and parse back to the same values.
 * Channel names and transport creation are checked as well.
 */
#include "commcore/transport/port_string.h"

#include <gtest/gtest.h>

#include "commcore/transport/ml_factory.h"

#include <string>

namespace {

struct ParseCase {
  const char* text;
  uint16_t kind;
  uint16_t port;
  const char* address;
};

TEST(PortString, ParsesEveryForm) {
  const ParseCase cases[] = {
      {"_QKCOM3", QKPORT_COM, 3, ""},
      {"_QKUSB12", QKPORT_USB, 12, ""},
      {"_QKLAN192.168.0.10_5000", QKPORT_LAN, 5000, "192.168.0.10"},
      {"_QKSOCKSV10.0.0.1_65000", QKPORT_SOCKSV, 65000, "10.0.0.1"},
      {"_QKSOCK10.0.0.2_7", QKPORT_SOCK, 7, "10.0.0.2"},
      {"_QKMODEM3", QKPORT_MODEM, 3, ""},
      {"_QKTEST", QKPORT_TEST, 0, ""},
      {"_QKIRDA127.0.0.1_65005", QKPORT_IRDA, 65005, "127.0.0.1"},
      {"_QKRF1.2.3.4_9", QKPORT_RF, 9, "1.2.3.4"},
      {"_QKRFSV1.2.3.4_9", QKPORT_RFSV, 9, "1.2.3.4"},
      {"_QKMODEM115K_3", QKPORT_COM, 1027, ""},
      {"_QKMODEM115K53", QKPORT_COM, 1027, ""},  // number from position 13
      {"_QKCOM7xyz", QKPORT_COM, 7, ""},          // what follows the digits is ignored
      {"_QKLAN1.2.3.4", QKPORT_LAN, 0, "1.2.3.4"},  // no port part
      {"_QKLAN123456789012345_1", QKPORT_LAN, 1, "123456789012345"},  // 15 characters
      {"_QKCOM65535", QKPORT_COM, 65535, ""},
  };
  // Each case starts with id 77, so the check below shows that parsing resets the id to 0.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    QKCOMM_HTInfo info{};
    info.id = 77;
    // The MODEM115K forms come back as COM with 1024 added. Example: "_QKMODEM115K_3" gives port 3
    // + 1024 = 1027.
    ASSERT_TRUE(ParsePortString(c.text, &info));
    EXPECT_EQ(info.id, 0);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.port, c.port);
    EXPECT_EQ(GetText(info.ipaddr), c.address);
  }
}

TEST(PortString, RefusesBadTexts) {
  const char* bad[] = {
      "",                           // empty (kind 8 and unknown kinds)
      "_QKCOM",                     // shorter than 7
      "_QKLANx.1_5",                // no digit at position 6
      "_QKTESTX",                   // the test form must match exactly
      "_QKRFSVa_1",                 // not taken for kind 10 either
      "_QKSOCKSV_1",                // no digit at position 9
      "_QKMODEM115K_",              // no digit at position 13
      "_QKXYZ12",                   // unknown prefix
      "_QKLAN1234567890123456_1",   // address of 16 characters
      "_QKCOM65536",                // port above 65535
      "_QKLAN1.2.3.4_99999999999",  // port above 65535
      "_QKMODEM115K_64512",         // 64512 + 1024 is above 65535
  };
  // Every refused text must also be refused by CreateML, so a bad text never yields a transport.
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    QKCOMM_HTInfo info{};
    EXPECT_FALSE(ParsePortString(text, &info));
    EXPECT_EQ(CreateML(text), nullptr);
  }
  EXPECT_EQ(CreateML(nullptr), nullptr);
}

TEST(PortString, BuildsAndParsesBack) {
  struct BuildCase {
    uint16_t kind;
    uint16_t port;
    const char* address;
    const char* text;
  };
  const BuildCase cases[] = {
      {QKPORT_COM, 1, "", "_QKCOM1"},
      {QKPORT_USB, 4, "", "_QKUSB4"},
      {QKPORT_LAN, 5000, "192.168.0.10", "_QKLAN192.168.0.10_5000"},
      {QKPORT_SOCKSV, 65000, "127.0.0.1", "_QKSOCKSV127.0.0.1_65000"},
      {QKPORT_SOCK, 7, "127.0.0.1", "_QKSOCK127.0.0.1_7"},
      {QKPORT_MODEM, 2, "", "_QKMODEM2"},
      {QKPORT_TEST, 0, "", "_QKTEST"},
      {QKPORT_IRDA, 65005, "10.1.1.1", "_QKIRDA10.1.1.1_65005"},
      {QKPORT_RF, 8000, "10.1.1.2", "_QKRF10.1.1.2_8000"},
      {QKPORT_RFSV, 8001, "10.1.1.3", "_QKRFSV10.1.1.3_8001"},
      {QKPORT_MODEM115K, 3, "", "_QKMODEM115K_3"},
      {QKPORT_MEMORY, 1, "", ""},
      {13, 1, "", ""},
  };
  // Kinds that build an empty text (memory, and the unknown kind 13) skip the round trip, because
  // an empty text never parses.
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.text);
    QKCOMM_HTInfo info{};
    info.id = 5;
    info.kind = c.kind;
    info.port = c.port;
    SetText(info.ipaddr, c.address);
    std::string s = BuildPortString(info);
    EXPECT_EQ(s, c.text);
    if (s.empty()) continue;
    QKCOMM_HTInfo back{};
    ASSERT_TRUE(ParsePortString(s, &back));
    // A MODEM115K text parses back as COM with 1024 added: port 3 returns as 1027.
    if (c.kind == QKPORT_MODEM115K) {
      EXPECT_EQ(back.kind, QKPORT_COM);
      EXPECT_EQ(back.port, c.port + 1024);
    } else {
      EXPECT_EQ(back.kind, c.kind);
      EXPECT_EQ(back.port, c.port);
      EXPECT_EQ(GetText(back.ipaddr), c.address);
    }
  }
}

// The expectations show the leading underscore replaced by the given letter. An empty text stays
// empty. An 80-character text is cut to kMaxChannelName.
TEST(PortString, ChannelNames) {
  EXPECT_EQ(ChannelName("_QKCOM3", 'C'), "CQKCOM3");
  EXPECT_EQ(ChannelName("_QKRFSV1.2.3.4_9", 'S'), "SQKRFSV1.2.3.4_9");
  EXPECT_EQ(ChannelName("", 'C'), "");
  EXPECT_EQ(ChannelName(std::string(80, '_'), 'C').size(), kMaxChannelName);
}

TEST(PortString, CreateMLBuildsTheTransport) {
  MiddleLayer* ml = CreateML("_QKLAN127.0.0.1_1");
  ASSERT_NE(ml, nullptr);
  // The transport made by CreateML is handed back through ML_Factory::Release.
  ML_Factory::Release(ml);
  // "_QKTEST" parses, but CreateML still returns null for it.
  EXPECT_EQ(CreateML("_QKTEST"), nullptr);  // the test kind has no transport
}

}  // namespace
