// Put and get of a 32 MiB random file and a 32 MiB CSV-like file between a
// client endpoint and a server endpoint over loopback TCP, with run-length
// and with deflate packets; in the same run a raw loopback TCP copy of the
// same file (64 KiB writes, the receiver writing into the same folder) and
// plain zlib compress2 on the same data. Prints MB/s, CPU per side, the
// bytes on the wire per file byte, and the ratios the targets name:
//   random data, run-length packets  >= 0.3 x the raw copy's throughput
//   CSV-like data, deflate packets   >= 0.7 x compress2's speed
// Usage: transfer_throughput [MiB [protocol [kind]]]   (default 32, both
// protocols 256 and 512, both kinds random and csv)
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
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double CpuOf(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ThreadCpu() { return CpuOf(CLOCK_THREAD_CPUTIME_ID); }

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
  double wire_ratio = 0;
  bool ok = false;
};

double MBps(std::size_t bytes, double s) { return s > 0 ? static_cast<double>(bytes) / 1e6 / s : 0; }

// A raw loopback copy: 64 KiB writes, the receiver writing the file.
Measure RawCopy(const std::string& src, const std::string& dst, std::size_t size) {
  Measure m;
  qk::testing::LoopbackListener listener;
  std::atomic<double> recv_cpu{0};
  const auto t0 = Clock::now();
  std::thread receiver([&] {
    double c0 = ThreadCpu();
    int s = listener.Accept(-1);
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t r = ::recv(s, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      if (::write(out, buf.data(), static_cast<std::size_t>(r)) != r) break;
    }
    ::close(out);
    ::close(s);
    recv_cpu = ThreadCpu() - c0;
  });
  double c0 = ThreadCpu();
  int s = qk::testing::ConnectLoopback(listener.port());
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r <= 0) break;
    for (ssize_t off = 0; off < r;) {
      ssize_t w = ::send(s, buf.data() + off, static_cast<std::size_t>(r - off), MSG_NOSIGNAL);
      if (w <= 0) break;
      off += w;
    }
  }
  ::close(in);
  ::close(s);
  m.cpu_client = ThreadCpu() - c0;
  receiver.join();
  m.seconds = Seconds(t0, Clock::now());
  m.cpu_server = recv_cpu;
  struct stat st {};
  m.ok = ::stat(dst.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == size;
  m.wire_ratio = 1.0;
  return m;
}

class Session {
 public:
  Session(const std::string& folder, uint16_t protocol) : folder_(folder) {
    qk::tcp::SocketDriver::Of(client_ctx_).SetAnyAddress("127.0.0.1");
    const uint16_t port = qk::testing::FreeLoopbackPort();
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
    const uint64_t wire = (put ? counting_->sent.load() : counting_->received.load()) - wire0;
    m.wire_ratio = static_cast<double>(wire) / static_cast<double>(data.size());
    m.ok = r == QKCOMM_OK && SameFile(put ? folder_ + "/srv/" + terminal : local, data);
    if (r != QKCOMM_OK) std::printf("  transfer failed: %d\n", r);
    return m;
  }

