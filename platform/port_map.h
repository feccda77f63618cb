#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Moves the fixed protocol ports (the UDP and TCP port numbers the protocols
// fix: 65002, 65003, 65005, 65010, 65011, 65020, 65021, ...) so that a second
// instance, a test or a check can run beside a real installation.
//
// The environment variable QK_PORT_MAP holds comma-separated pairs
// "<fixed port>=<port>", e.g. "65011=41011,65010=41010". Blanks and tabs
// around the numbers and empty items are allowed. Every program applies the
// map wherever it binds, sends to or connects to a fixed port, including a
// default used when no setting or argument names a port. Ports that come
// from a setting, an argument or a peer are used as given.
namespace qk {

class PortMap {
 public:
  // Maps nothing.
  PortMap() = default;

  // Parses QK_PORT_MAP text. nullopt, with a one-line reason in `*error`
  // (when given), for junk (anything but a decimal number on either side of
  // one '='), a port outside 1..65535, or a fixed port listed twice; a
  // malformed text maps nothing at all, never part of it.
  static std::optional<PortMap> Parse(std::string_view text, std::string* error = nullptr);

  // The port to use in place of `fixed`: its mapping, or `fixed` itself.
  uint16_t Map(uint16_t fixed) const;
  bool empty() const { return pairs_.empty(); }
  std::size_t size() const { return pairs_.size(); }

  // The map of this process: QK_PORT_MAP, read and parsed on first use
  // (thread-safe). A malformed value is reported once on stderr and ignored.
  static const PortMap& Process();

 private:
  std::map<uint16_t, uint16_t> pairs_;
};

// PortMap::Process().Map(fixed).
uint16_t MapPort(uint16_t fixed);

}  // namespace qk
