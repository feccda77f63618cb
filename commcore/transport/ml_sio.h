#pragma once
// The serial transport: the link protocol (framing, frame protocol and
// connection state machine of commcore/link) over a COM port, with the
// serial discovery exchange before it. Port kinds 1 and 2 (ML_Sio) and 6
// (ML_Modem). The LAN transport derives from it with a socket driver.
//
// One object is one connection: its driver, framing, link and state live in
// it, so two objects in one process are two independent links.
#include <cstdint>
#include <memory>
#include <string>

#include "commcore/link/link_driver.h"
#include "commcore/link/low_layer.h"
#include "commcore/link/ml_sio_state.h"
#include "commcore/transport/middle_layer.h"
#include "platform/com_port_map.h"
#include "platform/export.h"
#include "platform/usb_cradle_probe.h"

// Where a serial transport finds its ports, cradles and settings.
struct SioEnvironment {
  std::shared_ptr<const qk::ComPortMap> ports;     // COM n -> device
  std::shared_ptr<const qk::UsbCradleProbe> usb;   // cradle recognition
  std::string ini_file = "./CommLib.ini";          // [wait_time], [usb_cradle]

  // The system's: the COM map with QK_COM_MAP, sysfs at $QK_SYSFS_ROOT or
  // "/sys", cradle ids from "./CommLib.ini".
  static SioEnvironment System();
};

class QK_EXPORT ML_Sio : public MiddleLayer {
 public:
  // Discovery frame: 0x10 0x10 code kind id(LE) ~id(LE).
  static constexpr uint8_t kDle = 0x10;
  static constexpr uint8_t kEnq = 5, kAck = 6, kNak = 21;
  static constexpr int kReplyExtra = 84;  // version info (80), 2 bytes, checksum

  explicit ML_Sio(uint16_t port_word);
  ML_Sio(uint16_t port_word, SioEnvironment env);
  ~ML_Sio() override;
  ML_Sio(const ML_Sio&) = delete;
  ML_Sio& operator=(const ML_Sio&) = delete;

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
  uint16_t GetMaxSendSize() override;
  uint16_t GetExpectedBaudRate() override;
  long PreConnect(uint16_t* id, _HTVersionInfo& info, discovery_flg_t kind, unsigned long timeout) override;
  long PreConnect(uint16_t* id, int discovery_only, unsigned long timeout) override;
  long PreSniff() override;
  void Rotate() override;

  virtual long OpenForSniff(int unused, long timeout);
  virtual long OpenForConnect(int unused, long timeout);
  // Opens the COM port at the open speed: 0, -8 not found, -9 denied or in
  // use, -2 other failures.
  virtual long OpenPort();
  void SetDiscoveryFrame(const uint8_t frame[8]);

  // Kind 2: raises the expected baud code to 7 for the fast USB cradle or to
  // 8 for the FTDI-bus cradle.
  void DetectUsbCradle();
  void SetExpectedBaudRate(int code) { link_.expected_baud = code; }

  uint16_t port_word() const { return port_word_; }
  LowLayer& link() { return link_; }
  ML_SioState& state_machine() { return state_; }
  qk::link::LinkDriver& driver() { return *driver_; }

 protected:
  // For transports that bring their own driver (the LAN transport).
  ML_Sio(uint16_t port_word, SioEnvironment env, std::unique_ptr<qk::link::LinkDriver> driver);
  virtual uint32_t OpenSpeed() const { return 115200; }

 private:
  // Reads one discovery reply within 120 ms. True when recognised; fills
  // code, kind, id and (kind 'E') the 84 bytes after the frame.
  bool ReceiveDiscovery(uint8_t* code, uint8_t* kind, uint16_t* id, uint8_t extra[kReplyExtra]);
  void StopAndClose();

  SioEnvironment env_;
  std::unique_ptr<qk::link::LinkDriver> driver_;
  LowLayer link_;
  ML_SioState state_;
  uint16_t port_word_;
  _HTVersionInfo own_info_{};
};

// Transport makers of the factory table.
std::unique_ptr<MiddleLayer> MakeSioTransport(const QKCOMM_ChannelInfo& info);
std::unique_ptr<MiddleLayer> MakeUsbSioTransport(const QKCOMM_ChannelInfo& info);
