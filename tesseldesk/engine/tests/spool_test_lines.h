#pragma once
// Texts the spool's tests write and read: lines of the spool's older
// layout as an earlier build wrote them, and the versions of a scenario
// (each one's tag and a ';') as a receive folder holds them.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tesseldesk::testing {

// A line of the spool's older layout (one folder and journal per process),
// as an earlier build wrote it, and a string field of one.
inline std::string OlderLine(const std::vector<std::string>& fields) {
  std::string body;
  for (const std::string& f : fields) body += (body.empty() ? "" : " ") + f;
  uint32_t h = 2166136261u;
  for (unsigned char c : body) h = (h ^ c) * 16777619u;
  char sum[16];
  std::snprintf(sum, sizeof sum, " %08x\n", h);
  return body + sum;
}
inline std::string OlderField(const std::string& s) {
  std::string out = "=";
  for (unsigned char c : s) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += (c <= 0x20 || c >= 0x7F || c == '%') ? std::string(hex)
                                                : std::string(1, static_cast<char>(c));
  }
  return out;
}

// The tags of the whole versions in `text` (what follows the last ';' is
// none), and the text they make.
inline std::vector<std::string> VersionTags(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find(';', at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}
inline std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& t : tags) out += t + ";";
  return out;
}

}  // namespace tesseldesk::testing
