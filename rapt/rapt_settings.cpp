/*
 * Reads the Name-IP query settings from the ini file, falling back to the header's defaults, and
 * passes each fixed protocol port through the process's port map.
 */
#include "rapt/rapt_settings.h"

#include "platform/ini_profile.h"
#include "platform/port_map.h"

namespace rapt {

NameQuerySettings LoadNameQuerySettings(const std::string& file) {
  NameQuerySettings s;
  s.timeout_ms = qk::ini::GetInt(file, "ADDRKEEPER", "TIMEOUT", 0);
  s.retry_count = qk::ini::GetInt(file, "ADDRKEEPER", "RETRYCOUNT", 2);
  return s;
}

RaptPorts RaptPorts::Mapped() {
  // A default-built RaptPorts holds the unmapped fixed ports; each one is mapped on its own into
  // p.
  RaptPorts fixed;
  RaptPorts p;
  p.query = qk::MapPort(fixed.query);
  p.answer = qk::MapPort(fixed.answer);
  p.push = qk::MapPort(fixed.push);
  p.name_ip = qk::MapPort(fixed.name_ip);
  return p;
}

}  // namespace rapt
