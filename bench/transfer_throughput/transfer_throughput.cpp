// Put and get of a 32 MiB random file and a 32 MiB CSV-like file between a
// client endpoint and a server endpoint over loopback TCP, with run-length
// and with deflate packets, each against its yardsticks in interleaved pairs
// in one run (transfer, yardsticks, transfer, yardsticks, ...):
//   run-length packets: a raw loopback TCP copy of the same file, timed like
//     the transfer (connected and both files open first, the clock around
//     the bytes only: from the first byte read to the last byte written),
//     once durable (the receiver fsyncs the file once at the end, inside the
//     clock: the work a receiving endpoint does before it answers OK) and
//     once plain (no sync);
//   deflate packets: plain zlib compress2 of the same data in memory.
// Prints MB/s (min / median / max), the CPU of the client and server
// threads and of the whole process (deflate workers included), the bytes on
// the wire per file byte, and the targets, judged on the median ratio:
//   random data, run-length packets  >= 0.8 x the durable raw copy's throughput
//   CSV-like data, deflate packets   >= 0.9 x compress2's speed
// The ratio to the plain raw copy is printed without a target.
// Usage: transfer_throughput [MiB [pairs [case]]]   (default 32 MiB, 5 pairs,
// every case; a case is "random-run-length", "csv-deflate", "csv-run-length"
// or "random-deflate")
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/figures.h"
#include "commcore/comm_context.h"
#include "commcore/message/connect_messages.h"
#include "commcore/message/file_messages.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/transport/ml_irda.h"
#include "commcore/transport/ml_tcp_driver.h"
#include "platform/tempfile.h"
#include "platform/testing/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using qk::bench::Goal;
using qk::bench::SpreadOf;
using qk::bench::Verdict;

constexpr double kRunLengthTarget = 0.8;
constexpr double kDeflateTarget = 0.9;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double CpuOf(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ThreadCpu() { return CpuOf(CLOCK_THREAD_CPUTIME_ID); }
double ProcessCpu() { return CpuOf(CLOCK_PROCESS_CPUTIME_ID); }

// Counts the bytes a transport moves, forwarding everything else.
class CountingTransport : public MiddleLayer {
 public:
  explicit CountingTransport(MiddleLayer* inner) : in_(inner) {}
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};

  void Finalizer() override { in_->Finalizer(); }
  void Reset() override { in_->Reset(); }
  long Connect(long t) override { return in_->Connect(t); }
  long Sniff(long t) override { return in_->Sniff(t); }
  long IsConnect() override { return in_->IsConnect(); }
  long Disconnect(long t) override { return in_->Disconnect(t); }
  long Recv(char* b, long cap, long t) override {
    long n = in_->Recv(b, cap, t);
    if (n > 0) received += static_cast<uint64_t>(n);
    return n;
  }
  long Send(const char* d, long n, long t) override {
    long r = in_->Send(d, n, t);
    if (r > 0) sent += static_cast<uint64_t>(r);
    return r;
  }
  long HasRecvData() override { return in_->HasRecvData(); }
  void Cancel() override { in_->Cancel(); }
  uint16_t GetMaxSendSize() override { return in_->GetMaxSendSize(); }
  uint16_t GetExpectedBaudRate() override { return in_->GetExpectedBaudRate(); }
  long PreConnect(uint16_t* id, _HTVersionInfo& info, discovery_flg_t kind, unsigned long t) override {
    return in_->PreConnect(id, info, kind, t);
  }
  long PreConnect(uint16_t* id, int only, unsigned long t) override { return in_->PreConnect(id, only, t); }
  long PreSniff() override { return in_->PreSniff(); }
  void Rotate() override { in_->Rotate(); }

 private:
  MiddleLayer* in_;
};

