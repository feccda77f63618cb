#pragma once
// Helpers of the transfer tests: test data, packet bytes, a scripted
// terminal on one end of a message pipe, and a progress recorder.
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "commcore/message/message.h"
#include "commcore/message/res_common.h"
#include "commcore/qkcomm_records.h"
#include "commcore/terminal/progress.h"
#include "commcore/terminal/tests/pipe_transport.h"
#include "commcore/terminal/tests/terminal_test_util.h"
#include "platform/tempfile.h"

namespace qktest {

// Bytes with long runs and noisy stretches, so both run-length record kinds
// and the literal ones appear. Deterministic per seed.
inline std::string MixedData(std::size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  std::size_t i = 0;
  while (i < n) {
    x = x * 1103515245u + 12345u;
    std::size_t len = 1 + (x >> 16) % 300;
    bool run = (x >> 8) & 1;
    char value = static_cast<char>(x >> 24);
    for (std::size_t k = 0; k < len && i < n; ++k, ++i) {
      if (!run) {
        x = x * 1103515245u + 12345u;
        value = static_cast<char>(x >> 16);
      }
      out[i] = value;
    }
  }
  return out;
}

inline uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline std::string Le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string Le32(uint32_t v) {
  return Le16(static_cast<uint16_t>(v)) + Le16(static_cast<uint16_t>(v >> 16));
}

// A run-length packet holding `data` as literal records.
inline std::string RlePacket(uint16_t number, const std::string& data, uint32_t count_override = 0xFFFFFFFF) {
  std::string payload;
  for (std::size_t at = 0; at < data.size(); at += 64) {
    std::string part = data.substr(at, 64);
    payload += static_cast<char>(part.size());
    payload += part;
  }
  uint32_t count = count_override == 0xFFFFFFFF ? static_cast<uint32_t>(data.size()) : count_override;
  return Le16(3) + Le16(number) + Le16(static_cast<uint16_t>(payload.size())) + Le32(count) + payload;
}

inline std::string ResCommonBytes(uint16_t seq, int32_t result) {
  return Le16(1) + Le16(seq) + Le32(static_cast<uint32_t>(result));
}

// A terminal played by the test on a raw pipe end.
class ScriptedTerminal {
 public:
  explicit ScriptedTerminal(PipeEnd& end) : end_(end) {}
  void Link() { end_.Connect(0); }
  void Send(const std::string& bytes) { end_.Send(bytes.data(), static_cast<long>(bytes.size()), 5); }
  void Send(CMessage& m) { Send(Wire(m)); }
  // The next block the endpoint sent; empty on a time-out.
  std::string Recv(long timeout = 5) {
    char buf[17000];
    long n = end_.Recv(buf, sizeof buf, timeout);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // The next block that is not a "still working" answer.
  std::string RecvSkippingWorking(long timeout = 5) {
    for (;;) {
      std::string b = Recv(timeout);
      if (b.size() == 8 && U16At(b, 0) == 1 && I32At(b, 4) == QKCOMM_WOULDBLOCK) continue;
      return b;
    }
  }

 private:
  PipeEnd& end_;
};

// Last progress state per long name, from the process-wide callback.
class ProgressRecorder {
 public:
  ProgressRecorder() {
    Instance() = this;
    RegistCallback2(&ProgressRecorder::Hook);
  }
  ~ProgressRecorder() {
    RegistCallback2(nullptr);
    Instance() = nullptr;
  }
  // -1 when the name was never reported.
  int LastState(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = last_.find(name);
    return it == last_.end() ? -1 : static_cast<int>(it->second.state);
  }
  QKCOMM_TransProgress2 Last(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return last_[name];
  }

 private:
  static ProgressRecorder*& Instance() {
    static ProgressRecorder* p = nullptr;
    return p;
  }
  static void Hook(QKCOMM_TransProgress2 p) {
    ProgressRecorder* self = Instance();
    if (self == nullptr) return;
    std::lock_guard<std::mutex> lock(self->mu_);
    self->last_[GetText(p.name)] = p;
  }
  std::mutex mu_;
  std::map<std::string, QKCOMM_TransProgress2> last_;
};

}  // namespace qktest
