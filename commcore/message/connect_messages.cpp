/*
 * Reads and writes the wire fields of the connection and service messages through WireReader and
 * WireWriter, with each Deserialize reading fields in the same order its WriteFields writes them.
 * Every Deserialize reads all its fields and then returns the reader's ok state, so a short or bad
 * input is reported once at the end rather than after each field. Every WriteFields here returns
 * QKCOMM_OK. Two free functions turn the system-update version record into a fixed 270-byte buffer
 * and back.
 */
#include "commcore/message/connect_messages.h"

#include "platform/byte_fields.h"

// Only 256 and 512 are accepted; any other value returns false and leaves protocol_ as it was,
// which starts at 512.
bool ReqConnect::SetProtocolVersion(uint16_t v) {
  if (v != kProtocol256 && v != kProtocol512) return false;
  protocol_ = v;
  return true;
}

// Four u16 fields (8 bytes) and then the DayTimeInfo record; with GetSize at 17, that record takes
// the other 9 bytes.
bool ReqConnect::Deserialize(WireReader& in) {
  requester_id = in.U16();
  wanted_id = in.U16();
  version_field = in.U16();
  size_word = in.U16();
  in.Record(time);
  return in.ok();
}

QKCOMM_RESULT ReqConnect::WriteFields(WireWriter& out) {
  out.U16(requester_id);
  out.U16(wanted_id);
  out.U16(version_field);
  out.U16(size_word);
  out.Record(time);
  return QKCOMM_OK;
}

// The same layout as ReqConnect, with the responder id and status in the second and third words.
bool ResConnect::Deserialize(WireReader& in) {
  requester_id = in.U16();
  responder_id = in.U16();
  status = in.U16();
  size_word = in.U16();
  in.Record(time);
  return in.ok();
}

QKCOMM_RESULT ResConnect::WriteFields(WireWriter& out) {
  out.U16(requester_id);
  out.U16(responder_id);
  out.U16(status);
  out.U16(size_word);
  out.Record(time);
  return QKCOMM_OK;
}

bool ResDisconnect::Deserialize(WireReader& in) {
  value = in.U16();
  return in.ok();
}

QKCOMM_RESULT ResDisconnect::WriteFields(WireWriter& out) {
  out.U16(value);
  return QKCOMM_OK;
}

// The sequence number comes before the signed 32-bit result code, both here and in WriteFields.
bool ReqStopServer::Deserialize(WireReader& in) {
  seq_ = in.U16();
  result_code = in.I32();
  return in.ok();
}

QKCOMM_RESULT ReqStopServer::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.I32(result_code);
  return QKCOMM_OK;
}

bool ReqInitializeHT::Deserialize(WireReader& in) {
  seq_ = in.U16();
  in.Record(info);
  return in.ok();
}

QKCOMM_RESULT ReqInitializeHT::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.Record(info);
  return QKCOMM_OK;
}

bool ReqSendMessage::Deserialize(WireReader& in) {
  seq_ = in.U16();
  // The three values are read in array order, the order WriteFields writes them.
  for (uint32_t& v : value) v = in.U32();
  return in.ok();
}

QKCOMM_RESULT ReqSendMessage::WriteFields(WireWriter& out) {
  out.U16(seq_);
  for (uint32_t v : value) out.U32(v);
  return QKCOMM_OK;
}

// The whole 1024-byte block is always read, whatever part of it carries meaning.
bool ReqSendData::Deserialize(WireReader& in) {
  seq_ = in.U16();
  value = in.U32();
  in.Bytes(block.data(), block.size());
  return in.ok();
}

QKCOMM_RESULT ReqSendData::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.U32(value);
  out.Bytes(block.data(), block.size());
  return QKCOMM_OK;
}

bool ResSendData::Deserialize(WireReader& in) {
  seq_ = in.U16();
  result = in.I32();
  in.Bytes(block.data(), block.size());
  return in.ok();
}

QKCOMM_RESULT ResSendData::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.I32(result);
  out.Bytes(block.data(), block.size());
  return QKCOMM_OK;
}

// The file name fills bytes 0 to 259 and the version text fills 260 to 267, both copied in full
// including any bytes after a terminator. The word is stored little-endian at 268, whatever the
// host's byte order. `out` must hold SysUpVersionRecord::kSize (270) bytes.
void EncodeRecord(const SysUpVersionRecord& r, uint8_t* out) {
  std::memcpy(out, r.file, sizeof r.file);
  std::memcpy(out + 260, r.version, sizeof r.version);
  qk::StoreU16LE(out + 268, r.word);
}

// The inverse of EncodeRecord: it reads the same offsets and loads the word as little-endian. `in`
// must hold 270 bytes.
void DecodeRecord(const uint8_t* in, SysUpVersionRecord& r) {
  std::memcpy(r.file, in, sizeof r.file);
  std::memcpy(r.version, in + 260, sizeof r.version);
  r.word = qk::LoadU16LE(in + 268);
}
