/*
 * Gives the link layer a port-independent driver: baud-code tables, a byte dump file, and public
 * calls wrapping a subclass's Port* hooks. Each public call first takes the Busy lock; when it is
 * not gained within busy_timeout_ms_, the call fails or does nothing. Outgoing bytes collect in
 * sendbuf_ and reach the port only at Flush or when SendBufferLimit is reached. closed_ marks a
 * logical close that Revive or OnOpened ends while the port object may stay open.
 */
#include "commcore/link/link_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/paths.h"
#include "platform/tick.h"

namespace qk::link {

// Codes outside 0-9 give 0.
uint32_t BaudOfCode(int code) {
  static const uint32_t kTable[10] = {2400, 9600, 19200, 38400, 57600, 115200, 576000, 921600, 4156250, 230400};
  return code >= 0 && code <= 9 ? kTable[code] : 0;
}

// Rates without a case, 115200 and 576000 among them, give code 5.
int CodeOfOpenSpeed(uint32_t baud) {
  switch (baud) {
    case 2400: return 0;
    case 9600: return 1;
    case 19200: return 2;
    case 38400: return 3;
    case 57600: return 4;
    case 230400: return 9;
    case 921600: return 7;
    case 4156250: return 8;
    default: return 5;
  }
}

// ---------------------------------------------------------------- dump

ByteDump::ByteDump(std::string folder) : folder_(std::move(folder)) {}

ByteDump::~ByteDump() {
  if (f_) std::fclose(f_);
}

// The file is tried once per object: after a failure tried_ keeps dumping off. The folder must
// already exist. The separator line is written only when the first dump is a send.
bool ByteDump::Ensure(bool sending) {
  if (f_) return true;
  if (tried_) return false;
  tried_ = true;
  std::string dir = folder_.empty() ? paths::Join(paths::DataFolder(), "_dump") : folder_;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  int fd = ::open(paths::Join(dir, "dump.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  f_ = ::fdopen(fd, "a");
  if (!f_) {
    ::close(fd);
    return false;
  }
  if (sending) {
    std::fputs("\n\n****************************************\n\n", f_);
    std::fflush(f_);
  }
  return true;
}

void ByteDump::Send(uint32_t tick, uint32_t took_ms, const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Ensure(true)) return;
  std::fprintf(f_, "[%010d][%04d]SendLen:%d data=", int32_t(tick), int32_t(took_ms), int(n));
  for (size_t i = 0; i < n; ++i) std::fprintf(f_, "%02x ", p[i]);
  std::fprintf(f_, "[%010d]\n", int32_t(GetTickCount32()));
  std::fflush(f_);
}

void ByteDump::Recv(uint32_t tick, const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Ensure(false)) return;
  std::fprintf(f_, "[%010d]ReadLen:%d data=", int32_t(tick), int(n));
  for (size_t i = 0; i < n; ++i) std::fprintf(f_, "%02x ", p[i]);
  std::fprintf(f_, "[%010d]\n", int32_t(GetTickCount32()));
  std::fflush(f_);
}

// ---------------------------------------------------------------- driver

LinkDriver::Busy::Busy(LinkDriver& d) : d_(d) {
  // A timed lock: held_ false tells the calling method to give up.
  held_ = d_.busy_.try_lock_for(std::chrono::milliseconds(d_.busy_timeout_ms_));
}

LinkDriver::Busy::~Busy() {
  if (held_) d_.busy_.unlock();
}

LinkDriver::LinkDriver() : dump_(std::make_unique<ByteDump>()) { sendbuf_.reserve(2100); }

LinkDriver::~LinkDriver() = default;

// The new dump opens its file lazily on the next send or receive.
void LinkDriver::SetDumpFolder(const std::string& folder) { dump_ = std::make_unique<ByteDump>(folder); }

// Meant to run after a subclass opens its port; kNoBaudCode makes the next SetBaudCode apply any
// code.
void LinkDriver::OnOpened() {
  closed_ = false;
  baud_code_ = kNoBaudCode;
  sending_ = false;
  sendbuf_.clear();
}

bool LinkDriver::IsOpen() {
  Busy b(*this);
  return b.held() && !closed_ && PortOpen();
}

void LinkDriver::Close() {
  Busy b(*this);
  if (!b.held() || closed_) return;
  closed_ = true;
  if (PortOpen()) PortClose();
  sendbuf_.clear();
  sending_ = false;
}

void LinkDriver::Revive() {
  Busy b(*this);
  if (!b.held()) return;
  closed_ = false;
  if (PortOpen()) PortPurge();
  sending_ = false;
  sendbuf_.clear();
}

int LinkDriver::InputCount() {
  Busy b(*this);
  if (!b.held() || closed_ || !PortOpen()) return 0;
  int n = PortInputCount();
  // Caps the count at MaxBatch, so a reader never asks for more than one batch.
  return n > int(MaxBatch()) ? int(MaxBatch()) : n;
}

// Reads until n bytes or PortRead returns 0; an error after some bytes returns those bytes, and
// only an error before any byte gives -1.
long LinkDriver::Read(uint8_t* buf, size_t n) {
  Busy b(*this);
  if (!b.held() || closed_ || !PortOpen()) return -1;
  size_t got = 0;
  while (got < n) {
    long r = PortRead(buf + got, n - got);
    if (r < 0) {
      if (got) break;
      return -1;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  if (got) dump_->Recv(GetTickCount32(), buf, got);
  return long(got);
}

bool LinkDriver::PutByte(uint8_t b) { return PutBytes(&b, 1); }

bool LinkDriver::PutBytes(const uint8_t* p, size_t n) {
  Busy b(*this);
  if (!b.held()) return false;
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    // Flushing before appending keeps each write at SendBufferLimit bytes or fewer; a failed flush
    // makes the result false but buffering goes on.
    if (sendbuf_.size() >= SendBufferLimit()) ok = FlushLocked() && ok;
    sendbuf_.push_back(p[i]);
  }
  return ok;
}

bool LinkDriver::FlushLocked() {
  bool ok = true;
  if (!sendbuf_.empty()) {
    // On a closed port the buffered bytes are dropped and false returned.
    if (closed_ || !PortOpen()) {
      ok = false;
    } else {
      uint32_t t0 = GetTickCount32();
      ok = PortWrite(sendbuf_.data(), sendbuf_.size());
      // The dump records the bytes even when the write failed.
      dump_->Send(t0, GetTickCount32() - t0, sendbuf_.data(), sendbuf_.size());
    }
    sendbuf_.clear();
    if (ok && !closed_ && PortOpen()) PortDrain();
  }
  // Clears the flag SetSending raised, whether or not there was anything to write.
  sending_ = false;
  return ok;
}

bool LinkDriver::Flush() {
  Busy b(*this);
  if (!b.held()) return false;
  return FlushLocked();
}

int LinkDriver::ReadyToRead() {
  Busy b(*this);
  if (!b.held()) return -1;
  if (closed_ || !PortOpen()) return -1;
  // -2 while SetSending(true) is in force, i.e. during a framed write.
  if (sending_) return -2;
  if (PortInputCount() <= 0) return -3;
  return 0;
}

void LinkDriver::WaitInput(int ms) {
  int fd = -1;
  {
    Busy b(*this);
    if (b.held() && !closed_ && PortOpen()) fd = PortFd();
  }
  if (fd < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  struct pollfd pfd{fd, POLLIN, 0};
  // A hung-up or failed descriptor makes poll return at once, so the sleep keeps a polling loop
  // from spinning.
  if (::poll(&pfd, 1, ms) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)))
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // no busy loop on a dead port
}

void LinkDriver::SetSending(bool on) { sending_ = on; }

void LinkDriver::SetBaudCode(int code) {
  Busy b(*this);
  if (!b.held() || closed_ || !PortOpen()) return;
  // A code already in force is not applied again.
  if (code < 0 || code > 9 || code == baud_code_) return;
  PortSetBaud(code);
  baud_code_ = code;
}

void LinkDriver::Reopen() {
  Busy b(*this);
  // Only at a high-speed code: the port is reopened and the same code applied again.
  if (!b.held() || closed_ || !IsHighSpeedCode(baud_code_)) return;
  int code = baud_code_;
  if (PortReopen()) {
    baud_code_ = kNoBaudCode;
    PortSetBaud(code);
    baud_code_ = code;
  }
}

bool LinkDriver::HungUp() {
  Busy b(*this);
  if (!b.held() || closed_ || !PortOpen()) return false;
  return PortHungUp();
}

void LinkDriver::Purge() {
  Busy b(*this);
  if (b.held() && !closed_ && PortOpen()) PortPurge();
}

void LinkDriver::SetDiscoveryFrame(const uint8_t frame[8]) {
  for (int i = 0; i < 8; ++i) discovery_[i] = frame[i];
}

// The 8 stored bytes go out as one flushed write.
bool LinkDriver::WriteDiscoveryFrame() {
  if (!PutBytes(discovery_, 8)) return false;
  return Flush();
}

}  // namespace qk::link
