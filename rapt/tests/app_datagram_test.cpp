/*
 * Tests the application datagram codec. The cases cover decoding each field of a valid datagram
 * and refusing malformed ones while leaving the output untouched. They also cover the encoder's
 * field-length limit, the mappings between priority, state, application type, kind and target
 * name, and address parsing.
 */
#include "rapt/app_datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rapt::DecodeAppDatagram;
using rapt::EncodeAppDatagram;
using rapt::SAppRequest;

// type, kind, name, title, major, minor, state, with the length byte right.
std::vector<uint8_t> Datagram(uint8_t type, uint8_t kind, const std::string& name,
                              const std::string& title, uint8_t state = 1) {
  // The layout is type, length, kind, name length, name, 0, title length, title, then 0, major,
  // minor and state. The length byte is the whole size: 4 + name + 2 + title + 4 = name + title +
  // 10.
  std::vector<uint8_t> d = {type, uint8_t(name.size() + title.size() + 10), kind,
                            uint8_t(name.size())};
  d.insert(d.end(), name.begin(), name.end());
  d.push_back(0);
  d.push_back(uint8_t(title.size()));
  d.insert(d.end(), title.begin(), title.end());
  d.insert(d.end(), {0, 3, 7, state});
  return d;
}

TEST(AppDatagram, DecodesEachFieldOfAValidDatagram) {
  // Here the 7-byte name and 6-byte title give a 23-byte datagram.
  const std::vector<uint8_t> d = Datagram(3, 1, "APP.XHO", "\x83\x65\x83\x58\x83\x67", 4);
  SAppRequest r;
  // A valid datagram yields its type.
  ASSERT_EQ(DecodeAppDatagram(d.data(), d.size(), &r), 3);
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.filename, "APP.XHO");
  EXPECT_EQ(r.title, "\x83\x65\x83\x58\x83\x67");  // CP932 bytes as they came
  EXPECT_EQ(r.major, 3);
  EXPECT_EQ(r.minor, 7);
  EXPECT_EQ(r.state, 4);
  // Re-encoding the decoded request reproduces the same bytes.
  EXPECT_EQ(EncodeAppDatagram(3, r), d);
}

TEST(AppDatagram, RefusesMalformedDatagrams) {
  const std::string n63(63, 'n'), n64(64, 'n');
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int type;  // expected result
  };
  // As these cases check, only types 1 to 3, kinds 1 and 2, states 1 to 5 and fields of up to 63
  // bytes are accepted.
  std::vector<Case> cases = {
      {"query", Datagram(1, 2, "", "T"), 1},
      {"answer type (valid, the caller ignores it)", Datagram(2, 2, "A.sb2", "T"), 2},
      {"63-byte fields", Datagram(1, 1, n63, n63, 5), 1},
      {"type 0", Datagram(0, 1, "", "T"), 0},
      {"type 4", Datagram(4, 1, "", "T"), 0},
      {"kind 0", Datagram(1, 0, "", "T"), 0},
      {"kind 3", Datagram(1, 3, "", "T"), 0},
      {"state 0", Datagram(1, 1, "", "T", 0), 0},
      {"state 6", Datagram(1, 1, "", "T", 6), 0},
      {"name of 64", Datagram(1, 1, n64, "T"), 0},
      {"title of 64", Datagram(1, 1, "", n64), 0},
      {"empty", {}, 0},
      {"three bytes", {1, 3, 1}, 0},
  };
  // Length byte one more, and one less, than the bytes received.
  Case longer{"length byte above the size", Datagram(1, 1, "A", "T"), 0};
  // The length byte claims one byte more than was received.
  ++longer.bytes[1];
  cases.push_back(longer);
  Case shorter{"length byte below the size", Datagram(1, 1, "A", "T"), 0};
  // The datagram has one trailing byte more than its length byte counts.
  shorter.bytes.push_back(0);
  cases.push_back(shorter);
  // Field lengths that reach past the datagram while the length byte matches.
  Case past_name{"name past the end", {1, 6, 1, 40, 'A', 0}, 0};
  cases.push_back(past_name);
  // The length byte of 9 matches and the name is empty, but the title length of 30 runs past the
  // end.
  Case past_title{"title past the end", {1, 9, 1, 0, 0, 30, 'T', 0, 1}, 0};
  cases.push_back(past_title);

  for (const Case& c : cases) {
    SAppRequest r;
    // This sentinel shows whether a refused decode left the output alone.
    r.title = "untouched";
    EXPECT_EQ(DecodeAppDatagram(c.bytes.data(), c.bytes.size(), &r), c.type) << c.what;
    if (c.type == 0) {
      EXPECT_EQ(r.title, "untouched") << c.what;
    }
  }
}

