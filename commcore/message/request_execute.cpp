#include "commcore/message/message.h"
#include "commcore/terminal/comm_client.h"

// The default client-side run of a request: send it and check the one
// answer.
QKCOMM_RESULT CRequest::Execute(CommClient* client, long timeout) {
  if (client == nullptr) return QKCOMM_NOTINITIALISED;
  return client->SendAndWait(this, timeout);
}
