/*
 * Runs the TesselDesk program as a forked child whose environment points at an installation of its
 * own, and tracks it by pid and a pidfd. Every way of ending it (Terminate, Kill, Reap) finishes
 * in WaitEnd, which reaps the child and clears both handles. Host programs are found by scanning
 * /proc: by name, then either by parent pid or by IPC prefix in their environment plus start time.
 * HostWatch runs one thread per Watch call that polls the hosts' pidfds; each thread writes its
 * result under mu_, where Kills reads it.
 */
#include "bench/listen_crash/tessel_desk_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

extern char** environ;  // the environment a child starts from

namespace qk::bench {
namespace {

// What a child's environment changes: these are set, the display ones go.
std::vector<std::string> ChildEnvironment(const Installation& inst) {
  // Each of these replaces an inherited entry of the same name and is appended after the kept
  // ones.
  const std::vector<std::string> set = {
      "QK_DATA_DIR=" + inst.data,          "QK_COMMON_APPDATA=" + inst.common,
      "QK_REGISTRY_ROOT=" + inst.registry, "QK_IPC_PREFIX=" + inst.ipc_prefix,
      "QK_PORT_MAP=" + inst.port_map,      "TMPDIR=" + inst.temp,
      "QT_QPA_PLATFORM=offscreen"};
  const char* const drop[] = {"DISPLAY", "WAYLAND_DISPLAY"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An entry without '=' makes find return npos, so the whole entry is taken as the name.
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(set.begin(), set.end(),
                                [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; });
    for (const char* d : drop) replaced = replaced || name == d;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// Field 22 of /proc/<pid>/stat and the parent; false when the process is
// gone or a zombie.
bool ReadStat(pid_t pid, pid_t* parent, uint64_t* start_ticks) {
  std::string line;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), line);
  // The command name in parentheses may itself hold spaces or ')', so the last ')' is used; a
  // space and the state letter follow it.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return false;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  rest >> state >> *parent;
  std::string field;
  // The state is field 3 and the parent field 4; this skips fields 5 to 21 (17 reads), so the next
  // read is field 22.
  for (int i = 5; i < 22 && rest >> field; ++i) {
  }
  rest >> *start_ticks;
  return state != 'Z' && !rest.fail();
}

bool EnvironmentHas(pid_t pid, const std::string& entry) {
  // Entries are NUL-separated; a file that cannot be read yields no entry, so the answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string e; std::getline(in, e, '\0');)
    if (e == entry) return true;
  return false;
}

}  // namespace

int PidfdOpen(pid_t pid, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

int PidfdKill(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool Installation::Create(const std::string& root_folder, const std::string& prefix,
                          const std::string& map) {
  root = root_folder;
  data = root + "/data";
  common = root + "/common";
  registry = root + "/registry";
  temp = root + "/tmp";
  recv = root + "/recv";
  send = root + "/send";
  logs = root + "/logs";
  ipc_prefix = prefix;
  port_map = map;
  // This folder is the one SettingsPath points into.
  for (const std::string& f :
       {data, common + "/ZORVANE/QK/QK-D3", registry, temp, recv, send, logs})
    if (!qk::paths::MakeFolders(f)) return false;
  return true;
}

std::string Installation::SettingsPath() const {
  return common + "/ZORVANE/QK/QK-D3/TesselDesk.ini";
}

TesselDeskChild::~TesselDeskChild() {
  if (pid_ > 0) Kill();
}

bool TesselDeskChild::Start(const Installation& inst, int n) {
  const std::string program = qk::paths::ProgramFolder() + "/TesselDesk";
  const std::string log = inst.logs + "/tesseldesk." + std::to_string(n) + ".txt";
  // The environment and argv are built before fork; envp points into env, which must live until
  // execve.
  std::vector<std::string> env = ChildEnvironment(inst);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-d"), nullptr};
  const pid_t parent = ::getpid();
  // fork and exec (not posix_spawn) for the parent-death signal: the child
  // must not outlive a benchmark that is interrupted.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; the parent pid
    // has changed then, so the child quits.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
      ::_exit(127);
    ::close_range(3, ~0u, 0);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  // This may fail (-1); the other methods then fall back to kill and a blocking waitpid.
  pidfd_ = PidfdOpen(pid, 0);
  pid_t ppid = 0;
  // 0 when /proc cannot be read.
  if (!ReadStat(pid, &ppid, &start_ticks_)) start_ticks_ = 0;
  return true;
}

int TesselDeskChild::WaitEnd(int timeout_ms) {
  if (pid_ <= 0) return -1;
  pollfd p{pidfd_, POLLIN, 0};
  // A pidfd becomes readable when the process ends; a poll timeout returns -1 and leaves the child
  // running. Without a pidfd, waitpid blocks whatever the timeout.
  if (pidfd_ >= 0 && ::poll(&p, 1, timeout_ms) == 0) return -1;
  int status = 0;
  // When waitpid does not return this child, status 0 reads as exit code 0.
  if (::waitpid(pid_, &status, 0) != pid_) status = 0;
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
  // Example: a child ended by SIGKILL (9) gives 137.
  return WIFEXITED(status)     ? WEXITSTATUS(status)
         : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                               : -1;
}

void TesselDeskChild::Kill() {
  if (pid_ <= 0) return;
  if (pidfd_ >= 0) {
    PidfdKill(pidfd_, SIGKILL);
  } else {
    ::kill(pid_, SIGKILL);
  }
  // Waits without a limit, so on return the child is reaped and pid_ is -1.
  WaitEnd(-1);
}

void TesselDeskChild::Reap() { WaitEnd(-1); }

bool TesselDeskChild::HasEnded() const {
  // Without a pidfd an end cannot be seen: false while pid_ is set.
  if (pid_ <= 0 || pidfd_ < 0) return pid_ <= 0;
  pollfd p{pidfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

int TesselDeskChild::Terminate(int timeout_ms, double* seconds) {
  const auto start = Clock::now();
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  int code = WaitEnd(timeout_ms);
  // On a timeout the child is killed and reaped, but the returned code stays -1.
  if (code == -1 && pid_ > 0) Kill();
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return code;
}

std::vector<pid_t> FindHosts(pid_t parent, const std::string& ipc_prefix, uint64_t since_ticks) {
  std::vector<pid_t> out;
  const std::string entry = "QK_IPC_PREFIX=" + ipc_prefix;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    // Entries such as "self" give 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string comm;
    std::getline(std::ifstream(std::string("/proc/") + e->d_name + "/comm"), comm);
    if (comm != "QKCommServer" && comm != "QKCommClient") continue;
    pid_t ppid = 0;
    uint64_t started = 0;
    if (!ReadStat(pid, &ppid, &started)) continue;
    // KillHosts passes parent -1 and since 0, so there the environment alone decides.
    if (ppid == parent || (started >= since_ticks && EnvironmentHas(pid, entry)))
      out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

std::size_t KillHosts(const std::string& ipc_prefix) {
  const std::vector<pid_t> hosts = FindHosts(-1, ipc_prefix, 0);
  for (pid_t pid : hosts) {
    const int fd = PidfdOpen(pid, 0);
    if (fd < 0) continue;
    PidfdKill(fd, SIGKILL);
    ::close(fd);
  }
  // Counts hosts found, including those whose pidfd could not be opened.
  return hosts.size();
}

HostWatch::~HostWatch() { WaitAll(); }

void HostWatch::Watch(const std::vector<pid_t>& hosts, Clock::time_point killed, double limit_s) {
  std::vector<int> fds;
  for (pid_t pid : hosts) {
    const int fd = PidfdOpen(pid, 0);
    if (fd >= 0) fds.push_back(fd);
  }
  auto entry = std::make_unique<Entry>();
  Entry* e = entry.get();
  // Only hosts whose pidfd opened are counted; one already gone is left out.
  e->result.hosts = fds.size();
  // e stays valid because the Entry lives on the heap, owned by entries_ until the HostWatch ends.
  e->thread = std::thread([this, e, fds, killed, limit_s]() mutable {
    double longest = 0;
    while (!fds.empty()) {
      const double waited = std::chrono::duration<double>(Clock::now() - killed).count();
      if (waited > limit_s) break;
      std::vector<pollfd> p;
      for (int fd : fds) p.push_back({fd, POLLIN, 0});
      // The 20 ms timeout makes the limit be checked at least that often.
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      const double now = std::chrono::duration<double>(Clock::now() - killed).count();
      std::vector<int> left;
      for (const pollfd& q : p) {
        if (q.revents != 0) {
          // Example: hosts seen ending 0.43 s and 1.2 s after the kill give lived_on 1.2.
          longest = std::max(longest, now);
          ::close(q.fd);
        } else {
          left.push_back(q.fd);
        }
      }
      fds = left;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A watch that gives up with hosts left reports limit_s.
    e->result.lived_on = fds.empty() ? longest : limit_s;
    e->result.outlived = !fds.empty();
    for (int fd : fds) ::close(fd);
  });
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(entry));
}

void HostWatch::WaitLast() {
  Entry* last = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!entries_.empty()) last = entries_.back().get();
  }
  // Joined outside the lock, since the thread takes mu_ before it ends.
  if (last && last->thread.joinable()) last->thread.join();
}

void HostWatch::WaitAll() {
  std::vector<Entry*> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& e : entries_) all.push_back(e.get());
  }
  for (Entry* e : all)
    if (e->thread.joinable()) e->thread.join();
}

std::vector<HostWatch::Kill> HostWatch::Kills() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Kill> out;
  // A watch still running shows its default result.
  for (const auto& e : entries_) out.push_back(e->result);
  return out;
}

}  // namespace qk::bench
