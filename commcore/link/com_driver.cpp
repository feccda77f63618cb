#include "commcore/link/com_driver.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace qk::link {
namespace {
void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
}  // namespace

ComDriver::ComDriver(std::shared_ptr<const ComPortMap> map)
    : map_(map ? std::move(map) : std::make_shared<ComPortMap>()) {}

ComDriver::~ComDriver() { PortClose(); }

int ComDriver::Open(uint16_t port_word, uint32_t speed) {
  Busy b(*this);
  if (!b.held()) return EBUSY;
  if (port_.IsOpen()) port_.Close();
  port_word_ = port_word;
  open_speed_ = speed == 9600 ? 9600 : 115200;
  int e = OpenDevice();
  if (e != 0) return e;
  OnOpened();
  PortSetBaud(open_speed_ == 9600 ? kBaud9600 : kBaud115200);
  set_baud_code(open_speed_ == 9600 ? kBaud9600 : kBaud115200);
  return 0;
}

int ComDriver::OpenDevice() {
  auto path = map_->DevicePath(port_word_ & 0xFF);
  if (!path) return ENOENT;
  int e = port_.Open(*path);
  if (e != 0) return e;
  device_ = *path;
  // 8N1 raw is set by SerialPort. Windows' DTR/RTS "handshake" and "enable"
  // both leave the line raised here; only a modem gets CTS output flow.
  port_.SetBaud(open_speed_);
  port_.SetHardwareFlow(false);
  port_.SetDtr(true);
  port_.SetRts(true);
  port_.Purge();
  return 0;
}

void ComDriver::PortClose() { port_.Close(); }

long ComDriver::PortRead(uint8_t* buf, size_t n) { return port_.Read(buf, n); }

bool ComDriver::PortWrite(const uint8_t* p, size_t n) { return port_.WriteAll(p, n, 3000); }

void ComDriver::PortSetBaud(int code) {
  uint32_t baud = BaudOfCode(code);
  if (!baud || !port_.IsOpen()) return;
  SleepMs(settle_ms_);
  port_.SetBaud(baud);
  port_.SetHardwareFlow(modem_marked());
  // DTR drops at 115200 and rises at the high speeds; a modem keeps it raised
  // because dropping DTR hangs the modem up.
  port_.SetDtr(code != kBaud115200 || modem_marked());
  port_.SetRts(true);
  port_.Purge();
  SleepMs(settle_ms_);
  port_.Purge();
}

bool ComDriver::PortReopen() {
  port_.Close();
  if (OpenDevice() != 0) return false;
  PortSetBaud(open_speed_ == 9600 ? kBaud9600 : kBaud115200);
  return true;
}

}  // namespace qk::link
