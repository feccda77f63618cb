// Starts Addrkeeper on loopback with 1000 registered names and sends
// address-of-name queries open-loop at 1 000, 10 000 and 50 000 per second
// for 5 s each (sendmmsg/recvmmsg); then the same load against a minimal UDP
// echo server as the loopback ceiling. Prints answered rate, loss, p50/p99
// latency and the ratio to the ceiling.
//
// Each query carries an 8-byte sequence number after the name; trailing
// bytes are allowed and come back in the answer, so answers are matched to
// their send time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "addrkeeper/ni_datagram.h"
#include "addrkeeper/udp_socket.h"
#include "platform/paths.h"
#include "platform/tempfile.h"

using addrkeeper::BuildNIDatagram;
using addrkeeper::IPv4;

namespace {

constexpr int kNames = 1000;
constexpr int kSeconds = 5;
constexpr int kBatch = 64;

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

std::string Name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "TERM%04d", i);
  return buf;
}

int UdpSocket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

struct Result {
  double sent_rate = 0, answered_rate = 0, loss = 0, p50_ms = 0, p99_ms = 0;
};

// One open-loop run of `rate` queries per second against 127.0.0.1:port.
Result RunLoad(uint16_t port, int rate) {
  int fd = UdpSocket(0);
  const std::size_t total = std::size_t(rate) * kSeconds;
  std::vector<uint64_t> sent_at(total, 0);
  std::vector<uint32_t> latency_us;
  latency_us.reserve(total);
  std::atomic<bool> sending{true};
  std::atomic<uint64_t> answered{0};

  std::thread receiver([&] {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    uint8_t bufs[kBatch][96];
    uint64_t quiet_until = 0;
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i], sizeof bufs[i]};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      uint64_t now = NowNs();
      if (r <= 0) {
        if (!sending && quiet_until == 0) quiet_until = now + 300000000ull;
        if (!sending && now >= quiet_until) break;
        continue;
      }
      int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      now = NowNs();
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_len < 8) continue;
        uint64_t seq;
        std::memcpy(&seq, bufs[i] + msgs[i].msg_len - 8, 8);
        if (seq >= total || sent_at[seq] == 0) continue;
        latency_us.push_back(uint32_t((now - sent_at[seq]) / 1000));
        answered.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });

  // Pre-built queries for every name; the sequence number is patched in.
  std::vector<std::vector<uint8_t>> queries;
  for (int i = 0; i < kNames; ++i) {
    auto q = BuildNIDatagram(addrkeeper::NICMD_IP_OF_NAME, {}, Name(i));
    q.resize(q.size() + 8);
    queries.push_back(std::move(q));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const uint64_t start = NowNs();
  std::size_t next = 0;
  std::vector<std::vector<uint8_t>> out(kBatch);
  while (next < total) {
    uint64_t elapsed = NowNs() - start;
    std::size_t due = std::min<std::size_t>(total, std::size_t(elapsed * uint64_t(rate) / 1000000000ull) + 1);
    while (next < due) {
      mmsghdr msgs[kBatch];
      iovec iov[kBatch];
      int n = 0;
      for (; n < kBatch && next < due; ++n, ++next) {
        out[n] = queries[next % kNames];
        uint64_t seq = next;
        std::memcpy(out[n].data() + out[n].size() - 8, &seq, 8);
        iov[n] = {out[n].data(), out[n].size()};
        std::memset(&msgs[n], 0, sizeof msgs[n]);
        msgs[n].msg_hdr.msg_name = &to;
        msgs[n].msg_hdr.msg_namelen = sizeof to;
        msgs[n].msg_hdr.msg_iov = &iov[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
      }
      const uint64_t t = NowNs();
      for (int i = 0; i < n; ++i) std::memcpy(&sent_at[next - std::size_t(n) + std::size_t(i)], &t, 8);
      int done = 0;
      while (done < n) {
        int s = ::sendmmsg(fd, msgs + done, unsigned(n - done), 0);
        if (s <= 0) break;
        done += s;
      }
    }
    timespec nap{0, 100000};
    ::nanosleep(&nap, nullptr);
  }
  const double send_seconds = double(NowNs() - start) / 1e9;
  sending = false;
  receiver.join();
  ::close(fd);

  Result r;
  r.sent_rate = double(total) / send_seconds;
  r.answered_rate = double(answered.load()) / send_seconds;
  r.loss = 1.0 - double(answered.load()) / double(total);
  if (!latency_us.empty()) {
    std::sort(latency_us.begin(), latency_us.end());
    r.p50_ms = latency_us[latency_us.size() / 2] / 1000.0;
    r.p99_ms = latency_us[std::min(latency_us.size() - 1, latency_us.size() * 99 / 100)] / 1000.0;
  }
  return r;
}

// The ceiling: receive and send back, batched, on one thread.
class EchoServer {
 public:
  EchoServer() : fd_(UdpSocket(0)) {
    thread_ = std::thread([this] {
      mmsghdr msgs[kBatch];
      iovec iov[kBatch];
      uint8_t bufs[kBatch][96];
      sockaddr_in from[kBatch];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        for (int i = 0; i < kBatch; ++i) {
          iov[i] = {bufs[i], sizeof bufs[i]};
          std::memset(&msgs[i], 0, sizeof msgs[i]);
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof from[i];
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
        if (n > 0) ::sendmmsg(fd_, msgs, unsigned(n), 0);
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return PortOf(fd_); }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

uint16_t FreePort() {
  int fd = UdpSocket(0);
  uint16_t p = PortOf(fd);
  ::close(fd);
  return p;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  qk::ScopedTempDir dir("addrkeeper_load");
  const uint16_t rp = FreePort(), qp = FreePort();
  const std::string program = qk::paths::Join(qk::paths::ProgramFolder(), "Addrkeeper");

  // Readiness through our own notify socket.
  const std::string notify_name = "@qk-addrkeeper-load-" + std::to_string(::getpid());
  int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un su{};
  su.sun_family = AF_UNIX;
  std::memcpy(su.sun_path, notify_name.data(), notify_name.size());
  su.sun_path[0] = '\0';
  ::bind(notify, reinterpret_cast<sockaddr*>(&su), socklen_t(offsetof(sockaddr_un, sun_path) + notify_name.size()));

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.push_back(*e);
  env_store.push_back("QK_REGISTRY_ROOT=" + dir.path() + "/reg");
  env_store.push_back("QK_DATA_DIR=" + dir.path() + "/data");
  env_store.push_back("QK_ADDRKEEPER_BIND=127.0.0.1");
  env_store.push_back("NOTIFY_SOCKET=" + notify_name);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  std::string a0 = program, a1 = "-RP", a2 = std::to_string(rp), a3 = "-QP", a4 = std::to_string(qp);
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  pollfd pn{notify, POLLIN, 0};
  char state[64] = {};
  if (::poll(&pn, 1, 30000) <= 0 || ::recv(notify, state, sizeof state - 1, 0) <= 0 ||
      std::strcmp(state, "READY=1") != 0) {
    std::fprintf(stderr, "Addrkeeper did not become ready\n");
    ::kill(pid, SIGKILL);
    return 1;
  }

  // 1000 names, each registration confirmed by its echo.
  addrkeeper::CUDPSocket reg;
  reg.CreateSocket(0, "127.0.0.1");
  int registered = 0;
  for (int i = 0; i < kNames; ++i) {
    auto d = BuildNIDatagram(addrkeeper::NICMD_REGISTER, {10, 1, uint8_t(i / 250), uint8_t(i % 250 + 1)}, Name(i));
    for (int attempt = 0; attempt < 5; ++attempt) {
      reg.SendTo("127.0.0.1", rp, d.data(), d.size());
      pollfd p{reg.Handle(), POLLIN, 0};
      uint8_t buf[96];
      if (::poll(&p, 1, 200) > 0 && reg.ReceiveFrom(buf, sizeof buf, nullptr, nullptr) > 0) {
        ++registered;
        break;
      }
    }
  }
  std::printf("addrkeeper_load: %d of %d names registered\n", registered, kNames);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const int rates[] = {1000, 10000, 50000};
  Result daemon[3], echo[3];
  for (int i = 0; i < 3; ++i) daemon[i] = RunLoad(qp, rates[i]);
  {
    EchoServer server;
    for (int i = 0; i < 3; ++i) echo[i] = RunLoad(server.port(), rates[i]);
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);

  std::printf("%-10s %-9s %12s %12s %8s %9s %9s %8s\n", "target/s", "server", "sent/s", "answered/s", "loss",
              "p50 ms", "p99 ms", "ratio");
  for (int i = 0; i < 3; ++i) {
    for (int s = 0; s < 2; ++s) {
      const Result& r = s ? echo[i] : daemon[i];
      double ratio = echo[i].answered_rate > 0 ? daemon[i].answered_rate / echo[i].answered_rate : 0;
      std::printf("%-10d %-9s %12.0f %12.0f %7.3f%% %9.3f %9.3f %8s\n", rates[i], s ? "echo" : "addrkeeper",
                  r.sent_rate, r.answered_rate, r.loss * 100, r.p50_ms, r.p99_ms,
                  s ? "" : std::to_string(ratio).substr(0, 5).c_str());
    }
  }
  const bool t1 = daemon[1].loss == 0 && daemon[1].p99_ms < 5.0;
  const bool t2 = echo[2].answered_rate > 0 && daemon[2].answered_rate / echo[2].answered_rate >= 0.5;
  std::printf("target 10000/s: no loss and p99 < 5 ms: %s\n", t1 ? "met" : "NOT met");
  std::printf("target 50000/s: >= 0.5 of the echo ceiling: %s\n", t2 ? "met" : "NOT met");
  std::printf("daemon exit status: %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return 0;
}
