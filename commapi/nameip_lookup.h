#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "addrkeeper/ni_datagram.h"

// Name-IP look-ups of the communication library, over the shared query
// client. Names are CP932 bytes, as in every record of the library.
namespace qk::api {

using addrkeeper::IPv4;

// The address of `name` (1..63 bytes). True when the service knows it, i.e.
// answered with an address other than 0.0.0.0; `*address` is then set.
bool NameIpGetIP(const IPv4& server, uint16_t port, int tries, int timeout_ms, const std::string& name,
                 IPv4* address);
// The same, the address as "%d.%d.%d.%d".
bool NameIpGetIPText(const IPv4& server, uint16_t port, int tries, int timeout_ms,
                     const std::string& name, std::string* text);
// The name of a dotted address (text that does not convert asks for
// 255.255.255.255). True when the answer carries a name; `*name` is then set.
bool NameIpGetName(const IPv4& server, uint16_t port, int tries, int timeout_ms,
                   std::string_view address_text, std::string* name);

}  // namespace qk::api
