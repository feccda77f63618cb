#pragma once
// Connection and service messages: connect and discovery, disconnect, stop,
// initialise, user message and data, compress and uncompress on the peer,
// quick-update query and system-update file version. Wire forms here; how
// each runs on a client or server endpoint is in msg_connect.cpp and
// msg_service.cpp.
#include <array>
#include <cstdint>

#include "commcore/message/message.h"
#include "commcore/qkcomm_records.h"

// Connect and discovery share one 17-byte layout without sequence number:
// requester id, wanted id, protocol version, size word, DayTimeInfo.
class QK_EXPORT ReqConnect : public CRequest {
 public:
  static constexpr uint16_t kProtocol256 = 256;
  static constexpr uint16_t kProtocol512 = 512;

  ReqConnect() : CRequest(MSG_REQ_CONNECT) {}

  long GetSize() override { return 17; }
  bool Deserialize(WireReader& in) override;
  int NotifyCode() override { return 4; }
  QKCOMM_RESULT Execute(CommClient* client, long timeout) override;
  QKCOMM_RESULT CheckResponse(CMessage* response) override;
  void Handle() override;

  // The protocol wanted: true when `v` is 256 or 512 (anything else is kept
  // out). The wire's version field is 256 either way.
  virtual bool SetProtocolVersion(uint16_t v);
  virtual uint16_t GetProtocolVersion() { return protocol_; }

  uint16_t requester_id = 0;       // the PC's own id is 0
  uint16_t wanted_id = kAnyTerminalId;
  uint16_t version_field = kProtocol256;
  uint16_t size_word = 0;
  DayTimeInfo time{};
  // What the response negotiated (not on the wire).
  uint16_t negotiated_protocol = 0;
  uint16_t negotiated_size = 0;

 protected:
  explicit ReqConnect(uint16_t id) : CRequest(id) {}
  QKCOMM_RESULT WriteFields(WireWriter& out) override;

 private:
  uint16_t protocol_ = kProtocol512;
};

// Discovery kinds of the request object (not on the wire): 1 connect,
// 2 version reply, any other value discovery only.
enum discovery_request_t : int {
  DISCOVERY_REQUEST_CONNECT = 1,
  DISCOVERY_REQUEST_VERSION = 2,
  DISCOVERY_REQUEST_ONLY = 3,
};

class QK_EXPORT ReqDiscovery : public ReqConnect {
 public:
  explicit ReqDiscovery(int kind = DISCOVERY_REQUEST_ONLY) : ReqConnect(MSG_REQ_DISCOVERY), kind_(kind) {}
  int GetDiscoveryKind() const { return kind_; }
  QKCOMM_RESULT Execute(CommClient* client, long timeout) override;
  void Handle() override;

 protected:
  ReqDiscovery(uint16_t id, int kind) : ReqConnect(id), kind_(kind) {}

 private:
  int kind_;
};

class QK_EXPORT ReqDiscovery2 : public ReqDiscovery {
 public:
  ReqDiscovery2() : ReqDiscovery(MSG_REQ_DISCOVERY2, DISCOVERY_REQUEST_VERSION) {}
};

// Status of ResConnect.
enum : uint16_t {
  CONNECT_ACCEPTED = 0,
  CONNECT_OTHER_TERMINAL = 2,
  CONNECT_BAD_VERSION = 3,
};

class QK_EXPORT ResConnect : public CMessage {
 public:
  ResConnect() : CMessage(MSG_RES_CONNECT) {}
  long GetSize() override { return 17; }
  bool Deserialize(WireReader& in) override;

