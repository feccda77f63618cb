/*
 * Runs a terminal link over a serial port: a ComDriver (or a supplied LinkDriver) opens the port,
 * link_ drives the line, and state_ holds the connection state that Recv, Send and the others pass
 * through to. On the calling side PreConnect opens the port and exchanges discovery frames, and
 * Connect then starts the link on that open port. On the waiting side PreSniff opens, answers one
 * discovery and closes, and Sniff reopens and waits.
 */
#include "commcore/transport/ml_sio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "commcore/link/com_driver.h"
#include "platform/tick.h"

using qk::link::ComDriver;
using qk::link::LinkDriver;

SioEnvironment SioEnvironment::System() {
  SioEnvironment e;
  e.ports = std::make_shared<qk::ComPortMap>();
  const char* root = std::getenv("QK_SYSFS_ROOT");
  e.usb = std::make_shared<qk::UsbCradleProbe>(qk::UsbCradleConfig::Load(e.ini_file),
                                               root && *root ? root : "/sys");
  return e;
}

namespace {
SioEnvironment Filled(SioEnvironment env) {
  // The system environment is built only when a piece is missing, and only the missing pieces are
  // taken from it.
  if (!env.ports || !env.usb) {
    SioEnvironment sys = SioEnvironment::System();
    if (!env.ports) env.ports = sys.ports;
    if (!env.usb) env.usb = sys.usb;
  }
  return env;
}

// The waiting side's discovery has no time-out of its own. A COM port opens
// at once whatever it is given; a socket transport counts its connect or
// listen in one-second rounds, where 0 would give up before the first.
constexpr long kPreSniffOpenSeconds = 1;
}  // namespace

ML_Sio::ML_Sio(uint16_t port_word) : ML_Sio(port_word, SioEnvironment::System()) {}

ML_Sio::ML_Sio(uint16_t port_word, SioEnvironment env)
    : env_(Filled(std::move(env))),
      driver_(std::make_unique<ComDriver>(env_.ports)),
      link_(driver_.get()),
      state_(&link_),
      port_word_(port_word) {
  // The low byte of the port word names the COM port; port word 0x0103 gives port 3.
  link_.com_port = port_word & 0xFF;
  state_.SetIniFile(env_.ini_file);
}

ML_Sio::ML_Sio(uint16_t port_word, SioEnvironment env, std::unique_ptr<LinkDriver> driver)
    : env_(Filled(std::move(env))),
      driver_(std::move(driver)),
      link_(driver_.get()),
      state_(&link_),
      port_word_(port_word) {
  link_.com_port = port_word & 0xFF;
  state_.SetIniFile(env_.ini_file);
}

ML_Sio::~ML_Sio() = default;

void ML_Sio::StopAndClose() { link_.Stop(); }

void ML_Sio::Finalizer() {
  state_.Disconnect(10);
  // A port opened by discovery but never linked is let go as well.
  StopAndClose();
}

void ML_Sio::Reset() {}

long ML_Sio::Connect(long timeout) {
  // Refuses with -9 unless idle; the port is not opened here, so it must still be open from
  // PreConnect's OpenForConnect.
  if (state_.state() != ML_SioState::kIdle) return -9;
  long r = link_.StartLink();
  if (r != 0) return r;
  return state_.Connect(timeout);
}

long ML_Sio::Sniff(long timeout) {
  if (state_.state() != ML_SioState::kIdle) return -9;
  // A port left open by an earlier discovery is closed before reopening.
  StopAndClose();
  long r = OpenForSniff(0, timeout);
  if (r != 0) return r;
  r = link_.StartLink();
  if (r != 0) return r;
  return state_.Sniff(timeout);
}

long ML_Sio::IsConnect() { return state_.IsConnect(); }
long ML_Sio::Disconnect(long timeout) { return state_.Disconnect(timeout); }
long ML_Sio::Recv(char* buffer, long capacity, long timeout) { return state_.Recv(buffer, capacity, timeout); }
long ML_Sio::Send(const char* data, long length, long timeout) { return state_.Send(data, length, timeout); }
long ML_Sio::HasRecvData() { return state_.HasRecvData(); }
void ML_Sio::Cancel() { state_.Cancel(); }
uint16_t ML_Sio::GetMaxSendSize() { return state_.GetMaxSendSize(); }
uint16_t ML_Sio::GetExpectedBaudRate() { return state_.GetExpectedBaudRate(); }
void ML_Sio::Rotate() { state_.Rotate(); }

