// How the connection messages run: connect and discovery with their size
// negotiation, disconnect, the keep-alive request and stop-server.
#include "commcore/message/msg_connect.h"

#include "commcore/message/connect_messages.h"
#include "commcore/message/message_factory.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/terminal/comm_server.h"

namespace connect_size {

// top ends at the index of the highest set bit, or -1 for 0. For example, 2048 (bit 11) gives 3,
// 3000 also has top 11 and rounds down to 3, and 300 or anything below 512 gives 0.
uint16_t SizeCode(uint32_t bytes) {
  int top = -1;
  for (uint32_t b = bytes; b != 0; b >>= 1) ++top;
  return top <= 8 ? 0 : static_cast<uint16_t>(top - 8);
}

uint32_t Clamp(uint32_t bytes) { return bytes < kMin ? kMin : bytes > kMax ? kMax : bytes; }

// For example, code 0 gives 256, code 3 gives 2048 and code 6 gives 16384.
uint32_t SizeOfCode(uint32_t code) {
  // Codes above 6 would overflow the 16-bit size; the clamp keeps 16384.
  return code > 6 ? kMax : Clamp(uint32_t{1} << (code + 8));
}

// With baud code 5 and 2048 bytes: 0xFF00 | 0x50 | 3 = 0xFF53. Only the low nibble of the baud
// code is kept.
uint16_t Word512(uint16_t baud_code, uint32_t bytes) {
  return static_cast<uint16_t>(0xFF00 | ((baud_code & 0xF) << 4) | SizeCode(bytes));
}

uint16_t Carrier(const DayTimeInfo& time, uint16_t size_word) {
  // The year is checked first, so a marked year overrides any size word.
  if (time.year >= 0xF000) return time.year;
  if (size_word >= 0xF000) return size_word;
  return 0;
}

}  // namespace connect_size

namespace {

// Steps after discovery: link, exchange, take the negotiated limits.
QKCOMM_RESULT ConnectExchange(ReqConnect& req, CommClient* client, long timeout) {
  // The link is opened before anything is sent; a link failure returns with no request out.
  QKCOMM_RESULT r = client->Connect(timeout);
  if (r != QKCOMM_OK) return r;
  req.requester_id = client->GetID();
  // The size word first holds the plain byte count, and it is replaced by the packed word only
  // when GetProtocolVersion reports 512.
  req.size_word = client->GetMaxSendSize();
  req.time = DayTimeInfo{};
  client->SetTimeInfo(req.time);
  req.version_field = ReqConnect::kProtocol256;
  if (req.GetProtocolVersion() == ReqConnect::kProtocol512) {
    req.size_word = connect_size::Word512(client->GetExpectedBaudRate(), client->GetMaxSendSize());
  }
  r = client->SendAndWait(&req, timeout);
  // On failure the client is still marked connected and given wanted_id before Disconnect, and the
  // exchange's failure code, not Disconnect's, is returned.
  if (r != QKCOMM_OK) {
    client->NotifyConnected();
    client->SetRemoteID(req.wanted_id);
    client->Disconnect(timeout);
    return r;
  }
  // negotiated_size and negotiated_protocol are the fields ReqConnect::CheckResponse fills from an
  // accepted response.
  client->SetMaxSendSize(req.negotiated_size);
  client->SetProtocolVersion(req.negotiated_protocol);
  client->SetRemoteID(req.wanted_id);
  client->NotifyConnected();
  return QKCOMM_OK;
}

}  // namespace

QKCOMM_RESULT ReqConnect::Execute(CommClient* client, long timeout) {
  QKCOMM_RESULT r = client->PreConnect(&wanted_id, DISCOVERY_REQUEST_CONNECT, timeout);
  // The TCP transports never answer discovery: a time-out goes on to connect.
  if (r != QKCOMM_OK && r != QKCOMM_TIMEOUT) return r;
  return ConnectExchange(*this, client, timeout);
}

// An answered discovery ends here with only the remote id recorded, and only a time-out goes on to
// the full connect exchange.
QKCOMM_RESULT ReqDiscovery::Execute(CommClient* client, long timeout) {
  QKCOMM_RESULT r = client->PreConnect(&wanted_id, static_cast<discovery_request_t>(GetDiscoveryKind()), timeout);
  if (r == QKCOMM_TIMEOUT) return ConnectExchange(*this, client, timeout);
  if (r == QKCOMM_OK) client->SetRemoteID(wanted_id);
  return r;
}

