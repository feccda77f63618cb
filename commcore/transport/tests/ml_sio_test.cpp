/*
 * Exercises the serial transport ML_Sio, and ML_Modem beside it, over pseudo terminals. The tests
 * cover the discovery handshake from the calling side (PreConnect) and the waiting side
 * (PreSniff), port-open failures, a full link through a relay, USB cradle detection from a fake
 * sysfs tree, the factory's single serial slot and the optional byte dump. EnvFor builds each
 * transport's environment from a COM-to-device override string and a sysfs root. FastSettle is
 * applied before a port opens so the driver's settle delay does not slow the tests. ScriptedPeer
 * runs on its own thread at the pty master, recording every byte written and answering each
 * complete request with bytes made by Reply and VersionTail.
 */
#include "commcore/transport/ml_sio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "commcore/link/com_driver.h"
#include "commcore/transport/ml_factory.h"
#include "commcore/transport/ml_modem.h"
#include "platform/paths.h"
#include "platform/tempfile.h"
#include "platform/testing/pty_relay.h"
#include "platform/tick.h"

namespace {

using qk::testing::PtyPair;
using qk::testing::PtyRelay;

// Builds a byte string from integer values, each truncated to a char, so frames can be written as
// numeric lists with embedded zero bytes.
std::string S(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s.push_back(char(x));
  return s;
}

// Each call makes a fresh port map and USB probe. The default sysfs root is a path that does not
// exist, so no port is seen as a USB cradle. The vendor id set here matches the "1a2b" that the
// fake sysfs trees below write into idVendor.
SioEnvironment EnvFor(const std::string& overrides, const std::string& sysfs = "/nonexistent") {
  SioEnvironment e;
  e.ports = std::make_shared<qk::ComPortMap>(qk::ComPortMap::Options{"", overrides, "/dev"});
  qk::UsbCradleConfig cfg;
  cfg.vendor_id = 0x1A2B;
  e.usb = std::make_shared<qk::UsbCradleProbe>(cfg, sysfs);
  e.ini_file = "/nonexistent/CommLib.ini";
  return e;
}

// Casts to the concrete driver because the settle delay is set only there; 2 ms replaces the
// driver's own delay.
void FastSettle(ML_Sio& s) { static_cast<qk::link::ComDriver&>(s.driver()).SetSettleMs(2); }

// A scripted terminal on the pty master: answers every discovery request it
// sees with `reply`.
class ScriptedPeer {
 public:
  // The thread starts in the constructor, so the peer is already reading when the test calls
  // PreConnect.
  ScriptedPeer(PtyPair& pty, std::string reply) : pty_(pty), reply_(std::move(reply)) {
    th_ = std::thread([this] { Run(); });
  }
  // stop_ is checked each time Read returns, so join waits at most one read time-out.
  ~ScriptedPeer() {
    stop_ = true;
    th_.join();
  }
  // Copies under the lock because Run appends from the peer thread.
  std::string seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  int requests() const { return requests_; }

