#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// A non-blocking IPv4 datagram socket with broadcast allowed. One thread uses
// an object at a time. The service's sockets write trace lines and a network
// snapshot before each bind; the clients' sockets do not.
namespace addrkeeper {

// One datagram of a batch: `buffer` of `capacity` bytes, `size` bytes in it,
// and the peer it came from or goes to.
struct UdpMessage {
  uint8_t* buffer = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;
  // Received: the datagram was longer than the buffer (its bytes are not
  // to be used).
  bool overlong = false;
  sockaddr_in peer{};
};

class CUDPSocket {
 public:
  static constexpr int INVALID_SOCKET = -1;

  explicit CUDPSocket(bool service_trace = false) : m_trace(service_trace) {}
  ~CUDPSocket() { Close(); }
  CUDPSocket(const CUDPSocket&) = delete;
  CUDPSocket& operator=(const CUDPSocket&) = delete;

  // Binds to `bind_address` (dotted text; null: any local address) at
  // `port` (0: a free port). Only when no socket is open. 1, or 0 after
  // closing the socket again when a step fails.
  int CreateSocket(uint16_t port, const char* bind_address = nullptr);

  // One datagram: its size; 0 when none waits; -1 when no socket is open;
  // -4 on any other failure, also for a datagram longer than `size` (it is
  // dropped). The sender comes back as dotted text (16 bytes with the NUL)
  // and a port in host order; either may be null.
  int ReceiveFrom(void* buffer, std::size_t size, char* from_address, uint16_t* from_port);

  // One datagram to a dotted address: 1 when sent, 0 otherwise.
  int SendTo(const char* address, uint16_t port, const void* data, std::size_t length);

  // Datagrams one batch call takes or gives to the system at a time.
  static constexpr int kMaxBatch = 64;

  // The datagrams waiting, up to `count` (at most kMaxBatch), in one
  // system call, each into its slot's buffer with its size and sender: the
  // number received; 0 when none waits; -1 when no socket is open; -4 on
  // any other failure.
  int ReceiveBatch(UdpMessage* slots, int count);
  // Each slot's bytes to its peer, in order, in as few system calls as the
  // system allows; waits for room while the socket's buffer is full. A
  // datagram the system refuses is left out and the rest still go. The
  // number sent.
  int SendBatch(const UdpMessage* slots, int count);

  void Close();

  // Asks for a receive buffer of `bytes` (the system may cap it), so bursts
  // and short stalls of the reading thread lose nothing. True when set.
  bool SetReceiveBuffer(int bytes);

  int Handle() const { return m_socket; }
  bool IsOpen() const { return m_socket != INVALID_SOCKET; }
  // The bound port (for sockets bound to port 0); 0 when none.
  uint16_t LocalPort() const;

 private:
  int Fail(int err);

  int m_socket = INVALID_SOCKET;
  bool m_trace;
};

}  // namespace addrkeeper
