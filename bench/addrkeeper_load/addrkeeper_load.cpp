// Starts Addrkeeper on loopback with 1000 registered names and finds the
// most address-of-name queries per second it answers with less than 0.1 %
// loss, by stepping an open-loop offered rate (sendmmsg/recvmmsg) up by a
// quarter at a time until the loss passes 0.1 %, then halving the step
// three times between the last rate that passed and the first that failed.
// The same search runs against a minimal UDP echo server (same receive
// buffer, one thread, batched) as the ceiling of this machine, interleaved
// with the daemon's: daemon, echo, daemon, echo, ... Then the daemon and
// the echo in turn at 10 000 queries per second for loss and latency.
//
// Prints both maxima and their ratio (min / median / max over the pairs),
// and loss and p50/p99 latency at 10 000/s. Targets, on the medians:
//   daemon's maximum >= 0.5 x the echo's;
//   at 10 000/s: no loss in any run, p99 < 1 ms.
//
//   addrkeeper_load [pairs]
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
#include "bench/common/figures.h"
#include "addrkeeper/udp_socket.h"
#include "platform/paths.h"
#include "platform/tempfile.h"

using addrkeeper::BuildNIDatagram;
using addrkeeper::IPv4;

namespace {

constexpr int kNames = 1000;
constexpr int kBatch = 64;
// The receive buffer of the daemon's sockets, given to the echo and to the
// load's own socket as well.
constexpr int kReceiveBuffer = 4 << 20;
constexpr double kLossLimit = 0.001;
constexpr double kStepSeconds = 1.5;
constexpr double kSteadySeconds = 5;
constexpr int kSteadyRate = 10000;
constexpr double kCeilingTarget = 0.5;
constexpr double kP99TargetMs = 1.0;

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
  int big = kReceiveBuffer;
  // As the daemon does: past the system's cap where allowed.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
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

// One open-loop run of `rate` queries per second for `seconds` against
// 127.0.0.1:port.
Result RunLoad(uint16_t port, int rate, double seconds) {
  int fd = UdpSocket(0);
  const std::size_t total = std::size_t(double(rate) * seconds);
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

bool Passes(const Result& r, int rate) { return r.loss < kLossLimit && r.sent_rate >= 0.95 * rate; }

// The most queries per second the server at `port` answers with less than
// 0.1 % loss: the answered rate of the highest offered rate that passed.
double Ceiling(uint16_t port, const char* who) {
  double best = 0;
  int pass = 0;
  int fail = 0;
  Result failed;
  for (int rate = 25000; rate <= 4000000; rate += rate / 4) {
    const Result r = RunLoad(port, rate, kStepSeconds);
    if (!Passes(r, rate)) {
      fail = rate;
      failed = r;
      break;
    }
    pass = rate;
    best = std::max(best, r.answered_rate);
  }
  for (int i = 0; i < 3 && pass > 0 && fail > pass; ++i) {
    const int rate = pass + (fail - pass) / 2;
    const Result r = RunLoad(port, rate, kStepSeconds);
    if (Passes(r, rate)) {
      pass = rate;
      best = std::max(best, r.answered_rate);
    } else {
      fail = rate;
      failed = r;
    }
  }
  // A step fails on loss, or when the load itself could not send at the
  // rate (then the figure is the load's limit, not the server's).
  std::printf("  %-10s ceiling %8.0f/s (offered %d/s passed; %d/s did not: sent %.0f/s, loss %.3f%%)\n", who, best,
              pass, fail, failed.sent_rate, failed.loss * 100);
  std::fflush(stdout);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : qk::bench::kDefaultPairs;
  ::signal(SIGPIPE, SIG_IGN);
  qk::bench::PrintLoad("at start");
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
  char* daemon_argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, daemon_argv, env.data()) != 0) {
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

  std::vector<double> daemon_max, echo_max, ratio;
  std::vector<double> daemon_p99, echo_p99, daemon_p50, daemon_loss, echo_loss;
  {
    EchoServer echo;
    std::printf("ceilings under 0.1 %% loss, %d interleaved pairs:\n", pairs);
    for (int i = 0; i < pairs; ++i) {
      const double d = Ceiling(qp, "addrkeeper");
      const double e = Ceiling(echo.port(), "echo");
      daemon_max.push_back(d);
      echo_max.push_back(e);
      ratio.push_back(e > 0 ? d / e : 0);
    }
    std::printf("at %d queries per second for %.0f s, %d interleaved pairs:\n", kSteadyRate, kSteadySeconds, pairs);
    for (int i = 0; i < pairs; ++i) {
      const Result d = RunLoad(qp, kSteadyRate, kSteadySeconds);
      const Result e = RunLoad(echo.port(), kSteadyRate, kSteadySeconds);
      std::printf("  addrkeeper loss %.3f%% p50 %.3f ms p99 %.3f ms | echo loss %.3f%% p50 %.3f ms p99 %.3f ms\n",
                  d.loss * 100, d.p50_ms, d.p99_ms, e.loss * 100, e.p50_ms, e.p99_ms);
      daemon_p99.push_back(d.p99_ms);
      daemon_p50.push_back(d.p50_ms);
      daemon_loss.push_back(d.loss);
      echo_p99.push_back(e.p99_ms);
      echo_loss.push_back(e.loss);
    }
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);

  using qk::bench::Describe;
  using qk::bench::SpreadOf;
  std::printf("addrkeeper maximum/s: %s\n", Describe(SpreadOf(daemon_max), "%.0f").c_str());
  std::printf("echo maximum/s:       %s\n", Describe(SpreadOf(echo_max), "%.0f").c_str());
  std::printf("at %d/s: addrkeeper p50 ms %s; p99 ms %s; loss %s\n", kSteadyRate,
              Describe(SpreadOf(daemon_p50)).c_str(), Describe(SpreadOf(daemon_p99)).c_str(),
              Describe(SpreadOf(daemon_loss), "%.5f").c_str());
  std::printf("at %d/s: echo p99 ms %s; loss %s\n", kSteadyRate, Describe(SpreadOf(echo_p99)).c_str(),
              Describe(SpreadOf(echo_loss), "%.5f").c_str());
  bool met = qk::bench::Verdict("addrkeeper maximum / echo maximum", SpreadOf(ratio), qk::bench::Goal::kAtLeast,
                                kCeilingTarget);
  met &= qk::bench::Verdict("p99 ms at 10000/s", SpreadOf(daemon_p99), qk::bench::Goal::kAtMost, kP99TargetMs);
  const double worst_loss = SpreadOf(daemon_loss).max;
  std::printf("target no loss at 10000/s: worst run %.5f%% %s\n", worst_loss * 100, worst_loss == 0 ? "met" : "NOT met");
  met &= worst_loss == 0;
  std::printf("daemon exit status: %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  qk::bench::PrintLoad("at end");
  std::printf("all targets: %s\n", met ? "met" : "NOT met");
  return 0;
}
