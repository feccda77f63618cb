/*
 * Recognises USB cradles from sysfs. Info resolves <root>/class/tty/<name>/device and walks up its
 * parent folders for the interface number, the bound driver and the first idVendor/idProduct pair.
 * The Is* predicates compare that result with the configured ids. Load fills the config from the
 * ini section and keeps the defaults for missing or malformed values. Every query reads sysfs
 * again; nothing is cached.
 */
#include "platform/usb_cradle_probe.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/ini_profile.h"

namespace qk {
namespace {

// Strips all whitespace and an optional 0x prefix, then takes one to four hex digits: " 0x300d\n"
// gives 0x300D, while "12345", "3G" and a bare "0x" give nullopt.
std::optional<uint16_t> ParseHex16(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }),
          s.end());
  if (s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'x') s = s.substr(2);
  if (s.empty() || s.size() > 4) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return std::nullopt;
    v = v * 16 + uint32_t(d);
  }
  return static_cast<uint16_t>(v);
}

// Returns only the first line; a missing or unreadable file gives nullopt, and an empty file gives
// an empty string.
std::optional<std::string> ReadLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string s;
  std::getline(in, s);
  return s;
}

bool Exists(const std::string& p) {
  struct stat st;
  // lstat, so a dangling symlink still counts as existing.
  return ::lstat(p.c_str(), &st) == 0;
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return "";
}

// Paths with no slash, or only a leading one, give "/", which ends the walk in Info.
std::string Parent(const std::string& p) {
  size_t s = p.find_last_of('/');
  if (s == std::string::npos || s == 0) return "/";
  return p.substr(0, s);
}

// Resolves the driver link and keeps its last component; when there is no link the result is
// empty.
std::string DriverOf(const std::string& dir) {
  std::string r = RealPath(dir + "/driver");
  if (r.empty()) return "";
  return r.substr(r.find_last_of('/') + 1);
}

}  // namespace

UsbCradleConfig UsbCradleConfig::Load(const std::string& ini_file) {
  UsbCradleConfig c;
  auto hex = [&](const char* key, uint16_t* out) {
    std::string v = ini::GetString(ini_file, kSection, key, "");
    if (auto h = ParseHex16(v)) *out = *h;
  };
  hex("vendor_id", &c.vendor_id);
  hex("fast_product_id", &c.fast_product_id);
  hex("ftdi_product_id", &c.ftdi_product_id);
  hex("vcom_product_id", &c.vcom_product_id);
  // The list replaces the default only when every item parses, so one bad or empty entry such as
  // "300D,,3005" keeps the default family.
  std::string list = ini::GetString(ini_file, kSection, "cradle_product_ids", "");
  if (!list.empty()) {
    std::vector<uint16_t> ids;
    std::stringstream ss(list);
    std::string item;
    bool ok = true;
    while (std::getline(ss, item, ',')) {
      auto h = ParseHex16(item);
      if (!h) {
        ok = false;
        break;
      }
      ids.push_back(*h);
    }
    if (ok && !ids.empty()) c.cradle_product_ids = ids;
  }
  return c;
}

UsbCradleProbe::UsbCradleProbe(UsbCradleConfig config, std::string sysfs_root)
    : cfg_(std::move(config)), root_(std::move(sysfs_root)) {}

std::string UsbCradleProbe::TtyName(const std::string& device_path) {
  std::string r = RealPath(device_path);
  // When realpath fails, the given path itself is cut, so "/dev/ttyUSB0" still gives "ttyUSB0".
  if (r.empty()) r = device_path;
  return r.substr(r.find_last_of('/') + 1);
}

std::optional<UsbTtyInfo> UsbCradleProbe::Info(const std::string& tty_name) const {
  // Rejecting slashes and dot names keeps the lookup inside <root>/class/tty.
  if (tty_name.empty() || tty_name.find('/') != std::string::npos || tty_name == "." || tty_name == "..")
    return std::nullopt;
  std::string link = root_ + "/class/tty/" + tty_name + "/device";
  std::string dev = RealPath(link);
  if (dev.empty()) return std::nullopt;
  UsbTtyInfo info;
  info.name = tty_name;
  const std::string real_root = RealPath(root_);
  // Walk up from the tty's device to the USB device, noting the interface.
  for (std::string d = dev; d.size() > real_root.size() && d != "/"; d = Parent(d)) {
    if (info.interface_number < 0) {
      if (auto s = ReadLine(d + "/bInterfaceNumber")) {
        if (auto h = ParseHex16(*s)) info.interface_number = *h;
        if (info.driver.empty()) info.driver = DriverOf(d);
      }
    }
    auto v = ReadLine(d + "/idVendor");
    auto p = ReadLine(d + "/idProduct");
    if (v && p) {
      auto hv = ParseHex16(*v);
      auto hp = ParseHex16(*p);
      if (hv && hp) {
        info.usb = true;
        info.vendor_id = *hv;
        info.product_id = *hp;
      }
      // Stops at the first id pair even when it fails to parse, which leaves usb false.
      break;
    }
  }
  // When no interface folder was found, the tty's own device folder supplies the driver.
  if (info.driver.empty()) info.driver = DriverOf(dev);
  return info;
}

std::vector<UsbTtyInfo> UsbCradleProbe::List() const {
  std::vector<UsbTtyInfo> out;
  DIR* d = ::opendir((root_ + "/class/tty").c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (auto i = Info(n)) out.push_back(*i);
  }
  ::closedir(d);
  // readdir order is arbitrary; sorting by name keeps List stable.
  std::sort(out.begin(), out.end(), [](const UsbTtyInfo& a, const UsbTtyInfo& b) { return a.name < b.name; });
  return out;
}

bool UsbCradleProbe::Matches(const std::optional<UsbTtyInfo>& info, uint16_t pid) const {
  return info && info->usb && info->vendor_id == cfg_.vendor_id && info->product_id == pid;
}

bool UsbCradleProbe::IsFastCradle(const std::string& tty_name) const {
  auto i = Info(tty_name);
  // interface_number <= 0 also accepts -1, a tty with no interface folder.
  return Matches(i, cfg_.fast_product_id) && i->interface_number <= 0;
}

bool UsbCradleProbe::IsFtdiCradle(const std::string& tty_name) const {
  auto i = Info(tty_name);
  return Matches(i, cfg_.ftdi_product_id) && i->driver == "ftdi_sio";
}

bool UsbCradleProbe::IsVirtualComDevice(const std::string& tty_name) const {
  auto i = Info(tty_name);
  return Matches(i, cfg_.vcom_product_id) && !i->driver.empty();
}

bool UsbCradleProbe::IsCradle(const std::string& tty_name) const {
  auto i = Info(tty_name);
  if (!i || !i->usb || i->vendor_id != cfg_.vendor_id) return false;
  // Family ids are tried in their configured order; the FTDI cradle matches by its driver instead
  // of its interface.
  for (uint16_t pid : cfg_.cradle_product_ids)
    if (i->product_id == pid && i->interface_number <= 0) return true;
  return i->product_id == cfg_.ftdi_product_id && i->driver == "ftdi_sio";
}

bool UsbCradleProbe::IsPresent(const std::string& tty_name) const {
  // Checks only that the entry exists and needs no device link, unlike Info.
  if (tty_name.empty() || tty_name.find('/') != std::string::npos) return false;
  return Exists(root_ + "/class/tty/" + tty_name);
}

}  // namespace qk
