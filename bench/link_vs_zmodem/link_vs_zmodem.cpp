// Moves a random and a CSV payload through the pty relay paced at a baud
// rate, once over the link protocol (two serial transports in this process)
// and once with sz/rz, and prints wall time, line bytes and the ratio.
//
//   link_vs_zmodem [bytes (default 1048576)] [baud (default 115200)] [random|csv]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commcore/link/com_driver.h"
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

Result RunLink(const std::string& data, uint32_t baud) {
  PtyRelay relay(Paced(baud));
  SioEnvironment env;
  env.ports = std::make_shared<qk::ComPortMap>(qk::ComPortMap::Options{"", relay.ComMap(91, 92), "/dev"});
  env.usb = std::make_shared<qk::UsbCradleProbe>(qk::UsbCradleConfig{}, "/nonexistent");
  env.ini_file = "/nonexistent/CommLib.ini";
  ML_Sio client(91, env), server(92, env);
  std::string got;
  long sniff = -1;
  std::thread srv([&] {
    sniff = server.Sniff(30);
    if (sniff != 0) return;
    std::vector<char> buf(0x8000);
    while (got.size() < data.size()) {
      long n = server.Recv(buf.data(), long(buf.size()), 30);
      if (n <= 0) break;
      got.append(buf.data(), size_t(n));
    }
  });
  Result res;
  if (client.OpenPort() != 0 || client.Connect(30) != 0) {
    srv.join();
    return res;
  }
  const uint64_t bytes0 = LineBytes(relay);
  const uint64_t t0 = qk::MonotonicMs();
  const size_t chunk = client.GetMaxSendSize();
  bool sent = true;
  for (size_t off = 0; off < data.size() && sent; off += chunk) {
    size_t n = std::min(chunk, data.size() - off);
    sent = client.Send(data.data() + off, long(n), 30) == long(n);
  }
  srv.join();
  res.seconds = double(qk::MonotonicMs() - t0) / 1000.0;
  res.line_bytes = LineBytes(relay) - bytes0;
  res.ok = sent && got == data;
  client.Disconnect(5);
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
  waitpid(rz, &st_rz, 0);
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

}  // namespace

int main(int argc, char** argv) {
  const size_t bytes = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 1048576;
  const uint32_t baud = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 115200;
  std::printf("payload %zu bytes through the pty relay paced at %u baud\n", bytes, baud);
  std::printf("%-7s %-7s %10s %12s %s\n", "data", "method", "wall_s", "line_bytes", "ok");
  double ratio[2] = {0, 0};
  int rc = 0;
  const char* names[2] = {"random", "csv"};
  const std::string only = argc > 3 ? argv[3] : "";
  for (int k = 0; k < 2; ++k) {
    if (!only.empty() && only != names[k]) continue;
    const std::string data = k == 0 ? RandomPayload(bytes) : CsvPayload(bytes);
    Result l = RunLink(data, baud);
    std::printf("%-7s %-7s %10.2f %12llu %s\n", names[k], "link", l.seconds, (unsigned long long)l.line_bytes,
                l.ok ? "yes" : "NO");
    std::fflush(stdout);
    Result z = RunZmodem(data, baud);
    std::printf("%-7s %-7s %10.2f %12llu %s\n", names[k], "zmodem", z.seconds, (unsigned long long)z.line_bytes,
                z.ok ? "yes" : "NO");
    std::fflush(stdout);
    if (!l.ok || !z.ok) rc = 1;
    ratio[k] = z.seconds > 0 ? l.seconds / z.seconds : 0;
  }
  std::printf("ratio link/zmodem: random %.3f (target <= 1.10), csv %.3f\n", ratio[0], ratio[1]);
  if (ratio[0] > 1.10) rc = 2;
  return rc;
}