TEST(AppDatagram, EncodingRefusesFieldsLongerThanTheDatagramHolds) {
  SAppRequest r;
  r.kind = 2;
  r.state = 1;
  r.filename = std::string(64, 'f');
  // A 64-byte filename does not fit the datagram, so the encoder returns an empty vector.
  EXPECT_TRUE(EncodeAppDatagram(2, r).empty());
  r.filename = "A.sb2";
  r.title = std::string(64, 't');
  EXPECT_TRUE(EncodeAppDatagram(2, r).empty());
  r.title = std::string(63, 't');
  const std::vector<uint8_t> d = EncodeAppDatagram(2, r);
  // The size is 5 ("A.sb2") + 63 + 10 = 78, and the length byte equals it.
  ASSERT_EQ(d.size(), 5u + 63u + 10u);
  EXPECT_EQ(d[1], d.size());
}

TEST(AppDatagram, MappingsBetweenDatagramAndStore) {
  // Priority -> answer state.
  const int priorities[] = {-1, 0, 1, 2, 3, 4, 100};
  // Priorities 0 to 3 give states 1 to 4; negative priorities and those above 3 give 5.
  const uint8_t states[] = {5, 1, 2, 3, 4, 5, 5};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(rapt::StateOfPriority(priorities[i]), states[i]) << priorities[i];
  // Application type <-> kind.
  EXPECT_EQ(rapt::KindOfAppType(0), 2);
  EXPECT_EQ(rapt::KindOfAppType(1), 1);
  EXPECT_EQ(rapt::KindOfAppType(2), 2);
  EXPECT_EQ(rapt::KindOfAppType(-1), 1);
  EXPECT_EQ(rapt::AppTypeOfKind(1), 1);
  EXPECT_EQ(rapt::AppTypeOfKind(2), 0);

  // Target names by type and by the file name's extension, any case.
  EXPECT_STREQ(rapt::TargetNameOfType(0), "1:Z_Apl.sb2");
  EXPECT_STREQ(rapt::TargetNameOfType(1), "0:UPDATED.APP");
  EXPECT_STREQ(rapt::TargetNameOfType(2), "1:Z_Apl.sb3");
  EXPECT_EQ(rapt::TargetNameOfType(3), nullptr);
  EXPECT_EQ(rapt::TargetNameOfType(-1), nullptr);
  const struct {
    const char* name;
    const char* target;
  } files[] = {{"MENU.XHO", "0:UPDATED.APP"},
               {"menu.xho", "0:UPDATED.APP"},
               {"a.Sb2", "1:Z_Apl.sb2"},
               {"B.SB3", "1:Z_Apl.sb3"},
               {".sb3", "1:Z_Apl.sb3"},
               {"menu.xh", nullptr},
               {"menu.sb4", nullptr},
               {"sb2", nullptr},
               {"", nullptr},
               {"menu_xho", nullptr}};
  for (const auto& f : files) {
    const char* t = rapt::TargetNameOfFile(f.name);
    EXPECT_EQ(t ? std::string(t) : "(none)", f.target ? f.target : "(none)") << f.name;
  }
}

TEST(AppDatagram, AddressesAreReadFirstOctetLowest) {
  uint32_t ip = 0;
  ASSERT_TRUE(rapt::ParseAddress("192.168.0.1", &ip));
  // The first octet, 192 (0xC0), ends up in the lowest byte.
  EXPECT_EQ(ip, 0x0100A8C0u);
  // Three or five octets, an octet above 255, a host name, an empty string and a trailing space
  // are all refused.
  for (const char* bad : {"", "192.168.0", "192.168.0.256", "host", "1.2.3.4.5", "1.2.3.4 "})
    EXPECT_FALSE(rapt::ParseAddress(bad, &ip)) << bad;
}

}  // namespace
