#pragma once
// The communication units through which terminals can be reached: serial COM
// ports, USB cradles (virtual COM ports recognised in sysfs), LAN units named
// in the address file "_IPADRS.TXT" and LAN units answering a UDP broadcast.
// Each unit becomes one 22-byte QKCOMM_HTInfo (terminal id 0xFFFF).
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commcore/qkcomm_records.h"
#include "platform/com_port_map.h"
#include "platform/port_map.h"
#include "platform/usb_cradle_probe.h"

namespace qk::api {

// Flags of CradleSearch::Search (the unit bits of qkcommSearchCradle >> 10).
enum CradleFlag : uint32_t {
  kCradleSerial = 1,
  kCradleUsb = 2,
  kCradleAddressFile = 4,
  kCradleBroadcast = 8,
};

constexpr const char* kAddressFileName = "_IPADRS.TXT";
constexpr uint16_t kLanUnitBroadcastPort = 65002;

struct CradleSearchOptions {
  std::string sysfs_root = "/sys";
  std::string dev_root = "/dev";
  std::optional<ComPortMap> com_map;            // default: ComPortMap()
  std::optional<UsbCradleConfig> usb_config;    // default: UsbCradleConfig::Load()
  std::string address_file_folder;              // default: the data folder
  // The broadcast: bound to bind_address:bind_port, sent to target:port.
  std::string bind_address = "0.0.0.0";
  uint16_t bind_port = MapPort(kLanUnitBroadcastPort);
  std::string broadcast_address = "255.255.255.255";
  uint16_t broadcast_port = MapPort(kLanUnitBroadcastPort);
  uint32_t broadcast_ms = 3000;
};

class CradleSearch {
 public:
  CradleSearch();
  explicit CradleSearch(CradleSearchOptions options);
  virtual ~CradleSearch();
  CradleSearch(const CradleSearch&) = delete;
  CradleSearch& operator=(const CradleSearch&) = delete;

  // Replaces the list by the units of the selected enumerations, in the order
  // serial, USB, address file, broadcast; the cursor goes to the first one.
  // Returns the number of units.
  int Search(uint32_t flags);
  // Copies the unit under the cursor and advances: 1, or 0 at the end (or for
  // a null pointer).
  int GetNext(QKCOMM_HTInfo* out);

  // The enumerations, each returning what it found. They fail quietly.
  std::vector<QKCOMM_HTInfo> SearchSerialPorts() const;
  std::vector<QKCOMM_HTInfo> SearchUsbPorts() const;
  std::vector<QKCOMM_HTInfo> ReadAddressFile() const;
  std::vector<QKCOMM_HTInfo> BroadcastLanUnits() const;

  // One address-file line (as read, line end included): false when it is
  // ignored.
  static bool ParseAddressLine(const std::string& line, QKCOMM_HTInfo* out);
  // The 6-byte request, and the check of an answer.
  static std::array<uint8_t, 6> BroadcastRequest();
  static bool ParseBroadcastAnswer(const uint8_t* data, std::size_t n, QKCOMM_HTInfo* out);

 private:
  struct Port {
    int com;
    bool cradle;
  };
  // Every present serial port with its COM number, sorted, once each.
  std::vector<Port> PresentPorts() const;

  CradleSearchOptions opt_;
  ComPortMap map_;
  UsbCradleProbe probe_;
  std::mutex mu_;
  std::vector<QKCOMM_HTInfo> list_;
  std::size_t cursor_ = 0;
};

}  // namespace qk::api
