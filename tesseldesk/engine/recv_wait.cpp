#include "tesseldesk/engine/recv_wait.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/recv_fs.h"

namespace tesseldesk {
namespace {

using Clock = std::chrono::steady_clock;

// When the stop began (its count of the steady clock), 0 while it has not.
std::atomic<Clock::rep> g_stop_at{0};

std::mutex g_said_mu;
std::set<std::string> g_said;

}  // namespace

void BeginReceivedFileStop() {
  Clock::rep expected = 0;
  const Clock::rep now = std::max<Clock::rep>(1, Clock::now().time_since_epoch().count());
  g_stop_at.compare_exchange_strong(expected, now);
}

bool ReceivedFileStopping() { return g_stop_at.load() != 0; }

std::chrono::milliseconds ReceivedFileStopAge() {
  const Clock::rep at = g_stop_at.load();
  if (at == 0) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - Clock::time_point(Clock::duration(at)));
}

namespace testing {
void ResetReceivedFileStop() { g_stop_at = 0; }
}  // namespace testing

int BoundedWait(const std::function<int()>& attempt, const WaitSpec& spec) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + spec.bound;
  std::chrono::microseconds pause(50);
  bool said = false;
  for (;;) {
    const int e = attempt();
    if (e == 0 || (e != EWOULDBLOCK && e != EAGAIN)) {
      errno = e;
      return e;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point until = deadline;
    if (ReceivedFileStopping())
      until = std::min(until, now + spec.after_stop - ReceivedFileStopAge());
    if ((spec.stop != nullptr && spec.stop->load()) || now >= until) {
      errno = EAGAIN;
      return EAGAIN;
    }
    if (!said && spec.say && now - start >= spec.say_after) {
      said = true;
      spec.say();
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
    pause = std::min(pause * 2, spec.max_pause);
  }
}

int WaitForFlock(int fd, int operation, const WaitSpec& spec) {
  return BoundedWait([&] { return recvfs::Get().Flock(fd, operation | LOCK_NB) == 0 ? 0 : errno; },
                     spec);
}

long FlockHolder(int fd) {
  struct stat st;
  if (recvfs::Get().Fstat(fd, &st) != 0) return 0;
  std::string text;
  if (!recvfs::ReadFile("/proc/locks", &text)) return 0;
  std::istringstream in(text);
  std::string line;
  long any = 0;
  while (std::getline(in, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:02:131074 0 EOF"; a waiter's
    // line has "->" after the number.
    std::istringstream fields(line);
    std::string number, kind, advisory, access, place;
    long pid = 0;
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> advisory >> access >> pid >> place)) continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    if (std::sscanf(place.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) != 3) continue;
    if (inode != static_cast<unsigned long long>(st.st_ino) || pid <= 0) continue;
    if (major_no == major(st.st_dev) && minor_no == minor(st.st_dev)) return pid;
    any = pid;  // a stacked file system may show another device
  }
  return any;
}

void SayOnce(const std::string& key, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(g_said_mu);
    if (!g_said.insert(key).second) return;
  }
  WriteCommLog(kLogSummary, 0, text, 0);
}

void ForgetSaid(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_said_mu);
  g_said.erase(key);
}

}  // namespace tesseldesk
