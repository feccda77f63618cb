#pragma once
// Helpers of the endpoint tests: wire bytes of messages, a private data
// folder per test, and reading files.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "commcore/message/message.h"
#include "platform/tempfile.h"

namespace qktest {

// The wire form of a message.
inline std::string Wire(CMessage& m) {
  std::string out(static_cast<std::size_t>(m.GetSize()), '\0');
  long n = m.Serialize(reinterpret_cast<uint8_t*>(out.data()), static_cast<long>(out.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline uint16_t U16At(const std::string& s, std::size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[off]) | (static_cast<uint8_t>(s[off + 1]) << 8));
}

inline int32_t I32At(const std::string& s, std::size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[off + static_cast<std::size_t>(i)]);
  return static_cast<int32_t>(v);
}

// Points QK_DATA_DIR at a fresh folder for the test's life.
class ScopedDataDir {
 public:
  ScopedDataDir() : dir_("qkterm") { setenv("QK_DATA_DIR", dir_.path().c_str(), 1); }
  ~ScopedDataDir() { unsetenv("QK_DATA_DIR"); }
  const std::string& path() const { return dir_.path(); }

 private:
  qk::ScopedTempDir dir_;
};

}  // namespace qktest
