// The link protocol against ZMODEM (lrzsz's sz/rz) through the pty relay
// paced at a baud rate, in interleaved pairs (link, ZMODEM, link, ZMODEM,
// ...) of the same payload:
//   random and csv: the bytes through two serial transports in this
//     process against sz/rz of a file of the same bytes; both clocks start
//     before the connection is made (the link's connect and discovery, sz's
//     start and ZMODEM handshake) and stop when the receiver has it all;
//   user: a CSV file put by the communication library through its client
//     host with deflate packets (connect, put, disconnect) to a terminal
//     endpoint in this process, against sz of the same file.
// Prints wall time and line bytes as min / median / max and the ratio of
// each pair; targets, on the medians: random and csv at most 1.0 x
// ZMODEM's time, user at most 0.4 x sz's.
//
//   link_vs_zmodem [bytes (default 262144) [baud (default 115200) [pairs
//                   (default 5) [random|csv|user]]]]
//
// The default payload keeps one run of all three cases near 11 minutes:
// 256 KiB take about 23 s a transfer at 115 200 baud, against 91 s for
// 1 MiB (45 minutes for the whole run). Both sides start their clocks
// before their handshakes, which stay below a second, so the ratios are
// those of the larger payload; pass 1048576 and one case to measure it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/figures.h"
#include "commapi/qkcomm.h"
#include "commcore/comm_context.h"
#include "commcore/link/com_driver.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/transport/ml_sio.h"
#include "platform/tempfile.h"
#include "platform/testing/pty_relay.h"
#include "platform/tick.h"

extern char** environ;

