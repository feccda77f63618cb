#pragma once
// The modem transport: the serial transport with the line opened at 9600
// baud (so the link carries at most 256 bytes per message).
#include "commcore/transport/ml_sio.h"

class QK_EXPORT ML_Modem : public ML_Sio {
 public:
  using ML_Sio::ML_Sio;

 protected:
  uint32_t OpenSpeed() const override { return 9600; }
};

std::unique_ptr<MiddleLayer> MakeModemTransport(const QKCOMM_ChannelInfo& info);
