#pragma once
// Loopback TCP peers for tests and benchmarks: 127.0.0.1 only, ephemeral
// ports only.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace qk::testing {

// 127.0.0.1:port.
sockaddr_in LoopbackAddress(uint16_t port);

// The port a socket is bound to (0 when it is not).
uint16_t LocalPort(int fd);

// A port on 127.0.0.1 where nobody listens: bound, then released. `type` is
// SOCK_STREAM or SOCK_DGRAM.
uint16_t FreeLoopbackPort(int type = SOCK_STREAM);

// A TCP listener on 127.0.0.1 at an ephemeral port, closed when it dies.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection (blocking, close-on-exec), or -1 when none comes
  // within `ms` (a negative `ms` waits for ever).
  int Accept(int ms = 5000);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A blocking TCP client connected to 127.0.0.1:port, or -1.
int ConnectLoopback(uint16_t port);

}  // namespace qk::testing
