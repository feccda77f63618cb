#pragma once
#include "commcore/message/message.h"

// The universal answer: the sequence number of the request it answers (0
// when built without one) and a result. A result of QKCOMM_WOULDBLOCK means
// the peer is still working.
class QK_EXPORT ResCommon : public CMessage {
 public:
  ResCommon() : CMessage(MSG_RES_COMMON) {}
  ResCommon(const CMessage* request, QKCOMM_RESULT result) : CMessage(MSG_RES_COMMON), result_(result) {
    if (request != nullptr) seq_ = request->GetSeq();
  }

  long GetSize() override { return 8; }
  bool Deserialize(WireReader& in) override;
  std::string Dump() override;

  QKCOMM_RESULT GetResult() const { return result_; }
  void SetResult(QKCOMM_RESULT r) { result_ = r; }

 protected:
  QKCOMM_RESULT WriteFields(WireWriter& out) override;

 private:
  QKCOMM_RESULT result_ = QKCOMM_OK;
};