 private:
  // Bytes stay in window until a full request is seen, so a request split across reads is still
  // counted once.
  void Run() {
    std::string window;
    while (!stop_) {
      std::string got = pty_.Read(1, 10);
      if (got.empty()) continue;
      {
        std::lock_guard<std::mutex> l(mu_);
        seen_ += got;
      }
      window += got;
      // A request: 0x10 0x10 0x05 kind id ~id (after the wake-up bytes).
      size_t p;
      // The search key is the second 0x10 and the 0x05, so a run of wake-up 0x10 bytes ends just
      // before p. From p, seven bytes complete the frame: 0x10, 0x05, kind, id low, id high,
      // complement low, complement high. With fewer than p + 7 bytes buffered the loop waits for
      // more. Each request is answered once, and with an empty reply it is only counted.
      while ((p = window.find(S({0x10, 0x05}))) != std::string::npos && window.size() >= p + 7) {
        window.erase(0, p + 7);
        ++requests_;
        if (!reply_.empty()) pty_.Write(reply_.data(), reply_.size());
      }
    }
  }
  PtyPair& pty_;
  std::string reply_;
  std::mutex mu_;
  std::string seen_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Lays out an 8-byte discovery frame: two 0x10 bytes, the code, the kind, then id and comp, each
// low byte first. For example Reply(6, 'C', 0x0042, 0xFFBD) gives 10 10 06 43 42 00 BD FF, where
// 0xFFBD is the bitwise complement of 0x0042. A comp that is not the complement makes a frame the
// transport must reject.
std::string Reply(int code, int kind, uint16_t id, uint16_t comp) {
  return S({0x10, 0x10, code, kind, id & 0xFF, id >> 8, comp & 0xFF, comp >> 8});
}

// Builds the 84 bytes that follow a version reply: 82 data bytes valued i*3+1, then a checksum
// stored low byte first. The checksum is the complement of the sum of the 41 little-endian 16-bit
// words, truncated to 16 bits. With good_sum false its lowest bit is flipped so validation fails.
std::string VersionTail(bool good_sum) {
  std::string t(84, '\0');
  for (int i = 0; i < 82; ++i) t[size_t(i)] = char(i * 3 + 1);
  uint32_t sum = 0;
  for (int i = 0; i < 82; i += 2) sum += uint8_t(t[size_t(i)]) | (uint8_t(t[size_t(i) + 1]) << 8);
  uint16_t c = uint16_t(~sum) ^ (good_sum ? 0 : 1);
  t[82] = char(c & 0xFF);
  t[83] = char(c >> 8);
  return t;
}

// Each row gives what the terminal sends back and the expected result. It also gives the id
// PreConnect leaves behind (0x1234 when untouched), whether the port stays open, and whether
// version data must be copied into info.
TEST(SerialDiscovery, CallingSideTable) {
  struct Row {
    const char* name;
    std::string reply;
    long result;
    uint16_t id_out;
    bool open_after;
    bool version;
  } rows[] = {
      {"silent line", "", -5, 0x1234, true, false},
      {"accepted", Reply(6, 'C', 0x0042, 0xFFBD), 0, 0x0042, true, false},
      {"refused", Reply(21, 'C', 0x0042, 0xFFBD), -3, 0x0042, false, false},
      {"bad complement, then a good reply in the same look",
       Reply(6, 'C', 0x0042, 0x0000) + Reply(6, 'C', 0x0007, 0xFFF8), 0, 0x0007, true, false},
      {"a request code is no answer", Reply(5, 'C', 0x0042, 0xFFBD), -5, 0x1234, true, false},
      {"noise and an unknown kind first", S({0x10, 0x99, 0x10, 0x06, 'X'}) + Reply(6, 'C', 1, 0xFFFE), 0, 1, true,
       false},
      {"version reply", Reply(6, 'E', 0x0042, 0xFFBD) + VersionTail(true), 0, 0x0042, true, true},
      {"version reply with a bad checksum", Reply(6, 'E', 0x0042, 0xFFBD) + VersionTail(false), -5, 0x1234, true,
       false},
  };
  // A new pty, transport and peer per row keeps bytes from one row out of the next.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ML_Sio sio(7, EnvFor("COM7=" + pty.slave_path()));
    FastSettle(sio);
    ScriptedPeer peer(pty, r.reply);
    uint16_t id = 0x1234;
    _HTVersionInfo info;
    // Filling info with 0xEE shows which fields PreConnect writes: on results 0 and -3 both arrays
    // must be zeroed unless a valid version reply came.
    std::memset(&info, 0xEE, sizeof info);
    // Rows are switched to DISCOVERY_WITH_VERSION by their name, so the bad-checksum row also
    // sends an 'E' request.
    const bool version = std::string(r.name).find("version") != std::string::npos;
    long res = sio.PreConnect(&id, info, version ? DISCOVERY_WITH_VERSION : DISCOVERY_CONNECT, 5);
    EXPECT_EQ(res, r.result);
    EXPECT_EQ(id, r.id_out);
    EXPECT_EQ(sio.driver().IsOpen(), r.open_after);
    if (res == 0 || res == -3) {
      std::string tail = VersionTail(true);
      // The first 32 bytes of the tail land in info.head and the next 48 in info.tail.
      for (int i = 0; i < 32; ++i) EXPECT_EQ(info.head[i], r.version ? uint8_t(tail[size_t(i)]) : 0);
      for (int i = 0; i < 48; ++i) EXPECT_EQ(info.tail[i], r.version ? uint8_t(tail[size_t(32 + i)]) : 0);
    }
    // A silent or unanswered line is asked three times before -5 is returned; the pause lets the
    // peer thread count the last request.
    if (r.result == -5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(peer.requests(), 3);
    }
    // Byte-exact request: sixteen wake-up bytes, then the frame.
    std::string want = std::string(16, '\x10') + S({0x10, 0x10, 0x05, version ? 'E' : 'C', 0x34, 0x12, 0xCB, 0xED});
    // The request for id 0x1234 carries 34 12 and the complement 0xEDCB as CB ED, kind 'E' on
    // version rows and 'C' otherwise.
    EXPECT_EQ(peer.seen().substr(0, want.size()), want);
  }
}

// The two-argument PreConnect takes a flag in place of a kind: 1 sends 'D', and id 0xFFFF goes out
// with complement 0x0000.
TEST(SerialDiscovery, FlagFormSendsDOrC) {
  PtyPair pty;
  ML_Sio sio(7, EnvFor("COM7=" + pty.slave_path()));
  FastSettle(sio);
  ScriptedPeer peer(pty, Reply(6, 'D', 9, 0xFFF6));
  uint16_t id = 0xFFFF;
  EXPECT_EQ(sio.PreConnect(&id, 1, 5), 0);
  EXPECT_EQ(id, 9);
  // Offset 16 skips the wake-up run.
  EXPECT_EQ(peer.seen().substr(16, 8), S({0x10, 0x10, 0x05, 'D', 0xFF, 0xFF, 0x00, 0x00}));
}

// A device that cannot be opened gives -8, and a second transport on a device another one holds
// gives -9.
TEST(SerialDiscovery, OpenFailures) {
  ML_Sio missing(7, EnvFor("COM7=/dev/qk-no-such-tty"));
  uint16_t id = 0xFFFF;
  EXPECT_EQ(missing.PreConnect(&id, 0, 1), -8);
  // With an empty override string no COM port is mapped, so the open fails the same way as a
  // missing device.
  ML_Sio big(0x0100 | 0, EnvFor(""));  // COM 0: no such port
  EXPECT_EQ(big.PreConnect(&id, 0, 1), -8);
  PtyPair pty;
  ML_Sio a(7, EnvFor("COM7=" + pty.slave_path()));
  ML_Sio b(7, EnvFor("COM7=" + pty.slave_path()));
  FastSettle(a);
  EXPECT_EQ(a.OpenPort(), 0);
  EXPECT_EQ(b.OpenPort(), -9);
}

// The waiting side: requests repeated by the peer until an answer comes.
TEST(SerialDiscovery, WaitingSideTable) {
  // Each row sets the request the peer repeats, PreSniff's expected result and the first 8 bytes
  // the transport must write back, empty when it must answer nothing.
  struct Row {
    const char* name;
    std::string request;
    long result;
    std::string answer;
  } rows[] = {
      {"connect to any", Reply(5, 'C', 0xFFFF, 0x0000), 0, Reply(6, 'C', 0, 0xFFFF)},
      {"connect to the PC's id", Reply(5, 'C', 0x0000, 0xFFFF), 0, Reply(6, 'C', 0, 0xFFFF)},
      {"connect to another id", Reply(5, 'C', 0x0005, 0xFFFA), -3, Reply(21, 'C', 0, 0xFFFF)},
      {"discovery only", Reply(5, 'D', 0xFFFF, 0x0000), -3, Reply(6, 'D', 0, 0xFFFF)},
      {"discovery with version", Reply(5, 'E', 0xFFFF, 0x0000), -5, Reply(6, 'E', 0, 0xFFFF)},
      {"nobody asks", "", -5, ""},
      {"an answer is no request", Reply(6, 'C', 0xFFFF, 0x0000), -5, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PtyPair pty;
    ML_Sio sio(7, EnvFor("COM7=" + pty.slave_path()));
    FastSettle(sio);
    std::atomic<bool> done{false};
    std::mutex mu;
    std::string answer;
    // Reads answer under mu because the peer thread appends to it.
    auto answered = [&] {
      std::lock_guard<std::mutex> l(mu);
      return !answer.empty();
    };
    // Until done is set, the peer writes its request and then reads up to 8 bytes with a short
    // time-out; with an empty request it only listens.
    std::thread peer([&] {
      while (!done) {
        if (!r.request.empty()) pty.Write(r.request.data(), r.request.size());
        std::string got = pty.Read(8, 15);
        std::lock_guard<std::mutex> l(mu);
        answer += got;
      }
    });
    long res = -99;
    // PreSniff is called up to ten times. The loop stops at the first result other than -5, at
    // once when no answer is expected, or once the peer has received an answer after a 40 ms
    // pause, so rows that answer but return -5 end as soon as the bytes arrive.
    for (int i = 0; i < 10; ++i) {
      res = sio.PreSniff();
      if (res != -5 || r.answer.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      if (answered()) break;
    }
    done = true;
    peer.join();
    EXPECT_EQ(res, r.result);
    EXPECT_EQ(answer.substr(0, 8), r.answer);
    // Every row expects the port closed after PreSniff, whatever its result.
    EXPECT_FALSE(sio.driver().IsOpen());
  }
}

// Links two ML_Sio objects through a relay whose two ends are mapped to COM91 and COM92, runs
// discovery and connection, and echoes each message back with a "re:" prefix.
TEST(SerialTransport, TwoEndsLinkOverTheRelay) {
  PtyRelay relay;
  ASSERT_TRUE(relay.ok());
  SioEnvironment env = EnvFor(relay.ComMap(91, 92));
  ML_Sio client(91, env), server(92, env);
  FastSettle(client);
  FastSettle(server);
  // Discovery: the server looks repeatedly, the client asks until answered.
  std::atomic<long> sniffed{-99};
  // The server thread calls PreSniff up to 60 times while it returns -5, then Sniff. It echoes
  // until Recv returns zero or less, which ends the thread after the client disconnects.
  std::thread srv([&] {
    long r = -5;
    for (int i = 0; i < 60 && r == -5; ++i) r = server.PreSniff();
    sniffed = r;
    if (r != 0) return;
    if (server.Sniff(5) != 0) return;
    std::vector<char> buf(0x7FF0);
    for (;;) {
      long n = server.Recv(buf.data(), long(buf.size()), 5);
      if (n <= 0) break;
      std::string reply = "re:" + std::string(buf.data(), size_t(n));
      if (server.Send(reply.data(), long(reply.size()), 5) != long(reply.size())) break;
    }
  });
  uint16_t id = 0xFFFF;
  long pre = -5;
  // PreConnect is retried while -5 because the server may not be sniffing yet; the id comes back
  // as the server's 0.
  for (int i = 0; i < 10 && pre == -5; ++i) pre = client.PreConnect(&id, 0, 5);
  ASSERT_EQ(pre, 0);
  EXPECT_EQ(id, 0);
  ASSERT_EQ(client.Connect(5), 0);
  EXPECT_TRUE(client.IsConnect());
  // 5 is the expected-baud code when no USB cradle is found, since the default sysfs root does not
  // exist.
  EXPECT_EQ(client.GetExpectedBaudRate(), 5);
  EXPECT_EQ(client.GetMaxSendSize(), 0x7FF0);
  std::vector<char> buf(0x8000);
  // Payloads grow by 100 filler bytes per message, up to 1,700 plus the text, all below the 0x7FF0
  // send limit.
  for (int i = 0; i < 18; ++i) {
    std::string m = "message " + std::to_string(i) + std::string(size_t(i * 100), char(0xC0 + i % 3));
    ASSERT_EQ(client.Send(m.data(), long(m.size()), 5), long(m.size()));
    long n = client.Recv(buf.data(), long(buf.size()), 5);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf.data(), size_t(n)), "re:" + m);
  }
  // A buffer too small for the waiting payload is an error; nothing is lost.
  std::string m = "0123456789";
  ASSERT_EQ(client.Send(m.data(), long(m.size()), 5), 10);
  char small[4];
  // -2 leaves the 13-byte reply ("re:" plus ten) queued, so the next Recv with a large buffer
  // returns it whole.
  EXPECT_EQ(client.Recv(small, sizeof small, 5), -2);
  EXPECT_EQ(client.Recv(buf.data(), long(buf.size()), 5), 13);
  EXPECT_EQ(client.Disconnect(5), 0);
  srv.join();
  EXPECT_EQ(sniffed, 0);
  EXPECT_FALSE(client.IsConnect());
  EXPECT_FALSE(server.IsConnect());
}

// Builds a sysfs tree in which relay end B is a cdc_acm interface whose device has the vendor id
// from EnvFor, so only the server's port is seen as a USB virtual COM device.
TEST(SerialTransport, VirtualComDeviceThatVanishesEndsTheLink) {
  PtyRelay relay;
  qk::ScopedTempDir dir("sysfs");
  const std::string root = dir.path();
  const std::string tty = qk::UsbCradleProbe::TtyName(relay.PathB());
  const std::string intf = root + "/devices/vcom/vcom:1.0";
  qk::paths::MakeFolders(intf);
  qk::paths::MakeFolders(root + "/drivers/cdc_acm");
  std::ofstream(root + "/devices/vcom/idVendor") << "1a2b\n";
  std::ofstream(root + "/devices/vcom/idProduct") << "300d\n";
  std::ofstream(intf + "/bInterfaceNumber") << "00\n";
  ::symlink((root + "/drivers/cdc_acm").c_str(), (intf + "/driver").c_str());
  // This folder's device link, together with the interface's driver link, is what the probe
  // follows from the tty name to the interface and its device.
  qk::paths::MakeFolders(root + "/class/tty/" + tty);
  ::symlink(intf.c_str(), (root + "/class/tty/" + tty + "/device").c_str());

  SioEnvironment env = EnvFor(relay.ComMap(91, 92), root);
  ML_Sio client(91, env), server(92, env);
  FastSettle(client);
  FastSettle(server);
  long sniffed = -99;
  // Sniff without PreSniff waits for the client's Connect.
  std::thread srv([&] { sniffed = server.Sniff(5); });
  ASSERT_EQ(client.OpenPort(), 0);
  // The client's end A has no entry under class/tty, so it is not a virtual COM device.
  EXPECT_FALSE(client.link().usb_vcom);
  ASSERT_EQ(client.Connect(5), 0);
  srv.join();
  ASSERT_EQ(sniffed, 0);
  EXPECT_TRUE(server.link().usb_vcom);
  // The device leaves sysfs: the next wait ends as link down.
  qk::RemoveTree(root + "/class/tty/" + tty);
  char buf[64];
  const uint64_t t0 = qk::MonotonicMs();
  // With the class/tty entry removed, the waiting Recv must report -6 and close the port instead
  // of running out its 10 s time-out.
  EXPECT_EQ(server.Recv(buf, sizeof buf, 10), -6);
  EXPECT_LT(qk::MonotonicMs() - t0, 8000u);  // ended by the removal, not the 10 s wait
  EXPECT_FALSE(server.IsConnect());
  EXPECT_FALSE(server.driver().IsOpen());
}

// ML_Modem and ML_Sio use the same device path so their opening speeds can be compared.
TEST(SerialTransport, ModemOpensAt9600) {
  PtyPair pty;
  ML_Modem modem(3, EnvFor("COM3=" + pty.slave_path()));
  FastSettle(modem);
  ASSERT_EQ(modem.OpenPort(), 0);
  EXPECT_EQ(modem.link().open_speed, 9600u);
  EXPECT_EQ(modem.driver().BaudCode(), qk::link::kBaud9600);
  EXPECT_EQ(modem.GetMaxSendSize(), 256);
  ML_Sio sio(3, EnvFor("COM3=" + pty.slave_path()));
  // Without Finalizer the modem keeps the pty, and the ML_Sio open would give -9 as in
  // OpenFailures.
  modem.Finalizer();  // lets the port go
  FastSettle(sio);
  ASSERT_EQ(sio.OpenPort(), 0);
  EXPECT_EQ(sio.driver().BaudCode(), qk::link::kBaud115200);
}

// Three fake USB devices differ by product id and driver. Each COM port's expected-baud code must
// follow from its device, with 5 when the tty is not in sysfs at all.
TEST(SerialTransport, UsbCradlesRaiseTheExpectedBaudCode) {
  qk::ScopedTempDir dir("sysfs");
  const std::string root = dir.path();
  // Here the class/tty device link points at a folder named after the tty inside the interface,
  // one level below it.
  auto add = [&](const std::string& tty, const char* pid, const char* driver) {
    std::string dev = root + "/devices/" + tty + "d";
    std::string intf = dev + "/" + tty + "d:1.0";
    qk::paths::MakeFolders(intf + "/" + tty);
    std::ofstream(dev + "/idVendor") << "1a2b\n";
    std::ofstream(dev + "/idProduct") << pid << "\n";
    std::ofstream(intf + "/bInterfaceNumber") << "00\n";
    qk::paths::MakeFolders(root + "/drivers/" + driver);
    ::symlink((root + "/drivers/" + driver).c_str(), (intf + "/driver").c_str());
    qk::paths::MakeFolders(root + "/class/tty/" + tty);
    ::symlink((intf + "/" + tty).c_str(), (root + "/class/tty/" + tty + "/device").c_str());
  };
  add("ttyACM0", "3006", "cdc_acm");
  add("ttyUSB0", "300b", "ftdi_sio");
  add("ttyACM1", "300d", "cdc_acm");
  SioEnvironment env = EnvFor("COM4=/dev/ttyACM0;COM5=/dev/ttyUSB0;COM6=/dev/ttyACM1;COM8=/dev/ttyS9", root);
  struct Row {
    uint16_t port;
    int code;
  } rows[] = {{4, 7}, {5, 8}, {6, 5}, {8, 5}, {0x0404, 7}};
  // Port 0x0404 expects the same code as port 4.
  for (const Row& r : rows) {
    ML_Sio sio(r.port, env);
    // DetectUsbCradle is called before GetExpectedBaudRate so the code reflects the probe.
    sio.DetectUsbCradle();
    EXPECT_EQ(sio.GetExpectedBaudRate(), r.code) << r.port;
  }
}

// Release frees the slot: the modem request refused while the ML_Sio existed succeeds afterwards,
// and a USB transport can be built once the modem is released.
TEST(SerialTransport, FactoryBuildsSerialTransportsInTheStaticSlot) {
  QKCOMM_HTInfo info{};
  info.id = 0xFFFF;
  info.kind = QKPORT_COM;
  info.port = 91;
  MiddleLayer* a = ML_Factory::Create(&info);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(dynamic_cast<ML_Sio*>(a), nullptr);
  info.kind = QKPORT_MODEM;
  EXPECT_EQ(ML_Factory::Create(&info), nullptr);  // one serial transport at a time
  ML_Factory::Release(a);
  MiddleLayer* m = ML_Factory::Create(&info);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(dynamic_cast<ML_Modem*>(m), nullptr);
  ML_Factory::Release(m);
  info.kind = QKPORT_USB;
  MiddleLayer* u = ML_Factory::Create(&info);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->GetExpectedBaudRate(), 5);  // no cradle behind COM91
  ML_Factory::Release(u);
}

