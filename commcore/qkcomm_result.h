#pragma once
#include <cstdint>

#include "platform/export.h"

// Result of every communication operation: 0 or one of 15 negative codes.
using QKCOMM_RESULT = int32_t;

constexpr QKCOMM_RESULT QKCOMM_OK = 0;
constexpr QKCOMM_RESULT QKCOMM_OTHER = -306;
constexpr QKCOMM_RESULT QKCOMM_CONVERT_FAILED = -307;
constexpr QKCOMM_RESULT QKCOMM_INCOMPLETE = -308;
constexpr QKCOMM_RESULT QKCOMM_FILENOTFOUND = -309;
constexpr QKCOMM_RESULT QKCOMM_BIGDATA = -310;
constexpr QKCOMM_RESULT QKCOMM_NETDOWN = -311;
constexpr QKCOMM_RESULT QKCOMM_TIMEOUT = -312;
constexpr QKCOMM_RESULT QKCOMM_CANCELED = -313;
constexpr QKCOMM_RESULT QKCOMM_REFUSED = -314;
constexpr QKCOMM_RESULT QKCOMM_NOTFOUND = -315;
constexpr QKCOMM_RESULT QKCOMM_WOULDBLOCK = -316;
constexpr QKCOMM_RESULT QKCOMM_NOTCONNECT = -317;
constexpr QKCOMM_RESULT QKCOMM_INUSE = -318;
constexpr QKCOMM_RESULT QKCOMM_NOTINITIALISED = -319;
// Also the core's marker for "still running" (server loop, transfer machine).
constexpr QKCOMM_RESULT QKCOMM_INVALID_VALUE = -320;

// Transport codes: the small negative results of a MiddleLayer operation.
// 0 or a positive byte count is success.
namespace ml_code {
constexpr long kFailure = -2;      // no code of its own: busy, socket call failed, ...
constexpr long kRefused = -3;      // refused by the peer
constexpr long kCanceled = -4;
constexpr long kTimeout = -5;
constexpr long kLinkDown = -6;     // peer closed, receive error, device gone
constexpr long kNoLink = -7;
constexpr long kNotFound = -8;     // port, address or channel not found
constexpr long kInUse = -9;
constexpr long kNotInitialised = -10;
}  // namespace ml_code

// The debug-log name of a result (":OK:", ":TIMEOUT:", ...); ":BAD:" for a
// value outside 0 and -320..-306. The text is static.
QK_EXPORT const char* QkcommResultName(int32_t result);

// Maps a transport code to a result: 0 -> OK, -3..-10 by the table, any other
// value (including -2 and positive counts) -> QKCOMM_OTHER.
QK_EXPORT QKCOMM_RESULT TransportCodeToResult(long code);
