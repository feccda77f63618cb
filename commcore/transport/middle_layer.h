#pragma once
// The transport interface: moves whole messages between the PC and one
// terminal, or between a caller and a host program.
//
// Results are transport codes (commcore/qkcomm_result.h, namespace ml_code):
// 0 or a positive count is success, -2..-10 a failure. Time-outs are in
// seconds; a negative time-out means 3600 s wherever a transport counts
// rounds.
#include <cstdint>

#include "commcore/qkcomm_records.h"
#include "commcore/qkcomm_result.h"
#include "platform/export.h"

// Kind byte of the 8-byte discovery frame.
enum discovery_flg_t : uint8_t {
  DISCOVERY_CONNECT = 'C',       // look for the terminal and announce a connect
  DISCOVERY_ONLY = 'D',          // only look; no link follows
  DISCOVERY_WITH_VERSION = 'E',  // only look; the answer carries the version info
};

class QK_EXPORT MiddleLayer {
 public:
  virtual ~MiddleLayer();

  // Ends any link; called by ML_Factory::Release before the transport is freed.
  virtual void Finalizer() = 0;
  // Returns to the idle state (an endpoint initialising itself).
  virtual void Reset() = 0;
  // Calling side: builds the link. 0 or a transport code.
  virtual long Connect(long timeout) = 0;
  // Waiting side: waits until a peer has built the link. 0 or a transport code.
  virtual long Sniff(long timeout) = 0;
  // Nonzero while a link exists.
  virtual long IsConnect() = 0;
  // Ends the link; -7 when there is none.
  virtual long Disconnect(long timeout) = 0;
  // Receives one message: its length (> 0), 0 when nothing came in time
  // (shared-memory channel), or a transport code.
  virtual long Recv(char* buffer, long capacity, long timeout) = 0;
  // Sends one message: `length` on success, else a transport code. A smaller
  // positive count is a failure to the caller.
  virtual long Send(const char* data, long length, long timeout) = 0;
  // Nonzero when received data wait to be read.
  virtual long HasRecvData() = 0;
  // Makes a running wait of this transport end with -4. The one operation
  // another thread may call while an operation runs; it only sets flags.
  virtual void Cancel() = 0;
  // Largest message the transport carries.
  virtual uint16_t GetMaxSendSize() = 0;
  // Baud-rate code of the link after connecting: 5 for the link protocol
  // over TCP, 15 for transports without a baud rate.
  virtual uint16_t GetExpectedBaudRate() = 0;
  // Discovery before a connect. `id` holds the terminal id looked for
  // (0xFFFF = any) and receives the answering terminal's id; `info` receives
  // the version information when `kind` asks for it. 0 = a terminal answered
  // and accepts, -3 = refused or discovery only, -5 = nobody answered.
  virtual long PreConnect(uint16_t* id, _HTVersionInfo& info, discovery_flg_t kind,
                          unsigned long timeout) = 0;
  // The same with kind 'D' when `discovery_only` is nonzero, else 'C', into
  // the transport's own version-information buffer.
  virtual long PreConnect(uint16_t* id, int discovery_only, unsigned long timeout) = 0;
  // Waiting side of discovery: 0 = a peer asked to connect, -3 = a peer only
  // looked, -5 = nobody asked.
  virtual long PreSniff() = 0;
  // Lets the transport process pending input while nobody waits in it.
  virtual void Rotate() {}
  // Hands an accepted TCP socket to a transport that waits for one.
  virtual void StartLanSv(unsigned long socket) { (void)socket; }
  // Waits for a handed-over socket.
  virtual long WaitLanSv(long timeout) {
    (void)timeout;
    return 0;
  }
};
