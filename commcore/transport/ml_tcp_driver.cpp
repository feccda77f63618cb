#include "commcore/transport/ml_tcp_driver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "commcore/comm_context.h"
#include "platform/tick.h"

namespace qk::tcp {

namespace {

constexpr int kStepMs = 100;       // cancel flags are looked at this often
constexpr int kRoundMs = 1000;     // one connect attempt, listen round or idle second
constexpr long kMaxLingerSeconds = 10;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

constexpr std::size_t kBurstBytes = 60 * 1024;  // held frames go out at this size

thread_local SendBurst* t_burst = nullptr;
thread_local std::vector<SocketDriver*> t_burst_drivers;

}  // namespace

SendBurst::SendBurst() : outer_(t_burst) { t_burst = this; }

SendBurst::~SendBurst() {
  t_burst = outer_;
  if (outer_ != nullptr) return;  // the outermost burst sends
  std::vector<SocketDriver*> drivers;
  drivers.swap(t_burst_drivers);
  for (SocketDriver* d : drivers) d->SendHeld();
}

bool SendBurst::Active() { return t_burst != nullptr; }

void SendBurst::Note(SocketDriver* driver) {
  for (SocketDriver* d : t_burst_drivers)
    if (d == driver) return;
  t_burst_drivers.push_back(driver);
}

void SendBurst::Forget(SocketDriver* driver) {
  auto& v = t_burst_drivers;
  v.erase(std::remove(v.begin(), v.end(), driver), v.end());
}

long MapDriverResult(int result) {
  switch (result) {
    case kDrvOk: return 0;
    case kDrvNotFound: return ml_code::kNotFound;
    case kDrvInUse: return ml_code::kInUse;
    case kDrvCancelled: return ml_code::kCanceled;
    case kDrvTimedOut: return ml_code::kTimeout;
    case kDrvTimeout: return ml_code::kTimeout;
    default: return ml_code::kFailure;
  }
}

bool ParseIPv4(const std::string& text, uint32_t* addr) {
  if (text.empty() || text.size() > 15) return false;
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *addr = a.s_addr;
  return true;
}

bool SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

SocketDriver::SocketDriver() = default;

SocketDriver::~SocketDriver() {
  SendBurst::Forget(this);
  int fd = Take();
  CloseFd(fd);
}

SocketDriver& SocketDriver::Of(CommContext& ctx) { return ctx.Get<SocketDriver>(); }
SocketDriver& SocketDriver::Current() { return Of(CommContext::Current()); }

void SocketDriver::SetDiscoveryFrame(const DiscoveryFrame& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  discovery_ = frame;
}

DiscoveryFrame SocketDriver::discovery_frame() const {
  std::lock_guard<std::mutex> lock(mu_);
  return discovery_;
}

void SocketDriver::SetAnyAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  any_address_ = address;
}

std::string SocketDriver::any_address() const {
  std::lock_guard<std::mutex> lock(mu_);
  return any_address_;
}

void SocketDriver::Install(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  fd_.store(fd);
}

int SocketDriver::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  in_pos_ = in_end_ = 0;  // what was read ahead belonged to this link
  send_buf_.clear();      // and so did frames still held
  return fd_.exchange(-1);
}

