#pragma once
// Loopback peers for the Name-IP query clients' tests: the service's real
// query handler on a free port, and a scripted peer that records what it
// receives and answers as a test says.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addrkeeper/service.h"

namespace addrkeeper::testing {

class LoopbackQueryService {
 public:
  LoopbackQueryService() {
    m_thread.SetBindAddress("127.0.0.1");
    m_thread.SetPort(0);
    m_started = m_thread.Start() == 1;
  }
  bool Started() const { return m_started; }
  uint16_t Port() const { return m_thread.BoundPort(); }
  void Register(const IPv4& address, const std::string& name) {
    ExclusiveLock lock(m_store.lock);
    m_store.table.Register(address, name);
  }

 private:
  NameIpStore m_store;
  CAnswerNIThread m_thread{m_store};
  bool m_started = false;
};

// Receives on its own loopback port; for each datagram calls `answer`
// (request, the sender's port, the peer's socket), which may send replies.
class ScriptedPeer {
 public:
  using Answer = std::function<void(const std::vector<uint8_t>&, uint16_t, CUDPSocket&)>;
  explicit ScriptedPeer(Answer answer = nullptr) : m_answer(std::move(answer)) {
    m_socket.CreateSocket(0, "127.0.0.1");
    m_thread = std::thread([this] { Loop(); });
  }
  ~ScriptedPeer() {
    m_stop = true;
    m_thread.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t Port() const { return m_socket.LocalPort(); }
  std::vector<std::vector<uint8_t>> Received() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_received;
  }
  // What arrived once at least `count` datagrams did (or after a generous
  // ten seconds): the client may return before this peer's thread has read
  // its last datagram.
  std::vector<std::vector<uint8_t>> WaitReceived(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_mu);
    m_arrived.wait_for(lock, std::chrono::seconds(10), [&] { return m_received.size() >= count; });
    return m_received;
  }

 private:
  void Loop() {
    while (!m_stop) {
      pollfd p{m_socket.Handle(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      uint8_t buf[256];
      uint16_t port = 0;
      int n = m_socket.ReceiveFrom(buf, sizeof buf, nullptr, &port);
      if (n <= 0) continue;
      std::vector<uint8_t> req(buf, buf + n);
      {
        std::lock_guard<std::mutex> lock(m_mu);
        m_received.push_back(req);
      }
      m_arrived.notify_all();
      if (m_answer) m_answer(req, port, m_socket);
    }
  }

  CUDPSocket m_socket;
  Answer m_answer;
  std::atomic<bool> m_stop{false};
  std::mutex m_mu;
  std::condition_variable m_arrived;
  std::vector<std::vector<uint8_t>> m_received;
  std::thread m_thread;
};

}  // namespace addrkeeper::testing
