/*
 * Binds the endpoint-independent conversion and update-query code to a CommTerm. Each wrapper
 * builds a TermConversionEndpoint or a FileEndpoint from the term and forwards to it, and
 * InstallConversionServices registers these wrappers as the send preparer and as the update-query
 * handlers.
 */
#include "commcore/fileservice/convert_endpoint.h"

#include "commcore/message/msg_file_transfer.h"
#include "commcore/message/msg_service.h"
#include "commcore/terminal/comm_term.h"
#include "commcore/terminal/transfer_machines.h"

FileEndpoint TermConversionEndpoint::Folders() const { return FileEndpointOf(term_); }

QKCOMM_RESULT TermConversionEndpoint::KeepAlive() {
  // A null term answers QKCOMM_NOTCONNECT, so a conversion that outlasts its first 500 ms wait is
  // cancelled with that result.
  return term_ != nullptr ? term_->KeepAlive() : QKCOMM_NOTCONNECT;
}

QKCOMM_RESULT ConvertForSending(CommTerm* term, std::string* pc_name, std::string_view terminal_name,
                                int* converted) {
  TermConversionEndpoint ep(term, NameOriginOf(term));
  return ConvertForSending(ep, pc_name, terminal_name, converted);
}

QKCOMM_RESULT PrepareForSending(CommTerm* term, const std::string& name, const std::string& terminal_name,
                                NameOrigin origin, std::string* send_path, bool* temporary) {
  TermConversionEndpoint ep(term, origin);
  std::string file = name;
  int converted = 0;
  QKCOMM_RESULT r = ConvertForSending(ep, &file, terminal_name, &converted);
  // Without a conversion `file` still equals `name`. Only a converted output is reported as
  // temporary, for the caller to delete after sending.
  if (send_path != nullptr) *send_path = converted != 0 ? file : name;
  if (temporary != nullptr) *temporary = converted != 0;
  return r;
}

int AppQuery(CommTerm* term, const QKCOMM_APP_INFO& request, QKCOMM_APP_INFO* reply) {
  const FileEndpoint ep = FileEndpointOf(term);
  return AppQuery(&ep, request, reply);
}

QKCOMM_RESULT SysUpVersion(CommTerm* term, SysUpVersionRecord* record) {
  const FileEndpoint ep = FileEndpointOf(term);
  return SysUpVersion(&ep, record);
}

void InstallConversionServices() {
  SetSendPreparer(&PrepareForSending);
  UpdateQueryHandlers h;
  h.app_query = [](CommTerm* t, const QKCOMM_APP_INFO& q, QKCOMM_APP_INFO* a) { return AppQuery(t, q, a); };
  h.sysup_version = [](CommTerm* t, SysUpVersionRecord* r) { return SysUpVersion(t, r); };
  SetUpdateQueryHandlers(h);
}
