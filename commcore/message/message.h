#pragma once
// Messages: requests, responses and data packets. Every message starts with
// its u16 identifier; most requests continue with a u16 sequence number that
// the response repeats.
#include <cstdint>
#include <string>

#include "commcore/message/message_ids.h"
#include "commcore/message/mtransable.h"
#include "commcore/qkcomm_result.h"
#include "platform/export.h"

class CommTerm;
class CommClient;

class QK_EXPORT CMessage : public MTransable {
 public:
  explicit CMessage(uint16_t id) : id_(id) {}

  // The identifier alone. Subclasses add their fields.
  long GetSize() override { return 2; }
  // Writes the identifier, then WriteFields. Capacity below GetSize: 0.
  long Serialize(uint8_t* buffer, long capacity) override;
  bool Deserialize(WireReader& in) override {
    (void)in;
    return true;
  }

  void SetTerm(CommTerm* term) { term_ = term; }
  CommTerm* GetTerm() const { return term_; }
  // The debug-log text: "M[0x<id>]" and what the subclass adds.
  virtual std::string Dump();
  virtual int IsRequest() { return 0; }

  uint16_t GetID() const { return id_; }
  uint16_t GetSeq() const { return seq_; }
  void SetSeq(uint16_t seq) { seq_ = seq; }

 protected:
  // Writes the fields after the identifier; GetSize() - 2 bytes. A negative
  // QKCOMM_RESULT when the object cannot be written.
  virtual QKCOMM_RESULT WriteFields(WireWriter& out) {
    (void)out;
    return QKCOMM_OK;
  }

  uint16_t id_;
  uint16_t seq_ = 0;
  CommTerm* term_ = nullptr;

 private:
  friend class MessageFactory;
  void* factory_slot_ = nullptr;  // the factory slot it was built in, if any
};

// A request. Each one built takes the next sequence number of the current
// connection context (also a request only rebuilt from received bytes, whose
// number Deserialize then overwrites).
class QK_EXPORT CRequest : public CMessage {
 public:
  explicit CRequest(uint16_t id);

  int IsRequest() override { return 1; }
  // Client side: runs the request on the endpoint. The default sends it and
  // returns CheckResponse of the one message that comes back.
  virtual QKCOMM_RESULT Execute(CommClient* client, long timeout);
  // Server side: serves the request and sends the answer itself. Default:
  // nothing.
  virtual void Handle() {}
  // The result a response carries: a ResCommon's result, QKCOMM_OTHER for
  // any other message.
  virtual QKCOMM_RESULT CheckResponse(CMessage* response);
  // The notify code the host posts when the request is done.
  virtual int NotifyCode() { return 7; }
};
