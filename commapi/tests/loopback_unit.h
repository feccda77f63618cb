/*
 * A loopback UDP responder for tests: it binds a port the kernel picks, and a thread records each
 * request and answers its sender with every prepared datagram; Answer builds one such datagram.
 */
#pragma once
// A LAN communication unit on loopback that answers the unit broadcast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdint>
#include <thread>
#include <vector>

namespace qk::api {

// A LAN unit on loopback: answers every request with `answers` datagrams.
class Responder {
 public:
  explicit Responder(std::vector<std::vector<uint8_t>> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // With sin_port left at 0 the kernel chose the port, and getsockname reads it back for port().
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<uint8_t> request() {
    std::lock_guard<std::mutex> l(mu_);
    return request_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll timeout bounds how long the destructor's join waits after stop_ is set.
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[64];
      sockaddr_in from{};
      socklen_t n = sizeof from;
      // A datagram longer than 64 bytes is cut to 64, and request() returns a copy of only the
      // latest one.
      ssize_t k = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (k <= 0) continue;
      {
        std::lock_guard<std::mutex> l(mu_);
        request_.assign(buf, buf + k);
      }
      for (auto& a : answers_) ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
    }
  }
  std::vector<std::vector<uint8_t>> answers_;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<uint8_t> request_;
  std::thread thread_;
};

inline std::vector<uint8_t> Answer(uint8_t last_octet, uint16_t port, std::size_t size = 40) {
  std::vector<uint8_t> a(size, 0);
  a[0] = 0x08, a[1] = 0x02, a[4] = 0x01;
  // Address 127.0.0.last_octet fills bytes 9 to 12 and the port fills bytes 27 and 28, high byte
  // first, so size must be at least 29.
  a[9] = 127, a[10] = 0, a[11] = 0, a[12] = last_octet;
  a[27] = static_cast<uint8_t>(port >> 8), a[28] = static_cast<uint8_t>(port);
  return a;
}

}  // namespace qk::api
