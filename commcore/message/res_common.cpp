/*
 * Reads and writes the body of a ResCommon after its id, a u16 sequence number then an i32 result.
 */
#include "commcore/message/res_common.h"

bool ResCommon::Deserialize(WireReader& in) {
  seq_ = in.U16();
  result_ = in.I32();
  return in.ok();
}

QKCOMM_RESULT ResCommon::WriteFields(WireWriter& out) {
  out.U16(seq_);
  out.I32(result_);
  return QKCOMM_OK;
}

std::string ResCommon::Dump() { return CMessage::Dump() + "ret=" + QkcommResultName(result_); }
