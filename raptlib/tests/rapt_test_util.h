#pragma once
// What the TesselRapt tests share: a private environment per test (IPC
// names, data folder, registry), application-file fixtures, records, and a
// window that collects the store notifications.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commcore/fileservice/tests/test_folder.h"
#include "platform/message_window.h"
#include "platform/tempfile.h"
#include "platform/thread_queue.h"
#include "platform/tick.h"
#include "raptlib/update_manager.h"

namespace rapttest {

using qktest::ReadAll;
using qktest::WriteAll;

inline uint32_t Ip(int a, int b, int c, int d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// Own IPC names, data folder ("data", holding the watch folder "data/Apps")
// and registry root for one test; restored when it ends.
class TestEnv {
 public:
  TestEnv() : dir_("rapt") {
    static std::atomic<int> counter{0};
    ipc_ = "rt" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_";
    ::setenv("QK_IPC_PREFIX", ipc_.c_str(), 1);
    ::setenv("QK_DATA_DIR", data().c_str(), 1);
    ::setenv("QK_REGISTRY_ROOT", (dir_.path() + "/reg").c_str(), 1);
    ::mkdir(data().c_str(), 0755);
    ::mkdir(apps().c_str(), 0755);
  }
  ~TestEnv() {
    ::unsetenv("QK_IPC_PREFIX");
    ::unsetenv("QK_DATA_DIR");
    ::unsetenv("QK_REGISTRY_ROOT");
  }
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  std::string root() const { return dir_.path(); }
  std::string data() const { return dir_.path() + "/data"; }
  std::string apps() const { return data() + "/Apps"; }
  RaptSettings settings() const { return RaptSettings{apps(), data() + "/rapt_"}; }

 private:
  qk::ScopedTempDir dir_;
  std::string ipc_;
};

// ---- application files ----

// An ".sb2" file: "SCP"/"SCB", a zero, 4 unread bytes, the 62-byte title,
// the version bytes.
inline std::string Sb2Bytes(const std::string& title, uint8_t major, uint8_t minor,
                            const char* magic = "SCP") {
  std::string b(72, '\0');
  std::memcpy(&b[0], magic, 3);
  std::memcpy(&b[8], title.data(), std::min<std::size_t>(title.size(), 62));
  b[70] = char(major);
  b[71] = char(minor);
  return b;
}

// An ".sb3" file with model flag `flag`, N 40-byte entries and the model
// record after them.
inline std::string Sb3Bytes(const std::string& title, uint8_t major, uint8_t minor, uint8_t flag,
                            uint16_t n, int32_t model) {
  std::string b = Sb2Bytes(title, major, minor, "SCB");
  b[3] = char(flag);
  b[4] = char(n & 0xFF);
  b[5] = char(n >> 8);
  b.append(40u * n, '\x11');
  for (int i = 0; i < 4; ++i) b.push_back(char((uint32_t(model) >> (8 * i)) & 0xFF));
  return b;
}

inline constexpr char kHeaderText[] = "ZORVANE HANDY TERMINAL APPLICATION";

// An ".xho" image of the new layout: text, model (big-endian), version,
// 32-byte title, then some program bytes.
inline std::vector<uint8_t> XhoNewImage(uint32_t model, uint8_t major, uint8_t minor,
                                        const std::string& title) {
  std::vector<uint8_t> img(96, 0x5A);
  std::memset(img.data(), 0, 40);
  std::memcpy(img.data(), kHeaderText, sizeof kHeaderText);
  for (int i = 0; i < 4; ++i) img[40 + i] = uint8_t(model >> (24 - 8 * i));
  img[44] = major;
  img[45] = minor;
  std::memset(img.data() + 46, 0, 32);
  std::memcpy(img.data() + 46, title.data(), std::min<std::size_t>(title.size(), 32));
  return img;
}

// The old layout: the text at 148, version at 184, title at 186.
inline std::vector<uint8_t> XhoOldImage(uint8_t major, uint8_t minor, const std::string& title) {
  std::vector<uint8_t> img(240, 0);
  std::memcpy(img.data() + 148, kHeaderText, sizeof kHeaderText);
  img[184] = major;
  img[185] = minor;
  std::memcpy(img.data() + 186, title.data(), std::min<std::size_t>(title.size(), 32));
  return img;
}

// The S-record text of an image at `address`: an S0 line, S3 lines of 16
// bytes (CR LF), an S7 line.
inline std::string SRecordText(const std::vector<uint8_t>& image, uint32_t address = 0xD0000) {
  std::string out = "S00600004844521B\r\n";
  for (std::size_t at = 0; at < image.size(); at += 16) {
    std::size_t n = std::min<std::size_t>(16, image.size() - at);
    uint32_t a = address + uint32_t(at);
    unsigned sum = unsigned(n + 5);
    char buf[8];
    std::snprintf(buf, sizeof buf, "S3%02X", unsigned(n + 5));
    std::string line = buf;
    for (int i = 3; i >= 0; --i) {
      unsigned byte = (a >> (8 * i)) & 0xFF;
      sum += byte;
      std::snprintf(buf, sizeof buf, "%02X", byte);
      line += buf;
    }
    for (std::size_t i = 0; i < n; ++i) {
      sum += image[at + i];
      std::snprintf(buf, sizeof buf, "%02X", image[at + i]);
      line += buf;
    }
    std::snprintf(buf, sizeof buf, "%02X", (0xFF - (sum & 0xFF)) & 0xFF);
    out += line + buf + "\r\n";
  }
  return out + "S70500000000FA\r\n";
}

// ---- records ----

inline CRaptInfo FixedRecord(uint32_t ip, int16_t priority = 0,
                             const CAPPInfo& new_app = CAPPInfo()) {
  CRaptInfo r;
  SRaptBaseInfo& b = r.GetBaseInfo();
  b.ip = ip;
  b.priority = priority;
  b.newApp = new_app;
  std::snprintf(b.comment, sizeof b.comment, "term %u", unsigned(ip >> 24));
  r.GetHostInfo().MACAddress[5] = uint8_t(ip >> 24);
  r.GetHostInfo().TMModel = 10;
  return r;
}

inline CRaptInfo DhcpRecord(const char* nickname, uint8_t mac_last) {
  CRaptInfo r;
  SRaptBaseInfo& b = r.GetBaseInfo();
  b.useDHCP = 1;
  std::snprintf(b.nickname, sizeof b.nickname, "%s", nickname);
  r.GetHostInfo().MACAddress[0] = 0x02;
  r.GetHostInfo().MACAddress[5] = mac_last;
  r.GetHostInfo().TMModel = 22;
  return r;
}

// ---- notifications ----

// Waits long enough for a notification that must come; a loaded machine
// still answers well within it.
constexpr int64_t kMustArrive = 10000;
// Long enough for one that must not come to show up if it would.
constexpr int64_t kMustNotArrive = 700;

// A window of the test thread that takes the registered message.
class NotifySink {
 public:
  NotifySink() { EXPECT_TRUE(window_.Create("RaptTestSink", "sink")); }
  uint32_t hwnd() const { return window_.handle(); }

  // The next (wParam, lParam) within `timeout_ms`; other messages dropped.
  std::optional<std::pair<uint64_t, uint64_t>> Next(int64_t timeout_ms) {
    qk::ThreadQueue& q = qk::ThreadQueue::Current();
    const uint64_t deadline = qk::MonotonicMs() + uint64_t(timeout_ms);
    for (;;) {
      qk::Message m;
      while (q.PeekMessage(&m)) {
        if (m.message == CUpdateManager::MessageId()) return std::make_pair(m.wparam, m.lparam);
      }
      const uint64_t now = qk::MonotonicMs();
      if (now >= deadline) return std::nullopt;
      q.WaitMessage(int64_t(deadline - now));
    }
  }

  // Drops whatever has arrived so far.
  void Drain() {
    while (Next(0)) {
    }
  }

 private:
  qk::MessageWindow window_;
};

}  // namespace rapttest
