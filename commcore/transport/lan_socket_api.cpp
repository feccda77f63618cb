/*
 * Exported listen and accept functions over IPv4 TCP sockets. CreateListenSocket binds the
 * driver's any-address. AcceptSocket waits 100 ms with poll and then accepts. Each descriptor
 * either function returns is first moved off the numbers callers read as results. The driver's
 * cancel flag, set by SetLanCancel, only changes what an empty wait returns.
 */
#include "commcore/transport/lan_socket_api.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commcore/transport/ml_tcp_driver.h"

namespace {

constexpr int kAcceptWaitMs = 100;

// Moves a descriptor off the numbers that mean a result. -1 when that fails
// (the descriptor is closed).
int AwayFromResults(int fd) {
  // Example: descriptor 1 is copied to the lowest free number from 3, and kAcceptCancelled to one
  // above it. The loop runs again if the copy still lands on a result number. A failed copy gives
  // -1, which ends the loop.
  while (fd >= 0 && (fd <= 2 || fd == kAcceptCancelled)) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, fd <= 2 ? 3 : kAcceptCancelled + 1);
    ::close(fd);
    fd = moved;
  }
  return fd;
}

}  // namespace

QK_EXTERN_C int CreateListenSocket(const char* address, int port) {
  (void)address;
  uint32_t any = 0;
  // The address text is not used. The driver's any-address chooses the interface, and an address
  // that does not parse counts as no socket created.
  if (!qk::tcp::ParseIPv4(qk::tcp::SocketDriver::Current().any_address(), &any))
    return kListenSocketNotCreated;
  int fd = AwayFromResults(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) return kListenSocketNotCreated;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = any;
  // The port range is checked only after the socket exists, so an out-of-range port closes it and
  // reports a bind failure.
  if (port < 0 || port > 0xFFFF || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return kListenSocketBindFailed;
  }
  return fd;
}

QK_EXTERN_C int AcceptSocket(int listen_socket, int port, uint32_t* peer_address, uint16_t* peer_port) {
  (void)port;
  if (listen_socket < 0) return kAcceptWaitFailed;
  pollfd p{listen_socket, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, kAcceptWaitMs);
  } while (r < 0 && errno == EINTR);
  // POLLNVAL means the descriptor passed in is not open.
  if (r < 0 || (r > 0 && (p.revents & POLLNVAL))) return kAcceptWaitFailed;
  auto none = [] { return qk::tcp::SocketDriver::Current().Cancelled() ? kAcceptCancelled : kAcceptNone; };
  if (r == 0) return none();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(listen_socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    // The connection went away between the wait and the accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
        errno == EPROTO)
      return none();
    return kAcceptFailed;
  }
  fd = AwayFromResults(fd);
  if (fd < 0) return kAcceptFailed;
  if (peer_address) *peer_address = peer.sin_addr.s_addr;
  // The peer's port is stored as received, still in network byte order, like the address.
  if (peer_port) *peer_port = peer.sin_port;
  return fd;
}

QK_EXTERN_C int CloseListenSocket(int socket) {
  ::shutdown(socket, SHUT_RDWR);
  return ::close(socket);
}

QK_EXTERN_C int CloseAcceptSocket(int socket) { return ::close(socket); }

QK_EXTERN_C void SetLanCancel(void) { qk::tcp::SocketDriver::Current().Cancel(); }
