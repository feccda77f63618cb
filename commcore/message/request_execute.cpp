#include "commcore/message/message.h"

// The default client-side run of a request belongs with the client
// endpoint, which sends the request and checks the one answer. Until the
// endpoint takes it over a request cannot run on its own.
QKCOMM_RESULT CRequest::Execute(CommClient* client, long timeout) {
  (void)client;
  (void)timeout;
  return QKCOMM_OTHER;
}
