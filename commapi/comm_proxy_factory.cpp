#include "commapi/api_library.h"

namespace qk::api {

// Proxies over the host programs arrive with the core's CommProxy.
ProxyFactory CommProxyFactory() { return nullptr; }

}  // namespace qk::api
