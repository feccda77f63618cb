#pragma once
#include <cstdint>
#include <string>

#include "addrkeeper/ni_datagram.h"
#include "tesseldesk/engine/hresult.h"

// The transfer program's client of the Name-IP address service: resolves a
// terminal name configured in place of an address. Each call blocks for up to
// max(tries, 1) x timeout milliseconds and uses a socket of its own.
namespace tesseldesk {

using addrkeeper::IPv4;

// One query at host:port. `*name` (CP932 bytes) empty and `*address` not
// 0.0.0.0 asks for the name of the address; a name of 1..63 bytes and address
// 0.0.0.0 asks for the address of the name. S_OK when a matching answer came:
// `*address` holds its address and `*name` its name when it carried one.
// E_INVALIDARG (nothing sent) for any other combination or a null pointer;
// E_FAIL when no socket could be opened, a send failed or no answer came.
HRESULT QueryAddressService(const IPv4& host, std::string* name, uint16_t port, int tries, int timeout,
                            IPv4* address);

// The address of `name`, given as the settings hold it (UTF-8) and sent in
// CP932. E_INVALIDARG when the CP932 form is empty, 64 bytes or longer, or
// cannot hold the name; a failure of QueryAddressService unchanged; 1 when the
// service does not know the name; 0 with the address in `*result`.
HRESULT QueryIPByName(const IPv4& host, uint16_t port, int tries, const std::string& name, int timeout,
                      IPv4* result);

// QueryIPByName, then always the address as "%d.%d.%d.%d" in `*text`
// ("0.0.0.0" unless the result is 0).
HRESULT QueryIPTextByName(const IPv4& host, uint16_t port, int tries, const std::string& name, int timeout,
                          std::string* text);

}  // namespace tesseldesk
