#pragma once
// The real TesselDesk program ("-d", hidden and quiet) as a child of the
// benchmark, in an installation of its own (data, common, registry and temp
// folders, IPC prefix, port map), started, killed and started again; and
// the host programs a killed TesselDesk leaves behind.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qk::bench {

using Clock = std::chrono::steady_clock;

// pidfd_open and pidfd_send_signal, through syscall(2).
int PidfdOpen(pid_t pid, unsigned flags);
int PidfdKill(int pidfd, int sig);

// The folders and names of one installation. Every folder is made by
// Create; paths have no trailing '/'.
struct Installation {
  std::string root;
  std::string data, common, registry, temp, recv, send, logs;
  std::string ipc_prefix;  // QK_IPC_PREFIX of TesselDesk and its hosts
  std::string port_map;    // QK_PORT_MAP

  // Folders below `root`; false when one cannot be made.
  bool Create(const std::string& root_folder, const std::string& prefix, const std::string& map);
  // The settings file TesselDesk reads.
  std::string SettingsPath() const;
};

class TesselDeskChild {
 public:
  TesselDeskChild() = default;
  ~TesselDeskChild();  // kills a child still running
  TesselDeskChild(const TesselDeskChild&) = delete;
  TesselDeskChild& operator=(const TesselDeskChild&) = delete;

  // Starts "<program folder>/TesselDesk -d" in `inst`, its output going to
  // logs/tesseldesk.<n>.txt. False when it cannot be started.
  bool Start(const Installation& inst, int n);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  // It has ended (and waits to be reaped).
  bool HasEnded() const;
  // Its start time in clock ticks since boot (field 22 of /proc/<pid>/stat).
  uint64_t start_ticks() const { return start_ticks_; }

  // SIGKILL at once (when not sent already) and reaps it.
  void Kill();
  // Reaps a child that was killed elsewhere (through its pidfd).
  void Reap();
  // SIGTERM, then waits for the end at most `timeout_ms`: the exit code,
  // 128 + the signal for a child ended by a signal, or -1 when it did not
  // end in time (it is killed then). `*seconds` gets the time it took.
  int Terminate(int timeout_ms, double* seconds);

 private:
  int WaitEnd(int timeout_ms);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  uint64_t start_ticks_ = 0;
};

// The host programs (QKCommServer, QKCommClient) of one TesselDesk: its
// children, or (once it is gone and they were handed to another parent)
// processes of those names whose environment carries its IPC prefix,
// started after it (`since_ticks`).
std::vector<pid_t> FindHosts(pid_t parent, const std::string& ipc_prefix, uint64_t since_ticks);

// Ends (SIGKILL) the host programs of any TesselDesk of `ipc_prefix` that
// still run; how many there were.
std::size_t KillHosts(const std::string& ipc_prefix);

// How long the hosts of each killed TesselDesk lived on after the kill.
class HostWatch {
 public:
  HostWatch() = default;
  ~HostWatch();
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // Watches `hosts` (found just after the kill at `killed`) on a thread of
  // its own until each has ended or `limit_s` has passed.
  void Watch(const std::vector<pid_t>& hosts, Clock::time_point killed, double limit_s = 30);
  // Waits for the last watch / for every watch to finish.
  void WaitLast();
  void WaitAll();

  struct Kill {
    std::size_t hosts = 0;
    double lived_on = 0;    // the longest a host lived on, seconds
    bool outlived = false;  // one still ran when the watch gave up
  };
  // One entry per Watch call, in order (after WaitAll).
  std::vector<Kill> Kills() const;

 private:
  struct Entry {
    Kill result;
    std::thread thread;
  };
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace qk::bench
