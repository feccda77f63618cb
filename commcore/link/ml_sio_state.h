#pragma once
// The connection state machine of the link protocol: set-up as primary
// (Connect) or secondary (Sniff), one message at a time in numbered I0
// frames with acknowledgement, retransmission and polling, turn passing,
// baud-rate change and disconnect.
//
// Runs on one thread at a time; Cancel() may come from any thread. The
// frame handlers run inside the poll cycles of the same thread.
#include <atomic>
#include <cstdint>
#include <string>

class LowLayer;

class ML_SioState {
 public:
  enum State : int {
    kIdle = 1,
    kSettingUp = 2,
    kMyTurn = 3,
    kDisconnecting = 4,
    kReceiving = 5,
    kAwaitingAck = 6,
    kPeerTurn = 7,
    kAwaitingTurn = 8,
    kCancelled = 9,
  };

  explicit ML_SioState(LowLayer* link);
  virtual ~ML_SioState();
  ML_SioState(const ML_SioState&) = delete;
  ML_SioState& operator=(const ML_SioState&) = delete;

  // Transport codes; time-outs in seconds, below 1 counts as 1.
  virtual long Connect(long timeout);
  virtual long Sniff(long timeout);
  virtual long IsConnect();
  virtual long Disconnect(long timeout);
  virtual long Recv(char* buffer, long capacity, long timeout);
  virtual long Send(const char* data, long length, long timeout);
  virtual long HasRecvData();
  virtual void Cancel();
  virtual uint16_t GetMaxSendSize();
  virtual uint16_t GetExpectedBaudRate();
  virtual void Rotate();

  // Frame events from the link. OnRecvI0: 0 drop, 1 accept (RR), 2 accept
  // but not ready (RNR).
  int OnRecvI0(uint8_t n);
  void OnRecvI1(uint8_t n);
  void OnRecvRR(uint8_t n);
  void OnRecvRER(uint8_t n);
  void OnRecvREJ(uint8_t n);
  void OnRecvRNR(uint8_t n);
  void OnRecvSNRM();
  void OnRecvUA();
  void OnRecvFRMR();
  void OnRecvDISC();
  void OnRecvRD();
  void OnRecvRST();
  void OnRecvReqCHBR(uint8_t code);
  void OnRecvResCHBR(uint8_t code);

  int state() const { return state_; }
  uint8_t sequence() const { return seq_; }
  // The file holding [wait_time] baudrate_change_msec (default "./CommLib.ini").
  void SetIniFile(std::string path) { ini_file_ = std::move(path); }

  static uint8_t NextSeq(uint8_t n) { return n >= 15 ? 1 : uint8_t(n + 1); }

 private:
  long WaitAck(const char* data, long length, long timeout);
  // Applies the link-down test: true (framing stopped, port closed, state 1)
  // when the link is down.
  bool LinkDownTest();
  void Retry(int& counter);
  void CloseLink();
  void Register(uint8_t own_address);

  LowLayer* link_;
  int state_ = kIdle;
  uint8_t seq_ = 1;
  uint8_t ack_ = 0;       // 0 none, 1 acknowledged, 2 send again, 3 not ready
  uint8_t answered_ = 0;  // 0 nothing yet, 1 data accepted, 2 a poll answered
  bool disc_request_ = false;
  std::atomic<bool> cancel_{false};
  // A baud-rate change request of the peer was answered on this link.
  bool chbr_answered_ = false;
  std::string ini_file_ = "./CommLib.ini";
};
