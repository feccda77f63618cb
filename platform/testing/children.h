#pragma once
// The running child processes of a process, from /proc, for tests and
// benchmarks that check which helper programs are still alive.
#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qk::testing {

// The children of `parent` whose command name is `program` and that have not
// ended (zombies are left out).
inline std::vector<pid_t> RunningChildren(pid_t parent, const std::string& program) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::string comm, line;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != program) continue;
    std::getline(std::ifstream(dir + "/stat"), line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

}  // namespace qk::testing
