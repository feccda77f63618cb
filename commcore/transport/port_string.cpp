/*
 * Converts between QKCOMM_HTInfo descriptors and their port strings, and derives a transport or a
 * channel name from such a string. Building formats one text per kind; parsing tries the prefixes
 * of kForms in order, reads an address up to the first '_' for kinds that carry one, then a
 * decimal port checked against 65535. CreateML parses first and only hands a parsed descriptor to
 * ML_Factory::Create.
 */
#include "commcore/transport/port_string.h"

#include <cstdio>
#include <cstring>

#include "commcore/transport/ml_factory.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading decimal digits at `pos` (none: 0). False when the value does
// not fit a port number.
bool ReadNumber(std::string_view text, std::size_t pos, uint32_t* out) {
  uint32_t v = 0;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    v = v * 10 + static_cast<uint32_t>(text[pos] - '0');
    // Checked after every digit, so a long digit run stops as soon as it passes 65535 and the
    // 32-bit value never overflows: "65536" fails at its last digit.
    if (v > 65535) return false;
  }
  *out = v;
  return true;
}

struct Form {
  const char* prefix;
  uint16_t kind;
  bool address;
  std::size_t digit_at;  // where the number or address starts
};

// Tried in this order, so that the longer prefixes win over their shorter
// forms.
constexpr Form kForms[] = {
    {"_QKCOM", QKPORT_COM, false, 6},      {"_QKUSB", QKPORT_USB, false, 6},
    {"_QKLAN", QKPORT_LAN, true, 6},       {"_QKRFSV", QKPORT_RFSV, true, 7},
    {"_QKRF", QKPORT_RF, true, 5},         {"_QKSOCKSV", QKPORT_SOCKSV, true, 9},
    {"_QKSOCK", QKPORT_SOCK, true, 7},     {"_QKMODEM115K", QKPORT_MODEM115K, false, 13},
    {"_QKMODEM", QKPORT_MODEM, false, 8},  {"_QKIRDA", QKPORT_IRDA, true, 7},
};

}  // namespace

std::string BuildPortString(const QKCOMM_HTInfo& info) {
  const std::string addr = GetText(info.ipaddr);
  const unsigned port = info.port;
  char buf[64];
  switch (info.kind) {
    case QKPORT_COM: std::snprintf(buf, sizeof buf, "_QKCOM%u", port); break;
    case QKPORT_USB: std::snprintf(buf, sizeof buf, "_QKUSB%u", port); break;
    case QKPORT_LAN: std::snprintf(buf, sizeof buf, "_QKLAN%s_%u", addr.c_str(), port); break;
    case QKPORT_SOCKSV: std::snprintf(buf, sizeof buf, "_QKSOCKSV%s_%u", addr.c_str(), port); break;
    case QKPORT_SOCK: std::snprintf(buf, sizeof buf, "_QKSOCK%s_%u", addr.c_str(), port); break;
    case QKPORT_MODEM: std::snprintf(buf, sizeof buf, "_QKMODEM%u", port); break;
    case QKPORT_IRDA: std::snprintf(buf, sizeof buf, "_QKIRDA%s_%u", addr.c_str(), port); break;
    case QKPORT_RF: std::snprintf(buf, sizeof buf, "_QKRF%s_%u", addr.c_str(), port); break;
    case QKPORT_RFSV: std::snprintf(buf, sizeof buf, "_QKRFSV%s_%u", addr.c_str(), port); break;
    // Unlike kind 6, kind 12 puts a '_' before the number, which is why its form reads the digit
    // at 13, one past the 12-character prefix.
    case QKPORT_MODEM115K: std::snprintf(buf, sizeof buf, "_QKMODEM115K_%u", port); break;
    case QKPORT_TEST: return "_QKTEST";
    default: return "";
  }
  return buf;
}

bool ParsePortString(std::string_view text, QKCOMM_HTInfo* out) {
  // Seven is the length of the shortest texts, such as "_QKTEST" or "_QKCOM1".
  if (out == nullptr || text.size() < 7) return false;
  QKCOMM_HTInfo info{};
  if (text == "_QKTEST") {
    info.kind = QKPORT_TEST;
    *out = info;
    return true;
  }
  for (const Form& f : kForms) {
    // The first prefix that matches decides: a failure after it returns false instead of trying
    // later forms. Order matters for "_QKMODEM115K_3": tried as "_QKMODEM" it would read port 115
    // of kind 6.
    if (text.substr(0, std::strlen(f.prefix)) != f.prefix) continue;
    const std::size_t at = f.digit_at;
    // For example "_QKLAN_5000" fails here, since index 6 holds '_'.
    if (at >= text.size() || !IsDigit(text[at])) return false;
    uint32_t port = 0;
    if (f.address) {
      // The address runs up to the first '_'; the port follows that one
      // character.
      std::size_t end = text.find('_', at);
      if (end == std::string_view::npos) end = text.size();
      if (!SetText(info.ipaddr, text.substr(at, end - at))) return false;
      // Without a '_', end is the text's size and the read starts past it, so no digits are read
      // and the port is 0. Characters after the port's digits are ignored here and for the number
      // forms alike: "_QKCOM3x" gives port 3.
      if (!ReadNumber(text, end + 1, &port)) return false;
    } else if (!ReadNumber(text, at, &port)) {
      return false;
    }
    info.kind = f.kind;
    if (f.kind == QKPORT_MODEM115K) {
      info.kind = QKPORT_COM;
      // For example "_QKMODEM115K_3" becomes COM port 1027; "_QKMODEM115K_65000" passes ReadNumber
      // but 66024 is refused here.
      port += 1024;
      if (port > 65535) return false;
    }
    info.port = static_cast<uint16_t>(port);
    *out = info;
    return true;
  }
  return false;
}

MiddleLayer* CreateML(const char* port_string) {
  if (port_string == nullptr) return nullptr;
  QKCOMM_HTInfo info{};
  if (!ParsePortString(port_string, &info)) return nullptr;
  return ML_Factory::Create(&info);
}

std::string ChannelName(std::string_view port_string, char prefix) {
  // substr clamps to 63 characters; a shorter string is copied whole.
  std::string name(port_string.substr(0, kMaxChannelName));
  // For example "_QKCOM3" with prefix 'C' gives "CQKCOM3".
  if (!name.empty()) name[0] = prefix;
  return name;
}