  uint16_t requester_id = 0;
  uint16_t responder_id = 0;
  uint16_t status = CONNECT_ACCEPTED;
  uint16_t size_word = 0;
  DayTimeInfo time{};

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT ReqDisconnect : public CRequest {
 public:
  ReqDisconnect() : CRequest(MSG_REQ_DISCONNECT) {}
  int NotifyCode() override { return 5; }
  QKCOMM_RESULT Execute(CommClient* client, long timeout) override;
  void Handle() override;
};

class QK_EXPORT ConDisconnect : public CRequest {
 public:
  ConDisconnect() : CRequest(MSG_CON_DISCONNECT) {}
  int NotifyCode() override { return 9; }
  QKCOMM_RESULT CheckResponse(CMessage* response) override;
  void Handle() override;
};

class QK_EXPORT ResDisconnect : public CMessage {
 public:
  ResDisconnect() : CMessage(MSG_RES_DISCONNECT) {}
  long GetSize() override { return 4; }
  bool Deserialize(WireReader& in) override;
  uint16_t value = 1;  // 1 = accepted

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT ReqStopServer : public CRequest {
 public:
  explicit ReqStopServer(QKCOMM_RESULT code = QKCOMM_OK) : CRequest(MSG_REQ_STOP_SERVER), result_code(code) {}
  long GetSize() override { return 8; }
  bool Deserialize(WireReader& in) override;
  QKCOMM_RESULT Execute(CommClient* client, long timeout) override;
  void Handle() override;
  QKCOMM_RESULT result_code;

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT ReqInitializeHT : public CRequest {
 public:
  ReqInitializeHT() : CRequest(MSG_REQ_INITIALIZE_HT) {}
  long GetSize() override { return 16; }
  bool Deserialize(WireReader& in) override;
  void Handle() override;
  QKCOMM_InitInfo info{};

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT ReqSendMessage : public CRequest {
 public:
  ReqSendMessage() : CRequest(MSG_REQ_SEND_MESSAGE) {}
  long GetSize() override { return 16; }
  bool Deserialize(WireReader& in) override;
  void Handle() override;
  uint32_t value[3] = {0, 0, 0};

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

constexpr std::size_t kUserDataBlockSize = 1024;

class QK_EXPORT ReqSendData : public CRequest {
 public:
  ReqSendData() : CRequest(MSG_REQ_SEND_DATA) {}
  long GetSize() override { return 1032; }
  bool Deserialize(WireReader& in) override;
  QKCOMM_RESULT CheckResponse(CMessage* response) override;
  void Handle() override;
  uint32_t value = 0;
  std::array<uint8_t, kUserDataBlockSize> block{};
  QKCOMM_RESULT result = QKCOMM_OK;  // the answer's result (not on the wire)

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

class QK_EXPORT ResSendData : public CMessage {
 public:
  ResSendData() : CMessage(MSG_RES_SEND_DATA) {}
  long GetSize() override { return 1032; }
  bool Deserialize(WireReader& in) override;
  QKCOMM_RESULT result = QKCOMM_OK;
  std::array<uint8_t, kUserDataBlockSize> block{};

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;
};

// A request and its answer that carry one record; the answer adds an i32
// result before it. `caller` is the caller's record the answer is copied to
// (not on the wire).
template <uint16_t Id, class Record, long Size>
class QK_EXPORT RecordRequest : public CRequest {
 public:
  RecordRequest() : CRequest(Id) {}
  long GetSize() override { return Size; }
  bool Deserialize(WireReader& in) override {
    seq_ = in.U16();
    in.Record(record);
    return in.ok();
  }
  Record record{};
  Record* caller = nullptr;
  QKCOMM_RESULT result = QKCOMM_OK;

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override {
    out.U16(seq_);
    out.Record(record);
    return QKCOMM_OK;
  }
};

template <uint16_t Id, class Record, long Size>
class QK_EXPORT RecordResponse : public CMessage {
 public:
  RecordResponse() : CMessage(Id) {}
  long GetSize() override { return Size; }
  bool Deserialize(WireReader& in) override {
    seq_ = in.U16();
    result = in.I32();
    in.Record(record);
    return in.ok();
  }
  QKCOMM_RESULT result = QKCOMM_OK;
  Record record{};

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override {
    out.U16(seq_);
    out.I32(result);
    out.Record(record);
    return QKCOMM_OK;
  }
};

// The record of the system-update file version query: a 260-byte file name,
// an 8-byte version text and a u16 word (270 bytes).
struct SysUpVersionRecord {
  static constexpr std::size_t kSize = 270;
  char file[260];
  char version[8];
  uint16_t word;
};
static_assert(sizeof(SysUpVersionRecord) == 270 && offsetof(SysUpVersionRecord, version) == 260 &&
              offsetof(SysUpVersionRecord, word) == 268);
QK_EXPORT void EncodeRecord(const SysUpVersionRecord& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, SysUpVersionRecord& r);

// Concrete classes, so each can gain its own Execute and Handle.
class QK_EXPORT ReqCompressFile : public RecordRequest<MSG_REQ_COMPRESS_FILE, QKCOMM_COMPRESS_INFO, 796> {
 public:
  QKCOMM_RESULT CheckResponse(CMessage* response) override;
  void Handle() override;
};
class QK_EXPORT ResCompressFile : public RecordResponse<MSG_RES_COMPRESS_FILE, QKCOMM_COMPRESS_INFO, 800> {};
class QK_EXPORT ReqUnCompressFile
    : public RecordRequest<MSG_REQ_UNCOMPRESS_FILE, QKCOMM_UNCOMPRESS_INFO, 528> {
 public:
  QKCOMM_RESULT CheckResponse(CMessage* response) override;
  void Handle() override;
};
class QK_EXPORT ResUnCompressFile
    : public RecordResponse<MSG_RES_UNCOMPRESS_FILE, QKCOMM_UNCOMPRESS_INFO, 532> {};
class QK_EXPORT ReqQuQuery : public RecordRequest<MSG_REQ_QU_QUERY, QKCOMM_APP_INFO, 328> {
 public:
  QKCOMM_RESULT CheckResponse(CMessage* response) override;
  void Handle() override;
};
class QK_EXPORT ResQuQuery : public RecordResponse<MSG_RES_QU_QUERY, QKCOMM_APP_INFO, 332> {};
class QK_EXPORT ReqGetSysUpFileVersion
    : public RecordRequest<MSG_REQ_GET_SYSUP_FILE_VERSION, SysUpVersionRecord, 274> {
 public:
  QKCOMM_RESULT CheckResponse(CMessage* response) override;
  void Handle() override;
};
class QK_EXPORT ResGetSysUpFileVersion
    : public RecordResponse<MSG_RES_GET_SYSUP_FILE_VERSION, SysUpVersionRecord, 278> {};