// A response for a different requester_id counts as OTHER. A refusal with CONNECT_OTHER_TERMINAL
// maps to NOTFOUND, and any other non-accepted status maps to REFUSED.
QKCOMM_RESULT ReqConnect::CheckResponse(CMessage* response) {
  if (response == nullptr || response->GetID() != MSG_RES_CONNECT) return QKCOMM_OTHER;
  auto* res = static_cast<ResConnect*>(response);
  if (res->requester_id != requester_id) return QKCOMM_OTHER;
  if (res->status != CONNECT_ACCEPTED) {
    return res->status == CONNECT_OTHER_TERMINAL ? QKCOMM_NOTFOUND : QKCOMM_REFUSED;
  }
  // For example, a response word 0xFF53 with an ordinary year selects 512, and code 3 gives 2048
  // bytes; the baud nibble is ignored here. Under 256, sizes 1000 and 4096 give min 1000, which is
  // within the clamp.
  uint16_t b = connect_size::Carrier(res->time, res->size_word);
  if (connect_size::Is512(b)) {
    negotiated_protocol = kProtocol512;
    negotiated_size = static_cast<uint16_t>(connect_size::SizeOfCode(b & 0xF));
  } else {
    negotiated_protocol = kProtocol256;
    uint16_t s = size_word < res->size_word ? size_word : res->size_word;
    negotiated_size = static_cast<uint16_t>(connect_size::Clamp(s));
  }
  wanted_id = res->responder_id;
  return QKCOMM_OK;
}

void ReqConnect::Handle() {
  CommTerm* term = GetTerm();
  if (term == nullptr) return;
  ResConnect res;
  res.requester_id = requester_id;
  res.responder_id = term->GetID();
  // Only a request for any terminal or for id 0 is accepted; anything else is answered
  // CONNECT_OTHER_TERMINAL.
  if (wanted_id == kAnyTerminalId || wanted_id == 0) {
    uint16_t b = connect_size::Carrier(time, size_word);
    const bool p512 = b >= 0xF000;
    term->SetMaxSendSizeFromML();
    if (p512) {
      const uint16_t d = term->GetExpectedBaudRate();
      // For example, a request word 0xFF56 asks for 16384 bytes; with baud code 4 this is cut to
      // 2048. The size SetMaxSendSize returns is capped again and packed with this side's baud
      // code.
      uint32_t size = connect_size::SizeOfCode(b & 0xF);
      // Links at 115200 baud or slower carry at most 2048-byte messages.
      if (d <= 5 && size > 2048) size = 2048;
      uint32_t m = term->SetMaxSendSize(static_cast<uint16_t>(size));
      if (d <= 5 && m >= 2048) m = 2048;
      res.size_word = connect_size::Word512(d, m);
    } else {
      // Sizes above 2047 become 2048 before the clamp, so 8000 gives 2048 and 100 gives 256. The
      // answer carries the size SetMaxSendSize returns.
      uint32_t s = size_word > 2047 ? 2048 : size_word;
      res.size_word = term->SetMaxSendSize(static_cast<uint16_t>(connect_size::Clamp(s)));
    }
    term->SetProtocolVersion(p512 ? kProtocol512 : kProtocol256);
    term->SetRemoteID(requester_id);
    term->SetTimeInfo(res.time);
    res.status = CONNECT_ACCEPTED;
  } else {
    res.status = CONNECT_OTHER_TERMINAL;
  }
  term->SendMess(&res);
  // The answer goes out before a refused requester's discovery is ended on the server.
  if (res.status != CONNECT_ACCEPTED) {
    if (auto* server = dynamic_cast<CommServer*>(term)) server->NotifyDiscovery();
  }
}

void ReqDiscovery::Handle() {
  // The connect handling runs first, so the answer is sent before the server is notified.
  ReqConnect::Handle();
  // A discovery is no connection: the server ends it (once).
  auto* server = dynamic_cast<CommServer*>(GetTerm());
  if (server && server->GetServerResult() != QKCOMM_REFUSED) server->NotifyDiscovery();
}

// A refused send is tried once more. The link is closed whatever happens, and a send failure is
// returned in preference to Disconnect's result.
QKCOMM_RESULT ReqDisconnect::Execute(CommClient* client, long timeout) {
  QKCOMM_RESULT r = client->SendMess(this, timeout);
  if (r == QKCOMM_REFUSED) r = client->SendMess(this, timeout);
  QKCOMM_RESULT d = client->Disconnect(timeout);
  return r != QKCOMM_OK ? r : d;
}

void ReqDisconnect::Handle() {
  if (auto* server = dynamic_cast<CommServer*>(GetTerm())) server->Stop();
}

QKCOMM_RESULT ConDisconnect::CheckResponse(CMessage* response) {
  if (response == nullptr || response->GetID() != MSG_RES_DISCONNECT) return QKCOMM_OTHER;
  // The value 1 is what ConDisconnect::Handle sends; anything else counts as REFUSED.
  return static_cast<ResDisconnect*>(response)->value == 1 ? QKCOMM_OK : QKCOMM_REFUSED;
}

void ConDisconnect::Handle() {
  CommTerm* term = GetTerm();
  if (term == nullptr) return;
  ResDisconnect res;
  res.value = 1;
  term->SendMess(&res);
}

QKCOMM_RESULT ReqStopServer::Execute(CommClient* client, long timeout) {
  return client->SendMess(this, timeout);
}

void ReqStopServer::Handle() {
  // The server stops with the result code this request carries, which MacClone sets to the failing
  // step's result.
  if (auto* server = dynamic_cast<CommServer*>(GetTerm())) server->Stop(result_code);
}
