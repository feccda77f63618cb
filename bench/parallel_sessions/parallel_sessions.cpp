// N wireless terminals on loopback served at once: one transfer page core
// starts one session per terminal through the real communication library and
// host programs; each session connects, puts a file, gets a file and
// disconnects (the page's run-commands mode). The terminals are the
// communication core's own server endpoints in a helper process
// (parallel_sessions_terminals).
//
// For N = 1, 16 and 64 (each in a fresh process of its own, with the load
// average taken just before) it prints the wall time from the start of the
// run until the page is idle again as min, median and max of the
// repetitions, the ratio of the medians to N = 1 (a figure only), the
// processor time the PC side used (engine and host programs, median), the
// peak memory of the engine process (VmHWM) and of all host processes
// together (the largest sum of their resident sizes seen while the run went
// on), and whether a host process outlived its session. Every session that
// does not go through whole is printed on stderr with its result and its
// commands' states.
//
// The time target is N = 64 against its own floor on this machine: the
// median of 64 host programs started together that end at once (no session)
// plus the least time deflating 64 puts and gets takes on the usable
// processors; the median N = 64 time at most 3.5 x that floor. Further
// targets: the hosts' peak memory at N = 64 at most 540 MB; no host left
// running after its session; every session complete.
//
// Usage: parallel_sessions [KiB [repetitions [N,N,...]]]
//   (default 1024, 5, 1,16,64; e.g. "1024 5 64" runs only N = 64)
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/figures.h"
#include "bench/parallel_sessions/payload.h"
#include "platform/paths.h"
#include "platform/tempfile.h"
#include "platform/testing/loopback.h"
#include "platform/thread_queue.h"
#include "platform/tick.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/file_trans_manager.h"

extern char** environ;

namespace {

using tesseldesk::CFileCmd;
using tesseldesk::CFileTransManagerBaseDlg;
using tesseldesk::CFileTransThread;
using tesseldesk::SCommTarget;

// A value of /proc/<pid>/status in kB (0 when missing).
long StatusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::size_t n = std::strlen(key);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
      return std::atol(line.c_str() + n + 1);
  return 0;
}

// Processor time, s, of this process (RUSAGE_SELF) or of its reaped
// children (RUSAGE_CHILDREN: the hosts; the terminals' helper is reaped
// only at the end).
double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processors this process may run on (its affinity mask).
int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return int(std::thread::hardware_concurrency());
}

