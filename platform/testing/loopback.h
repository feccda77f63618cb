#pragma once
// Loopback TCP peers for tests and benchmarks: 127.0.0.1 only, ephemeral
// ports only.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

namespace qk::testing {

// 127.0.0.1:port.
sockaddr_in LoopbackAddress(uint16_t port);

// The port a socket is bound to (0 when it is not).
uint16_t LocalPort(int fd);

// A port on 127.0.0.1 where nobody listens: bound, then released. `type` is
// SOCK_STREAM or SOCK_DGRAM.
uint16_t FreeLoopbackPort(int type = SOCK_STREAM);

// A port on 127.0.0.1 that stays the holder's for the object's life, for a
// peer that listens, stops and listens again (a terminal between two
// sessions). A port from FreeLoopbackPort is free for anyone until it is
// bound again: a bind to port 0 elsewhere (or a second FreeLoopbackPort)
// may be handed it. Here a socket bound to the port with SO_REUSEADDR, never
// listening, stays open: no bind to port 0 and no outgoing connection gets
// the port and a plain bind to it fails, while listeners that set
// SO_REUSEADDR (as the suite's do) may bind it and listen as often as they
// like. A forked child inherits the hold.
class ReservedLoopbackPort {
 public:
  // `type` is SOCK_STREAM or SOCK_DGRAM.
  explicit ReservedLoopbackPort(int type = SOCK_STREAM);
  ~ReservedLoopbackPort();
  ReservedLoopbackPort(ReservedLoopbackPort&& other) noexcept;
  ReservedLoopbackPort& operator=(ReservedLoopbackPort&& other) noexcept;
  ReservedLoopbackPort(const ReservedLoopbackPort&) = delete;
  ReservedLoopbackPort& operator=(const ReservedLoopbackPort&) = delete;

  // The port, 0 when none could be reserved.
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Who has a UDP socket bound to `port` (on any local address, IPv4 or IPv6):
// process `pid` (a socket among its descriptors), someone else, or nobody.
// For a program that binds a picked UDP port without SO_REUSEADDR, which a
// reservation would block: the test sees whether the program got the port
// or somebody took it first.
enum class PortHolder { kNobody, kProcess, kOther };
PortHolder HolderOfUdpPort(pid_t pid, uint16_t port);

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