// The dump file is written only when the _dump folder already exists under QK_DATA_DIR; the
// transport does not create the folder.
TEST(SerialTransport, ByteDumpOnlyWhenTheFolderExists) {
  qk::ScopedTempDir data("dump");
  setenv("QK_DATA_DIR", data.path().c_str(), 1);
  {
    PtyPair pty;
    ML_Sio sio(7, EnvFor("COM7=" + pty.slave_path()));
    FastSettle(sio);
    uint16_t id = 0xFFFF;
    // With no peer the discovery times out as -5, but the requests are still written and so
    // dumped.
    EXPECT_EQ(sio.PreConnect(&id, 0, 1), -5);
  }
  struct stat st;
  EXPECT_NE(::stat((data.path() + "/_dump/dump.txt").c_str(), &st), 0);

  ASSERT_TRUE(qk::paths::MakeFolders(data.path() + "/_dump"));
  {
    PtyPair pty;
    ML_Sio sio(7, EnvFor("COM7=" + pty.slave_path()));
    FastSettle(sio);
    uint16_t id = 0xFFFF;
    EXPECT_EQ(sio.PreConnect(&id, 0, 1), -5);
  }
  const std::string file = data.path() + "/_dump/dump.txt";
  // The file must be created with mode 0600.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The file starts with a separator of two newlines, forty asterisks and two newlines, 44
  // characters in all, so the first record line starts at offset 44.
  EXPECT_EQ(text.rfind("\n\n****************************************\n\n", 0), 0u);
  // "[%010d][%04d]SendLen:%d data=" then "%02x " per byte and "[%010d]\n".
  const std::string line2 = text.substr(44, text.find('\n', 44) - 44);
  ASSERT_GE(line2.size(), 30u);
  EXPECT_EQ(line2[0], '[');
  EXPECT_EQ(line2[11], ']');
  EXPECT_EQ(line2[12], '[');
  EXPECT_EQ(line2.substr(17, 20), "]SendLen:16 data=10 ");
  // The frame goes out as its own 8-byte write after the wake-up bytes: 43 is 'C', and ff ff 00 00
  // is id 0xFFFF with its complement.
  EXPECT_NE(text.find("SendLen:8 data=10 10 05 43 ff ff 00 00 ["), std::string::npos);
  unsetenv("QK_DATA_DIR");
}

}  // namespace
