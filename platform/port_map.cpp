/*
 * Turns the QK_PORT_MAP text into a map from fixed port to replacement port and applies it. Parse
 * splits the text on commas, trims blanks and tabs, and checks each side of a pair with
 * PortNumber. Process parses the environment variable once into a function-local static, so the
 * map is fixed by the first call; MapPort reads through that static.
 */
#include "platform/port_map.h"

#include <cstdio>
#include <cstdlib>

namespace qk {
namespace {

constexpr char kVariable[] = "QK_PORT_MAP";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A port number 1..65535 written as plain decimal digits.
std::optional<uint16_t> PortNumber(std::string_view s) {
  s = Trim(s);
  // Five digits at most keeps v from overflowing (largest 99999) and drops anything longer than
  // 65535 can be; "00080" still passes as 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  // Zero and values such as 70000 are refused.
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<PortMap> PortMap::Parse(std::string_view text, std::string* error) {
  // The reason quotes the trimmed item, e.g. "65011=x": a port must be a number from 1 to 65535.
  auto fail = [&](std::string_view item, const char* why) -> std::optional<PortMap> {
    if (error) *error = "\"" + std::string(Trim(item)) + "\": " + why;
    return std::nullopt;
  };
  PortMap map;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Blank items, as between ",," or after a trailing comma, are skipped.
    if (!Trim(item).empty()) {
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos || item.find('=', eq + 1) != std::string_view::npos)
        return fail(item, "not a <fixed port>=<port> pair");
      std::optional<uint16_t> from = PortNumber(item.substr(0, eq));
      std::optional<uint16_t> to = PortNumber(item.substr(eq + 1));
      if (!from || !to) return fail(item, "a port must be a number from 1 to 65535");
      // emplace reports false for a fixed port already present; every failure returns before map,
      // so nothing partial escapes.
      if (!map.pairs_.emplace(*from, *to).second) return fail(item, "the fixed port is listed twice");
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return map;
}

uint16_t PortMap::Map(uint16_t fixed) const {
  auto it = pairs_.find(fixed);
  return it == pairs_.end() ? fixed : it->second;
}

const PortMap& PortMap::Process() {
  // The static's initialiser runs once even under concurrent first calls, so the stderr line
  // appears at most once.
  static const PortMap map = [] {
    const char* value = std::getenv(kVariable);
    if (!value) return PortMap();
    std::string why;
    std::optional<PortMap> parsed = Parse(value, &why);
    if (!parsed) {
      std::fprintf(stderr, "%s ignored: %s\n", kVariable, why.c_str());
      return PortMap();
    }
    return *parsed;
  }();
  return map;
}

uint16_t MapPort(uint16_t fixed) { return PortMap::Process().Map(fixed); }

}  // namespace qk