SocketDriver::WaitResult SocketDriver::WaitOn(int fd, short events, int ms,
                                              const std::atomic<bool>* also_cancel) {
  uint64_t start = MonotonicMs();
  for (;;) {
    if (Cancelled() || (also_cancel && also_cancel->load())) return kWaitCancelled;
    int64_t left = int64_t(ms) - int64_t(MonotonicMs() - start);
    if (left <= 0) return kIdle;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, int(std::min<int64_t>(left, kStepMs)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (r > 0) {
      if (p.revents & POLLNVAL) return kWaitFailed;
      return kReady;  // errors and hang-ups show up in the call that follows
    }
  }
}

SocketDriver::WaitResult SocketDriver::Wait(short events, int ms, const std::atomic<bool>* also_cancel) {
  int fd = fd_.load();
  if (fd < 0) return kWaitFailed;
  return WaitOn(fd, events, ms, also_cancel);
}

int SocketDriver::Connect(const std::string& address, uint16_t port, bool with_datagram) {
  if (HasSocket()) return kDrvInUse;
  ClearCancel();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  uint32_t addr = 0;
  if (!ParseIPv4(address, &addr)) return kDrvNotFound;
  to.sin_addr.s_addr = addr;

  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (udp < 0) return kDrvNotFound;
  int tcp = -1;
  auto fail = [&](int code) {
    CloseFd(udp);
    CloseFd(tcp);
    return code;
  };

  for (;;) {
    if (counter_.load() <= 0) return fail(Cancelled() ? kDrvCancelled : kDrvNotFound);
    if (Cancelled()) return fail(kDrvCancelled);
    uint64_t start = MonotonicMs();
    if (with_datagram) {
      DiscoveryFrame frame = discovery_frame();
      sockaddr_in d = to;
      d.sin_port = htons(discovery_port());
      ::sendto(udp, frame.data(), frame.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&d), sizeof d);
    }
    if (tcp < 0) {
      tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (tcp < 0) return fail(kDrvNotFound);
    }
    bool linked = false;
    bool failed = false;
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EISCONN) {
      linked = true;
    } else if (errno == EINPROGRESS || errno == EALREADY || errno == EINTR) {
      WaitResult w = WaitOn(tcp, POLLOUT, kRoundMs, nullptr);
      if (w == kWaitFailed) return fail(kDrvSocketError);
      if (w == kReady) {
        // Writable also means "failed": the socket's error tells which.
        if (SocketError(tcp) == 0) linked = true;
        else failed = true;
      }
    } else {
      failed = true;
    }
    if (linked) {
      CloseFd(udp);
      Install(tcp);
      return kDrvOk;
    }
    if (failed) {
      // A refused attempt still takes its second, so attempts (and
      // datagrams) stay one a second; the next attempt needs a new socket.
      CloseFd(tcp);
      while (!Cancelled() && MonotonicMs() - start < uint64_t(kRoundMs)) SleepMs(10);
    }
    counter_.fetch_sub(1);
  }
}

int SocketDriver::Listen(const std::string& address, uint16_t port) {
  if (HasSocket()) return kDrvInUse;
  ClearCancel();
  uint32_t addr = 0;
  if (!ParseIPv4(address, &addr)) return kDrvNotFound;
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) return kDrvNotFound;
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = addr;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(ls, SOMAXCONN) != 0) {
    CloseFd(ls);
    return kDrvSocketError;
  }
  int code;
  for (;;) {
    long c = counter_.load();
    if (c <= 0) {
      code = c == 0 ? kDrvTimeout : (Cancelled() ? kDrvCancelled : kDrvNotFound);
      break;
    }
    if (Cancelled()) {
      code = kDrvCancelled;
      break;
    }
    WaitResult w = WaitOn(ls, POLLIN, kRoundMs, nullptr);
    if (w == kWaitFailed) {
      code = kDrvSocketError;
      break;
    }
    if (w == kReady) {
      int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ::shutdown(ls, SHUT_RDWR);
        CloseFd(ls);
        Install(fd);
        return kDrvOk;
      }
      if (WouldBlock(errno) || errno == ECONNABORTED || errno == EPROTO) continue;
      code = kDrvSocketError;
      break;
    }
    if (w == kIdle) counter_.fetch_sub(1);
  }
  CloseFd(ls);
  return code;
}

bool SocketDriver::Adopt(int fd) {
  if (fd < 0) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_.load() < 0) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      SetNonBlocking(fd);
      fd_.store(fd);
      cancel_.store(false);
      return true;
    }
  }
  // One link at a time: a second socket is not kept, and not leaked.
  ::close(fd);
  return false;
}

