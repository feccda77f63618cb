#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qk {

// Vendor and product ids of the USB cradles, from the section "usb_cradle"
// of "./CommLib.ini":
//   vendor_id           four hex digits
//   cradle_product_ids  comma-separated hex ids of the cradle family, in
//                       search order (default "300D,3005,3006")
//   fast_product_id     the cradle run at 921600 baud (default 3006)
//   ftdi_product_id     the FTDI-bus cradle run at 4156250 baud (default 300B)
//   vcom_product_id     the virtual COM device watched for removal (default 300D)
struct UsbCradleConfig {
  static constexpr const char* kSection = "usb_cradle";
  uint16_t vendor_id = 0x0000;
  std::vector<uint16_t> cradle_product_ids{0x300D, 0x3005, 0x3006};
  uint16_t fast_product_id = 0x3006;
  uint16_t ftdi_product_id = 0x300B;
  uint16_t vcom_product_id = 0x300D;

  // Reads the section; missing or malformed keys keep their defaults.
  static UsbCradleConfig Load(const std::string& ini_file = "./CommLib.ini");
};

// What sysfs tells about one tty.
struct UsbTtyInfo {
  std::string name;      // "ttyUSB0"
  bool usb = false;      // a USB device lies above it
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  int interface_number = -1;  // bInterfaceNumber, -1 when none
  std::string driver;         // "ftdi_sio", "cdc_acm", ...
};

// Recognises the cradles from sysfs: <root>/class/tty/<name>/device leads to
// the USB interface (bInterfaceNumber, driver) and above it the USB device
// (idVendor, idProduct). The root is configurable for tests.
class UsbCradleProbe {
 public:
  explicit UsbCradleProbe(UsbCradleConfig config, std::string sysfs_root = "/sys");

  // The tty name of a device path: the last component of its realpath
  // ("/dev/ttyUSB0" -> "ttyUSB0").
  static std::string TtyName(const std::string& device_path);

  std::optional<UsbTtyInfo> Info(const std::string& tty_name) const;
  // Every tty under <root>/class/tty that has a device link, sorted by name.
  std::vector<UsbTtyInfo> List() const;

  // The fast cradle's interface-0 port.
  bool IsFastCradle(const std::string& tty_name) const;
  // The FTDI-bus cradle (driver ftdi_sio).
  bool IsFtdiCradle(const std::string& tty_name) const;
  // The virtual COM device, present and bound to a driver.
  bool IsVirtualComDevice(const std::string& tty_name) const;
  // Any cradle of the configured family, or the FTDI-bus cradle.
  bool IsCradle(const std::string& tty_name) const;
  // The tty still exists in sysfs.
  bool IsPresent(const std::string& tty_name) const;

  const UsbCradleConfig& config() const { return cfg_; }

 private:
  bool Matches(const std::optional<UsbTtyInfo>& info, uint16_t pid) const;
  UsbCradleConfig cfg_;
  std::string root_;
};

}  // namespace qk
