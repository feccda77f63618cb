/*
 * Turns result codes into debug-log names and maps transport codes onto results.
 */
#include "commcore/qkcomm_result.h"

const char* QkcommResultName(int32_t result) {
  static const char* const kNames[] = {
      ":OTHER:",    ":CONVERT_FAILED:", ":INCOMPLETE:", ":FILENOTFOUND:", ":BIGDATA:",
      ":NETDOWN:",  ":TIMEOUT:",        ":CANCELED:",   ":REFUSED:",      ":NOTFOUND:",
      ":WOULDBLOCK:", ":NOTCONNECT:",   ":INUSE:",      ":NOTINITIALISED:", ":INVALID_VALUE:",
  };
  if (result == QKCOMM_OK) return ":OK:";
  // The codes run from -306 down to -320, so OTHER - result indexes the table: -306 gives 0,
  // ":OTHER:", and -320 gives 14, ":INVALID_VALUE:".
  if (result <= QKCOMM_OTHER && result >= QKCOMM_INVALID_VALUE) return kNames[QKCOMM_OTHER - result];
  return ":BAD:";
}

QKCOMM_RESULT TransportCodeToResult(long code) {
  switch (code) {
    case 0: return QKCOMM_OK;
    case ml_code::kRefused: return QKCOMM_REFUSED;
    case ml_code::kCanceled: return QKCOMM_CANCELED;
    case ml_code::kTimeout: return QKCOMM_TIMEOUT;
    case ml_code::kLinkDown: return QKCOMM_NETDOWN;
    case ml_code::kNoLink: return QKCOMM_NOTCONNECT;
    case ml_code::kNotFound: return QKCOMM_NOTFOUND;
    case ml_code::kInUse: return QKCOMM_INUSE;
    case ml_code::kNotInitialised: return QKCOMM_NOTINITIALISED;
    // Codes without a case, including -2 and positive byte counts, become QKCOMM_OTHER.
    default: return QKCOMM_OTHER;
  }
}
