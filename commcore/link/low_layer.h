#pragma once
// The link frame protocol: builds and sends link frames through the byte
// framing and parses every frame it delivers, handing the events to the
// connection state machine. Holds the link's serial settings and the one
// receive slot for an I0 payload.
//
// Frame: own address (1 primary, 2 secondary), control byte, frame bytes.
#include <cstdint>
#include <functional>
#include <vector>

#include "commcore/link/byte_framing.h"

class ML_SioState;

namespace qk::link {

class LinkDriver;

// Control bytes.
enum : uint8_t {
  kCtlI0 = 0x00,
  kCtlI1 = 0x10,
  kCtlRNR = 0x50,
  kCtlREJ = 0x90,
  kCtlRR = 0xB0,
  kCtlRER = 0xD0,
  kCtlDISC = 0x35,  // RD when sent by the secondary
  kCtlUA = 0x37,
  kCtlSNRM = 0x39,
  kCtlRST = 0x75,
  kCtlFRMR = 0x79,
  kCtlReqCHBR = 0x73,
  kCtlResCHBR = 0x77,
};

constexpr long kMaxI0Data = 0x8000;
constexpr long kMaxLinkMessage = 0x7FF0;

}  // namespace qk::link

class LowLayer {
 public:
  explicit LowLayer(qk::link::LinkDriver* driver);
  LowLayer(const LowLayer&) = delete;
  LowLayer& operator=(const LowLayer&) = delete;

  // Serial settings of the link.
  uint32_t open_speed = 115200;
  int expected_baud = 5;
  bool chbr_requested = false;
  bool chbr_in_progress = false;
  uint16_t com_port = 0;
  bool usb_vcom = false;

  // The state machine that receives the events; clears the baud-change marks.
  void Register(ML_SioState* sm);
  void SetOwnAddress(uint8_t a) { own_address_ = a; }
  uint8_t own_address() const { return own_address_; }

  // Empties the receive slot, starts the framing with this dispatcher, sets
  // the code of the open speed, a preamble of 5 and resets the buffer.
  // 0 or -2.
  int StartLink();
  // Framing off, port closed.
  void Stop();
  // After a failed retry interval: a high-speed port is reopened, and the
  // USB presence test is not made any more.
  void ReopenAfterRetry();
  // One poll cycle of the framing.
  void Poll() { framing_.Poll(); }
  bool WriteDiscoveryFrame();

  bool HasPayload() const { return slot_len_ > 0; }
  long PayloadLength() const { return slot_len_; }
  // Copies the waiting payload and empties the slot: its length, or -2 (the
  // payload stays) when `capacity` cannot hold it.
  long TakePayload(char* buffer, long capacity);

  // I0 with `length` data bytes: the count, or -2 for a length outside
  // 0..0x8000 or a failed write.
  long SendI0(uint8_t control, const char* data, long length);
  void SendI1(uint8_t n) { SendShort(uint8_t(qk::link::kCtlI1 | n)); }
  void SendRR(uint8_t n) { SendShort(uint8_t(qk::link::kCtlRR | n)); }
  void SendRER(uint8_t n) { SendShort(uint8_t(qk::link::kCtlRER | n)); }
  void SendRNR(uint8_t n) { SendShort(uint8_t(qk::link::kCtlRNR | n)); }
  void SendREJ(uint8_t n) { SendShort(uint8_t(qk::link::kCtlREJ | n)); }
  void SendSNRM() { SendShort(qk::link::kCtlSNRM); }
  void SendUA() { SendShort(qk::link::kCtlUA); }
  void SendFRMR() { SendShort(qk::link::kCtlFRMR); }
  void SendDISC() { SendShort(qk::link::kCtlDISC); }
  void SendRD() { SendShort(qk::link::kCtlDISC); }
  void SendRST() { SendShort(qk::link::kCtlRST); }
  void SendReqCHBR(uint8_t code);
  // Sends the answer, then switches the local port to the code.
  void SendResCHBR(uint8_t code);
  // Switches the local port (driver) and the framing to a baud code.
  void SetPortBaud(uint8_t code);

  uint16_t MaxSendSize() const { return open_speed == 9600 ? 256 : uint16_t(qk::link::kMaxLinkMessage); }

  // Link-down condition: the USB virtual COM device vanished (while the
  // presence test runs) or the port reports a hang-up.
  bool LinkDown();
  // How the presence of the USB virtual COM device is tested (default: yes).
  void SetPresenceTest(std::function<bool()> present) { present_ = std::move(present); }

  qk::link::ByteFraming& framing() { return framing_; }
  qk::link::LinkDriver* driver() { return driver_; }

  // The dispatcher (public for framing-level tests).
  void OnFrame(int desc, int status, int length, const uint8_t* frame);

 private:
  void SendShort(uint8_t control);
  bool Write(const uint8_t* f, size_t n) { return framing_.WriteFrame(f, n); }

  qk::link::LinkDriver* driver_;
  qk::link::ByteFraming framing_;
  ML_SioState* sm_ = nullptr;
  uint8_t own_address_ = 0;
  std::vector<char> slot_;
  long slot_len_ = 0;
  std::function<bool()> present_;
};
