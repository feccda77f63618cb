#pragma once
// One end of a conversation with a terminal over one transport.
//
// CommTerm sends and receives whole messages in its own fixed buffers, maps
// transport codes to QKCOMM_RESULT, keeps the negotiated limits and the
// peer's identity, owns the endpoint's debug log, holds the one running
// transfer machine and gives terminal requests the optional user plug-in.
//
// One thread sends and receives (it must have the endpoint's CommContext
// bound, or use the process default). Cancel() may come from any thread and
// only sets flags. The held message and the leftover belong to that thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "commcore/qkcomm_records.h"
#include "commcore/qkcomm_result.h"
#include "commcore/terminal/debug_log.h"
#include "commcore/terminal/user_plugin.h"
#include "commcore/transport/middle_layer.h"
#include "platform/export.h"

class CMessage;

// The interface of a transfer machine as the endpoint runs it.
class QK_EXPORT TransferMachine {
 public:
  virtual ~TransferMachine();
  // The machine's whole transfer; its result.
  virtual QKCOMM_RESULT Run() = 0;
  // Keeps the peer waiting while the PC is busy (receiving machines).
  virtual void Tick() = 0;
  // Lets the transport process pending input.
  virtual void Rotate() = 0;
};

class QK_EXPORT CommTerm {
 public:
  static constexpr long kBufferSize = 16384;
  static constexpr uint16_t kMaxMessageSize = 16384;
  static constexpr uint16_t kProtocol256 = 256;
  static constexpr uint16_t kProtocol512 = 512;
  static constexpr long kDefaultTimeout = 30;
  static constexpr uint16_t kUnknownId = 0xFFFF;

  // Stores the transport, names the debug log (null or "" = no log) and
  // loads the user plug-in. The log opens at Initialize().
  CommTerm(MiddleLayer* ml, const char* log_name);
  // An endpoint without transport, its log closed.
  CommTerm();
  virtual ~CommTerm();
  // Buffers, the held message and the plug-in are owned: not copyable.
  CommTerm(const CommTerm&) = delete;
  CommTerm& operator=(const CommTerm&) = delete;

  // The constructor's resets without loading the plug-in.
  virtual void SetML(MiddleLayer* ml, const char* log_name);
  MiddleLayer* GetML() const { return ml_; }

  // Accessors.
  uint16_t GetID() const { return own_id_; }
  uint16_t GetRemoteID() const { return remote_id_; }
  void SetRemoteID(uint16_t id) { remote_id_ = id; }
  void SetRemoteVersionInfo(const _HTVersionInfo& info) { remote_version_ = info; }
  const _HTVersionInfo& GetRemoteVersionInfo() const { return remote_version_; }
  _HTVersionInfo& RemoteVersionInfo() { return remote_version_; }
  // Folders for files the terminal asks for and files it hands over.
  void NotifyDefaultPath(const std::string& send, const std::string& recv);
  const std::string& GetSendDefaultPath() const { return send_path_; }
  const std::string& GetRecvDefaultPath() const { return recv_path_; }
  void SetTime(int flag) { set_time_ = flag != 0; }
  // Where the log-file option word is read each time it is needed (the
  // status block's, which the caller may change at any time); empty: none.
  void NotifyLogCustom(std::function<uint32_t()> option) { log_custom_ = std::move(option); }
  uint32_t GetLogCustom() const { return log_custom_ ? log_custom_() : 0; }
  int GetFileNameType() const { return 1; }
  // Each only lowers the value in force and returns the value then in force.
  uint16_t SetMaxSendSize(uint16_t n);
  uint16_t SetProtocolVersion(uint16_t v);
  uint16_t GetMaxSendSize() const { return max_size_; }
  uint16_t GetProtocolVersion() const { return protocol_; }
  // Lowers the maximum message size to the transport's.
  void SetMaxSendSizeFromML();
  uint16_t GetExpectedBaudRate();
  // The PC's local time when the set-clock flag is on; else `info` stays.
  void SetTimeInfo(DayTimeInfo& info) const;
  void Rotate();
  void DebugOut(const char* text) { log_.Output(text); }
  // Starts the PC's file list for `drive`; the number of records it holds.
  uint16_t FileFind(int drive);
  DebugLog& Log() { return log_; }
  // The plug-in's answers; 0 without it.
  uint32_t ProcMessage(uint32_t a, uint32_t b, uint32_t c) { return plugin_.Message(a, b, c); }
  uint32_t ProcData(uint32_t value, uint8_t* block, uint32_t length) {
    return plugin_.Data(value, block, length);
  }
  long GetTimeout() const { return timeout_; }
  void SetTimeout(long seconds) { timeout_ = seconds; }

