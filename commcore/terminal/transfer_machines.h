#pragma once
// Contiguous-data transfer machines.
//
// After a request has announced a transfer, one machine moves the bulk data
// as run-length or deflate packets between a data source or sink and the
// endpoint, reports progress to the registered callbacks and ends the
// exchange with a final ResCommon (in one direction, or in both for drive
// images). A CommTerm start operation builds the machine in its connection
// context's machine slot; CommTerm::GetResult runs it to its end on the
// endpoint's thread.
//
// A receive ends exactly when the announced size has arrived. A packet that
// would overshoot it, an announced size that is negative or 2^31 or more, and
// a final answer that comes before all data are failures at both ends: a
// partial file is never stored as success.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commcore/fileservice/file_lib.h"
#include "commcore/message/data_iterator.h"
#include "commcore/qkcomm_records.h"
#include "commcore/qkcomm_result.h"
#include "commcore/terminal/comm_term.h"
#include "platform/export.h"

class TransPacket;
struct MachineSlot;

// Most find-file records a file-list receive keeps (the status block's room).
constexpr uint16_t kMaxFileListRecords = 128;
// Bytes of a compact file-list record: u32 size, 16 name bytes, 8 date bytes.
constexpr long kCompactFileInfoSize = 28;

// The folders and log option of an endpoint as the file library wants them.
QK_EXPORT FileEndpoint FileEndpointOf(const CommTerm* term);

// Where names come from on an endpoint: a server's names are the terminal's,
// a client's are its caller's.
QK_EXPORT NameOrigin NameOriginOf(const CommTerm* term);

// A file list served from FileLib's list: whole 52-byte records while more
// than 52 bytes of room remain. Writes take nothing.
class QK_EXPORT FindFileIter : public DataIterator {
 public:
  explicit FindFileIter(FileLib* lib) : lib_(lib) {}
  long Read(void* buffer, long capacity) override;
  long Write(const void* data, long n) override;

 private:
  FileLib* lib_;
};

// A bounded memory sink: Write copies and advances; what no longer fits the
// area is counted and dropped, so a peer's count cannot overrun it. Reads
// give nothing.
class QK_EXPORT MemIter : public DataIterator {
 public:
  MemIter(void* area, long capacity) : p_(static_cast<uint8_t*>(area)), room_(capacity) {}
  long Read(void* buffer, long capacity) override;
  long Write(const void* data, long n) override;
  long Written() const { return written_; }

 private:
  uint8_t* p_;
  long room_;
  long written_ = 0;
};

// The base of the transfer machines: the shared steps of every transfer.
class QK_EXPORT Fortune : public TransferMachine {
 public:
  // The result while the transfer runs.
  static constexpr QKCOMM_RESULT kRunning = QKCOMM_INVALID_VALUE;
  // The bytes still to move after a file list came in compact records.
  static constexpr long kCompactMark = -1;

  Fortune(CommTerm* term, long bytes);
  ~Fortune() override;

  // Receiving machines answer "still working" (ResCommon -316); senders do
  // nothing.
  void Tick() override {}
  void Rotate() override;

  // Names the machine uses are its caller's (kLocal) or the terminal's.
  void SetNameOrigin(NameOrigin origin) { origin_ = origin; }
  QKCOMM_RESULT GetMachineResult() const { return result_; }
  long BytesLeft() const { return remaining_; }

 protected:
  // Progress named `name` (a log-file marker is skipped), totals reset.
  void StartProgress(std::string_view name);
  // Hands both records to the callbacks (nothing for an empty name).
  void Report();
  void SetState(uint32_t state) { progress_.state = state; }
  // Sends the final ResCommon (cancel goes as refusal), retrying while the
  // peer's own message arrived first.
  void SendFinal(QKCOMM_RESULT code);
  // Waits for the peer's final answer and ends in `end_state` (4 on error).
  void WaitFinal(uint32_t end_state);
  // Waits for the peer's final answer and adopts it, reporting nothing.
  void WaitPeerFinal();
  // Reports the final record of a received file or drive image (the state
  // set) through the delivery callback. True when the file was taken; else
  // the result becomes QKCOMM_INCOMPLETE and state 4 is reported.
  bool ReportTaken();
  // Sends packets from `source` until the bytes are out.
  void SendLoop(DataIterator* source, bool sending_archive);
  void SendPackets(DataIterator* source, bool sending_archive);
  // Receives packets into `sink` until the announced bytes are in.
  void ReceiveLoop(DataIterator* sink, bool file_list);
  void ReceivePackets(DataIterator* sink, bool file_list);
  // Runs a long file operation off the endpoint's thread while this thread
  // keeps the peer waiting (Tick) and the transport turning.
  bool RunPumped(const std::function<bool()>& work);
  bool Failed() const { return result_ != QKCOMM_OK && result_ != kRunning; }
  FileEndpoint Endpoint() const { return FileEndpointOf(term_); }