std::string RandomData(std::size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

std::string CsvData(std::size_t n) {
  std::string s;
  s.reserve(n + 200);
  uint32_t x = 12345;
  char line[160];
  for (unsigned row = 0; s.size() < n; ++row) {
    x = x * 1103515245u + 12345u;
    int len = std::snprintf(line, sizeof line, "%06u,49%011u,ITEM-%04u,%u,%u.%02u,2024/%02u/%02u %02u:%02u:%02u\r\n",
                            row, (x >> 3) % 100000000u, (x >> 8) % 5000, (x >> 12) % 40, (x >> 4) % 9000,
                            (x >> 20) % 100, 1 + (x >> 9) % 12, 1 + (x >> 14) % 28, (x >> 5) % 24, (x >> 11) % 60,
                            (x >> 17) % 60);
    s.append(line, static_cast<std::size_t>(len));
  }
  s.resize(n);
  return s;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool SameFile(const std::string& path, const std::string& data) {
  std::ifstream in(path, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return got == data;
}

struct Measure {
  double seconds = 0;
  double cpu_client = 0;
  double cpu_server = 0;
  double cpu_all = 0;  // every thread of the process (deflate workers too)
  double wire_ratio = 0;
  bool ok = false;
};

double MBps(std::size_t bytes, double s) { return s > 0 ? static_cast<double>(bytes) / 1e6 / s : 0; }

// A raw loopback copy, 64 KiB writes, the receiver writing the file; a
// durable copy fsyncs the file once after its last byte. The connection and
// both files are set up first; the clock runs from the first byte read to
// the last byte written (durable: to the end of the sync).
Measure RawCopy(const std::string& src, const std::string& dst, std::size_t size, bool durable) {
  Measure m;
  qk::testing::LoopbackListener listener;
  const int out_sock = qk::testing::ConnectLoopback(listener.port());
  const int in_sock = listener.Accept(5000);
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_sock < 0 || in_sock < 0 || in < 0 || out < 0) return m;
  Clock::time_point done;
  std::size_t written = 0;
  bool synced = !durable;
  std::thread receiver([&] {
    const double c0 = ThreadCpu();
    std::vector<char> buf(65536);
    while (written < size) {
      ssize_t r = ::recv(in_sock, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      if (::write(out, buf.data(), static_cast<std::size_t>(r)) != r) break;
      written += static_cast<std::size_t>(r);
    }
    if (durable) synced = ::fsync(out) == 0;
    done = Clock::now();
    m.cpu_server = ThreadCpu() - c0;
  });
  const double c0 = ThreadCpu();
  const double p0 = ProcessCpu();
  const auto t0 = Clock::now();
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r <= 0) break;
    for (ssize_t off = 0; off < r;) {
      ssize_t w = ::send(out_sock, buf.data() + off, static_cast<std::size_t>(r - off), MSG_NOSIGNAL);
      if (w <= 0) break;
      off += w;
    }
  }
  m.cpu_client = ThreadCpu() - c0;
  receiver.join();
  m.cpu_all = ProcessCpu() - p0;
  m.seconds = Seconds(t0, done);
  ::close(in);
  ::close(out);
  ::close(out_sock);
  ::close(in_sock);
  m.ok = written == size && synced;
  m.wire_ratio = 1.0;
  ::unlink(dst.c_str());
  return m;
}

// zlib compress2 of the data in memory at the packets' level.
Measure Compress2(const std::string& data) {
  Measure m;
  std::vector<Bytef> out(compressBound(static_cast<uLong>(data.size())));
  uLongf out_len = static_cast<uLongf>(out.size());
  const double c0 = ThreadCpu();
  const auto t0 = Clock::now();
  m.ok = compress2(out.data(), &out_len, reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                   Z_DEFAULT_COMPRESSION) == Z_OK;
  m.seconds = Seconds(t0, Clock::now());
  m.cpu_client = ThreadCpu() - c0;
  m.cpu_all = m.cpu_client;
  m.wire_ratio = static_cast<double>(out_len) / static_cast<double>(data.size());
  return m;
}

class Session {
 public:
  Session(const std::string& folder, uint16_t protocol) : folder_(folder) {
    qk::tcp::SocketDriver::Of(client_ctx_).SetAnyAddress("127.0.0.1");
    const uint16_t port = port_.port();
    {
      CommContext::Scope scope(client_ctx_);
      client_ml_ = std::make_unique<ML_FastLanSv>("127.0.0.1", port);
    }
    counting_ = std::make_unique<CountingTransport>(client_ml_.get());
    client_ = std::make_unique<CommClient>(counting_.get(), nullptr);
    {
      CommContext::Scope scope(server_ctx_);
      server_ml_ = std::make_unique<ML_FastLanCl>("127.0.0.1", port);
    }
    server_ = std::make_unique<CommServer>(server_ml_.get(), nullptr);
    client_->NotifyDefaultPath(folder + "/", folder + "/");
    server_->NotifyDefaultPath(folder + "/srv/", folder + "/srv/");
    ::mkdir((folder + "/srv").c_str(), 0700);

    auto connected = std::async(std::launch::async, [this, protocol] {
      CommContext::Scope scope(client_ctx_);
      ReqConnect req;
      req.SetProtocolVersion(protocol);
      return req.Execute(client_.get(), 30);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server_thread_ = std::thread([this] {
      CommContext::Scope scope(server_ctx_);
      if (server_->Listen(60) == QKCOMM_OK) server_->Accept(60);
    });
    pthread_getcpuclockid(server_thread_.native_handle(), &server_clock_);
    connected_ = connected.get() == QKCOMM_OK;
  }
  ~Session() {
    if (connected_) {
      CommContext::Scope scope(client_ctx_);
      ReqDisconnect bye;
      bye.Execute(client_.get(), 5);
    } else {
      server_->StopForce();
    }
    server_thread_.join();
  }
  bool connected() const { return connected_; }

  // put: local file -> server; get: server's copy -> local file.
  Measure Transfer(bool put, const std::string& local, const std::string& terminal, const std::string& data) {
    CommContext::Scope scope(client_ctx_);
    Measure m;
    const uint64_t wire0 = put ? counting_->sent.load() : counting_->received.load();
    const double c0 = ThreadCpu();
    const double s0 = CpuOf(server_clock_);
    const double p0 = ProcessCpu();
    const auto t0 = Clock::now();
    QKCOMM_RESULT r;
    if (put) {
      MacPutFile req;
      req.local_name.Set(local);
      req.terminal_name.Set(terminal);
      r = req.Execute(client_.get(), 60);
    } else {
      MacGetFile req;
      req.terminal_name.Set(terminal);
      req.local_name.Set(local);
      r = req.Execute(client_.get(), 60);
    }
    if (r == QKCOMM_WOULDBLOCK) r = client_->GetResult();
    m.seconds = Seconds(t0, Clock::now());
    m.cpu_client = ThreadCpu() - c0;
    m.cpu_server = CpuOf(server_clock_) - s0;
    m.cpu_all = ProcessCpu() - p0;
    const uint64_t wire = (put ? counting_->sent.load() : counting_->received.load()) - wire0;
    m.wire_ratio = static_cast<double>(wire) / static_cast<double>(data.size());
    m.ok = r == QKCOMM_OK && SameFile(put ? folder_ + "/srv/" + terminal : local, data);
    if (r != QKCOMM_OK) std::printf("  transfer failed: %d\n", r);
    return m;
  }

 private:
  std::string folder_;
  // The client endpoint listens here; held so no other process takes it.
  qk::testing::ReservedLoopbackPort port_;
  CommContext client_ctx_;
  CommContext server_ctx_;
  std::unique_ptr<ML_FastLanSv> client_ml_;
  std::unique_ptr<CountingTransport> counting_;
  std::unique_ptr<ML_FastLanCl> server_ml_;
  std::unique_ptr<CommClient> client_;
  std::unique_ptr<CommServer> server_;
  std::thread server_thread_;
  clockid_t server_clock_{};
  bool connected_ = false;
};

// The samples of one kind of run.
struct Series {
  std::vector<Measure> runs;
  bool ok = true;
  void Add(const Measure& m) {
    runs.push_back(m);
    ok = ok && m.ok;
  }
};

void Print(const std::string& what, std::size_t size, const Series& s) {
  std::vector<double> mbps, cpu_c, cpu_s, cpu_a, wire;
  for (const Measure& m : s.runs) {
    mbps.push_back(MBps(size, m.seconds));
    cpu_c.push_back(m.cpu_client);
    cpu_s.push_back(m.cpu_server);
    cpu_a.push_back(m.cpu_all);
    wire.push_back(m.wire_ratio);
  }
  std::printf("%-34s MB/s %s  cpu client %.3f s server %.3f s all %.3f s  wire/file %.3f%s\n", what.c_str(),
              qk::bench::Describe(SpreadOf(mbps), "%.1f").c_str(), SpreadOf(cpu_c).median, SpreadOf(cpu_s).median,
              SpreadOf(cpu_a).median, SpreadOf(wire).median, s.ok ? "" : "  FAILED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 32;
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : qk::bench::kDefaultPairs;
  const std::string only = argc > 3 ? argv[3] : "";
  const std::size_t size = mib << 20;
  qk::ScopedTempDir dir("qkbench");
  const std::string folder = dir.path();
  qk::bench::PrintLoad("at start");
  std::printf("%zu MiB files over loopback TCP; %d interleaved pairs per figure\n", mib, pairs);

  const std::string random = RandomData(size);
  const std::string csv = CsvData(size);
  const std::string random_src = folder + "/random.src";
  const std::string csv_src = folder + "/csv.src";
  WriteFile(random_src, random);
  WriteFile(csv_src, csv);

  bool all_ok = true;
  bool met = true;
  // A yardstick of a case: what it measures, and the median ratio (transfer
  // throughput / yardstick throughput) it must reach; 0 = printed only.
  struct Yardstick {
    const char* name;
    std::function<Measure()> measure;
    double target;
  };
  // One session per packet kind. In each round: put, then each yardstick,
  // get, then each yardstick; the pairs of a transfer are it and the
  // yardstick runs right after it.
  auto run = [&](uint16_t protocol, const char* kind, const std::string& src, const std::string& data,
                 const std::vector<Yardstick>& yardsticks) {
    const char* mode = protocol == 256 ? "run-length" : "deflate";
    if (!only.empty() && only != std::string(kind) + "-" + mode) return;
    Session session(folder, protocol);
    if (!session.connected()) {
      std::printf("connect failed\n");
      std::exit(1);
    }
    const std::string terminal = std::string(kind) + ".dat";
    const std::string back = folder + "/" + kind + ".back";
    Series put, get;
    std::vector<Series> yard(yardsticks.size());
    std::vector<std::vector<double>> put_ratios(yardsticks.size()), get_ratios(yardsticks.size());
    // Before each run the written data of the runs before are on disk, so
    // no run is slowed by another's write-back.
    auto against = [&](const Measure& t, std::vector<std::vector<double>>& ratios) {
      for (std::size_t y = 0; y < yardsticks.size(); ++y) {
        ::sync();
        const Measure m = yardsticks[y].measure();
        yard[y].Add(m);
        ratios[y].push_back(m.seconds / t.seconds);
      }
    };
    for (int i = 0; i < pairs; ++i) {
      ::sync();
      const Measure p = session.Transfer(true, src, terminal, data);
      put.Add(p);
      against(p, put_ratios);
      ::sync();
      const Measure g = session.Transfer(false, back, terminal, data);
      get.Add(g);
      against(g, get_ratios);
      ::unlink(back.c_str());
      ::unlink((folder + "/srv/" + terminal).c_str());
    }
    for (std::size_t y = 0; y < yardsticks.size(); ++y) {
      Print(std::string(yardsticks[y].name) + " " + kind, size, yard[y]);
      all_ok = all_ok && yard[y].ok;
    }
    Print(std::string("put ") + kind + " " + mode, size, put);
    Print(std::string("get ") + kind + " " + mode, size, get);
    all_ok = all_ok && put.ok && get.ok;
    const std::string what = std::string(kind) + " " + mode;
    for (std::size_t y = 0; y < yardsticks.size(); ++y) {
      const char* name = yardsticks[y].name;
      const double target = yardsticks[y].target;
      if (target > 0) {
        met &= Verdict(what + " put / " + name, SpreadOf(put_ratios[y]), Goal::kAtLeast, target);
        met &= Verdict(what + " get / " + name, SpreadOf(get_ratios[y]), Goal::kAtLeast, target);
      } else {
        std::printf("  (no target) put / %s: %s; get / %s: %s\n", name,
                    qk::bench::Describe(SpreadOf(put_ratios[y])).c_str(), name,
                    qk::bench::Describe(SpreadOf(get_ratios[y])).c_str());
      }
    }
  };
  auto raw = [&](const std::string& src, const char* dst, bool durable) {
    return [&src, dst = folder + "/" + dst, size, durable] { return RawCopy(src, dst, size, durable); };
  };
  auto zlib_csv = [&] { return Compress2(csv); };
  auto zlib_random = [&] { return Compress2(random); };
  run(256, "random", random_src, random,
      {{"durable raw copy", raw(random_src, "random.raw", true), kRunLengthTarget},
       {"raw copy", raw(random_src, "random.raw", false), 0}});
  run(512, "csv", csv_src, csv, {{"compress2", zlib_csv, kDeflateTarget}});
  // Without targets, for the record.
  run(256, "csv", csv_src, csv,
      {{"durable raw copy", raw(csv_src, "csv.raw", true), 0}, {"raw copy", raw(csv_src, "csv.raw", false), 0}});
  run(512, "random", random_src, random, {{"compress2", zlib_random, 0}});
  qk::bench::PrintLoad("at end");
  std::printf("all targets: %s\n", met ? "met" : "NOT met");
  return all_ok ? 0 : 1;
}