// The first line of a small /proc file ("" when it cannot be read).
std::string ProcLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The running host processes of this process: its children (listed per
// thread in /proc/self/task/<tid>/children) named QKCommClient. Far cheaper
// than a walk over every process of the machine, so the sampling takes
// little from the run it measures.
std::vector<pid_t> HostChildren() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::istringstream list(ProcLine(std::string("/proc/self/task/") + e->d_name + "/children"));
    for (pid_t pid; list >> pid;)
      if (ProcLine("/proc/" + std::to_string(pid) + "/comm") == "QKCommClient") out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

// Resident size of a process in kB (/proc/<pid>/statm), 0 when it is gone.
long ResidentKb(pid_t pid) {
  std::istringstream statm(ProcLine("/proc/" + std::to_string(pid) + "/statm"));
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Keeps the largest sum of the host processes' resident sizes.
class HostMemorySampler {
 public:
  HostMemorySampler() : thread_([this] { Run(); }) {}
  ~HostMemorySampler() {
    stop_ = true;
    thread_.join();
  }
  long peak_kb() const { return peak_.load(); }
  int peak_hosts() const { return hosts_.load(); }

 private:
  void Run() {
    while (!stop_.load()) {
      long sum = 0;
      const std::vector<pid_t> hosts = HostChildren();
      for (pid_t pid : hosts) sum += ResidentKb(pid);
      if (sum > peak_.load()) peak_ = sum;
      if (int(hosts.size()) > hosts_.load()) hosts_ = int(hosts.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::atomic<int> hosts_{0};
  std::thread thread_;
};

// A page that counts the sessions whose command list went through whole.
class BenchPage : public CFileTransManagerBaseDlg {
 public:
  BenchPage() { CreatePageWindow("BenchPage", "parallel sessions"); }
  void OnExecuteEnd(uint64_t id, int result) override {
    if (auto s = FindSession(id)) {
      std::vector<CFileCmd> results;
      s->GetCommandResults(&results);
      bool all = result == 0 && results.size() == 2;
      for (const CFileCmd& c : results) all = all && c.done == 1;
      if (all)
        ++complete;
      else {
        std::fprintf(stderr, "session %llu (terminal port %u): result %d,", (unsigned long long)id,
                     PortOf(id), result);
        for (const CFileCmd& c : results)
          std::fprintf(stderr, " cmd %d done %d error %d;", c.code, c.done, c.error);
        std::fprintf(stderr, "\n");
      }
    }
    CFileTransManagerBaseDlg::OnExecuteEnd(id, result);
  }
  // A session whose connect failed never runs its commands.
  void OnConnectEnd(uint64_t id, int result) override {
    if (result != 0)
      std::fprintf(stderr, "session %llu (terminal port %u): connect result %d\n",
                   (unsigned long long)id, PortOf(id), result);
    CFileTransManagerBaseDlg::OnConnectEnd(id, result);
  }
  // Starts one session per target and notes which terminal each one serves
  // (the sessions are made in the targets' order).
  void StartRun() {
    StartConnect();
    ports_.clear();
    const auto sessions = Sessions();
    for (std::size_t i = 0; i < sessions.size() && i < targets.size(); ++i)
      ports_.emplace_back(sessions[i]->id(), targets[i].head.port);
  }
  unsigned PortOf(uint64_t id) const {
    for (const auto& [session, port] : ports_)
      if (session == id) return port;
    return 0;
  }
  int complete = 0;

 private:
  std::vector<std::pair<uint64_t, uint16_t>> ports_;
};

// What the communication log got from `offset` on, to stderr: the steps of
// a repetition that lost a session.
void PrintLogFrom(const std::string& path, std::streamoff offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::fprintf(stderr, "communication log of this run:\n");
  for (std::string line; std::getline(in, line);) std::fprintf(stderr, "  %s\n", line.c_str());
}

// The helper process with the terminals; its ports.
struct Terminals {
  pid_t pid = -1;
  int to_child = -1;
  std::vector<uint16_t> ports;

  bool Start(int n, const std::string& root, std::size_t bytes) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string program = qk::paths::ProgramFolder() + "/parallel_sessions_terminals";
    const std::string count = std::to_string(n), size = std::to_string(bytes);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(count.c_str()),
                    const_cast<char*>(root.c_str()), const_cast<char*>(size.c_str()), nullptr};
    const int r = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    if (r != 0) {
      ::close(out[0]);
      return false;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::istringstream s(line);
    for (unsigned p; s >> p;) ports.push_back(static_cast<uint16_t>(p));
    return int(ports.size()) == n;
  }
  ~Terminals() {
    if (to_child >= 0) ::close(to_child);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// One process, one N: prints "RESULT n min median max engine_cpu hosts_cpu
// engine_kb hosts_kb hosts complete leftover" (seconds, kB; complete is the
// fewest complete sessions of any repetition).
int RunSize(int n, std::size_t bytes, int repetitions) {
  qk::ScopedTempDir root("psessions");
  const std::string pc_send = root.path() + "/pc_send/";
  const std::string pc_recv = root.path() + "/pc_recv/";
  qk::paths::MakeFolders(pc_send);
  qk::paths::MakeFolders(pc_recv);
  std::ofstream(pc_send + "put.dat", std::ios::binary) << qk::bench::PutPayload(bytes);

  // Every step is logged, as the program does.
  auto log = std::make_shared<tesseldesk::CCommLog>();
  const std::string log_path = qk::paths::DataFolder() + "/commlog.txt";
  log->Open(log_path);
  tesseldesk::InstallCommLog(log);

  Terminals terminals;
  if (!terminals.Start(n, root.path(), bytes)) {
    std::fprintf(stderr, "the terminals did not start\n");
    return 1;
  }
  BenchPage page;
  page.show_error = 0;
  page.setting.SendDir = pc_send;
  page.setting.RecvDir = pc_recv;
  page.setting.SearchTimeout = 30;
  page.setting.CommTimeout = 120;
  page.setting.GetSameFile = tesseldesk::kSameFileOverwrite;
  page.setting.ExistSubRecvDir = 0;
  for (int i = 0; i < n; ++i) {
    SCommTarget t;
    t.head.kind = QKPORT_RF;
    t.head.port = terminals.ports[std::size_t(i)];
    t.SetAddressText("127.0.0.1");
    t.name = "127.0.0.1";
    t.Select = 1;
    page.targets.push_back(t);
  }
  CFileCmd put, get;
  put.code = tesseldesk::kCmdSend;
  put.LocalFileName = "put.dat";
  put.RemoteFileName = "PUT.DAT";
  get.code = tesseldesk::kCmdReceive;
  get.LocalFileName = "got.dat";
  get.RemoteFileName = "GET.DAT";
  get.recv_folder = pc_recv;
  page.commands = {put, get};
  page.run_commands = 1;

  std::vector<double> seconds, engine_cpu, hosts_cpu;
  long hosts_kb = 0;
  int hosts = 0, leftover = 0, complete = n;
  qk::ThreadQueue& queue = qk::ThreadQueue::Current();
  for (int rep = 0; rep < repetitions; ++rep) {
    page.complete = 0;
    std::streamoff log_start = 0;
    if (std::ifstream existing{log_path, std::ios::binary | std::ios::ate})
      log_start = existing.tellg();
    HostMemorySampler sampler;
    const double engine0 = CpuSeconds(RUSAGE_SELF), hosts0 = CpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    page.StartRun();
    while (page.IsBusy()) {
      queue.PumpPending();
      queue.WaitMessage(5);
    }
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    queue.PumpPending();
    hosts_kb = std::max(hosts_kb, sampler.peak_kb());
    hosts = std::max(hosts, sampler.peak_hosts());
    // Every host ends with its session's handle: none may be left once the
    // page is idle.
    leftover = std::max(leftover, int(HostChildren().size()));
    CFileTransThread::WaitAllEnded(30000);
    engine_cpu.push_back(CpuSeconds(RUSAGE_SELF) - engine0);
    hosts_cpu.push_back(CpuSeconds(RUSAGE_CHILDREN) - hosts0);
    complete = std::min(complete, page.complete);
    if (page.complete != n) {
      std::fprintf(stderr, "N=%d: %d of %d sessions complete\n", n, page.complete, n);
      PrintLogFrom(log_path, log_start);
    }
  }
  tesseldesk::InstallCommLog(nullptr);
  const qk::bench::Spread wall = qk::bench::SpreadOf(seconds);
  std::printf("RESULT %d %.3f %.3f %.3f %.3f %.3f %ld %ld %d %d %d\n", n, wall.min, wall.median,
              wall.max, qk::bench::SpreadOf(engine_cpu).median,
              qk::bench::SpreadOf(hosts_cpu).median, StatusKb(::getpid(), "VmHWM"), hosts_kb, hosts,
              complete, leftover);
  return 0;
}

// The floor under the N = 64 figure on this machine: n host programs started
// at once that end at once (no arguments: no caller to serve), the wall time
// from the first start until the last has been reaped, per repetition.
std::vector<double> HostsThatEndAtOnce(int n, int repetitions) {
  const std::string program = qk::paths::ProgramFolder() + "/QKCommClient";
  std::vector<double> out;
  for (int rep = 0; rep < repetitions; ++rep) {
    std::vector<pid_t> pids;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      pid_t pid = -1;
      if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0)
        pids.push_back(pid);
    }
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    if (int(pids.size()) != n) return {};
    out.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return out;
}

// Processor time, s, that deflating one put and one get takes (one stream
// each at the transfer's level, in one go: less than the transfer's own
// packet by packet); the median of the repetitions.
double DeflateSeconds(std::size_t bytes, int repetitions) {
  const std::string files[] = {qk::bench::PutPayload(bytes), qk::bench::GetPayload(bytes)};
  std::vector<unsigned char> out(compressBound(uLong(bytes)));
  std::vector<double> seconds;
  for (int rep = 0; rep < repetitions; ++rep) {
    timespec t0{}, t1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (const std::string& file : files) {
      uLongf size = uLongf(out.size());
      if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(file.data()),
                    uLong(file.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        return 0;
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    seconds.push_back(double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9);
  }
  return qk::bench::SpreadOf(seconds).median;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--size") == 0)
    return RunSize(std::atoi(argv[2]), static_cast<std::size_t>(std::atoll(argv[3])),
                   std::atoi(argv[4]));

  const std::size_t kib = argc > 1 ? static_cast<std::size_t>(std::atoll(argv[1])) : 1024;
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : qk::bench::kDefaultPairs;
  if (kib == 0) {
    std::fprintf(stderr, "usage: %s [KiB [repetitions [N,N,...]]]   (KiB a positive number)\n",
                 argv[0]);
    return 2;
  }
  // A private namespace for the hosts' shared objects, a private data folder
  // and a port for the discovery datagrams of wireless connects that nobody
  // answers (held for the whole run, so they never reach another program).
  qk::ScopedTempDir data("psdata");
  const std::string prefix = "psess" + std::to_string(::getpid()) + "_";
  const qk::testing::ReservedLoopbackPort discovery(SOCK_DGRAM);
  const std::string map = "65005=" + std::to_string(discovery.port());
  ::setenv("QK_IPC_PREFIX", prefix.c_str(), 1);
  ::setenv("QK_DATA_DIR", data.path().c_str(), 1);
  ::setenv("QK_PORT_MAP", map.c_str(), 1);
  const std::string temp = data.path() + "/tmp";
  qk::paths::MakeFolders(temp);
  ::setenv("TMPDIR", temp.c_str(), 1);

  // Which N to run: "1,16,64" unless the third argument names others.
  std::vector<int> sizes;
  {
    std::istringstream list(argc > 3 ? argv[3] : "1,16,64");
    for (std::string item; std::getline(list, item, ',');)
      if (const int n = std::atoi(item.c_str()); n > 0) sizes.push_back(n);
    if (sizes.empty()) {
      std::fprintf(stderr, "usage: %s [KiB [repetitions [N,N,...]]]\n", argv[0]);
      return 2;
    }
  }

  const int processors = UsableProcessors();
  constexpr double kFloorTarget = 3.5;
  constexpr long kHostsMemoryTargetKb = 540000;
  std::printf(
      "parallel sessions: put + get of %zu KiB per terminal, %d runs per N, %d processors usable\n",
      kib, repetitions, processors);
  std::printf("%4s  %-36s %6s %11s %12s %12s %6s %9s %9s  %s\n", "N", "wall s", "x N=1",
              "cpu s e+h", "engine peak", "hosts peak", "hosts", "complete", "leftover",
              "load average before");
  double base = 0;
  bool ok = true;
  for (int n : sizes) {
    char load[128] = "?";
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (!std::fgets(load, sizeof load, f)) load[0] = '\0';
      std::fclose(f);
    }
    load[std::strcspn(load, "\n")] = '\0';
    const std::string self = qk::paths::ProgramFolder() + "/parallel_sessions";
    const std::string a1 = std::to_string(n), a2 = std::to_string(kib * 1024),
                      a3 = std::to_string(repetitions);
    char* args[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--size"),
                    const_cast<char*>(a1.c_str()),   const_cast<char*>(a2.c_str()),
                    const_cast<char*>(a3.c_str()),   nullptr};
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, self.c_str(), &fa, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t k; (k = ::read(fds[0], buffer, sizeof buffer)) > 0;)
      out.append(buffer, std::size_t(k));
    ::close(fds[0]);
    if (r == 0) ::waitpid(pid, nullptr, 0);
    const std::size_t at = out.find("RESULT ");
    if (at == std::string::npos) {
      std::printf("%4d   failed\n", n);
      ok = false;
      continue;
    }
    std::istringstream s(out.substr(at + 7));
    int size = 0, hosts = 0, complete = 0, leftover = 0;
    qk::bench::Spread wall;
    double engine_cpu = 0, hosts_cpu = 0;
    long engine_kb = 0, hosts_kb = 0;
    s >> size >> wall.min >> wall.median >> wall.max >> engine_cpu >> hosts_cpu >> engine_kb >>
        hosts_kb >> hosts >> complete >> leftover;
    wall.count = std::size_t(repetitions);
    if (n == 1) base = wall.median;
    std::printf("%4d  %-36s %6.2f %5.2f+%5.2f %9ld kB %9ld kB %6d %5d/%-3d %9d  %s\n", n,
                qk::bench::Describe(wall).c_str(), base > 0 ? wall.median / base : 0, engine_cpu,
                hosts_cpu, engine_kb, hosts_kb, hosts, complete, n, leftover, load);
    std::fflush(stdout);
    ok = ok && complete == n && leftover == 0;
    if (n == 64) {
      // What 64 processes cost here before any session work (loader, page
      // tables, the processors' address caches).
      const std::vector<double> idle = HostsThatEndAtOnce(n, repetitions);
      qk::bench::Spread f;
      if (idle.empty()) {
        std::printf("reference: %d host programs that end at once could not be started\n", n);
      } else {
        f = qk::bench::SpreadOf(idle);
        std::printf(
            "reference: %d host programs started together that end at once, no session: %s s (%.2f "
            "x N=1)\n",
            n, qk::bench::Describe(f).c_str(), base > 0 ? f.median / base : 0);
      }
      // The terminals run on this machine too: the PC deflates every put,
      // they deflate every get, and no run can take less than that work
      // spread over every usable processor.
      const double deflate = DeflateSeconds(kib * 1024, repetitions);
      const double least_deflate = deflate * n / processors;
      std::printf(
          "reference: deflating one put and one get takes %.1f ms of processor time; %d sessions "
          "take at least %.3f s on %d processors (%.2f x N=1)\n",
          deflate * 1000, n, least_deflate, processors, base > 0 ? least_deflate / base : 0);
      if (base > 0) std::printf("figure N=64 median %.2f x N=1 (no target)\n", wall.median / base);
      if (idle.empty()) {
        std::printf("target N=64 within %.1f x its floor: no floor NOT met\n", kFloorTarget);
      } else {
        const double floor = f.median + least_deflate;
        const bool met = wall.median <= kFloorTarget * floor;
        std::printf(
            "target N=64 within %.1f x its floor (idle hosts %.3f s + deflating %.3f s = %.3f s): "
            "median %.3f s = %.2f x %s\n",
            kFloorTarget, f.median, least_deflate, floor, wall.median, wall.median / floor,
            met ? "met" : "NOT met");
      }
      std::printf("target hosts' peak memory at N=64 <= %ld kB: %ld kB %s\n", kHostsMemoryTargetKb,
                  hosts_kb, hosts_kb <= kHostsMemoryTargetKb ? "met" : "NOT met");
      std::printf("target no host outlives its session: %d left %s\n", leftover,
                  leftover == 0 ? "met" : "NOT met");
      std::printf("target every session complete: %d/%d %s\n", complete, n,
                  complete == n ? "met" : "NOT met");
    }
  }
  qk::bench::PrintLoad("after");
  return ok ? 0 : 1;
}
