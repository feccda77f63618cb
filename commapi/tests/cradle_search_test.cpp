/*
 * Checks CradleSearch's four sources of units. These are LAN lines from an address file, broadcast
 * answers on loopback, serial ports and USB cradles from a fake sysfs tree with ptys, and the
 * exported cradle search functions. Each test reads the found units back through GetNext, one per
 * call, until it returns 0.
 */
#include "commapi/cradle_search.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "commapi/api_library.h"
#include "commapi/qkcomm.h"
#include "commapi/tests/loopback_unit.h"
#include "platform/paths.h"
#include "platform/tempfile.h"

namespace qk::api {
namespace {

std::string Address(const QKCOMM_HTInfo& u) { return GetText(u.ipaddr); }

// The cases show the parse rules. The address is kept up to 15 characters, and the port is read
// from digits until the first non-digit, so "12ab" gives 12. A missing port gives 0, and lines
// starting with '#', a space or a letter, as well as empty lines, are refused.
TEST(AddressFile, LinesAreParsedWithBoundedFields) {
  struct Case {
    const char* line;
    bool taken;
    const char* address;
    uint16_t port;
  } cases[] = {
      {"192.168.1.20:5000\r\n", true, "192.168.1.20", 5000},
      {"192.168.1.20:5000", true, "192.168.1.20", 5000},
      {"10.0.0.1:0\n", true, "10.0.0.1", 0},
      {"10.0.0.1:12ab\n", true, "10.0.0.1", 12},
      {"10.0.0.1\r\n", true, "10.0.0.1", 0},          // no port: the line less its end
      {"1234567890123456789:80\n", true, "123456789012345", 80},  // 15 characters kept
      {"1234567890123456789\n", true, "123456789012345", 0},
      {"#10.0.0.1:80\n", false, "", 0},
      {" 10.0.0.1:80\n", false, "", 0},
      {"host:80\n", false, "", 0},
      {"\r\n", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    QKCOMM_HTInfo u{};
    // ASSERT stops the loop at the first wrong accept or refuse, and the streamed line names the
    // failing case.
    ASSERT_EQ(CradleSearch::ParseAddressLine(c.line, &u), c.taken) << c.line;
    if (!c.taken) continue;
    EXPECT_EQ(u.id, 0xFFFF);
    EXPECT_EQ(u.kind, QKPORT_LAN);
    EXPECT_EQ(Address(u), c.address) << c.line;
    EXPECT_EQ(u.port, c.port) << c.line;
  }
}

// The address file is looked up as "_IPADRS.TXT" in address_file_folder. The "; comment" line
// yields no unit.
TEST(AddressFile, ReadFromTheDataFolderInFileOrder) {
  ScopedTempDir dir("ipadrs");
  CradleSearchOptions o;
  o.address_file_folder = dir.path();
  CradleSearch search(o);
  EXPECT_EQ(search.Search(kCradleAddressFile), 0);  // no file: nothing
  std::string longline(400, '7');
  std::ofstream(paths::Join(dir.path(), "_IPADRS.TXT"))
      << "192.168.1.20:5000\r\n; comment\r\n10.1.2.3:6000\r\n" << longline << "\r\n";
  ASSERT_EQ(search.Search(kCradleAddressFile), 4);  // the long line reads as two of 255 and 145
  QKCOMM_HTInfo u;
  ASSERT_EQ(search.GetNext(&u), 1);
  EXPECT_EQ(Address(u), "192.168.1.20");
  ASSERT_EQ(search.GetNext(&u), 1);
  EXPECT_EQ(Address(u), "10.1.2.3");
  EXPECT_EQ(u.port, 6000);
  ASSERT_EQ(search.GetNext(&u), 1);
  EXPECT_EQ(Address(u), std::string(15, '7'));
  // The fourth unit is the 145-character rest of the long line; its address is not checked.
  ASSERT_EQ(search.GetNext(&u), 1);
  EXPECT_EQ(search.GetNext(&u), 0);
  EXPECT_EQ(search.GetNext(nullptr), 0);
}

// The test expects bytes 9 to 12 of a 33-byte answer to hold the address, and bytes 27 and 28 to
// hold the port high byte first (0x13, 0x88 gives 5000).
TEST(Broadcast, RequestAndAnswerBytes) {
  auto r = CradleSearch::BroadcastRequest();
  EXPECT_EQ((std::vector<uint8_t>(r.begin(), r.end())), (std::vector<uint8_t>{8, 1, 0, 2, 1, 0}));
  uint8_t a[33] = {0x08, 0x02, 0, 0, 0x01};
  a[9] = 192, a[10] = 168, a[11] = 0, a[12] = 7;
  a[27] = 0x13, a[28] = 0x88;
  QKCOMM_HTInfo u{};
  ASSERT_TRUE(CradleSearch::ParseBroadcastAnswer(a, 33, &u));
  EXPECT_EQ(u.kind, QKPORT_RF);
  EXPECT_EQ(u.id, 0xFFFF);
  EXPECT_EQ(Address(u), "192.168.0.7");
  EXPECT_EQ(u.port, 5000);
  EXPECT_FALSE(CradleSearch::ParseBroadcastAnswer(a, 32, &u));  // exactly 32 is too short
  // Changing bit 0x40 at byte 0, 1 or 4 alone is enough to refuse the answer.
  for (int i : {0, 1, 4}) {
    uint8_t b[33];
    std::memcpy(b, a, 33);
    b[i] ^= 0x40;
    EXPECT_FALSE(CradleSearch::ParseBroadcastAnswer(b, 33, &u)) << i;
  }
}

TEST(Broadcast, AnswersOnLoopbackEndAtTheTimeLimitWithoutDuplicates) {
  Responder unit({Answer(1, 5000), Answer(1, 5000), Answer(9, 6000), Answer(1, 5000, 32), {8, 1, 0, 2, 1, 0}});
  CradleSearchOptions o;
  o.bind_address = "127.0.0.1";
  o.bind_port = 0;
  o.broadcast_address = "127.0.0.1";
  o.broadcast_port = unit.port();
  o.broadcast_ms = 400;
  CradleSearch search(o);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(search.Search(kCradleBroadcast), 2);
  auto took = std::chrono::steady_clock::now() - start;
  // The search listens for the whole broadcast_ms, 400 here, and only its end is checked, so 390
  // leaves room for timer slack.
  EXPECT_GE(took, std::chrono::milliseconds(390));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_EQ(unit.request(), (std::vector<uint8_t>{8, 1, 0, 2, 1, 0}));
  QKCOMM_HTInfo u;
  ASSERT_EQ(search.GetNext(&u), 1);
  EXPECT_EQ(Address(u), "127.0.0.1");
  EXPECT_EQ(u.port, 5000);
  EXPECT_EQ(u.kind, QKPORT_RF);
  ASSERT_EQ(search.GetNext(&u), 1);
  EXPECT_EQ(Address(u), "127.0.0.9");
  EXPECT_EQ(u.port, 6000);
}

// The search's own port and the units' port both come from the fixed port
// 65002 through QK_PORT_MAP (read once per process, so the run is a child).
TEST(BroadcastDeathTest, DefaultPortsFollowThePortMap) {
  // The threadsafe style runs the death test in a freshly started process, so QK_PORT_MAP is read
  // there for the first time. Exit code 1 means the defaults ignored the map, and 2 means the
  // search failed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int code = 0;
        {
          Responder unit({Answer(4, 5000)});
          ::setenv("QK_PORT_MAP", ("65002=" + std::to_string(unit.port())).c_str(), 1);
          CradleSearchOptions o;
          if (o.bind_port != unit.port() || o.broadcast_port != unit.port()) code = 1;
          // Two loopback addresses, so both ends can hold the same port.
          o.bind_address = "127.0.0.2";
          o.broadcast_address = "127.0.0.1";
          o.broadcast_ms = 400;
          CradleSearch search(o);
          QKCOMM_HTInfo u{};
          if (search.Search(kCradleBroadcast) != 1 || search.GetNext(&u) != 1 || u.port != 5000) code = 2;
        }
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// sysfs with serial ports (one without hardware), a non-cradle USB tty and a
// cradle; plus ptys mapped by hand.
class Enumeration : public ::testing::Test {
 protected:
  // ttyS1 has type "0" and is expected not to appear. ttyACM0 has the configured vendor but a
  // different product id, and ttyUSB0 is the cradle.
  void SetUp() override {
    root_ = dir_.path() + "/sys";
    paths::MakeFolders(root_ + "/class/tty");
    paths::MakeFolders(root_ + "/bus/usb/drivers/cdc_acm");
    AddPlatform("ttyS0", "4");
    AddPlatform("ttyS1", "0");
    AddUsb("ttyACM0", "1a2b", "9999");
    AddUsb("ttyUSB0", "1a2b", "300d");
    // The ptys give COM91 and COM92 real tty paths, while COM93 is mapped to a path that does not
    // exist and never shows up.
    ASSERT_EQ(::openpty(&m1_, &s1_, pty1_, nullptr, nullptr), 0);
    ASSERT_EQ(::openpty(&m2_, &s2_, pty2_, nullptr, nullptr), 0);
  }
  void TearDown() override {
    for (int fd : {m1_, s1_, m2_, s2_}) ::close(fd);
  }

  CradleSearch Make() {
    CradleSearchOptions o;
    o.sysfs_root = root_;
    ComPortMap::Options m;
    m.map_file = dir_.path() + "/com_ports.map";
    m.overrides = std::string("COM91=") + pty1_ + ";COM92=" + pty2_ + ";COM93=/nonexistent/tty";
    o.com_map = ComPortMap(m);
    UsbCradleConfig cfg;
    cfg.vendor_id = 0x1A2B;
    o.usb_config = cfg;
    return CradleSearch(o);
  }

  // A platform port is a class/tty entry whose device link points under serial8250, plus a type
  // file.
  void AddPlatform(const std::string& tty, const char* type) {
    std::string dev = root_ + "/devices/platform/serial8250/" + tty;
    paths::MakeFolders(dev);
    paths::MakeFolders(root_ + "/class/tty/" + tty);
    ::symlink(dev.c_str(), (root_ + "/class/tty/" + tty + "/device").c_str());
    std::ofstream(root_ + "/class/tty/" + tty + "/type") << type << "\n";
  }
  // A USB tty sits under interface 00 of a device folder that holds idVendor and idProduct, with
  // the interface's driver linked to cdc_acm.
  void AddUsb(const std::string& tty, const char* vid, const char* pid) {
    std::string dev = root_ + "/devices/usb1/" + tty + "-dev";
    std::string intf = dev + "/" + tty + "-dev:1.0";
    paths::MakeFolders(intf + "/" + tty);
    std::ofstream(dev + "/idVendor") << vid << "\n";
    std::ofstream(dev + "/idProduct") << pid << "\n";
    std::ofstream(intf + "/bInterfaceNumber") << "00\n";
    ::symlink((root_ + "/bus/usb/drivers/cdc_acm").c_str(), (intf + "/driver").c_str());
    paths::MakeFolders(root_ + "/class/tty/" + tty);
    ::symlink((intf + "/" + tty).c_str(), (root_ + "/class/tty/" + tty + "/device").c_str());
  }

  // Collects each unit as (kind, port). Enumerated units carry id 0xFFFF and no address.
  static std::vector<std::pair<int, int>> Units(CradleSearch& s) {
    std::vector<std::pair<int, int>> out;
    QKCOMM_HTInfo u;
    while (s.GetNext(&u)) {
      EXPECT_EQ(u.id, 0xFFFF);
      EXPECT_EQ(Address(u), "");
      out.emplace_back(u.kind, u.port);
    }
    return out;
  }

  ScopedTempDir dir_{"cradles"};
  std::string root_;
  int m1_ = -1, s1_ = -1, m2_ = -1, s2_ = -1;
  char pty1_[128] = {}, pty2_[128] = {};
};

// ttyS0 is expected as port 1, ttyACM0 as 33 and ttyUSB0 as 34.
TEST_F(Enumeration, SerialPortsAndCradlesEachOnceInTheirOwnList) {
  CradleSearch s = Make();
  // ttyACM0 and ttyUSB0 get numbers from the map file (in name order).
  using V = std::vector<std::pair<int, int>>;
  ASSERT_EQ(s.Search(kCradleSerial), 4);
  EXPECT_EQ(Units(s), (V{{1, 1}, {1, 33}, {1, 91}, {1, 92}}));
  ASSERT_EQ(s.Search(kCradleUsb), 1);
  EXPECT_EQ(Units(s), (V{{2, 34}}));
  ASSERT_EQ(s.Search(kCradleSerial | kCradleUsb), 5);
  EXPECT_EQ(Units(s), (V{{1, 1}, {1, 33}, {1, 91}, {1, 92}, {2, 34}}));
  // The cradle unplugged: gone from both lists.
  RemoveTree(root_ + "/class/tty/ttyUSB0");
  // The four serial units alone remain.
  ASSERT_EQ(s.Search(kCradleSerial | kCradleUsb), 4);
}

TEST_F(Enumeration, ExportedSearchReadsTheUnitsInTurn) {
  CradleSearch local = Make();
  CradleSearchOptions o;
  o.sysfs_root = root_;
  ComPortMap::Options m;
  m.map_file = dir_.path() + "/com_ports.map";
  m.overrides = std::string("COM91=") + pty1_ + ";COM92=" + pty2_;
  o.com_map = ComPortMap(m);
  UsbCradleConfig cfg;
  cfg.vendor_id = 0x1A2B;
  o.usb_config = cfg;
  Library::Get().SetCradleOptions(o);
  int count = -1;
  // 0x0400 is expected to give the four serial units, reported with kind QKPORT_COM; no COM93
  // mapping is given here.
  ASSERT_EQ(qkcommSearchCradle(0x0400, &count), 0);
  ASSERT_EQ(count, 4);
  QKCOMM_HTInfo u;
  std::vector<int> ports;
  while (qkcommGetCradleNext(&u)) {
    EXPECT_EQ(u.kind, QKPORT_COM);
    ports.push_back(u.port);
  }
  EXPECT_EQ(ports, (std::vector<int>{1, 33, 91, 92}));
  ASSERT_EQ(qkcommSearchCradle(0x0800 | 0x0001, &count), 0);  // search-only bits are ignored here
  // The one unit expected is the cradle.
  EXPECT_EQ(count, 1);
  // Restores default options so later tests find the library unchanged.
  Library::Get().SetCradleOptions(CradleSearchOptions{});
}

}  // namespace
}  // namespace qk::api