  // Sends one message. QKCOMM_REFUSED when the peer talked first: its
  // message is held for the next WaitMess.
  QKCOMM_RESULT SendMess(CMessage* message);
  QKCOMM_RESULT SendMess(CMessage* message, long timeout);
  // Receives one message from the factory's slots (release it with
  // MessageFactory::ReleaseMessage). Keep-alives and unknown identifiers are
  // skipped; the time-out and a cancel end the wait.
  QKCOMM_RESULT WaitMess(CMessage** out);
  // QKCOMM_CANCELED when cancelled, QKCOMM_REFUSED when data wait, else 0.
  QKCOMM_RESULT CheckRecv();
  // Sends the two-byte keep-alive with a 10-s time-out.
  QKCOMM_RESULT KeepAlive();
  // Ends the running wait; safe from any thread. Returns 0.
  QKCOMM_RESULT Cancel();
  bool IsCanceled() const { return cancel_.load(); }
  // Gives the held message back to the factory.
  void ReleaseTmpMessage();
  bool HasHeldMessage() const { return held_ != nullptr; }

  // Transfer machines. A start operation builds its machine in the
  // connection's machine slot and installs it here; GetResult runs it to its
  // end. Without a machine GetResult gives QKCOMM_OTHER.
  using MachineFree = void (*)(TransferMachine*);
  void SetMachine(TransferMachine* machine, MachineFree free_slot);
  TransferMachine* GetMachine() const { return machine_; }
  QKCOMM_RESULT GetResult();

  // Defined with the transfer machines.
  void StartContiguousDataSend(const char* local, const char* archive, int delete_after, long size);
  void StartContiguousDataSend(const char* name, int delete_after, long size, int variant);
  void StartContiguousDataSend(uint8_t drive, int flag);
  void StartContiguousDataSend(uint32_t drive);
  // `local` and `archive` are taken whole: a name holding NUL reaches the
  // machine as it is (and is refused there), never cut at the NUL.
  void StartContiguousDataRecv(std::string_view local, std::string_view archive, long size);
  void StartContiguousDataRecv(const char* name, long size, int variant);
  void StartContiguousDataRecv(uint8_t drive, long size);
  void StartContiguousDataRecv(QKCOMM_FileInfo* area, uint16_t count);
  void StartDriveFormatRecv();
  void StartDriveFormat(const uint8_t* block, uint16_t length);

  // The message buffer (the receive room of a discard read).
  uint8_t* Buffer() { return buf_; }

 protected:
  // Fresh state for a new connection: ids, limits, flags, leftover, held
  // message, machine and factory slots cleared, transport reset, log
  // reopened (the old one kept as ".bak").
  void Initialize();
  QKCOMM_RESULT ChangeResultCode(long transport_code) const { return TransportCodeToResult(transport_code); }
  // Receives and throws away one message (the room of the message buffer).
  long DiscardOne(long timeout);
  // Sets the maximum message size outright (the link's, after a connect).
  void ForceMaxSendSize(uint16_t n) { max_size_ = n; }
  void ClearCancel() { cancel_.store(false); }

  MiddleLayer* ml_ = nullptr;
  DebugLog log_;

 private:
  // What ReceiveMessage found.
  enum class Got { kMessage, kFailed, kIdle };
  // The receive loop of WaitMess. With `only_waiting` it reads the
  // transport only while data wait, and reports kIdle once everything
  // waiting was keep-alives.
  Got ReceiveMessage(CMessage** out, bool only_waiting, QKCOMM_RESULT* result);
  // Receives what the peer sent while we wanted to send; see SendMess.
  QKCOMM_RESULT TakePeerMessage(bool only_waiting, bool* idle);
  void ResetFields();

  uint8_t buf_[kBufferSize];
  uint8_t rest_[kBufferSize];
  TransferMachine* machine_ = nullptr;
  MachineFree machine_free_ = nullptr;
  CMessage* held_ = nullptr;
  std::function<uint32_t()> log_custom_;
  long timeout_ = kDefaultTimeout;
  long rest_len_ = 0;
  std::atomic<bool> cancel_{false};
  uint16_t own_id_ = 0;
  uint16_t remote_id_ = kUnknownId;
  uint16_t max_size_ = kMaxMessageSize;
  uint16_t protocol_ = kProtocol512;
  _HTVersionInfo remote_version_{};
  std::string send_path_;
  std::string recv_path_;
  bool set_time_ = false;
  UserPlugin plugin_;
};
