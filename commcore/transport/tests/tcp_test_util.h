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
#include "platform/testing/loopback.h"

namespace tcptest {

// The shared loopback tools, under the names these tests use.
inline sockaddr_in Loopback(uint16_t port) { return qk::testing::LoopbackAddress(port); }
using qk::testing::LocalPort;
using RawListener = qk::testing::LoopbackListener;
// A port held for the test's life: the transports' listeners (SO_REUSEADDR)
// bind it as often as they like, nobody else can, and a connection to it
// while nothing listens is refused.
using ReservedPort = qk::testing::ReservedLoopbackPort;
inline int ConnectTo(uint16_t port) { return qk::testing::ConnectLoopback(port); }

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
