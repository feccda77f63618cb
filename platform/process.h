#pragma once
#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A child program started from the program folder, as CreateProcess started
// it: the caller's environment and current folder, no inherited descriptors
// but 0-2. The child is watched through a pidfd and reaped by this object.
// Exit codes: the child's code modulo 256; a child killed by a signal not
// sent by Terminate reads 128 + the signal number.
namespace qk {

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `program` (a plain file name, no '/') from the program folder with
  // `args` as argv[1..]. nullptr with errno set on failure (ENOENT: no such
  // program; EINVAL: the name holds a '/').
  static std::unique_ptr<Process> Spawn(const std::string& program,
                                        const std::vector<std::string>& args);
  // The same for an absolute program path (tests and tools).
  static std::unique_ptr<Process> SpawnPath(const std::string& path,
                                            const std::vector<std::string>& args);

  pid_t pid() const { return pid_; }
  // Readable (poll) once the child has ended.
  int pidfd() const { return pidfd_; }

  // True while the child has not ended.
  bool IsRunning();
  // Waits at most timeout_ms (negative: without limit) for the end and reaps
  // the child. The exit code, or nullopt while it still runs.
  std::optional<int> Wait(int64_t timeout_ms);
  // The exit code when the child has ended (reaping it), else nullopt.
  std::optional<int> ExitCode() { return Wait(0); }

  // Kills the child (SIGKILL); its exit code then reads as `exit_code`
  // modulo 256, as a terminated Windows process reports the code it was
  // terminated with. False when it had already ended.
  bool Terminate(int exit_code);


 private:
  Process() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  int exit_code_ = 0;
  std::optional<int> terminate_code_;
};

// Initialises spawn attributes so that the child starts with default signal
// dispositions and an empty signal mask, as a new Windows process does,
// whatever the caller has blocked. The caller destroys them.
void InitSpawnAttributes(posix_spawnattr_t* attr);

// What a pid is, seen from another process.
enum class PidState { kRunning, kEnded, kNoSuchProcess };
PidState QueryPid(pid_t pid);

// A negative QKCOMM-style result a program ended with is read back from its
// 8-bit exit status: 193..206 map to -319..-306; other values stay as they are.
int32_t ExitStatusToResult(int status);

}  // namespace qk
