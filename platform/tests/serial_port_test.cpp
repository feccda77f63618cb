/*
 * Tests `SerialPort` against a pseudo-terminal. The test keeps the master side, and `SerialPort`
 * opens the slave path as if it were a device. The tests cover exclusive opening and its error
 * codes, setting and reading line speeds, raw byte transfer both ways, and detecting a hang-up
 * once the master side closes.
 */
#include "platform/serial_port.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/tempfile.h"

namespace qk {
namespace {

// The master stays -1 and the slave path stays empty if `openpty` fails. Tests check the master
// before using either.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    int s = -1;
    char name[256];
    // Only the slave's path is kept; its descriptor is closed so that `SerialPort` opens the slave
    // by name.
    if (::openpty(&master, &s, name, nullptr, nullptr) == 0) {
      slave = name;
      ::close(s);
    }
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
};

TEST(SerialPort, OpensExclusivelyAndMapsErrors) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  SerialPort a, b;
  ASSERT_EQ(a.Open(pty.slave), 0);
  int e = b.Open(pty.slave);
  // A second open of a port that is already held is refused. The exact errno may be any of these
  // three.
  EXPECT_TRUE(e == EBUSY || e == EACCES || e == EPERM) << e;
  a.Close();
  // Closing the first handle releases the port for the second.
  EXPECT_EQ(b.Open(pty.slave), 0);

  SerialPort c;
  EXPECT_EQ(c.Open("/dev/qk-no-such-port"), ENOENT);
  ScopedTempDir dir("sp");
  // A directory path is refused with EISDIR, and the failed opens leave the port closed.
  EXPECT_EQ(c.Open(dir.path()), EISDIR);
  EXPECT_FALSE(c.IsOpen());
}

TEST(SerialPort, SetsEveryTableSpeed) {
  Pty pty;
  SerialPort p;
  ASSERT_EQ(p.Open(pty.slave), 0);
  // Includes rates outside the usual series, such as 576000 and 4156250. Each rate must read back
  // exactly as it was set.
  for (uint32_t baud : {2400u, 9600u, 19200u, 38400u, 57600u, 115200u, 576000u, 921600u, 4156250u, 230400u}) {
    ASSERT_TRUE(p.SetBaud(baud)) << baud;
    EXPECT_EQ(p.GetBaud(), baud);
  }
  // Going back from a custom speed to a standard one works too.
  ASSERT_TRUE(p.SetBaud(115200));
  EXPECT_EQ(p.GetBaud(), 115200u);
  // Modem lines and flow control on a pty are accepted and ignored.
  p.SetDtr(true);
  p.SetRts(false);
  EXPECT_TRUE(p.SetHardwareFlow(true));
  EXPECT_TRUE(p.SetHardwareFlow(false));
}

TEST(SerialPort, MovesRawBytesAndSeesTheHangUp) {
  Pty pty;
  SerialPort p;
  ASSERT_EQ(p.Open(pty.slave), 0);
  std::string all;
  // Every byte value from 0 to 255, so any translation of control characters or line endings would
  // show up.
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  ASSERT_TRUE(p.WriteAll(all.data(), all.size(), 1000));
  p.Drain(1000);
  std::string got(512, '\0');
  ssize_t n = 0;
  // A pty read may return only part of the data, so reads repeat until all 256 bytes have arrived.
  while (n < 256) {
    ssize_t r = ::read(pty.master, got.data() + n, got.size() - n);
    ASSERT_GT(r, 0);
    n += r;
  }
  EXPECT_EQ(got.substr(0, 256), all);  // raw: no CR/LF or control translation

  char buf[300];
  EXPECT_EQ(p.Read(buf, sizeof buf), 0);  // nothing waits: returns at once
  ASSERT_EQ(::write(pty.master, all.data(), all.size()), 256);
  // Polls for up to about 100 ms until the bytes written on the master side become visible as
  // input.
  for (int i = 0; i < 100 && p.InputCount() < 256; ++i) ::usleep(1000);
  EXPECT_EQ(p.InputCount(), 256);
  EXPECT_EQ(p.Read(buf, sizeof buf), 256);
  EXPECT_EQ(std::string(buf, 256), all);
  EXPECT_FALSE(p.HungUp());

  ::close(pty.master);
  pty.master = -1;
  // After the master closes, the port reports a hang-up and reads fail with EIO.
  EXPECT_TRUE(p.HungUp());
  EXPECT_EQ(p.Read(buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace
}  // namespace qk
