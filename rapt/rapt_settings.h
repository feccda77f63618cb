#pragma once
// What Rapt reads at start: the Name-IP query settings of "./_raptexe_.ini"
// and the fixed protocol ports it binds, sends to and connects to.
#include <cstdint>
#include <string>

namespace rapt {

// The settings file, relative to the current folder.
inline constexpr char kSettingsFile[] = "./_raptexe_.ini";

// [ADDRKEEPER] of the settings file.
struct NameQuerySettings {
  int timeout_ms = 0;   // "TIMEOUT": per attempt; 0 means the caller's default
  int retry_count = 2;  // "RETRYCOUNT": attempts (the look-up sends at least once)

  // The time-out of one attempt: TIMEOUT, or `default_ms` when it is 0 (or
  // negative, which no wait can be).
  int TimeoutOr(int default_ms) const { return timeout_ms > 0 ? timeout_ms : default_ms; }
};

// Reads [ADDRKEEPER] TIMEOUT (default 0) and RETRYCOUNT (default 2) from
// `file`; a missing file or key gives the default.
NameQuerySettings LoadNameQuerySettings(const std::string& file = kSettingsFile);

// Time-outs of one Name-IP attempt when TIMEOUT is 0.
inline constexpr int kAnswerLookupMs = 50;
inline constexpr int kPushLookupMs = 100;

// The fixed ports, each through the process's port map (QK_PORT_MAP).
struct RaptPorts {
  uint16_t query = 65011;    // UDP: queries and push requests arrive here
  uint16_t answer = 65010;   // UDP: answers go to the terminal's port
  uint16_t push = 65003;     // TCP: the terminal's port for pushes (port kind 10)
  uint16_t name_ip = 65021;  // UDP: the Name-IP service's query port

  static RaptPorts Mapped();
};

}  // namespace rapt
