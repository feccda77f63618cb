/*
 * Drives a terminal from the PC side over a MiddleLayer transport: discovery, connect, one request
 * with its response at a time, and disconnect. SendAndWait drops stale input, sends, and checks
 * the answer through WaitResponse. A broken link goes through Disconnect, which clears the
 * connected mark and closes the log. Only NotifyConnected sets the mark.
 */
#include "commcore/terminal/comm_client.h"

#include <chrono>
#include <thread>

#include "commcore/message/message.h"
#include "commcore/message/message_factory.h"

CommClient::CommClient(MiddleLayer* ml, const char* log_name) : CommTerm(ml, log_name) {}

CommClient::CommClient() = default;

CommClient::~CommClient() = default;

// A new transport clears the connected mark and unbinds the find-file outputs, so they stay null
// until BindFindFileOutputs is called again.
void CommClient::SetML(MiddleLayer* ml, const char* log_name) {
  CommTerm::SetML(ml, log_name);
  connected_ = 0;
  find_count_ = nullptr;
  find_free_ = nullptr;
  find_records_ = nullptr;
}

int CommClient::IsConnect() { return connected_ && ml_ && ml_->IsConnect() ? 1 : 0; }

QKCOMM_RESULT CommClient::PreConnect(uint16_t* id, discovery_request_t kind, long timeout) {
  Initialize();
  log_.Output("\nPreConnect..");
  // Any kind other than connect or version asks for discovery only.
  discovery_flg_t flg = kind == DISCOVERY_REQUEST_CONNECT   ? DISCOVERY_CONNECT
                        : kind == DISCOVERY_REQUEST_VERSION ? DISCOVERY_WITH_VERSION
                                                            : DISCOVERY_ONLY;
  QKCOMM_RESULT r = ml_ ? ChangeResultCode(ml_->PreConnect(id, RemoteVersionInfo(), flg,
                                                           static_cast<unsigned long>(timeout)))
                        : QKCOMM_NOTINITIALISED;
  log_.OutputResult(r);
  return r;
}

QKCOMM_RESULT CommClient::PreConnect(uint16_t* id, int flag, long timeout) {
  return PreConnect(id, flag == 0 ? DISCOVERY_REQUEST_CONNECT : DISCOVERY_REQUEST_ONLY, timeout);
}

QKCOMM_RESULT CommClient::Connect(long timeout) {
  if (IsCanceled()) return QKCOMM_CANCELED;
  log_.Output("\nConnect..");
  QKCOMM_RESULT r = ml_ ? ChangeResultCode(ml_->Connect(timeout)) : QKCOMM_NOTINITIALISED;
  if (r == QKCOMM_OK) {
    uint16_t link = ml_->GetMaxSendSize();
    // The message size becomes the smaller of the transport's and kMaxMessageSize.
    ForceMaxSendSize(link < kMaxMessageSize ? link : kMaxMessageSize);
  }
  log_.OutputResult(r);
  return r;
}

QKCOMM_RESULT CommClient::Disconnect(long timeout) {
  log_.Output("\nDisconnect..");
  QKCOMM_RESULT r = ml_ ? ChangeResultCode(ml_->Disconnect(timeout)) : QKCOMM_NOTINITIALISED;
  log_.OutputResult(r);
  // Cleared whatever the transport answered.
  connected_ = 0;
  log_.Close();
  return r;
}

QKCOMM_RESULT CommClient::SendAndWait(CRequest* request, long timeout) {
  SetTimeout(timeout);
  // Stale bytes from an earlier exchange must not pass for the answer.
  while (ml_ && ml_->HasRecvData()) {
    // A non-positive DiscardOne result ends the drain, so the loop stops when nothing is dropped.
    if (DiscardOne(1) <= 0) break;
  }
  QKCOMM_RESULT r = SendMess(request);
  // A broken link disconnects first, so the connected mark is already clear when the caller sees
  // NETDOWN.
  if (r == QKCOMM_NETDOWN) {
    Disconnect(timeout);
    return QKCOMM_NETDOWN;
  }
  if (r != QKCOMM_OK) return r;
  r = WaitResponse(request, timeout);
  if (r == QKCOMM_NETDOWN) {
    Disconnect(timeout);
    return QKCOMM_NETDOWN;
  }
  return r;
}

QKCOMM_RESULT CommClient::WaitResponse(CRequest* request, long timeout) {
  SetTimeout(timeout);
  CMessage* msg = nullptr;
  QKCOMM_RESULT r = WaitMess(&msg);
  if (r != QKCOMM_OK) return r;
  r = request->CheckResponse(msg);
  // The message is released whatever CheckResponse decided; the result is the request's own
  // verdict.
  MessageFactory::ReleaseMessage(msg);
  return r;
}

void CommClient::ResetSequence() {
  SetTimeout(2);
  for (;;) {
    CMessage* msg = nullptr;
    if (WaitMess(&msg) != QKCOMM_OK) return;
    // The id is read before the message is released.
    const bool done = msg->GetID() == MSG_RES_DISCONNECT;
    MessageFactory::ReleaseMessage(msg);
    if (done) return;
  }
}

void CommClient::DeleteRecvData() {
  // Each pause gives late bytes time to arrive; only a negative discard ends the loop early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (ml_ && ml_->HasRecvData()) {
    if (DiscardOne(1) < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
