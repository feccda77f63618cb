#pragma once
#include <optional>
#include <string>

namespace qk {

// COM port numbers <-> Linux tty device paths.
//
// Resolution order for COM n:
//   1. the override text ("COM91=/dev/pts/7;COM92=/dev/pts/9"), by default
//      taken from the environment variable QK_COM_MAP;
//   2. the map file, one "COM<n>=<device path>" line per port;
//   3. /dev/ttyS<n-1>.
// Devices that are not ttyS ports get a stable number the first time they
// are asked for (`ComNumber` with assign=true); it is kept in the map file.
// COM numbers run 1..255 (the low byte of a port word); others are refused.
class ComPortMap {
 public:
  static constexpr int kMaxCom = 255;
  // First number handed to a device that is not a ttyS port.
  static constexpr int kFirstAssigned = 33;

  struct Options {
    std::string map_file;   // empty: no map file
    std::string overrides;  // text in QK_COM_MAP form
    std::string dev_root = "/dev";
  };

  // Map file in the common application-data folder, overrides from QK_COM_MAP.
  ComPortMap();
  explicit ComPortMap(Options options);

  // Device path of COM n; nullopt when n is outside 1..255. The device need
  // not exist (opening it then reports "not found").
  std::optional<std::string> DevicePath(int com) const;

  // COM number of a device path (symlinks in `device` are not resolved; the
  // path is compared as given and as its realpath). nullopt when unknown and
  // `assign` is false, or when no number is left / the map file cannot be
  // written.
  std::optional<int> ComNumber(const std::string& device, bool assign = false) const;

  // Default map file: <common app data>/com_ports.map.
  static std::string DefaultMapFile();

 private:
  Options opt_;
};

}  // namespace qk
