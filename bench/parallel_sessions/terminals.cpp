// The terminals of the parallel_sessions benchmark: N server endpoints of
// the communication core listening on 127.0.0.1 as wireless terminals do,
// each serving one connection after the other. The file library allows only
// a few open transfers per process, so every terminal runs in a process of
// its own, forked from this one.
//
// Usage: parallel_sessions_terminals N ROOT FILE_BYTES
// Terminal i serves ROOT/term<i>/send (holding GET.DAT of FILE_BYTES bytes)
// and stores into ROOT/term<i>/recv. Once every terminal listens it prints
// the N ports on one line to stdout; it ends the terminals when stdin ends.
// Each terminal's port stays reserved for the helper's whole life: a
// terminal's listener lives only until it accepts, and a port that is
// merely free may be handed to any other bind on the machine (another
// terminal's pick included) before the terminal first listens on it or
// between two sessions; the PC's next session would reach a stranger.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/parallel_sessions/payload.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/transport/ml_irda.h"
#include "platform/testing/loopback.h"

namespace {

[[noreturn]] void Serve(const std::string& folder, uint16_t port) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ML_FastLan ml("127.0.0.1", port);
  CommServer server(&ml, nullptr);
  server.NotifyDefaultPath(folder + "/send/", folder + "/recv/");
  bool failing = false;
  for (;;) {
    const QKCOMM_RESULT r = server.Listen(3600);
    if (r == QKCOMM_OK) {
      failing = false;
      server.Accept(120);
    } else if (!server.PeerLinked()) {
      // The port could not be listened on: said once per stretch of
      // failures, and tried again without taking a processor from the run.
      if (!failing)
        std::fprintf(stderr, "terminal on port %u: listen failed (%d)\n", unsigned(port), r);
      failing = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// The local TCP ports in the listening state (/proc/net/tcp).
std::set<uint16_t> ListeningPorts() {
  std::set<uint16_t> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string slot, local, remote, state;
    s >> slot >> local >> remote >> state;
    const std::size_t colon = local.find(':');
    if (state == "0A" && colon != std::string::npos)
      out.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s N ROOT FILE_BYTES\n", argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const std::string root = argv[2];
  const std::size_t bytes = static_cast<std::size_t>(std::atoll(argv[3]));
  const std::string data = qk::bench::GetPayload(bytes);

  std::vector<qk::testing::ReservedLoopbackPort> reserved;  // held by every child too
  std::vector<uint16_t> ports;
  std::vector<pid_t> children;
  reserved.reserve(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    const std::string folder = root + "/term" + std::to_string(i);
    ::mkdir(folder.c_str(), 0700);
    ::mkdir((folder + "/send").c_str(), 0700);
    ::mkdir((folder + "/recv").c_str(), 0700);
    std::ofstream(folder + "/send/GET.DAT", std::ios::binary) << data;
    reserved.emplace_back();
    const uint16_t port = reserved.back().port();
    if (port == 0) break;
    const pid_t pid = ::fork();
    if (pid == 0) Serve(folder, port);
    if (pid < 0) break;
    ports.push_back(port);
    children.push_back(pid);
  }
  // Ready when every terminal listens.
  for (int round = 0; round < 3000; ++round) {
    const std::set<uint16_t> listening = ListeningPorts();
    bool all = true;
    for (uint16_t p : ports) all = all && listening.count(p) > 0;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (uint16_t p : ports) std::printf("%u ", unsigned(p));
  std::printf("\n");
  std::fflush(stdout);

  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  return 0;
}
