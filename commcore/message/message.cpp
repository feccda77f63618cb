/*
 * Implements the behaviour shared by all messages. Serialize writes the u16 identifier and then
 * the subclass fields from WriteFields. Each CRequest built draws its sequence number from the
 * current connection context, and its default CheckResponse reads the result a ResCommon carries.
 */
#include "commcore/message/message.h"

#include <cstdio>

#include "commcore/comm_context.h"
#include "commcore/message/data_iterator.h"
#include "commcore/message/res_common.h"

MTransable::~MTransable() = default;
DataIterator::~DataIterator() = default;

long CMessage::Serialize(uint8_t* buffer, long capacity) {
  long size = GetSize();
  // A short buffer returns 0, while a failed WriteFields returns its negative result, so callers
  // can tell the two apart.
  if (capacity < size) return 0;
  WireWriter out(buffer);
  out.U16(id_);
  QKCOMM_RESULT r = WriteFields(out);
  if (r < 0) return r;
  return static_cast<long>(out.size());
}

std::string CMessage::Dump() {
  char text[24];
  std::snprintf(text, sizeof text, "M[0x%x]", id_);
  return text;
}

// Built request objects also advance the context counter, including ReqEmptyConfirm, ReqPutFile
// and the other helper objects that the Mac requests build.
CRequest::CRequest(uint16_t id) : CMessage(id) { seq_ = CommContext::Current().NextSequence(); }

QKCOMM_RESULT CRequest::CheckResponse(CMessage* response) {
  if (response != nullptr && response->GetID() == MSG_RES_COMMON) {
    return static_cast<ResCommon*>(response)->GetResult();
  }
  return QKCOMM_OTHER;
}