namespace {

using qk::testing::PtyRelay;

struct Result {
  double seconds = 0;
  uint64_t line_bytes = 0;
  bool ok = false;
};

uint64_t LineBytes(const PtyRelay& r) { return r.Count(PtyRelay::kAtoB).forwarded + r.Count(PtyRelay::kBtoA).forwarded; }

PtyRelay::Options Paced(uint32_t baud) {
  PtyRelay::Options o;
  o.pace = true;
  o.pace_baud = baud;
  o.follow_speed = false;
  return o;
}

SioEnvironment Environment(const PtyRelay& relay) {
  SioEnvironment env;
  env.ports = std::make_shared<qk::ComPortMap>(qk::ComPortMap::Options{"", relay.ComMap(91, 92), "/dev"});
  env.usb = std::make_shared<qk::UsbCradleProbe>(qk::UsbCradleConfig{}, "/nonexistent");
  env.ini_file = "/nonexistent/CommLib.ini";
  return env;
}

Result RunLink(const std::string& data, uint32_t baud) {
  PtyRelay relay(Paced(baud));
  const SioEnvironment env = Environment(relay);
  ML_Sio client(91, env), server(92, env);
  std::string got;
  long sniff = -1;
  std::promise<void> received;
  std::thread srv([&] {
    sniff = server.Sniff(30);
    if (sniff == 0) {
      std::vector<char> buf(0x8000);
      while (got.size() < data.size()) {
        long n = server.Recv(buf.data(), long(buf.size()), 30);
        if (n <= 0) break;
        got.append(buf.data(), size_t(n));
      }
    }
    received.set_value();
    // Still there to answer the client's disconnect, which otherwise waits
    // out its time-out (not counted, but it made a run longer).
    if (sniff == 0) {
      std::vector<char> buf(0x8000);
      while (server.Recv(buf.data(), long(buf.size()), 5) > 0) {
      }
    }
  });
  Result res;
  // The receiver waits first; the clock starts before the connection is
  // made, as ZMODEM's starts before sz does.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t t0 = qk::MonotonicMs();
  if (client.OpenPort() != 0 || client.Connect(30) != 0) {
    srv.join();
    return res;
  }
  const size_t chunk = client.GetMaxSendSize();
  bool sent = true;
  for (size_t off = 0; off < data.size() && sent; off += chunk) {
    size_t n = std::min(chunk, data.size() - off);
    sent = client.Send(data.data() + off, long(n), 30) == long(n);
  }
  received.get_future().wait();
  res.seconds = double(qk::MonotonicMs() - t0) / 1000.0;
  res.line_bytes = LineBytes(relay);
  res.ok = sent && got == data;
  client.Disconnect(5);
  srv.join();
  return res;
}

// The user's view: the communication library puts a file through its client
// host (a separate process) over COM 91, with deflate packets, to a
// terminal endpoint on COM 92 in this process.
Result RunLibraryPut(const std::string& data, uint32_t baud) {
  Result res;
  qk::ScopedTempDir in("lib_in"), out("lib_out"), work("lib_work");
  const std::string local = in.path() + "/payload.csv";
  std::ofstream(local, std::ios::binary) << data;
  PtyRelay relay(Paced(baud));
  // The host inherits the map of COM numbers to the relay's ptys and looks
  // for no cradles of this machine.
  ::setenv("QK_COM_MAP", relay.ComMap(91, 92).c_str(), 1);
  ::setenv("QK_COMMON_APPDATA", work.path().c_str(), 1);
  ::setenv("QK_DATA_DIR", work.path().c_str(), 1);
  ::setenv("QK_SYSFS_ROOT", (work.path() + "/nosys").c_str(), 1);
  ::setenv("QK_IPC_PREFIX", ("lvz" + std::to_string(::getpid()) + "_").c_str(), 1);

  // The terminal: listens, serves the connection, stores what it gets.
  CommContext terminal_ctx;
  std::unique_ptr<ML_Sio> terminal_ml;
  std::unique_ptr<CommServer> terminal;
  {
    CommContext::Scope scope(terminal_ctx);
    terminal_ml = std::make_unique<ML_Sio>(92, Environment(relay));
    terminal = std::make_unique<CommServer>(terminal_ml.get(), nullptr);
  }
  terminal->NotifyDefaultPath(out.path() + "/", out.path() + "/");
  std::thread srv([&] {
    CommContext::Scope scope(terminal_ctx);
    if (terminal->Listen(60) == QKCOMM_OK) terminal->Accept(60);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  QKCOMM_HTInfo info{};
  info.id = 0xFFFF;
  info.kind = 1;  // COM port
  info.port = 91;
  QKCOMM_Param param{};
  std::snprintf(param.send_folder, sizeof param.send_folder, "%s", in.path().c_str());
  std::snprintf(param.recv_folder, sizeof param.recv_folder, "%s", in.path().c_str());
  const uint64_t t0 = qk::MonotonicMs();
  const QKCOMM_HANDLE h = qkcommCreateHTHandle(&info, &param);
  QKCOMM_RESULT r = h ? qkcommConnect(h, 30) : QKCOMM_OTHER;
  if (r == QKCOMM_OK) r = qkcommPutFile(h, local.c_str(), "PAYLOAD.CSV", 120);
  const QKCOMM_RESULT d = h ? qkcommDisconnect(h, 30) : QKCOMM_OTHER;
  res.seconds = double(qk::MonotonicMs() - t0) / 1000.0;
  res.line_bytes = LineBytes(relay);
  if (h) qkcommCloseHTHandle(h);
  if (r != QKCOMM_OK) terminal->StopForce();
  srv.join();
  std::ifstream f(out.path() + "/PAYLOAD.CSV", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  res.ok = r == QKCOMM_OK && d == QKCOMM_OK && ss.str() == data;
  if (!res.ok) std::fprintf(stderr, "library put: result %d, disconnect %d, %zu bytes arrived\n", r, d, ss.str().size());
  return res;
}

pid_t SpawnOnTty(const std::vector<std::string>& args, const std::string& tty, const std::string& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, tty.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_addopen(&fa, 2, getenv("LVZ_LOG") ? getenv("LVZ_LOG") : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

Result RunZmodem(const std::string& data, uint32_t baud) {
  Result res;
  qk::ScopedTempDir out("zm_out"), in("zm_in");
  const std::string name = "payload.bin";
  std::ofstream(in.path() + "/" + name, std::ios::binary) << data;
  PtyRelay relay(Paced(baud));
  pid_t rz = SpawnOnTty({"rz", "-b", "-y", getenv("LVZ_LOG") ? "-vv" : "-q"}, relay.PathB(), out.path());
  // The receiver first, so the sender's first frames are not lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t t0 = qk::MonotonicMs();
  pid_t sz = SpawnOnTty({"sz", "-b", getenv("LVZ_LOG") ? "-vv" : "-q", name}, relay.PathA(), in.path());
  if (rz < 0 || sz < 0) {
    std::fprintf(stderr, "cannot start sz/rz (Debian package lrzsz)\n");
    if (rz > 0) kill(rz, SIGTERM);
    if (sz > 0) kill(sz, SIGTERM);
    return res;
  }
  int st_sz = 0, st_rz = 0;
  // sz ends once rz has acknowledged the whole file (ZFIN): that is the
  // transfer time. rz may linger in its session teardown waiting for the
  // closing "OO", which a pty can drop when sz restores its tty at exit; that
  // wait is not counted.
  waitpid(sz, &st_sz, 0);
  res.seconds = double(qk::MonotonicMs() - t0) / 1000.0;
  res.line_bytes = LineBytes(relay);
  // The file is whole once sz has ended (rz closes it before it acknowledges
  // ZFIN). An rz still waiting for "OO" after two seconds would wait out its
  // own time-out of 20 seconds or more: it is stopped, and the file check
  // below still tells whether everything arrived.
  bool lingered = true;
  for (int i = 0; i < 40 && lingered; ++i) {
    lingered = waitpid(rz, &st_rz, WNOHANG) == 0;
    if (lingered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (lingered) {
    kill(rz, SIGTERM);
    waitpid(rz, &st_rz, 0);
    st_rz = 0;  // stopped by us, not failed
  }
  std::ifstream f(out.path() + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string got = ss.str();
  res.ok = got == data;
  if (!res.ok || !WIFEXITED(st_sz) || WEXITSTATUS(st_sz) != 0 || !WIFEXITED(st_rz) || WEXITSTATUS(st_rz) != 0)
    std::fprintf(stderr, "zmodem: received %zu of %zu bytes%s, sz status %d, rz status %d\n", got.size(), data.size(),
                 res.ok ? "" : (got.size() == data.size() ? " (content differs)" : ""), st_sz, st_rz);
  return res;
}

std::string RandomPayload(size_t n) {
  std::mt19937 rng(12345);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

std::string CsvPayload(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "%08d,ITEM-%05d,%d,%d.%02d,2024/%02d/%02d,\"Shelf %c-%d\"\r\n", 4900000 + i,
                  i % 99991, (i * 37) % 1000, (i * 13) % 500, i % 100, i % 12 + 1, i % 28 + 1, 'A' + i % 26, i % 40);
    s += line;
  }
  s.resize(n);
  return s;
}

void Row(const char* data, const char* method, const std::vector<Result>& runs) {
  std::vector<double> secs, bytes;
  bool ok = true;
  for (const Result& r : runs) {
    secs.push_back(r.seconds);
    bytes.push_back(double(r.line_bytes));
    ok = ok && r.ok;
  }
  std::printf("%-7s %-8s wall s %s  line bytes %s %s\n", data, method,
              qk::bench::Describe(qk::bench::SpreadOf(secs), "%.2f").c_str(),
              qk::bench::Describe(qk::bench::SpreadOf(bytes), "%.0f").c_str(), ok ? "ok" : "FAILED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t bytes = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 262144;
  const uint32_t baud = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 115200;
  const int pairs = argc > 3 ? std::max(1, std::atoi(argv[3])) : qk::bench::kDefaultPairs;
  const std::string only = argc > 4 ? argv[4] : "";
  qk::bench::PrintLoad("at start");
  std::printf("payload %zu bytes through the pty relay paced at %u baud; %d interleaved pairs\n", bytes, baud,
              pairs);
  struct Case {
    const char* name;
    std::string data;
    double target;
  };
  const Case cases[] = {{"random", RandomPayload(bytes), 1.0}, {"csv", CsvPayload(bytes), 1.0},
                        {"user", CsvPayload(bytes), 0.4}};
  int rc = 0;
  bool met = true;
  for (const Case& c : cases) {
    if (!only.empty() && only != c.name) continue;
    const bool user = std::string(c.name) == "user";
    std::vector<Result> ours, zmodem;
    std::vector<double> ratio;
    for (int i = 0; i < pairs; ++i) {
      const Result l = user ? RunLibraryPut(c.data, baud) : RunLink(c.data, baud);
      const Result z = RunZmodem(c.data, baud);
      std::printf("  %-7s pair %d: %s %.2f s, zmodem %.2f s%s\n", c.name, i + 1, user ? "library" : "link",
                  l.seconds, z.seconds, l.ok && z.ok ? "" : "  FAILED");
      std::fflush(stdout);
      if (!l.ok || !z.ok) rc = 1;
      ours.push_back(l);
      zmodem.push_back(z);
      ratio.push_back(z.seconds > 0 ? l.seconds / z.seconds : 0);
    }
    Row(c.name, user ? "library" : "link", ours);
    Row(c.name, "zmodem", zmodem);
    met &= qk::bench::Verdict(std::string(c.name) + (user ? " library put / sz" : " link / zmodem"),
                              qk::bench::SpreadOf(ratio), qk::bench::Goal::kAtMost, c.target);
  }
  qk::bench::PrintLoad("at end");
  std::printf("all targets: %s\n", met ? "met" : "NOT met");
  return rc;
}
