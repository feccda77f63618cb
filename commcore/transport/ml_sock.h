#pragma once
// The link protocol over TCP: LAN communication units.
//
//   ML_Sock  the serial transport's link (framing, frames, state machine) on
//            a TCP socket: OpenForConnect connects to address:port without a
//            datagram, OpenForSniff listens on every interface at port.
//   ML_Lan   (kind 3) an ML_Sock that always calls the unit, also when the
//            PC waits for the terminal; discovery runs over the stream.
//
// The socket is the link socket of the CommContext current when the
// transport was built (one TCP link per connection; the context must
// outlive the transport).
#include <cstdint>
#include <memory>
#include <string>

#include "commcore/qkcomm_records.h"
#include "commcore/transport/ml_sio.h"

namespace qk::tcp {
class SocketDriver;
}

class QK_EXPORT ML_Sock : public ML_Sio {
 public:
  ML_Sock(const char* address, int port);
  ~ML_Sock() override;

  // Cancels the socket driver's wait, then the state machine's.
  void Cancel() override;
  uint16_t GetExpectedBaudRate() override { return 5; }
  // Sets the counter to t and listens on every interface at the port.
  long OpenForSniff(int unused, long timeout) override;
  // Sets the counter to t and connects to address:port, without datagram.
  long OpenForConnect(int unused, long timeout) override;

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  qk::tcp::SocketDriver& socket_driver() { return *sock_; }

 protected:
  // After an open: driver result -> transport code; a link opened runs at
  // open speed 0 (largest messages, framing at code 5).
  long Opened(int driver_result);

 private:
  std::string address_;
  int port_;
  qk::tcp::SocketDriver* sock_;
};

class QK_EXPORT ML_Lan : public ML_Sock {
 public:
  using ML_Sock::ML_Sock;
  // A LAN unit is always called by the PC.
  long OpenForSniff(int unused, long timeout) override { return OpenForConnect(unused, timeout); }
};

// Factory maker for kind 3: address text and TCP port of the descriptor.
std::unique_ptr<MiddleLayer> MakeLan(const QKCOMM_ChannelInfo& info);
