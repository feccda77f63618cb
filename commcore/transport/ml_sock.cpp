/*
 * Runs the serial transport's link over the current context's TCP socket. SockLinkDriver adapts
 * the socket driver as the byte port under ML_Sio's framing, and ML_Sock opens that socket by
 * listening or connecting. The transport and its link driver share one SocketDriver, taken from
 * the current CommContext at construction. After a successful open, Opened clears the driver's
 * closed condition and sets open speed 0, then maps the driver result to a transport code.
 */
#include "commcore/transport/ml_sock.h"

#include "commcore/link/link_driver.h"
#include "commcore/transport/ml_tcp_driver.h"

namespace {

// The link driver in socket mode: the byte port is the connection's link
// socket.
class SockLinkDriver : public qk::link::LinkDriver {
 public:
  explicit SockLinkDriver(qk::tcp::SocketDriver* sock) : sock_(sock) {}

  bool IsSocket() const override { return true; }
  size_t MaxBatch() const override { return 256; }
  size_t SendBufferLimit() const override { return 2100; }
  // A fresh socket ends the closed condition left by the last close.
  void Opened() { OnOpened(); }

 protected:
  bool PortOpen() const override { return sock_->HasSocket(); }
  void PortClose() override { sock_->CloseGracefully(); }
  int PortInputCount() override { return int(sock_->Peek(MaxBatch())); }
  long PortRead(uint8_t* buf, size_t n) override { return sock_->ReadSome(buf, n); }
  // A short count from SendAll (cancel, time-out or broken socket) makes the write fail.
  bool PortWrite(const uint8_t* p, size_t n) override { return sock_->SendAll(p, n) == n; }
  // A peer that closed its side with nothing left to read is gone.
  bool PortHungUp() override { return sock_->PeerClosed(); }
  int PortFd() const override { return sock_->fd(); }

 private:
  qk::tcp::SocketDriver* sock_;
};

}  // namespace

// A null address becomes empty text, which ParseIPv4 rejects, so connecting yields kNotFound.
ML_Sock::ML_Sock(const char* address, int port)
    : ML_Sio(uint16_t(port), SioEnvironment{},
             std::make_unique<SockLinkDriver>(&qk::tcp::SocketDriver::Current())),
      address_(address ? std::string(address).substr(0, 15) : std::string()),
      port_(port),
      sock_(&qk::tcp::SocketDriver::Current()) {}

ML_Sock::~ML_Sock() = default;

void ML_Sock::Cancel() {
  sock_->Cancel();
  ML_Sio::Cancel();
}

long ML_Sock::Opened(int driver_result) {
  if (driver_result == qk::tcp::kDrvOk) {
    static_cast<SockLinkDriver&>(driver()).Opened();
    link().open_speed = 0;
  }
  return qk::tcp::MapDriverResult(driver_result);
}

long ML_Sock::OpenForSniff(int, long timeout) {
  sock_->SetTimeout(timeout);
  // Listen counts down one idle second at a time, so a time-out of 3 ends with kDrvTimeout after
  // about three seconds.
  return Opened(sock_->Listen(sock_->any_address(), uint16_t(port_)));
}

long ML_Sock::OpenForConnect(int, long timeout) {
  sock_->SetTimeout(timeout);
  return Opened(sock_->Connect(address_, uint16_t(port_), false));
}

std::unique_ptr<MiddleLayer> MakeLan(const QKCOMM_ChannelInfo& info) {
  return std::make_unique<ML_Lan>(GetText(info.info.ipaddr).c_str(), int(info.info.port));
}
