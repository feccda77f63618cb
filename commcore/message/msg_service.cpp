// How the service messages run: initialise, user message and user data
// (answered by the user plug-in), compress and uncompress on the peer, the
// quick-update query and the system-update file version.
#include "commcore/message/msg_service.h"

#include <atomic>
#include <mutex>

#include "commcore/fileservice/file_lib.h"
#include "commcore/message/connect_messages.h"
#include "commcore/message/res_common.h"
#include "commcore/terminal/comm_term.h"
#include "commcore/message/msg_service.h"

namespace {

// Guards g_handlers. Readers take a copy under the lock, so a request goes on with the pair it
// copied even if SetUpdateQueryHandlers runs meanwhile.
std::mutex g_handlers_mu;
UpdateQueryHandlers g_handlers;

// The folders the file library resolves a terminal's names in.
FileEndpoint EndpointFolders(const CommTerm& term) {
  FileEndpoint ep;
  ep.send_folder = term.GetSendDefaultPath();
  ep.recv_folder = term.GetRecvDefaultPath();
  ep.log_option = term.GetLogCustom();
  return ep;
}

// A record request's answer: result stored, record copied to the caller.
template <class Request, class Response>
QKCOMM_RESULT TakeRecordAnswer(Request& req, CMessage* response, uint16_t id) {
  // A null or differently identified response leaves the request untouched. QKCOMM_OK only means
  // the answer was taken; the peer's own result is in req.result.
  if (response == nullptr || response->GetID() != id) return QKCOMM_OTHER;
  auto* res = static_cast<Response*>(response);
  req.result = res->result;
  req.record = res->record;
  if (req.caller != nullptr) *req.caller = res->record;
  return QKCOMM_OK;
}

// Response is given explicitly and Request is deduced. The answer carries the request's sequence
// number so the peer can match it, and it echoes req.record as Handle left it, changed in place or
// not.
template <class Response, class Request>
void AnswerRecord(Request& req, QKCOMM_RESULT result) {
  Response res;
  res.SetSeq(req.GetSeq());
  res.result = result;
  res.record = req.record;
  req.GetTerm()->SendMess(&res);
}

}  // namespace

void SetUpdateQueryHandlers(const UpdateQueryHandlers& handlers) {
  std::lock_guard<std::mutex> lock(g_handlers_mu);
  g_handlers = handlers;
}

UpdateQueryHandlers GetUpdateQueryHandlers() {
  std::lock_guard<std::mutex> lock(g_handlers_mu);
  return g_handlers;
}

void ReqInitializeHT::Handle() {
  // Without a terminal there is nowhere to answer, so nothing is sent. Otherwise the answer is
  // always QKCOMM_OK.
  if (GetTerm() == nullptr) return;
  ResCommon res(this, QKCOMM_OK);
  GetTerm()->SendMess(&res);
}

void ReqSendMessage::Handle() {
  CommTerm* term = GetTerm();
  if (term == nullptr) return;
  // The plug-in's int answer to the three values is sent back as the result.
  ResCommon res(this, static_cast<QKCOMM_RESULT>(term->ProcMessage(value[0], value[1], value[2])));
  term->SendMess(&res);
}

QKCOMM_RESULT ReqSendData::CheckResponse(CMessage* response) {
  if (response == nullptr || response->GetID() != MSG_RES_SEND_DATA) return QKCOMM_OTHER;
  auto* res = static_cast<ResSendData*>(response);
  result = res->result;
  block = res->block;
  return QKCOMM_OK;
}

void ReqSendData::Handle() {
  CommTerm* term = GetTerm();
  if (term == nullptr) return;
  ResSendData res;
  res.SetSeq(GetSeq());
  res.block = block;
  // ProcData works on the response's copy of the block, so whatever the plug-in writes into it
  // goes back to the peer; the request's own block is left as received.
  res.result = static_cast<QKCOMM_RESULT>(
      term->ProcData(value, res.block.data(), static_cast<uint32_t>(res.block.size())));
  term->SendMess(&res);
}

QKCOMM_RESULT ReqCompressFile::CheckResponse(CMessage* response) {
  return TakeRecordAnswer<ReqCompressFile, ResCompressFile>(*this, response, MSG_RES_COMPRESS_FILE);
}

void ReqCompressFile::Handle() {
  if (GetTerm() == nullptr) return;
  FileEndpoint ep = EndpointFolders(*GetTerm());
  // Names are resolved as the peer's, against this terminal's send and receive folders. The record
  // is updated in place and then echoed.
  QKCOMM_RESULT r = CompressOnPc(&ep, &record, NameOrigin::kPeer);
  AnswerRecord<ResCompressFile>(*this, r);
}

QKCOMM_RESULT ReqUnCompressFile::CheckResponse(CMessage* response) {
  return TakeRecordAnswer<ReqUnCompressFile, ResUnCompressFile>(*this, response, MSG_RES_UNCOMPRESS_FILE);
}

void ReqUnCompressFile::Handle() {
  if (GetTerm() == nullptr) return;
  FileEndpoint ep = EndpointFolders(*GetTerm());
  QKCOMM_RESULT r = UnCompressOnPc(&ep, &record, NameOrigin::kPeer);
  AnswerRecord<ResUnCompressFile>(*this, r);
}

QKCOMM_RESULT ReqQuQuery::CheckResponse(CMessage* response) {
  return TakeRecordAnswer<ReqQuQuery, ResQuQuery>(*this, response, MSG_RES_QU_QUERY);
}

void ReqQuQuery::Handle() {
  if (GetTerm() == nullptr) return;
  UpdateQueryHandlers h = GetUpdateQueryHandlers();
  // Zero-initialised, so any field the handler leaves unset is sent as zero.
  QKCOMM_APP_INFO answer{};
  QKCOMM_RESULT r = QKCOMM_OTHER;
  // With no handler installed, the answer is QKCOMM_OTHER and the record is sent back unchanged.
  if (h.app_query != nullptr) {
    r = h.app_query(GetTerm(), record, &answer);
    // The record is replaced by the handler's answer whatever value it returned (1, 2 or 3 per the
    // header).
    record = answer;
  }
  AnswerRecord<ResQuQuery>(*this, r);
}

QKCOMM_RESULT ReqGetSysUpFileVersion::CheckResponse(CMessage* response) {
  return TakeRecordAnswer<ReqGetSysUpFileVersion, ResGetSysUpFileVersion>(*this, response,
                                                                          MSG_RES_GET_SYSUP_FILE_VERSION);
}

void ReqGetSysUpFileVersion::Handle() {
  if (GetTerm() == nullptr) return;
  UpdateQueryHandlers h = GetUpdateQueryHandlers();
  // The handler fills the record in place. Without one, the result is QKCOMM_OTHER and the record
  // goes back as it came.
  QKCOMM_RESULT r = h.sysup_version != nullptr ? h.sysup_version(GetTerm(), &record) : QKCOMM_OTHER;
  AnswerRecord<ResGetSysUpFileVersion>(*this, r);
}