long ML_Sio::OpenForSniff(int, long) { return OpenPort(); }
long ML_Sio::OpenForConnect(int, long) { return OpenPort(); }

long ML_Sio::OpenPort() {
  auto* com = dynamic_cast<ComDriver*>(driver_.get());
  if (!com) return -2;
  const uint32_t speed = OpenSpeed();
  int e = com->Open(port_word_, speed);
  if (e != 0) {
    // The errno value maps to transport codes: a missing device gives -8, a refused or busy one
    // -9, anything else -2.
    if (e == ENOENT || e == ENODEV || e == ENXIO || e == ENOTDIR) return -8;
    if (e == EACCES || e == EPERM || e == EBUSY) return -9;
    return -2;
  }
  link_.open_speed = speed;
  const std::string tty = qk::UsbCradleProbe::TtyName(com->device());
  link_.usb_vcom = env_.usb->IsVirtualComDevice(tty);
  auto usb = env_.usb;
  // The presence test keeps its own copies of the probe pointer and tty name, so it stays valid
  // after this call.
  link_.SetPresenceTest([usb, tty] { return usb->IsVirtualComDevice(tty); });
  return 0;
}

void ML_Sio::SetDiscoveryFrame(const uint8_t frame[8]) { driver_->SetDiscoveryFrame(frame); }

void ML_Sio::DetectUsbCradle() {
  auto path = env_.ports->DevicePath(port_word_ & 0xFF);
  // kBaud115200 unless the port's tty is a recognised cradle: the fast one gives kBaud921600, the
  // FTDI one kBaud4156250; a port with no device path keeps kBaud115200.
  int code = qk::link::kBaud115200;
  if (path) {
    const std::string tty = qk::UsbCradleProbe::TtyName(*path);
    if (env_.usb->IsFastCradle(tty))
      code = qk::link::kBaud921600;
    else if (env_.usb->IsFtdiCradle(tty))
      code = qk::link::kBaud4156250;
  }
  link_.expected_baud = code;
}

bool ML_Sio::ReceiveDiscovery(uint8_t* code, uint8_t* kind, uint16_t* id, uint8_t extra[kReplyExtra]) {
  // Bytes read at each step: the DLE, the code, the kind, the id with its complement, then the
  // version block.
  static const int kNeed[5] = {1, 1, 1, 4, kReplyExtra};
  int step = 0;
  const uint64_t start = qk::MonotonicMs();
  // The whole search has 120 ms on the monotonic clock; a short read ends it at once with false.
  while (qk::MonotonicMs() - start < 120) {
    if (driver_->InputCount() < kNeed[step]) {
      driver_->WaitInput(1);
      continue;
    }
    uint8_t b[kReplyExtra];
    if (driver_->Read(b, size_t(kNeed[step])) != kNeed[step]) return false;
    switch (step) {
      case 0:
        // Example: the prefix DLE DLE ENQ passes because step 1 skips any byte that is not a code,
        // so the second DLE is passed over.
        if (b[0] == kDle) step = 1;
        break;
      case 1:
        if (b[0] == kEnq || b[0] == kAck || b[0] == kNak) {
          *code = b[0];
          step = 2;
        }
        break;
      case 2:
        if (b[0] == DISCOVERY_CONNECT || b[0] == DISCOVERY_ONLY || b[0] == DISCOVERY_WITH_VERSION) {
          *kind = b[0];
          step = 3;
        } else {
          step = 0;
        }
        break;
      case 3: {
        const uint16_t v = uint16_t(b[0] | (b[1] << 8));
        const uint16_t c = uint16_t(b[2] | (b[3] << 8));
        // The id must come with its complement: 0x1234 pairs with 0xEDCB, whose XOR is 0xFFFF.
        if (uint16_t(v ^ c) != 0xFFFF) {
          step = 0;
        } else {
          *id = v;
          // Only a reply of kind 'E' carries the version information.
          if (*kind != DISCOVERY_WITH_VERSION || *code == kEnq) return true;
          step = 4;
        }
        break;
      }
      case 4: {
        uint32_t sum = 0;
        // The block's first 82 bytes are summed as 41 little-endian words; the inverted low 16
        // bits must equal the word in bytes 82 and 83.
        for (int i = 0; i < 82; i += 2) sum += uint32_t(b[i] | (b[i + 1] << 8));
        const uint16_t want = uint16_t(~sum);
        if (uint16_t(b[82] | (b[83] << 8)) == want) {
          std::memcpy(extra, b, kReplyExtra);
          return true;
        }
        step = 0;
        break;
      }
    }
  }
  return false;
}

