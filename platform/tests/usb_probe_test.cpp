/*
 * Tests UsbCradleProbe against a fake sysfs tree built in a temporary folder. FakeSysfs lays out
 * class/tty entries whose device links point at USB interface folders, at platform devices, or
 * nowhere. The USB folders carry idVendor, idProduct, bInterfaceNumber and an optional driver
 * link. The probe reads those files to report each tty's ids and driver and to classify it as a
 * kind of cradle. Further tests check UsbCradleConfig::Load defaults and INI overrides, and
 * TtyName's resolution of links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/paths.h"
#include "platform/tempfile.h"
#include "platform/usb_cradle_probe.h"

namespace qk {
namespace {

// A small sysfs: devices/<usb dev>/<interface>/<tty>, class/tty/<tty>/device
// linking there, drivers linked from the interfaces.
class FakeSysfs {
 public:
  // Creates class/tty and the two driver folders that the interfaces' driver links point at.
  FakeSysfs() : dir_("usbfs") {
    paths::MakeFolders(root() + "/class/tty");
    paths::MakeFolders(root() + "/bus/usb/drivers/ftdi_sio");
    paths::MakeFolders(root() + "/bus/usb/drivers/cdc_acm");
  }
  std::string root() const { return dir_.path(); }

  // ttyUSB style: the tty's device is a port node below the interface.
  void AddUsb(const std::string& tty, const char* vid, const char* pid, const char* ifnum, const char* driver,
              bool port_node = true) {
    // For tty "ttyUSB0" with ifnum "00", the device folder is devices/usb1/ttyUSB0-dev and the
    // interface folder is ttyUSB0-dev/ttyUSB0-dev:1.00.
    std::string dev = root() + "/devices/usb1/" + tty + "-dev";
    std::string intf = dev + "/" + tty + "-dev:1." + ifnum;
    paths::MakeFolders(intf);
    Write(dev + "/idVendor", vid);
    Write(dev + "/idProduct", pid);
    Write(intf + "/bInterfaceNumber", ifnum);
    // A null driver leaves the interface without a driver link, which models an unbound interface.
    if (driver) ::symlink((root() + "/bus/usb/drivers/" + driver).c_str(), (intf + "/driver").c_str());
    std::string target = intf;
    // With port_node set, the tty's device link points one folder below the interface. Without it
    // (as for ttyACM) the link points at the interface itself, so the probe must read the ids at
    // either depth.
    if (port_node) {
      target = intf + "/" + tty;
      paths::MakeFolders(target);
    }
    paths::MakeFolders(root() + "/class/tty/" + tty);
    ::symlink(target.c_str(), (root() + "/class/tty/" + tty + "/device").c_str());
  }
  // A serial device with a device link but no USB ids.
  void AddPlatform(const std::string& tty) {
    std::string dev = root() + "/devices/platform/serial8250/" + tty;
    paths::MakeFolders(dev);
    paths::MakeFolders(root() + "/class/tty/" + tty);
    ::symlink(dev.c_str(), (root() + "/class/tty/" + tty + "/device").c_str());
  }
  // A tty with no device link at all.
  void AddVirtual(const std::string& tty) { paths::MakeFolders(root() + "/class/tty/" + tty); }

 private:
  // Each value gets a trailing newline, as sysfs attribute files have.
  static void Write(const std::string& p, const std::string& s) { std::ofstream(p) << s << "\n"; }
  ScopedTempDir dir_;
};

// Only the vendor is set; product ids keep their defaults of 0x3006, 0x300B and 0x300D, as the INI
// test shows.
UsbCradleConfig Cfg() {
  UsbCradleConfig c;
  c.vendor_id = 0x1A2B;
  return c;
}

TEST(UsbProbe, ReadsIdsInterfaceAndDriver) {
  FakeSysfs fs;
  fs.AddUsb("ttyUSB0", "1a2b", "300b", "00", "ftdi_sio");
  fs.AddUsb("ttyACM0", "1A2B", "3006", "00", "cdc_acm", false);
  fs.AddPlatform("ttyS0");
  fs.AddVirtual("tty1");
  UsbCradleProbe probe(Cfg(), fs.root());

  // The ids are read as hex, in either case: "1a2b" and "1A2B" both give 0x1A2B.
  auto i = probe.Info("ttyUSB0");
  ASSERT_TRUE(i);
  EXPECT_TRUE(i->usb);
  EXPECT_EQ(i->vendor_id, 0x1A2B);
  EXPECT_EQ(i->product_id, 0x300B);
  EXPECT_EQ(i->interface_number, 0);
  EXPECT_EQ(i->driver, "ftdi_sio");
  auto s = probe.Info("ttyS0");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->usb);
  EXPECT_FALSE(probe.Info("tty1"));  // no device link
  // A name that climbs out of class/tty is refused.
  EXPECT_FALSE(probe.Info("../class"));
  auto all = probe.List();
  // tty1 is left out because it has no device link. The rest come sorted by name, ttyACM0, ttyS0
  // and ttyUSB0, so ttyS0 sits at index 1.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "ttyACM0");
  EXPECT_EQ(all[2].name, "ttyUSB0");
}

TEST(UsbProbe, RecognisesEachCradleOnlyWithItsIds) {
  FakeSysfs fs;
  fs.AddUsb("ttyACM0", "1a2b", "3006", "00", "cdc_acm", false);  // fast cradle
  fs.AddUsb("ttyACM1", "1a2b", "3006", "01", "cdc_acm", false);  // its second interface
  fs.AddUsb("ttyUSB0", "1a2b", "300b", "00", "ftdi_sio");        // FTDI-bus cradle
  fs.AddUsb("ttyUSB1", "1a2b", "300b", "00", "pl2303");          // same ids, other driver
  fs.AddUsb("ttyACM2", "1a2b", "300d", "00", "cdc_acm", false);  // virtual COM device
  fs.AddUsb("ttyACM3", "1a2b", "300d", "00", nullptr, false);    // not bound: not started
  fs.AddUsb("ttyACM4", "ffff", "3006", "00", "cdc_acm", false);  // other vendor
  fs.AddUsb("ttyACM5", "1a2b", "3005", "00", "cdc_acm", false);
  fs.AddPlatform("ttyS0");
  UsbCradleProbe p(Cfg(), fs.root());

  // From the rows: a second interface (ttyACM1) matches nothing, and another vendor matches
  // nothing. ttyUSB0 counts as a cradle through its FTDI match even though 0x300B is not in the
  // default cradle list, while ttyUSB1 has the same ids but the pl2303 driver and does not. The
  // unbound ttyACM3 and the list-only product ttyACM5 still count as cradles. An unknown tty
  // matches nothing.
  struct Row {
    const char* tty;
    bool fast, ftdi, vcom, cradle;
  } rows[] = {
      {"ttyACM0", true, false, false, true},   {"ttyACM1", false, false, false, false},
      {"ttyUSB0", false, true, false, true},   {"ttyUSB1", false, false, false, false},
      {"ttyACM2", false, false, true, true},   {"ttyACM3", false, false, false, true},
      {"ttyACM4", false, false, false, false}, {"ttyACM5", false, false, false, true},
      {"ttyS0", false, false, false, false},   {"ttyUSB9", false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tty);
    EXPECT_EQ(p.IsFastCradle(r.tty), r.fast);
    EXPECT_EQ(p.IsFtdiCradle(r.tty), r.ftdi);
    EXPECT_EQ(p.IsVirtualComDevice(r.tty), r.vcom);
    EXPECT_EQ(p.IsCradle(r.tty), r.cradle);
  }
  EXPECT_TRUE(p.IsPresent("ttyACM2"));
  EXPECT_FALSE(p.IsPresent("ttyUSB9"));
}

TEST(UsbProbe, ConfigComesFromCommLibIni) {
  ScopedTempDir dir("usbcfg");
  std::string ini = dir.path() + "/CommLib.ini";
  // A missing file yields the defaults.
  auto d = UsbCradleConfig::Load(ini);  // no file: defaults
  EXPECT_EQ(d.fast_product_id, 0x3006);
  EXPECT_EQ(d.ftdi_product_id, 0x300B);
  EXPECT_EQ(d.vcom_product_id, 0x300D);
  EXPECT_EQ(d.cradle_product_ids, (std::vector<uint16_t>{0x300D, 0x3005, 0x3006}));
  // Values are hex with or without 0x, spaces around '=' and CRLF line ends are accepted, and the
  // cradle list is comma-separated. fast_product_id is 0x12345 read as hex, which does not fit 16
  // bits.
  std::ofstream(ini) << "[wait_time]\r\nbaudrate_change_msec=20\r\n[USB_Cradle]\r\nvendor_id = 0x1a2b\r\n"
                        "ftdi_product_id=beef\r\nfast_product_id=12345\r\ncradle_product_ids=0001, 0002\r\n";
  auto c = UsbCradleConfig::Load(ini);
  EXPECT_EQ(c.vendor_id, 0x1A2B);
  EXPECT_EQ(c.ftdi_product_id, 0xBEEF);
  EXPECT_EQ(c.fast_product_id, 0x3006);  // malformed: default kept
  EXPECT_EQ(c.cradle_product_ids, (std::vector<uint16_t>{1, 2}));
}

// A link resolves to its target's base name, and a path that does not exist falls back to its own
// last component.
TEST(UsbProbe, TtyNameFollowsSymlinks) {
  ScopedTempDir dir("usbname");
  std::string dev = dir.path() + "/ttyUSB7";
  std::ofstream(dev) << "";
  ::symlink(dev.c_str(), (dir.path() + "/by-id-cradle").c_str());
  EXPECT_EQ(UsbCradleProbe::TtyName(dir.path() + "/by-id-cradle"), "ttyUSB7");
  EXPECT_EQ(UsbCradleProbe::TtyName("/dev/qk-missing/ttyACM3"), "ttyACM3");
}

}  // namespace
}  // namespace qk
