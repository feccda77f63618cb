/*
 * Serves a terminal from the PC side: Listen resets the endpoint, waits for the transport to link
 * a peer and serves its first request together with any transfer that request starts, and Accept
 * then serves requests until result_ leaves kServing. WaitRequest receives each request, binds it
 * to this endpoint, handles it in place and returns it to the message factory. Stop and the forced
 * stops end serving by storing a result in result_, the state the loops and other threads share.
 */
#include "commcore/terminal/comm_server.h"

#include <chrono>
#include <thread>

#include "commcore/message/message.h"
#include "commcore/message/message_factory.h"

CommServer::CommServer(MiddleLayer* ml, const char* log_name) : CommTerm(ml, log_name) {}

CommServer::CommServer() = default;

CommServer::~CommServer() = default;

void CommServer::SetML(MiddleLayer* ml, const char* log_name) {
  CommTerm::SetML(ml, log_name);
  // Unlike the base SetML, this also restores the refusal mask to refusing both parameter writes
  // and drive images, its initial value.
  recv_level_.store(kRefusePutParam | kRefusePutDriveImage);
}

QKCOMM_RESULT CommServer::PreListen() {
  log_.OutputDate();
  log_.Output("PreListen..");
  QKCOMM_RESULT r = ml_ ? ChangeResultCode(ml_->PreSniff()) : QKCOMM_NOTINITIALISED;
  log_.OutputResult(r);
  log_.LineFeed();
  return r;
}

QKCOMM_RESULT CommServer::Listen(long timeout) {
  peer_linked_.store(false);
  force_stopped_.store(false);
  Initialize();
  if (stopped_for_good_.load()) {
    force_stopped_.store(true);
    result_.store(QKCOMM_CANCELED);
    return QKCOMM_CANCELED;
  }
  log_.OutputDate();
  log_.Output("Sniff..");
  result_.store(ml_ ? ChangeResultCode(ml_->Sniff(timeout)) : QKCOMM_NOTINITIALISED);
  log_.OutputResult(result_.load());
  log_.LineFeed();
  if (result_.load() == QKCOMM_OK && stopped_for_good_.load()) {
    // Linked while the stop came: the peer is dropped without an answer.
    force_stopped_.store(true);
    result_.store(QKCOMM_CANCELED);
    ml_->Disconnect(5);
  } else if (result_.load() == QKCOMM_OK) {
    peer_linked_.store(true);
    WaitRequest(timeout);
    // The first request may start a transfer; run it now so that its first
    // packet is not taken for the next request.
    if (GetMachine()) {
      QKCOMM_RESULT r = GetResult();
      // Only a cancel or a broken link from the transfer overrides the Listen result; other
      // transfer failures leave result_ as WaitRequest set it.
      if (r == QKCOMM_CANCELED || r == QKCOMM_NETDOWN) result_.store(r);
    }
    if (result_.load() != QKCOMM_OK) ml_->Disconnect(5);
  }
  log_.OutputDate();
  log_.Output("Listen Fin");
  log_.OutputResult(result_.load());
  log_.LineFeed();
  return result_.load();
}

QKCOMM_RESULT CommServer::Accept(long timeout) {
  result_.store(kServing);
  do {
    WaitRequest(timeout);
    QKCOMM_RESULT r = GetResult();
    // Without a machine GetResult gives QKCOMM_OTHER, which does not end the loop; it ends only on
    // a cancel or broken link from a transfer, or on a result stored by WaitRequest or Stop.
    if (r == QKCOMM_CANCELED || r == QKCOMM_NETDOWN) result_.store(r);
  } while (result_.load() == kServing);
  if (ml_) ml_->Disconnect(5);
  log_.Close();
  return result_.load();
}

void CommServer::WaitRequest(long timeout) {
  SetTimeout(timeout);
  CMessage* msg = nullptr;
  QKCOMM_RESULT r = WaitMess(&msg);
  // A failed wait (time-out, cancel, transport error) becomes the server result, which ends
  // Accept's loop.
  if (r != QKCOMM_OK) {
    result_.store(r);
    return;
  }
  if (msg->IsRequest()) {
    msg->SetTerm(this);
    static_cast<CRequest*>(msg)->Handle();
  }
  MessageFactory::ReleaseMessage(msg);
}

void CommServer::Stop(QKCOMM_RESULT code) {
  result_.store(code);
  DiscardOne(1);
}

void CommServer::Stop() {
  log_.OutputDate();
  log_.Output("Stop\n");
  Cancel();
  Stop(QKCOMM_OK);
}

void CommServer::StopForce() {
  log_.OutputDate();
  log_.Output("StopForce\n");
  force_stopped_.store(true);
  Cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (ml_) ml_->Cancel();
  result_.store(QKCOMM_CANCELED);
}

void CommServer::StopForGood() {
  stopped_for_good_.store(true);
  StopForce();
}

void CommServer::StartLanSv(unsigned long socket) {
  if (ml_) ml_->StartLanSv(socket);
}
