/*
 * Turns the address service's status into HRESULT values and builds the name-to-address lookups on
 * top of it. Names are converted to CP932 before they are sent.
 */
#include "tesseldesk/engine/nameip_query_client.h"

#include "addrkeeper/nameip_query.h"
#include "platform/codepage.h"

namespace tesseldesk {

HRESULT QueryAddressService(const IPv4& host, std::string* name, uint16_t port, int tries, int timeout,
                            IPv4* address) {
  // Only kOk and kInvalidArgument have results of their own; kFailed and any other status end as
  // E_FAIL.
  switch (addrkeeper::NameIpQuery(host, port, tries, timeout, address, name)) {
    case addrkeeper::NameIpQueryStatus::kOk: return S_OK;
    case addrkeeper::NameIpQueryStatus::kInvalidArgument: return E_INVALIDARG;
    case addrkeeper::NameIpQueryStatus::kFailed: break;
  }
  return E_FAIL;
}

HRESULT QueryIPByName(const IPv4& host, uint16_t port, int tries, const std::string& name, int timeout,
                      IPv4* result) {
  // Terminals know their names in CP932; a name it cannot hold is invalid.
  std::optional<std::string> wire = qk::cp::Utf8ToCp932(name);
  // The CP932 form must hold the name and be 1..kNIMaxNameLength bytes; otherwise nothing is sent.
  if (!result || !wire || wire->empty() || wire->size() > addrkeeper::kNIMaxNameLength) return E_INVALIDARG;
  IPv4 address{};
  HRESULT hr = QueryAddressService(host, &*wire, port, tries, timeout, &address);
  if (hr != S_OK) return hr;
  if (address == IPv4{}) return 1;
  *result = address;
  return 0;
}

HRESULT QueryIPTextByName(const IPv4& host, uint16_t port, int tries, const std::string& name, int timeout,
                          std::string* text) {
  IPv4 address{};
  HRESULT hr = QueryIPByName(host, port, tries, name, timeout, &address);
  if (text) *text = addrkeeper::FormatIPv4(address);
  return hr;
}

}  // namespace tesseldesk
