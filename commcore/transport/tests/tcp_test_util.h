#pragma once
// Loopback peers for the TCP transport tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "commcore/comm_context.h"
#include "commcore/transport/ml_tcp_driver.h"

namespace tcptest {

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A TCP listener on 127.0.0.1 at an ephemeral port.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    port_ = LocalPort(fd_);
  }
  ~RawListener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // The next connection, or -1 after ms.
  int Accept(int ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_;
  uint16_t port_;
};

// A port on 127.0.0.1 where nobody listens (bound, then released).
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint16_t port = LocalPort(fd);
  ::close(fd);
  return port;
}

// A blocking client connected to 127.0.0.1:port, or -1.
inline int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void WriteAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t r = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (r <= 0) return;
    off += size_t(r);
  }
}

// Reads exactly n bytes (fewer when the peer closes or ms pass).
inline std::string ReadN(int fd, size_t n, int ms = 5000) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    char buf[4096];
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

// True when the peer closed the connection within ms (EOF or reset).
inline bool SeesClose(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, 0) <= 0;
}

inline std::string Mlsc(const std::string& payload) {
  std::string h = "MLSC";
  uint32_t n = uint32_t(payload.size());
  for (int i = 0; i < 4; ++i) h.push_back(char((n >> (8 * i)) & 0xFF));
  return h + payload;
}

inline int64_t MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// One end of a connection: its own context (and so its own socket driver),
// with listeners on loopback only.
struct Side {
  CommContext ctx;
  Side() { qk::tcp::SocketDriver::Of(ctx).SetAnyAddress("127.0.0.1"); }
  template <class T>
  std::unique_ptr<T> Make(const char* address, int port) {
    CommContext::Scope s(ctx);
    return std::make_unique<T>(address, port);
  }
  qk::tcp::SocketDriver& driver() { return qk::tcp::SocketDriver::Of(ctx); }
};

}  // namespace tcptest