long ML_Sio::PreConnect(uint16_t* id, _HTVersionInfo& info, discovery_flg_t kind, unsigned long timeout) {
  const uint16_t want = id ? *id : 0xFFFF;
  // The frame is DLE DLE ENQ, the kind, the id low byte first, then its complement; id 0xFFFF
  // gives FF FF 00 00.
  const uint8_t frame[8] = {kDle, kDle, kEnq, uint8_t(kind), uint8_t(want), uint8_t(want >> 8),
                            uint8_t(~want), uint8_t(uint16_t(~want) >> 8)};
  SetDiscoveryFrame(frame);
  long r = OpenForConnect(0, long(timeout));
  if (r != 0) return r;
  uint8_t code = 0, rkind = 0;
  uint16_t rid = 0;
  uint8_t extra[kReplyExtra] = {};
  bool got = false;
  // Up to three tries, each sending 16 DLE bytes before the frame; only an ACK or NAK counts, so
  // an ENQ heard on the line leads to another try.
  for (int attempt = 0; attempt < 3 && !got; ++attempt) {
    uint8_t wake[16];
    std::memset(wake, kDle, sizeof wake);
    driver_->PutBytes(wake, sizeof wake);
    driver_->Flush();
    driver_->PutBytes(frame, 8);
    driver_->Flush();
    // Cleared on each try, so a reply without the version block leaves info all zeros.
    std::memset(extra, 0, sizeof extra);
    got = ReceiveDiscovery(&code, &rkind, &rid, extra) && (code == kAck || code == kNak);
  }
  if (!got) return -5;
  if (id) *id = rid;
  std::memcpy(info.head, extra, sizeof info.head);
  std::memcpy(info.tail, extra + sizeof info.head, sizeof info.tail);
  // On ACK the port stays open for Connect; on NAK it is closed and -3 returned.
  if (code == kAck) return 0;
  StopAndClose();
  return -3;
}

long ML_Sio::PreConnect(uint16_t* id, int discovery_only, unsigned long timeout) {
  return PreConnect(id, own_info_, discovery_only ? DISCOVERY_ONLY : DISCOVERY_CONNECT, timeout);
}

long ML_Sio::PreSniff() {
  long r = OpenForSniff(0, kPreSniffOpenSeconds);
  if (r != 0) return r;
  uint8_t code = 0, kind = 0;
  uint16_t id = 0;
  uint8_t extra[kReplyExtra];
  bool got = ReceiveDiscovery(&code, &kind, &id, extra) && code == kEnq;
  // A request for id 0xFFFF or 0 gets ACK, any other id gets NAK; the reply names id 0 with
  // complement 0xFFFF.
  uint8_t answer = kNak;
  if (got) {
    // The PC's own terminal id is 0.
    answer = (id == 0xFFFF || id == 0) ? kAck : kNak;
    const uint8_t reply[8] = {kDle, kDle, answer, kind, 0x00, 0x00, 0xFF, 0xFF};
    driver_->PutBytes(reply, 8);
    driver_->Flush();
  }
  StopAndClose();
  if (!got) return -5;
  // Example: ACK to kind 'C' gives 0, NAK or kind 'D' gives -3, and ACK to kind 'E' gives -5.
  if (answer == kAck && kind == DISCOVERY_CONNECT) return 0;
  if (answer == kNak || kind == DISCOVERY_ONLY) return -3;
  return -5;
}

std::unique_ptr<MiddleLayer> MakeSioTransport(const QKCOMM_ChannelInfo& info) {
  return std::make_unique<ML_Sio>(info.info.port);
}

std::unique_ptr<MiddleLayer> MakeUsbSioTransport(const QKCOMM_ChannelInfo& info) {
  auto sio = std::make_unique<ML_Sio>(info.info.port);
  sio->DetectUsbCradle();
  return sio;
}
