/*
 * Turns calls of the state machine into link frames and frames from the byte framing into
 * state-machine events. Each Send method builds the own address and a control byte, plus a
 * big-endian length and data for I0 or a length byte and a code for the baud-change frames, and
 * hands the bytes to the framing's WriteFrame. The framing calls OnFrame for each received frame.
 * OnFrame releases the frame's descriptor on every path, filters it by status and address, and
 * dispatches it by control byte. I0 data is copied into the single slot, which TakePayload later
 * empties; frames that arrive before Register are dropped.
 */
#include "commcore/link/low_layer.h"

#include <cstring>

#include "commcore/link/link_driver.h"
#include "commcore/link/ml_sio_state.h"

using namespace qk::link;

// The slot gets room for kMaxI0Data bytes up front, so OnFrame can copy any accepted payload (up
// to 0x8000 bytes) without resizing it.
LowLayer::LowLayer(LinkDriver* driver) : driver_(driver), framing_(driver), slot_(size_t(kMaxI0Data)) {}

void LowLayer::Register(ML_SioState* sm) {
  sm_ = sm;
  chbr_requested = false;
  chbr_in_progress = false;
}

int LowLayer::StartLink() {
  // Emptied before the framing restarts, so a payload left from an earlier link is never handed
  // out on the new one.
  slot_len_ = 0;
  int r = framing_.Start([this](int d, int s, int l, const uint8_t* f) { OnFrame(d, s, l, f); });
  if (r != 0) return r;
  // Only reached when Start returned 0; for example an open speed of 9600 gives code 1.
  framing_.SetLink(CodeOfOpenSpeed(open_speed), ByteFraming::kLinkPreamble);
  return 0;
}

void LowLayer::Stop() {
  framing_.Stop();
  if (driver_) driver_->Close();
}

void LowLayer::ReopenAfterRetry() {
  if (driver_) driver_->Reopen();
  // Once cleared, LinkDown no longer asks the presence test and relies on the driver's hang-up
  // report alone.
  usb_vcom = false;
}

bool LowLayer::WriteDiscoveryFrame() { return driver_ && driver_->WriteDiscoveryFrame(); }

bool LowLayer::LinkDown() {
  // The presence test only counts when usb_vcom is set and a test was installed; an empty
  // std::function is skipped.
  if (usb_vcom && present_ && !present_()) return true;
  return driver_ && driver_->HungUp();
}

long LowLayer::TakePayload(char* buffer, long capacity) {
  if (slot_len_ <= 0) return 0;
  // The slot is checked before anything is copied, so on -2 the payload stays for a later call
  // with a larger buffer; a slot of 100 bytes with capacity 64 gives -2.
  if (capacity < slot_len_ || !buffer) return -2;
  std::memcpy(buffer, slot_.data(), size_t(slot_len_));
  long n = slot_len_;
  slot_len_ = 0;
  return n;
}

long LowLayer::SendI0(uint8_t control, const char* data, long length) {
  // Layout: address, control, then the length high byte first and the data. For example, length
  // 300 gives 0x01 0x2C and a 304-byte frame.
  if (length < 0 || length > kMaxI0Data || (length > 0 && !data)) return -2;
  std::vector<uint8_t> f(size_t(length) + 4);
  f[0] = own_address_;
  f[1] = control;
  f[2] = uint8_t(length >> 8);
  f[3] = uint8_t(length);
  if (length) std::memcpy(f.data() + 4, data, size_t(length));
  return Write(f.data(), f.size()) ? length : -2;
}

void LowLayer::SendShort(uint8_t control) {
  const uint8_t f[2] = {own_address_, control};
  Write(f, 2);
}

void LowLayer::SendReqCHBR(uint8_t code) {
  // The length byte 0x01 matches the check in OnFrame, which accepts these frames only with f[2]
  // == 1 and at least 4 bytes.
  const uint8_t f[4] = {own_address_, kCtlReqCHBR, 0x01, code};
  Write(f, 4);
}

void LowLayer::SendResCHBR(uint8_t code) {
  const uint8_t f[4] = {own_address_, kCtlResCHBR, 0x01, code};
  Write(f, 4);
  // The answer goes to the framing before the port and the framing switch to the new code.
  SetPortBaud(code);
}

void LowLayer::SetPortBaud(uint8_t code) {
  if (driver_) driver_->SetBaudCode(code);
  // The receiver follows the line: at code 8 the peer's two bytes before the
  // FCS are not part of the frame.
  framing_.SetBaudCode(code);
}

// Runs for each frame the framing delivers; the Releaser's destructor returns the descriptor on
// every return below.
void LowLayer::OnFrame(int desc, int status, int length, const uint8_t* f) {
  // Every frame goes back to the framing, also when it is dropped.
  struct Releaser {
    ByteFraming& fr;
    int d;
    ~Releaser() { fr.Release(d); }
  } release{framing_, desc};

  // Drops frames with a bad status, frames shorter than address plus control, and every frame
  // while no state machine is registered.
  if (status != ByteFraming::kGood || length < 2 || !sm_) return;
  const uint8_t addr = f[0];
  // Only addresses 1 and 2 are valid, and a frame carrying our own address is ignored, so only the
  // peer's frames reach the state machine.
  if ((addr != 1 && addr != 2) || addr == own_address_) return;
  const uint8_t ctl = f[1];
  switch (ctl) {
    case kCtlDISC:
      // The same control byte serves both roles: the primary (address 1) reads it as the
      // secondary's RD, and the secondary reads it as DISC.
      if (own_address_ == 1)
        sm_->OnRecvRD();
      else
        sm_->OnRecvDISC();
      return;
    case kCtlUA: sm_->OnRecvUA(); return;
    case kCtlSNRM: sm_->OnRecvSNRM(); return;
    case kCtlFRMR: sm_->OnRecvFRMR(); return;
    case kCtlReqCHBR:
      if (length >= 4 && f[2] == 0x01) sm_->OnRecvReqCHBR(f[3]);
      return;
    case kCtlResCHBR:
      if (length >= 4 && f[2] == 0x01) sm_->OnRecvResCHBR(f[3]);
      return;
    case kCtlRST:
      if (own_address_ == 2) sm_->OnRecvRST();
      return;
    default: break;
  }
  // Any control not matched above and below 0xE0 is split into a type (high nibble) and a sequence
  // number (low nibble); for example 0xB3 is RR with n = 3.
  if (ctl >= 0xE0) return;
  const uint8_t n = ctl & 0x0F;
  switch (ctl >> 4) {
    case 0x0: {
      if (length < 4) return;
      const long announced = (long(f[2]) << 8) | f[3];
      // The frame must be exactly the announced length plus the 4 header bytes: announced 0x012C =
      // 300 needs a 304-byte frame.
      if (announced > kMaxI0Data || long(length) != announced + 4) return;
      if (slot_len_ > 0) return;  // the last payload is still unread: no answer
      int verdict = sm_->OnRecvI0(n);
      // With a verdict of 0 the payload is dropped without an answer; the data is stored before RR
      // or RNR is sent.
      if (verdict != 1 && verdict != 2) return;
      std::memcpy(slot_.data(), f + 4, size_t(announced));
      slot_len_ = announced;
      if (verdict == 1)
        SendRR(n);
      else
        SendRNR(n);
      return;
    }
    case 0x1: sm_->OnRecvI1(n); return;
    case 0x5: sm_->OnRecvRNR(n); return;
    case 0x9: sm_->OnRecvREJ(n); return;
    case 0xB: sm_->OnRecvRR(n); return;
    case 0xD: sm_->OnRecvRER(n); return;
    default: return;
  }
}