  long remaining_;
  CommTerm* term_;
  QKCOMM_RESULT result_ = kRunning;
  QKCOMM_TransProgress progress_{};
  QKCOMM_TransProgress2 progress2_{};
  NameOrigin origin_;
  bool sent_data_ = false;  // the send loop ran: a final 0 then needs all bytes out

 private:
  friend QK_EXPORT void TransferPump();
  friend struct MachineSlot;
  uint64_t last_tick_ms_ = 0;
  MachineSlot* slot_ = nullptr;
};

// Sends a local file (or its archive) announced with `size`.
class QK_EXPORT F_SendFile : public Fortune {
 public:
  F_SendFile(CommTerm* term, std::string local, std::string archive, bool delete_after, long size);
  QKCOMM_RESULT Run() override;

 private:
  std::string local_;
  std::string archive_;
  bool delete_after_;
  bool has_archive_;
};

// Receives a file into the receive work file and stores it under `local`
// (unpacking an archive, or converting a log-file image). The terminal is
// answered OK only after the "done" record was taken (see ReportTaken).
class QK_EXPORT F_RecvFile : public Fortune {
 public:
  F_RecvFile(CommTerm* term, std::string local, std::string archive, long size);
  QKCOMM_RESULT Run() override;
  void Tick() override;

 private:
  std::string local_;
  std::string archive_;
};

// Sends drive image `drive`; the exchange ends with a final in each direction.
class QK_EXPORT F_SendDrive : public Fortune {
 public:
  F_SendDrive(CommTerm* term, uint8_t drive, int flag);
  QKCOMM_RESULT Run() override;

 private:
  uint8_t drive_;
  int flag_;  // carried, no effect
};

// Receives drive image `drive` (log drives 3 and 4 are converted). On
// success "image stored" (state 6) is reported once, and must be taken,
// before the final answer goes to the peer; then the peer's final answer
// ends the exchange.
class QK_EXPORT F_RecvDrive : public Fortune {
 public:
  F_RecvDrive(CommTerm* term, uint8_t drive, long size);
  QKCOMM_RESULT Run() override;
  void Tick() override;

 private:
  uint8_t drive_;
};

// Serves the PC's file list for `drive`.
class QK_EXPORT F_SendFileInfo : public Fortune {
 public:
  F_SendFileInfo(CommTerm* term, uint32_t drive);
  QKCOMM_RESULT Run() override;

 private:
  uint32_t drive_;
};

// Receives `count` file records into the caller's area (room for at most
// kMaxFileListRecords; null: received and dropped). Compact records are
// expanded in place.
class QK_EXPORT F_RecvFileInfo : public Fortune {
 public:
  F_RecvFileInfo(CommTerm* term, QKCOMM_FileInfo* area, uint16_t count);
  QKCOMM_RESULT Run() override;
  void Tick() override;

 private:
  QKCOMM_FileInfo* area_;
  uint16_t count_;
  std::vector<QKCOMM_FileInfo> scratch_;
};

// Waits for the final answer to a parameter put.
class QK_EXPORT F_SendParam : public Fortune {
 public:
  explicit F_SendParam(CommTerm* term);
  QKCOMM_RESULT Run() override;
};

// Stores a received parameter block and answers.
class QK_EXPORT F_RecvParam : public Fortune {
 public:
  F_RecvParam(CommTerm* term, const uint8_t* block, uint16_t length);
  QKCOMM_RESULT Run() override;
  void Tick() override;

 private:
  uint8_t block_[256] = {};
  uint16_t length_;
};

// Called by long file operations on the endpoint's thread while a machine
// runs: at most once a second the machine's Tick, every time its Rotate.
// Nothing when no machine runs on the calling thread.
QK_EXPORT void TransferPump();

// True while the calling thread's connection context has a machine built or
// running (a start operation then builds nothing).
QK_EXPORT bool TransferSlotInUse();
