#include "commapi/nameip_lookup.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "addrkeeper/nameip_query.h"
#include "commapi/qkcomm.h"

namespace qk::api {

using addrkeeper::NameIpQuery;
using addrkeeper::NameIpQueryStatus;

// Pins the 108-byte layout: server_ip 0-15, terminal_ip 16-31, server_port 32, terminal_name
// 34-97, two spare bytes, attempts 100, timeout_ms 104.
static_assert(sizeof(NameIpQueryInfo) == 108);
static_assert(offsetof(NameIpQueryInfo, terminal_ip) == 16);
static_assert(offsetof(NameIpQueryInfo, server_port) == 32);
static_assert(offsetof(NameIpQueryInfo, terminal_name) == 34);
static_assert(offsetof(NameIpQueryInfo, attempts) == 100);
static_assert(offsetof(NameIpQueryInfo, timeout_ms) == 104);

bool NameIpGetIP(const IPv4& server, uint16_t port, int tries, int timeout_ms, const std::string& name,
                 IPv4* address) {
  IPv4 found{};
  std::string asked = name;
  if (NameIpQuery(server, port, tries, timeout_ms, &found, &asked) != NameIpQueryStatus::kOk) return false;
  if (found == IPv4{}) return false;
  *address = found;
  return true;
}

bool NameIpGetIPText(const IPv4& server, uint16_t port, int tries, int timeout_ms,
                     const std::string& name, std::string* text) {
  IPv4 found{};
  if (!NameIpGetIP(server, port, tries, timeout_ms, name, &found)) return false;
  *text = addrkeeper::FormatIPv4(found);
  return true;
}

bool NameIpGetName(const IPv4& server, uint16_t port, int tries, int timeout_ms,
                   std::string_view address_text, std::string* name) {
  // The answer's name, not the converted address, decides success.
  IPv4 address = addrkeeper::ParseIPv4Text(address_text);
  std::string found;
  if (NameIpQuery(server, port, tries, timeout_ms, &address, &found) != NameIpQueryStatus::kOk) return false;
  if (found.empty()) return false;
  *name = found;
  return true;
}

namespace {

// A text field read up to its terminator or its size.
template <std::size_t N>
std::string_view Field(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

template <std::size_t N>
void Store(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace
}  // namespace qk::api

QKCOMM_API int qkcommGetIPByName(NameIpQueryInfo* info) {
  using namespace qk::api;
  if (!info) return 0;
  std::string text;
  const std::string name(Field(info->terminal_name));
  // A name filling the whole field has no terminator: too long.
  const bool found = !name.empty() && name.size() <= addrkeeper::kNIMaxNameLength &&
                     NameIpGetIPText(addrkeeper::ParseIPv4Text(Field(info->server_ip)), info->server_port,
                                     info->attempts, info->timeout_ms, name, &text);
  Store(info->terminal_ip, found ? text : "0.0.0.0");
  return found ? 1 : 0;
}

QKCOMM_API int qkcommGetNameByIP(NameIpQueryInfo* info) {
  using namespace qk::api;
  if (!info) return 0;
  std::string name;
  if (!NameIpGetName(addrkeeper::ParseIPv4Text(Field(info->server_ip)), info->server_port, info->attempts,
                     info->timeout_ms, Field(info->terminal_ip), &name))
    return 0;
  // The name ends at its terminator; the field's later bytes stay.
  std::memcpy(info->terminal_name, name.c_str(), name.size() + 1);
  return 1;
}
