#pragma once
// Test transports.
//
// PipePair: two MiddleLayer ends joined in memory; each Send is one block
// the other end's Recv returns whole. Connect links both ends; Sniff waits
// for the peer's Connect; Disconnect breaks the link (the peer's next
// receive of an empty queue gives -6).
//
// ScriptTransport: Recv returns scripted blocks or codes one after the
// other; Send records what was sent and returns a scripted code or the
// length.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commcore/transport/middle_layer.h"

namespace qktest {

struct PipeShared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue[2];  // queue[i]: blocks waiting for end i
  bool linked = false;
  bool open[2] = {false, false};  // each end's own view: it may still close
  bool connect_asked = false;
};

class PipeEnd : public MiddleLayer {
 public:
  PipeEnd(std::shared_ptr<PipeShared> s, int side) : s_(std::move(s)), side_(side) {}

  // Settings a test may change before use.
  uint16_t max_send = 16384;
  uint16_t baud = 15;
  long preconnect_result = -5;  // what discovery answers
  uint16_t preconnect_id = 0;   // the id a successful discovery reports
  discovery_flg_t last_kind = DISCOVERY_CONNECT;
  int preconnect_calls = 0;
  int cancels = 0;

  void Finalizer() override { Disconnect(0); }
  void Reset() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    canceled_ = false;
  }
  long Connect(long timeout) override {
    (void)timeout;
    std::lock_guard<std::mutex> lock(s_->mu);
    if (canceled_) return -4;
    s_->connect_asked = true;
    s_->linked = true;
    s_->open[0] = s_->open[1] = true;
    s_->queue[0].clear();
    s_->queue[1].clear();
    s_->cv.notify_all();
    return 0;
  }
  long Sniff(long timeout) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    auto until = Deadline(timeout);
    while (!s_->connect_asked) {
      if (canceled_) return -4;
      if (s_->cv.wait_until(lock, until) == std::cv_status::timeout && !s_->connect_asked) return -5;
    }
    s_->connect_asked = false;
    return 0;
  }
  long IsConnect() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->linked && s_->open[side_] ? 1 : 0;
  }
  // Closing is local, as on a real line: an end the peer already left still
  // closes its own side successfully.
  long Disconnect(long timeout) override {
    (void)timeout;
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->open[side_]) return -7;
    s_->open[side_] = false;
    s_->linked = false;
    s_->cv.notify_all();
    return 0;
  }
  long Recv(char* buffer, long capacity, long timeout) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    auto until = Deadline(timeout);
    auto& q = s_->queue[side_];
    while (q.empty()) {
      if (canceled_) return -4;
      if (!s_->linked) return -6;
      if (s_->cv.wait_until(lock, until) == std::cv_status::timeout && q.empty()) {
        if (canceled_) return -4;
        return s_->linked ? -5 : -6;
      }
    }
    std::string block = std::move(q.front());
    q.pop_front();
    long n = static_cast<long>(block.size()) < capacity ? static_cast<long>(block.size()) : capacity;
    std::memcpy(buffer, block.data(), static_cast<std::size_t>(n));
    return n;
  }
  long Send(const char* data, long length, long timeout) override {
    (void)timeout;
    std::lock_guard<std::mutex> lock(s_->mu);
    if (canceled_) return -4;
    if (!s_->linked) return -7;
    s_->queue[1 - side_].emplace_back(data, static_cast<std::size_t>(length));
    s_->cv.notify_all();
    return length;
  }
  long HasRecvData() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->queue[side_].empty() ? 0 : 1;
  }
  void Cancel() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    canceled_ = true;
    ++cancels;
    s_->cv.notify_all();
  }
  uint16_t GetMaxSendSize() override { return max_send; }
  uint16_t GetExpectedBaudRate() override { return baud; }
  long PreConnect(uint16_t* id, _HTVersionInfo& info, discovery_flg_t kind, unsigned long timeout) override {
    (void)timeout;
    last_kind = kind;
    ++preconnect_calls;
    if (preconnect_result == 0) {
      *id = preconnect_id;
      if (kind == DISCOVERY_WITH_VERSION) {
        for (std::size_t i = 0; i < sizeof info.head; ++i) info.head[i] = static_cast<uint8_t>(i + 1);
        for (std::size_t i = 0; i < sizeof info.tail; ++i) info.tail[i] = static_cast<uint8_t>(0xA0 + i);
      }
    }
    return preconnect_result;
  }
  long PreConnect(uint16_t* id, int discovery_only, unsigned long timeout) override {
    return PreConnect(id, own_info_, discovery_only ? DISCOVERY_ONLY : DISCOVERY_CONNECT, timeout);
  }
  long PreSniff() override { return -5; }

  // Puts a raw block in this end's receive queue (as if the peer sent it).
  void Inject(const std::string& block) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->queue[side_].push_back(block);
    s_->cv.notify_all();
  }

 private:
  static std::chrono::steady_clock::time_point Deadline(long timeout) {
    long s = timeout < 0 ? 3600 : timeout;
    return std::chrono::steady_clock::now() + std::chrono::seconds(s);
  }

  std::shared_ptr<PipeShared> s_;
  int side_;
  bool canceled_ = false;
  _HTVersionInfo own_info_{};
};

// Two joined ends: client() is side 0, server() side 1.
struct PipePair {
  std::shared_ptr<PipeShared> shared = std::make_shared<PipeShared>();
  PipeEnd a{shared, 0};
  PipeEnd b{shared, 1};
  PipeEnd& client() { return a; }
  PipeEnd& server() { return b; }
};

// One scripted receive: bytes, or a code (when `bytes` is empty).
struct RecvStep {
  std::string bytes;
  long code = 0;
  static RecvStep Data(std::string b) { return RecvStep{std::move(b), 0}; }
  static RecvStep Code(long c) { return RecvStep{std::string(), c}; }
};

class ScriptTransport : public MiddleLayer {
 public:
  std::deque<RecvStep> recv;      // consumed by Recv; empty gives -5
  std::deque<long> send_codes;    // consumed by Send; empty sends all
  std::vector<std::string> sent;  // what Send was given
  int recv_calls = 0;
  bool waiting_override = false;  // HasRecvData reports data even with an empty script
  uint16_t max_send = 16384;

  void Finalizer() override {}
  void Reset() override {}
  long Connect(long) override { return 0; }
  long Sniff(long) override { return 0; }
  long IsConnect() override { return 1; }
  long Disconnect(long) override { return 0; }
  long Recv(char* buffer, long capacity, long) override {
    ++recv_calls;
    if (recv.empty()) return -5;
    RecvStep s = std::move(recv.front());
    recv.pop_front();
    if (s.bytes.empty()) return s.code;
    long n = static_cast<long>(s.bytes.size()) < capacity ? static_cast<long>(s.bytes.size()) : capacity;
    std::memcpy(buffer, s.bytes.data(), static_cast<std::size_t>(n));
    return n;
  }
  long Send(const char* data, long length, long) override {
    sent.emplace_back(data, static_cast<std::size_t>(length));
    if (send_codes.empty()) return length;
    long c = send_codes.front();
    send_codes.pop_front();
    return c;
  }
  long HasRecvData() override { return waiting_override || !recv.empty() ? 1 : 0; }
  void Cancel() override {}
  uint16_t GetMaxSendSize() override { return max_send; }
  uint16_t GetExpectedBaudRate() override { return 15; }
  long PreConnect(uint16_t*, _HTVersionInfo&, discovery_flg_t, unsigned long) override { return -5; }
  long PreConnect(uint16_t*, int, unsigned long) override { return -5; }
  long PreSniff() override { return -5; }
};

}  // namespace qktest