void SocketDriver::CloseGracefully() {
  SendHeld();
  int fd = Take();
  if (fd < 0) return;
  ClearCancel();
  SleepMs(10);
  ::shutdown(fd, SHUT_WR);
  // Discard what the peer still sent, without waiting for more.
  uint8_t sink[512];
  while (!Cancelled()) {
    ssize_t r = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (r <= 0) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  long c = counter_.load();
  if (c > 0) {
    // Lets close() wait for unsent data, bounded. No linger of 0, which
    // would reset the connection and throw that data away.
    linger lg{1, int(std::min(c, kMaxLingerSeconds))};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(fd);
}

void SocketDriver::Drop() {
  int fd = Take();
  CloseFd(fd);
}

std::size_t SocketDriver::SendAll(const uint8_t* p, std::size_t n) {
  ClearCancel();
  int fd = fd_.load();
  std::size_t off = 0;
  int would_block_run = 0;
  int steps = 0;
  while (off < n) {
    if (Cancelled() || counter_.load() <= 0) break;
    if (fd < 0) {
      counter_.store(-1);
      break;
    }
    ssize_t r = ::send(fd, p + off, n - off, MSG_NOSIGNAL);
    if (r == 0) {
      counter_.store(-1);
      break;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        counter_.store(-1);
        break;
      }
      if (++would_block_run > 10) {
        counter_.store(-1);
        break;
      }
      // Waits for room in the socket buffer; the moment there is some, the
      // send goes on (a fixed pause here would cap the throughput).
      for (;;) {
        if (Cancelled() || counter_.load() <= 0) break;
        pollfd pf{fd, POLLOUT, 0};
        int pr = ::poll(&pf, 1, kStepMs);
        if (++steps % 10 == 0) counter_.fetch_sub(1);
        if (pr > 0) break;
        if (pr < 0 && errno != EINTR) {
          counter_.store(-1);
          break;
        }
      }
      continue;
    }
    would_block_run = 0;
    off += std::size_t(r);
  }
  return off;
}

std::size_t SocketDriver::Peek(std::size_t max) {
  int fd = fd_.load();
  if (fd < 0 || max == 0) return 0;
  if (ReadAheadLeft() > 0) return std::min(max, ReadAheadLeft());
  uint8_t buf[256];
  std::size_t want = std::min(max, sizeof buf);
  ssize_t r = ::recv(fd, buf, want, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return std::size_t(r);
  if (r < 0 && !WouldBlock(errno)) Drop();  // reset by the peer: the link is gone
  return 0;
}

bool SocketDriver::HasRecvData() {
  if (!send_buf_.empty() && SendBurst::Active()) return ReadAheadLeft() > 0;
  return Peek(1) > 0;
}

bool SocketDriver::PeerClosed() {
  int fd = fd_.load();
  if (fd < 0 || ReadAheadLeft() > 0) return false;
  uint8_t b;
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

long SocketDriver::TakeReadAhead(uint8_t* buf, std::size_t n) {
  const std::size_t k = std::min(n, ReadAheadLeft());
  std::memcpy(buf, in_.data() + in_pos_, k);
  in_pos_ += k;
  return long(k);
}

long SocketDriver::Pull(uint8_t* buf, std::size_t n) {
  if (n == 0) return 0;
  if (ReadAheadLeft() > 0) return TakeReadAhead(buf, n);
  int fd = fd_.load();
  if (fd < 0) return -1;
  if (n >= kReadAhead) return ReadSome(buf, n);
  if (in_.size() < kReadAhead) in_.resize(kReadAhead);
  for (;;) {
    ssize_t r = ::recv(fd, in_.data(), in_.size(), MSG_DONTWAIT);
    if (r > 0) {
      in_pos_ = 0;
      in_end_ = std::size_t(r);
      return TakeReadAhead(buf, n);
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && WouldBlock(errno)) return 0;
    return -1;
  }
}

long SocketDriver::ReadSome(uint8_t* buf, std::size_t n) {
  int fd = fd_.load();
  if (fd < 0) return -1;
  if (n > 0 && ReadAheadLeft() > 0) return TakeReadAhead(buf, n);
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (r > 0) return long(r);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && WouldBlock(errno)) return 0;
    return -1;
  }
}

long SocketDriver::SendFrame(const char* data, long length, long t, std::atomic<bool>& transport_cancel) {
  if (!HasSocket()) return ml_code::kNoLink;
  if (length < 0 || (length > 0 && data == nullptr)) return ml_code::kFailure;
  transport_cancel.store(false);
  SetTimeout(t);
  // Header and payload in one send, behind any frames a burst holds.
  std::vector<uint8_t>& buf = send_buf_;
  const bool held_earlier = !buf.empty();
  uint8_t header[kMlscHeaderSize];
  EncodeMlscHeader(uint32_t(length), header);
  buf.insert(buf.end(), header, header + kMlscHeaderSize);
  if (length > 0) buf.insert(buf.end(), data, data + length);
  if (SendBurst::Active() && buf.size() < kBurstBytes) {
    SendBurst::Note(this);
    return length;
  }
  return SendBuffered(held_earlier, &transport_cancel, length);
}

long SocketDriver::SendHeld() {
  if (send_buf_.empty()) return 0;
  if (!HasSocket()) {
    send_buf_.clear();
    return ml_code::kNoLink;
  }
  return SendBuffered(true, nullptr, 0);
}

// Sends send_buf_ whole. A frame reported as sent earlier (held) that
// cannot go out drops the link, so the peer never sees a gap in the stream.
long SocketDriver::SendBuffered(bool held_earlier, std::atomic<bool>* transport_cancel, long ok_result) {
  const std::size_t n = send_buf_.size();
  std::size_t sent = SendAll(send_buf_.data(), n);
  send_buf_.clear();
  bool whole = sent == n;
  long c = counter_.load();
  const bool broken = !whole && (sent > 0 || held_earlier);
  if ((transport_cancel != nullptr && transport_cancel->load()) || (!whole && Cancelled() && c >= 0)) {
    if (broken) Drop();  // the peer holds half a frame, or misses one
    return ml_code::kCanceled;
  }
  if (c < 0) {
    Drop();
    return ml_code::kLinkDown;
  }
  if (c == 0 && !whole) {
    if (broken) Drop();
    return ml_code::kTimeout;
  }
  return ok_result;
}

long SocketDriver::RecvFrame(char* buffer, long capacity, long t, std::atomic<bool>& transport_cancel) {
  if (!HasSocket()) return ml_code::kNoLink;
  // Frames a burst still holds go out before anything is awaited.
  if (long held = SendHeld(); held < 0) return held;
  if (!HasSocket()) return ml_code::kNoLink;
  transport_cancel.store(false);
  ClearCancel();
  const long count = t < 0 ? kForeverSeconds : t;
  auto cancelled = [&] { return Cancelled() || transport_cancel.load(); };
  // The whole frame must arrive within the time-out, not only each byte
  // within an idle second: a peer trickling bytes cannot hold the link.
  const uint64_t deadline = MonotonicMs() + uint64_t(count > 0 ? count : 0) * 1000;
  auto expired = [&] { return MonotonicMs() >= deadline; };
  auto round_ms = [&] {
    const uint64_t now = MonotonicMs();
    return now >= deadline ? 0 : int(std::min<uint64_t>(kRoundMs, deadline - now));
  };

  // Reads are tried before waiting: a frame already waiting costs no poll.
  // The scanner is fed at most as many bytes as the header still lacks, so
  // no byte of the payload (or of the next frame) is ever taken for it.
  MlscHeaderScanner scanner;
  uint8_t head[kMlscHeaderSize];
  bool wait = false;
  for (bool whole = false; !whole;) {
    if (cancelled()) return ml_code::kCanceled;
    if (expired()) return ml_code::kTimeout;
    if (wait) {
      WaitResult w = Wait(POLLIN, round_ms(), &transport_cancel);
      if (w == kWaitFailed) return ml_code::kFailure;
      if (w == kIdle || w == kWaitCancelled) continue;
    }
    const std::size_t want = kMlscHeaderSize - std::size_t(scanner.matched());
    long r = Pull(head, want);
    if (r == 0) {
      wait = true;
      continue;
    }
    if (r < 0) {
      Drop();
      return ml_code::kLinkDown;
    }
    wait = false;
    for (long i = 0; i < r && !whole; ++i) whole = scanner.Feed(head[i]);
  }

  uint32_t length = scanner.length();
  if (capacity < 0 || length > uint32_t(capacity) || (length > 0 && buffer == nullptr)) {
    Drop();  // the payload is left unread: the stream is out of step
    return ml_code::kLinkDown;
  }
  uint32_t got = 0;
  wait = false;
  while (got < length) {
    if (cancelled() || expired()) break;
    if (wait) {
      WaitResult w = Wait(POLLIN, round_ms(), &transport_cancel);
      if (w == kWaitFailed) {
        Drop();
        return ml_code::kFailure;
      }
      if (w == kIdle || w == kWaitCancelled) continue;
    }
    long r = Pull(reinterpret_cast<uint8_t*>(buffer) + got, length - got);
    if (r < 0) {
      Drop();
      return ml_code::kLinkDown;
    }
    wait = r == 0;
    got += uint32_t(r);
  }
  if (got < length) {
    // Never a short message: drop the link and say why.
    Drop();
    return cancelled() ? ml_code::kCanceled : ml_code::kLinkDown;
  }
  if (cancelled()) return ml_code::kCanceled;
  return long(length);
}

}  // namespace qk::tcp
