#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qk {

// One tty opened as a raw serial line.
//
// Open is exclusive: flock(LOCK_EX|LOCK_NB) against cooperating processes
// and TIOCEXCL against everyone else. The line is raw 8N1, non-blocking;
// reads return at once with what is there. Modem-line calls (DTR, RTS) on a
// device without modem lines (a pty) are ignored.
//
// Not thread-safe: the owner serialises calls.
class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // 0 on success, else an errno value: ENOENT/ENODEV/ENXIO when the device
  // does not exist, EACCES/EPERM/EBUSY when it is denied or held by another
  // process, anything else for other failures.
  int Open(const std::string& device);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& device() const { return device_; }

  // Line speed in baud: standard rates through cfsetspeed, others (4156250)
  // through termios2/BOTHER. False (errno set) when the driver refuses.
  bool SetBaud(uint32_t baud);
  // Current output speed in baud, 0 when unknown.
  uint32_t GetBaud() const;
  // Hardware (RTS/CTS) flow control on or off.
  bool SetHardwareFlow(bool on);
  void SetDtr(bool on);
  void SetRts(bool on);

  // Discards waiting input and output not yet sent.
  void Purge();
  // Bytes waiting to be read (0 when closed or on error).
  int InputCount() const;
  // Reads what is waiting, at most n bytes: the count (0 when nothing waits),
  // or -1 with errno set (EIO once the device is gone).
  ssize_t Read(void* buf, size_t n);
  // Writes all n bytes, waiting for room up to timeout_ms in total. False
  // (errno set, ETIMEDOUT on time-out) when not everything was written.
  bool WriteAll(const void* data, size_t n, int timeout_ms);
  // Waits until the output queue is empty, at most timeout_ms.
  void Drain(int timeout_ms);
  // True when the device reported a hang-up or an error (unplugged, pty
  // master closed).
  bool HungUp() const;

 private:
  void ModemLine(int bit, bool on);
  int fd_ = -1;
  std::string device_;
};

// termios2 helpers, kept in their own file because <asm/termbits.h> clashes
// with <termios.h>.
namespace serial_detail {
bool SetBaudTermios2(int fd, uint32_t baud);
// Output speed as termios2 reports it (c_ospeed), 0 on failure.
uint32_t GetBaudTermios2(int fd);
}  // namespace serial_detail

}  // namespace qk
