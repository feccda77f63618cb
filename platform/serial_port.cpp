/*
 * Opens a tty for exclusive use (a non-blocking flock plus TIOCEXCL), sets it to raw 8N1 with no
 * flow control and non-blocking reads, then offers line settings, modem lines and I/O on the
 * stored descriptor. Every method checks fd_ first, so calls on a closed port fail with EBADF,
 * return 0 or false, or do nothing. Rates without a termios constant go through the serial_detail
 * termios2 helpers, and GetBaud always reads through termios2. WriteAll and Drain measure their
 * time-outs with MonotonicMs.
 */
#include "platform/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/tick.h"

namespace qk {
namespace {

// Maps a rate to its termios constant; B0 marks a rate that has none, which SetBaud then hands to
// termios2 (4000000 gives B0).
speed_t StandardSpeed(uint32_t baud) {
  switch (baud) {
    case 2400: return B2400;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 576000: return B576000;
    case 921600: return B921600;
    default: return B0;
  }
}

}  // namespace

SerialPort::~SerialPort() { Close(); }

int SerialPort::Open(const std::string& device) {
  // Reopening first releases the earlier device, dropping its lock and exclusivity.
  Close();
  // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps open from
  // waiting for carrier.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A non-blocking flock fails with EWOULDBLOCK when another process holds the lock, and the
    // header promises EBUSY for that case.
    int e = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    return e;
  }
  // TIOCEXCL keeps out everyone who does not take the flock; a pty or a
  // driver without it is still usable.
  ::ioctl(fd, TIOCEXCL);
  struct termios t;
  if (::tcgetattr(fd, &t) != 0) {
    int e = errno;
    ::close(fd);
    // The path opened but is not a terminal, so it is reported as a device that does not exist.
    return e == ENOTTY ? ENODEV : e;
  }
  ::cfmakeraw(&t);
  // CLOCAL makes the line ignore modem status, and CREAD turns the receiver on.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSTOPB | PARENB | CSIZE | CRTSCTS);
  t.c_cflag |= CS8;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With VMIN and VTIME at zero, read returns at once with whatever is buffered.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  // The descriptor is stored only after every step has succeeded, so a failed Open leaves the port
  // closed.
  fd_ = fd;
  device_ = device;
  return 0;
}

void SerialPort::Close() {
  if (fd_ < 0) return;
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);  // also drops the flock
  fd_ = -1;
  device_.clear();
}

bool SerialPort::SetBaud(uint32_t baud) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  speed_t sp = StandardSpeed(baud);
  if (sp == B0) return serial_detail::SetBaudTermios2(fd_, baud);
  struct termios t;
  if (::tcgetattr(fd_, &t) != 0) return false;
  ::cfsetispeed(&t, sp);
  ::cfsetospeed(&t, sp);
  return ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

uint32_t SerialPort::GetBaud() const {
  if (fd_ < 0) return 0;
  // termios2 reports the numeric rate in c_ospeed, which covers standard rates and BOTHER rates
  // alike.
  return serial_detail::GetBaudTermios2(fd_);
}

bool SerialPort::SetHardwareFlow(bool on) {
  if (fd_ < 0) return false;
  struct termios t;
  if (::tcgetattr(fd_, &t) != 0) return false;
  if (on)
    t.c_cflag |= CRTSCTS;
  else
    t.c_cflag &= ~CRTSCTS;
  return ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

// Sets or clears one modem-control bit; errors are ignored.
void SerialPort::ModemLine(int bit, bool on) {
  if (fd_ < 0) return;
  // ENOTTY/EINVAL: no modem lines (pty); nothing to do.
  ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
}

void SerialPort::SetDtr(bool on) { ModemLine(TIOCM_DTR, on); }
void SerialPort::SetRts(bool on) { ModemLine(TIOCM_RTS, on); }

void SerialPort::Purge() {
  if (fd_ < 0) return;
  ::tcflush(fd_, TCIFLUSH);
  // Output is discarded only while some is still queued: on a pty an output
  // flush would reach into the peer's input and drop bytes already sent.
  int q = 0;
  // The output queue is flushed only when TIOCOUTQ reports a positive count.
  if (::ioctl(fd_, TIOCOUTQ, &q) == 0 && q > 0) ::tcflush(fd_, TCOFLUSH);
}

int SerialPort::InputCount() const {
  if (fd_ < 0) return 0;
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) return 0;
  return n < 0 ? 0 : n;
}

ssize_t SerialPort::Read(void* buf, size_t n) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (n == 0) return 0;
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r > 0) return r;
    if (r == 0) {
      // A tty read of 0 with VMIN=0 means nothing waits, unless hung up.
      if (HungUp()) {
        errno = EIO;
        return -1;
      }
      return 0;
    }
    // An interrupted read is retried, and EAGAIN means nothing is buffered.
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return -1;
  }
}

bool SerialPort::WriteAll(const void* data, size_t n, int timeout_ms) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  const uint64_t start = MonotonicMs();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return false;
    // The sum is done in signed 64 bits so that a passed deadline comes out negative: with timeout
    // 500 and 620 ms gone, left is -120, which gives ETIMEDOUT.
    int64_t left = int64_t(timeout_ms) - int64_t(MonotonicMs() - start);
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    struct pollfd pfd{fd_, POLLOUT, 0};
    // Each wait lasts at most 100 ms, then write is tried again and the remaining time is worked
    // out anew.
    int r = ::poll(&pfd, 1, static_cast<int>(left > 100 ? 100 : left));
    // An error or hang-up without writability ends the call with EIO; a time-out or POLLOUT goes
    // back to write.
    if (r > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLOUT)) {
      errno = EIO;
      return false;
    }
  }
  return true;
}

void SerialPort::Drain(int timeout_ms) {
  if (fd_ < 0) return;
  const uint64_t start = MonotonicMs();
  for (;;) {
    int q = 0;
    // Returns once the queue is empty or the count cannot be read.
    if (::ioctl(fd_, TIOCOUTQ, &q) != 0 || q <= 0) return;
    if (MonotonicMs() - start >= uint64_t(timeout_ms)) return;
    ::usleep(1000);
  }
}

bool SerialPort::HungUp() const {
  if (fd_ < 0) return true;
  struct pollfd pfd{fd_, 0, 0};
  // With no events requested, poll still reports POLLHUP, POLLERR and POLLNVAL; a failed poll
  // counts as not hung up.
  if (::poll(&pfd, 1, 0) < 0) return false;
  return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace qk