 private:
  std::string folder_;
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

void Print(const char* what, std::size_t size, const Measure& m, double raw_mbps) {
  const double mbps = MBps(size, m.seconds);
  std::printf("%-28s %8.1f MB/s  %6.3f s  cpu client %6.3f s server %6.3f s  wire/file %.3f  vs raw %.2f%s\n", what,
              mbps, m.seconds, m.cpu_client, m.cpu_server, m.wire_ratio, raw_mbps > 0 ? mbps / raw_mbps : 0,
              m.ok ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 32;
  const std::size_t size = mib << 20;
  const int only_protocol = argc > 2 ? std::atoi(argv[2]) : 0;
  const std::string only_kind = argc > 3 ? argv[3] : "";
  qk::ScopedTempDir dir("qkbench");
  const std::string folder = dir.path();

  struct Kind {
    const char* name;
    std::string data;
  };
  Kind kinds[] = {{"random", RandomData(size)}, {"csv", CsvData(size)}};

  // zlib compress2 on the CSV-like data: the deflate target's yardstick.
  double compress_mbps = 0;
  double compress_cpu = 0;
  {
    const std::string& csv = kinds[1].data;
    std::vector<Bytef> out(compressBound(static_cast<uLong>(csv.size())));
    uLongf out_len = static_cast<uLongf>(out.size());
    const auto t0 = Clock::now();
    const double c0 = ThreadCpu();
    compress2(out.data(), &out_len, reinterpret_cast<const Bytef*>(csv.data()), static_cast<uLong>(csv.size()),
              Z_DEFAULT_COMPRESSION);
    const double s = Seconds(t0, Clock::now());
    compress_cpu = ThreadCpu() - c0;
    compress_mbps = MBps(csv.size(), s);
    std::printf("zlib compress2 csv            %8.1f MB/s  %6.3f s  ratio %.3f\n", compress_mbps, s,
                static_cast<double>(out_len) / static_cast<double>(csv.size()));
  }

  double random_rle_worst = 1e9;
  double csv_deflate_worst = 1e9;
  bool all_ok = true;
  for (Kind& k : kinds) {
    if (!only_kind.empty() && only_kind != k.name) continue;
    const std::string src = folder + "/" + k.name + ".src";
    WriteFile(src, k.data);
    Measure raw = RawCopy(src, folder + "/" + k.name + ".raw", size);
    const double raw_mbps = MBps(size, raw.seconds);
    std::string label = std::string("raw tcp copy ") + k.name;
    Print(label.c_str(), size, raw, raw_mbps);
    all_ok = all_ok && raw.ok;
    ::unlink((folder + "/" + k.name + ".raw").c_str());

    for (uint16_t protocol : {256, 512}) {
      if (only_protocol != 0 && only_protocol != protocol) continue;
      const char* mode = protocol == 256 ? "run-length" : "deflate";
      Session session(folder, protocol);
      if (!session.connected()) {
        std::printf("connect failed\n");
        return 1;
      }
      const std::string terminal = std::string(k.name) + ".dat";
      Measure put = session.Transfer(true, src, terminal, k.data);
      label = std::string("put ") + k.name + " " + mode;
      Print(label.c_str(), size, put, raw_mbps);
      const std::string back = folder + "/" + k.name + ".back";
      Measure get = session.Transfer(false, back, terminal, k.data);
      label = std::string("get ") + k.name + " " + mode;
      Print(label.c_str(), size, get, raw_mbps);
      ::unlink(back.c_str());
      ::unlink((folder + "/srv/" + terminal).c_str());
      all_ok = all_ok && put.ok && get.ok;
      const double worst = std::min(MBps(size, put.seconds), MBps(size, get.seconds));
      if (protocol == 256 && std::string(k.name) == "random") random_rle_worst = worst / raw_mbps;
      if (protocol == 512 && std::string(k.name) == "csv") {
        csv_deflate_worst = worst / compress_mbps;
        std::printf("  csv deflate vs compress2: put %.2f get %.2f (by sender cpu: put %.2f get %.2f)\n",
                    MBps(size, put.seconds) / compress_mbps, MBps(size, get.seconds) / compress_mbps,
                    compress_cpu / put.cpu_client, compress_cpu / get.cpu_server);
      }
    }
    ::unlink(src.c_str());
  }
  const bool rle_ok = random_rle_worst >= 0.3;
  const bool deflate_ok = csv_deflate_worst >= 0.7;
  std::printf("target random run-length >= 0.30 x raw copy: %.2f %s\n", random_rle_worst, rle_ok ? "met" : "MISSED");
  std::printf("target csv deflate >= 0.70 x compress2:      %.2f %s\n", csv_deflate_worst,
              deflate_ok ? "met" : "MISSED");
  return all_ok ? 0 : 1;
}
