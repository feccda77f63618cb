#pragma once
// The link driver on a COM port (serial cradle, USB virtual COM port, modem).
#include <cstdint>
#include <memory>
#include <string>

#include "commcore/link/link_driver.h"
#include "platform/com_port_map.h"
#include "platform/serial_port.h"

namespace qk::link {

class ComDriver : public LinkDriver {
 public:
  // `map` resolves COM numbers to devices (default: the system map).
  explicit ComDriver(std::shared_ptr<const ComPortMap> map = nullptr);
  ~ComDriver() override;

  // Opens COM <low byte of port_word> at `speed` (9600, else 115200) and
  // sets the matching code. 0, or an errno value: ENOENT when the port does
  // not exist (also for numbers outside 1..255), EBUSY/EACCES when it is
  // denied or in use, others for other failures.
  int Open(uint16_t port_word, uint32_t speed);
  uint16_t port_word() const { return port_word_; }
  uint32_t open_speed() const { return open_speed_; }
  // The device path of the open port (empty when none was opened).
  const std::string& device() const { return device_; }
  bool modem_marked() const { return (port_word_ & 0xFF00) != 0; }

  // Milliseconds SetBaudCode waits before and between its purges (50).
  void SetSettleMs(int ms) { settle_ms_ = ms; }

 protected:
  bool PortOpen() const override { return port_.IsOpen(); }
  void PortClose() override;
  int PortInputCount() override { return port_.InputCount(); }
  long PortRead(uint8_t* buf, size_t n) override;
  bool PortWrite(const uint8_t* p, size_t n) override;
  void PortDrain() override { port_.Drain(3000); }
  void PortPurge() override { port_.Purge(); }
  void PortSetBaud(int code) override;
  bool PortReopen() override;
  bool PortHungUp() override { return port_.HungUp(); }
  int PortFd() const override { return port_.fd(); }

 private:
  int OpenDevice();
  std::shared_ptr<const ComPortMap> map_;
  SerialPort port_;
  uint16_t port_word_ = 0;
  uint32_t open_speed_ = 0;
  std::string device_;
  int settle_ms_ = 50;
};

}  // namespace qk::link
