/*
 * Wraps one IPv4 datagram socket through POSIX calls. CreateSocket opens, binds, and turns on
 * non-blocking mode and broadcast; any failed step goes through Fail, which closes the descriptor,
 * so the object can be created again. The receive calls return 0 instead of blocking when nothing
 * waits, so callers wait on Handle() first. Trace lines and the network snapshot are written only
 * when m_trace was set at construction.
 */
#include "addrkeeper/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "addrkeeper/service_log.h"

namespace addrkeeper {

// Uses m_trace, so it works only inside members. The do/while keeps it a single statement after an
// if.
#define TRACE(...)                                \
  do {                                            \
    if (m_trace) WriteServiceLog(__VA_ARGS__);    \
  } while (0)

// Returns 0 so that each failing step can end with `return Fail(err)`.
int CUDPSocket::Fail(int err) {
  TRACE("[CUDPSocket::CreateSocket] error code = %d", err);
  Close();
  return 0;
}

int CUDPSocket::CreateSocket(uint16_t port, const char* bind_address) {
  TRACE("[CUDPSocket::CreateSocket] call");
  // An open socket is never replaced; Close must come first.
  if (m_socket != INVALID_SOCKET) {
    TRACE("[CUDPSocket::CreateSocket] m_socket is not INVALID_SOCKET");
    return 0;
  }
  m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) {
    int err = errno;
    m_socket = INVALID_SOCKET;
    TRACE("[CUDPSocket::CreateSocket] socket failed(%d)", err);
    return Fail(err);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Any local address unless `bind_address` is given. Text that is not dotted IPv4 fails with
  // EINVAL and closes the socket.
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind_address && ::inet_pton(AF_INET, bind_address, &sa.sin_addr) != 1) {
    TRACE("[CUDPSocket::CreateSocket] bind failed(%d)", EINVAL);
    return Fail(EINVAL);
  }
  TRACE("[CUDPSocket::CreateSocket] bind param : port = %d", int(port));
  // The snapshot is taken before bind, so the log shows what held a port when bind fails.
  if (m_trace) DumpNetstat();
  if (::bind(m_socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    TRACE("[CUDPSocket::CreateSocket] bind failed(%d)", err);
    return Fail(err);
  }
  int on = 1;
  // Non-blocking mode is what makes SendBatch see EAGAIN instead of waiting inside sendmmsg.
  if (::ioctl(m_socket, FIONBIO, &on) != 0) {
    int err = errno;
    TRACE("[CUDPSocket::CreateSocket] ioctlsocket failed(%d)", err);
    return Fail(err);
  }
  if (::setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    int err = errno;
    TRACE("[CUDPSocket::CreateSocket] setsockopt failed(%d)", err);
    return Fail(err);
  }
  return 1;
}

int CUDPSocket::ReceiveFrom(void* buffer, std::size_t size, char* from_address, uint16_t* from_port) {
  if (m_socket == INVALID_SOCKET) return -1;
  sockaddr_in sa{};
  iovec iov{buffer, size};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  // With MSG_TRUNC a datagram socket returns the datagram's full length, so a 600-byte datagram
  // into a 512-byte buffer gives n = 600. A call cut off by a signal is retried.
  do n = ::recvmsg(m_socket, &msg, MSG_TRUNC | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -4;
  // An over-long datagram is refused as a whole, as Windows does.
  if ((msg.msg_flags & MSG_TRUNC) || std::size_t(n) > size) return -4;
  if (from_address) {
    // `from_address` must hold INET_ADDRSTRLEN (16) bytes. If conversion fails it is left empty.
    if (!::inet_ntop(AF_INET, &sa.sin_addr, from_address, INET_ADDRSTRLEN)) from_address[0] = '\0';
  }
  if (from_port) *from_port = ntohs(sa.sin_port);
  return int(n);
}

int CUDPSocket::SendTo(const char* address, uint16_t port, const void* data, std::size_t length) {
  if (m_socket == INVALID_SOCKET) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // A null or non-dotted address sends nothing.
  if (!address || ::inet_pton(AF_INET, address, &sa.sin_addr) != 1) return 0;
  ssize_t n;
  do n = ::sendto(m_socket, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  while (n < 0 && errno == EINTR);
  // Only a datagram sent whole counts.
  return n == ssize_t(length) ? 1 : 0;
}

int CUDPSocket::ReceiveBatch(UdpMessage* slots, int count) {
  if (m_socket == INVALID_SOCKET) return -1;
  // The local arrays hold kMaxBatch entries, so 100 asked gives at most 64 read.
  if (count > kMaxBatch) count = kMaxBatch;
  if (count <= 0) return 0;
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  for (int i = 0; i < count; ++i) {
    iov[i] = {slots[i].buffer, slots[i].capacity};
    msgs[i] = mmsghdr{};
    // Each sender's address is written straight into its slot. Slots past the returned count are
    // not touched.
    msgs[i].msg_hdr.msg_name = &slots[i].peer;
    msgs[i].msg_hdr.msg_namelen = sizeof slots[i].peer;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do n = ::recvmmsg(m_socket, msgs, unsigned(count), MSG_DONTWAIT, nullptr);
  while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -4;
  for (int i = 0; i < n; ++i) {
    // An over-long datagram is refused as a whole, as Windows does.
    slots[i].overlong = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    // Without MSG_TRUNC in the call flags, msg_len is the number of bytes copied, so an over-long
    // datagram shows only through `overlong`.
    slots[i].size = msgs[i].msg_len;
  }
  return n;
}

int CUDPSocket::SendBatch(const UdpMessage* slots, int count) {
  if (m_socket == INVALID_SOCKET) return 0;
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  int sent = 0;
  int at = 0;
  int full = 0;  // consecutive rounds without room
  while (at < count) {
    // Chunks of at most kMaxBatch: 150 datagrams go as 64, 64 and 22, less when the system takes
    // only part of a chunk.
    const int n = count - at < kMaxBatch ? count - at : kMaxBatch;
    for (int i = 0; i < n; ++i) {
      const UdpMessage& m = slots[at + i];
      iov[i] = {m.buffer, m.size};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&m.peer);
      msgs[i].msg_hdr.msg_namelen = sizeof m.peer;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = ::sendmmsg(m_socket, msgs, unsigned(n), MSG_NOSIGNAL);
    // sendmmsg may take fewer than `n`; `at` moves past only those, and the rest go in the next
    // round.
    if (r > 0) {
      sent += r;
      at += r;
      full = 0;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // Up to 10 rounds in a row of a 10 ms wait for room, about 100 ms. `full` is reset only by a
    // send that succeeds, so after 10 waits each further EAGAIN skips a datagram at once.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && full < 10) {
      // The send buffer is full: wait a little for room, then go on.
      ++full;
      pollfd p{m_socket, POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    // Also reached when sendmmsg returns 0 or fails with any other error: the datagram at `at` is
    // skipped.
    ++at;  // this one is refused (or no room came): the rest still go
  }
  return sent;
}

bool CUDPSocket::SetReceiveBuffer(int bytes) {
  if (m_socket == INVALID_SOCKET) return false;
  // The forced form passes the system cap when the daemon may do so.
  if (::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return true;
  return ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

void CUDPSocket::Close() {
  if (m_socket != INVALID_SOCKET) {
    ::close(m_socket);
    m_socket = INVALID_SOCKET;
  }
}

uint16_t CUDPSocket::LocalPort() const {
  if (m_socket == INVALID_SOCKET) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Reports the port the system picked when the socket was bound to port 0.
  if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace addrkeeper
