#pragma once
// Transports that carry whole messages over TCP in "MLSC" frames, for
// wireless terminals and socket peers.
//
//   ML_IrDA        (kind 9)  Connect: discovery datagram + connect;
//                            Sniff: listen on address:port
//   ML_FastLan     (kind 5)  as ML_IrDA
//   ML_FastLanCl   (kind 10) Sniff connects out, without datagram
//   ML_FastLanSv   (kind 4)  Connect listens on every interface
//   ML_FastLanSv2  (kind 11) Sniff waits for a socket accepted elsewhere and
//                            handed over with StartLanSv
//
// Each transport works through the socket driver of the CommContext that
// was current when it was built (that context must outlive it); a
// connection holds one TCP link at a time.
// Cancel() and StartLanSv() may be called from another thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "commcore/qkcomm_records.h"
#include "commcore/transport/middle_layer.h"

namespace qk::tcp {
class SocketDriver;
}

class QK_EXPORT ML_IrDA : public MiddleLayer {
 public:
  ML_IrDA(const char* address, int port);
  ~ML_IrDA() override;
  ML_IrDA(const ML_IrDA&) = delete;
  ML_IrDA& operator=(const ML_IrDA&) = delete;

  void Finalizer() override;
  void Reset() override;
  long Connect(long timeout) override;
  long Sniff(long timeout) override;
  long IsConnect() override;
  long Disconnect(long timeout) override;
  long Recv(char* buffer, long capacity, long timeout) override;
  long Send(const char* data, long length, long timeout) override;
  long HasRecvData() override;
  void Cancel() override;
  uint16_t GetMaxSendSize() override { return 2048; }
  uint16_t GetExpectedBaudRate() override { return 15; }
  // Only prepares the discovery datagram (code 5, kind, id, ~id) that the
  // next connect sends; always -5, so the client connects next.
  long PreConnect(uint16_t* id, _HTVersionInfo& info, discovery_flg_t kind,
                  unsigned long timeout) override;
  long PreConnect(uint16_t* id, int discovery_only, unsigned long timeout) override;
  long PreSniff() override { return ml_code::kTimeout; }
  void Rotate() override {}
  // Waits up to 3 s for Sniff to be waiting for a socket, then adopts it;
  // a socket nobody waits for (or one offered while a link exists) is closed.
  void StartLanSv(unsigned long socket) override;
  // Waits while t > 0 and not cancelled for the driver to hold a socket: 0,
  // then -4 when cancelled, else -5.
  long WaitLanSv(long timeout) override;

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  bool waiting_for_socket() const { return waiting_.load(); }
  qk::tcp::SocketDriver& driver() { return *driver_; }

 protected:
  // How each kind builds its link.
  long ConnectOut(long timeout, bool with_datagram);
  long ListenOn(const std::string& address, long timeout);

  std::string address_;  // dotted IPv4, at most 15 characters
  int port_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> waiting_{false};  // Sniff waits for a handed-over socket
  std::mutex handover_mu_;            // adoption and the end of the wait exclude each other

 private:
  qk::tcp::SocketDriver* driver_;
  _HTVersionInfo version_{};
};

class QK_EXPORT ML_FastLan : public ML_IrDA {
 public:
  using ML_IrDA::ML_IrDA;
};

class QK_EXPORT ML_FastLanCl : public ML_IrDA {
 public:
  using ML_IrDA::ML_IrDA;
  long Sniff(long timeout) override;
};

class QK_EXPORT ML_FastLanSv : public ML_IrDA {
 public:
  using ML_IrDA::ML_IrDA;
  long Connect(long timeout) override;
};

class QK_EXPORT ML_FastLanSv2 : public ML_IrDA {
 public:
  using ML_IrDA::ML_IrDA;
  long Sniff(long timeout) override;
};

// Factory makers for kinds 9, 5, 10, 4 and 11: address text and TCP port of
// the descriptor.
std::unique_ptr<MiddleLayer> MakeIrDA(const QKCOMM_ChannelInfo& info);
std::unique_ptr<MiddleLayer> MakeFastLan(const QKCOMM_ChannelInfo& info);
std::unique_ptr<MiddleLayer> MakeFastLanCl(const QKCOMM_ChannelInfo& info);
std::unique_ptr<MiddleLayer> MakeFastLanSv(const QKCOMM_ChannelInfo& info);
std::unique_ptr<MiddleLayer> MakeFastLanSv2(const QKCOMM_ChannelInfo& info);
