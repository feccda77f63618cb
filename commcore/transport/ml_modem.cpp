/*
 * Builds the modem transport for the factory from the descriptor's port word.
 */
#include "commcore/transport/ml_modem.h"

std::unique_ptr<MiddleLayer> MakeModemTransport(const QKCOMM_ChannelInfo& info) {
  return std::make_unique<ML_Modem>(info.info.port);
}
