#pragma once
// The conversion worker and the application queries on a real endpoint: a
// server's names are the terminal's, a client's its caller's; keep-alives go
// through the endpoint's own KeepAlive.
#include <string>
#include <string_view>

#include "commcore/fileservice/app_header.h"
#include "commcore/fileservice/conversion_worker.h"
#include "platform/export.h"

class CommTerm;

// ConversionEndpoint over a CommTerm (which must outlive it), for names of
// `origin`.
class QK_EXPORT TermConversionEndpoint : public ConversionEndpoint {
 public:
  TermConversionEndpoint(CommTerm* term, NameOrigin origin) : term_(term), origin_(origin) {}
  FileEndpoint Folders() const override;
  NameOrigin Origin() const override { return origin_; }
  QKCOMM_RESULT KeepAlive() override;

 private:
  CommTerm* term_;
  NameOrigin origin_;
};

// ConvertForSending on an endpoint (see conversion_worker.h): a server's
// names are the terminal's, a client's its caller's.
QK_EXPORT QKCOMM_RESULT ConvertForSending(CommTerm* term, std::string* pc_name,
                                          std::string_view terminal_name, int* converted);

// The step that readies a file before it is sent (see SetSendPreparer):
// ConvertForSending; a converted file is a temporary local one.
QK_EXPORT QKCOMM_RESULT PrepareForSending(CommTerm* term, const std::string& name,
                                          const std::string& terminal_name, NameOrigin origin,
                                          std::string* send_path, bool* temporary);

// The answers a server endpoint gives to a terminal's update queries.
QK_EXPORT int AppQuery(CommTerm* term, const QKCOMM_APP_INFO& request, QKCOMM_APP_INFO* reply);
QK_EXPORT QKCOMM_RESULT SysUpVersion(CommTerm* term, SysUpVersionRecord* record);

// Makes PrepareForSending the step before every file send, and AppQuery and
// SysUpVersion a server's answers to update queries. The host programs call
// it once at start-up.
QK_EXPORT void InstallConversionServices();
