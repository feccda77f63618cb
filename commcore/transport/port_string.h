#pragma once
// Port strings: the whole command line of a host program, one text per port
// kind of QKCOMM_HTInfo, and the channel name derived from it.
//
//   kind  written as           kind   written as
//    1    "_QKCOM%d"            6     "_QKMODEM%d"
//    2    "_QKUSB%d"            7     "_QKTEST"
//    3    "_QKLAN%s_%d"         9     "_QKIRDA%s_%d"
//    4    "_QKSOCKSV%s_%d"     10     "_QKRF%s_%d"
//    5    "_QKSOCK%s_%d"       11     "_QKRFSV%s_%d"
//   12    "_QKMODEM115K_%d"    other  "" (kind 8 included)
//
// Parsing turns kind 12 into kind 1 with port + 1024 (the COM driver's
// 115200-baud port numbers).
#include <cstddef>
#include <string>
#include <string_view>

#include "commcore/qkcomm_records.h"
#include "commcore/transport/middle_layer.h"
#include "platform/export.h"

// Longest channel name (the ML_Memory name field holds 63 characters).
constexpr std::size_t kMaxChannelName = 63;

// The port string of `info` (kind, port and address; the id is not part).
QK_EXPORT std::string BuildPortString(const QKCOMM_HTInfo& info);

// Parses a port string into `out` (terminal id 0). False for a refused text:
// shorter than 7 characters, no known prefix, no digit where the number or
// address must start, "_QKTEST" followed by anything, an address of more than
// 15 characters, or a port number above 65535 (for kind 12 after adding 1024).
QK_EXPORT bool ParsePortString(std::string_view text, QKCOMM_HTInfo* out);

// The transport of a port string (ML_Factory::Create of the parsed
// descriptor), or null for a refused text or a kind without transport.
QK_EXPORT MiddleLayer* CreateML(const char* port_string);

// The channel name of a host: the port string with its first character
// replaced by `prefix` ('C' client host, 'S' server host), at most 63
// characters. Empty for an empty port string.
QK_EXPORT std::string ChannelName(std::string_view port_string, char prefix);
