/*
 * Runs bounded retry loops for non-blocking attempts such as a flock, keeps a process-wide stop
 * time that a signal handler may set, names a flock's holder from /proc/locks, and logs keyed
 * messages once. BoundedWait retries on EWOULDBLOCK or EAGAIN with a pause that doubles up to
 * max_pause, and once the stop begins it shortens its deadline to after_stop past the stop's
 * start. g_stop_at is read by every wait; g_said is guarded by g_said_mu; g_watcher is guarded by
 * g_watch_mu, with g_watched as a lock-free check.
 */
#include "tesseldesk/engine/recv_wait.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/recv_fs.h"

namespace tesseldesk {
namespace {

using Clock = std::chrono::steady_clock;

// The monotonic clock in nanoseconds, as a signal handler may read it.
int64_t MonotonicNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, tv_sec 3 and tv_nsec 5 give 3000000005.
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// When the stop began (MonotonicNs), 0 while it has not. Set from a signal
// handler: only a lock-free atomic may be.
std::atomic<int64_t> g_stop_at{0};
// A lock-free atomic makes the store in BeginReceivedFileStop async-signal-safe.
static_assert(std::atomic<int64_t>::is_always_lock_free);

std::mutex g_said_mu;
std::set<std::string> g_said;

std::mutex g_watch_mu;
std::shared_ptr<const std::function<void(const testing::EndedWait&)>> g_watcher;
// Lets TellWatcher skip the mutex on every ended wait when no test watches.
std::atomic<bool> g_watched{false};

// Tells a watching test of a wait that did not end at its first try.
void TellWatcher(const WaitSpec& spec, int result, int64_t start_ns) {
  if (!g_watched.load()) return;
  // The watcher is copied under the lock and called outside it, so a concurrent WatchWaits cannot
  // destroy it mid-call.
  std::shared_ptr<const std::function<void(const testing::EndedWait&)>> watcher;
  {
    std::lock_guard<std::mutex> lock(g_watch_mu);
    watcher = g_watcher;
  }
  if (!watcher) return;
  const int64_t end = MonotonicNs();
  const int64_t stop = g_stop_at.load();
  testing::EndedWait w;
  w.fd = spec.fd;
  w.result = result;
  w.lasted = std::chrono::nanoseconds(end - start_ns);
  // Counts from the later of the start and the stop, floored at 0: start 100, stop 150, end 400
  // gives 250.
  if (stop != 0)
    w.past_stop = std::chrono::nanoseconds(std::max<int64_t>(0, end - std::max(start_ns, stop)));
  (*watcher)(w);
}

}  // namespace

void BeginReceivedFileStop() {
  int64_t expected = 0;
  // Only the first stop is kept. The max with 1 stops a clock reading of 0 from looking like no
  // stop.
  g_stop_at.compare_exchange_strong(expected, std::max<int64_t>(1, MonotonicNs()));
}

bool ReceivedFileStopping() { return g_stop_at.load() != 0; }

std::chrono::milliseconds ReceivedFileStopAge() {
  const int64_t at = g_stop_at.load();
  if (at == 0) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(MonotonicNs() - at));
}

namespace testing {
void ResetReceivedFileStop() { g_stop_at = 0; }

void WatchWaits(std::function<void(const EndedWait&)> watcher) {
  std::lock_guard<std::mutex> lock(g_watch_mu);
  g_watcher =
      watcher ? std::make_shared<const std::function<void(const EndedWait&)>>(std::move(watcher))
              : nullptr;
  g_watched = g_watcher != nullptr;
}
}  // namespace testing

int BoundedWait(const std::function<int()>& attempt, const WaitSpec& spec) {
  const Clock::time_point start = Clock::now();
  const int64_t start_ns = MonotonicNs();
  const Clock::time_point deadline = start + spec.bound;
  std::chrono::microseconds pause(50);
  bool said = false;
  for (int tries = 1;; ++tries) {
    const int e = attempt();
    // Only EWOULDBLOCK and EAGAIN are retried. A success at the first try is not reported to the
    // watcher.
    if (e == 0 || (e != EWOULDBLOCK && e != EAGAIN)) {
      if (tries > 1) TellWatcher(spec, e, start_ns);
      errno = e;
      return e;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point until = deadline;
    if (ReceivedFileStopping())
      until = std::min(until, now + spec.after_stop - ReceivedFileStopAge());
    if ((spec.stop != nullptr && spec.stop->load()) || now >= until) {
      TellWatcher(spec, EAGAIN, start_ns);
      errno = EAGAIN;
      return EAGAIN;
    }
    if (!said && spec.say && now - start >= spec.say_after) {
      said = true;
      spec.say();
    }
    // The sleep never runs past until. Pauses go 50, 100, 200 us and on, up to max_pause.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
    pause = std::min(pause * 2, spec.max_pause);
  }
}

int WaitForFlock(int fd, int operation, const WaitSpec& spec) {
  WaitSpec on = spec;
  on.fd = fd;
  // LOCK_NB makes each try return at once, and errno is read right after the failing call.
  return BoundedWait([&] { return recvfs::Get().Flock(fd, operation | LOCK_NB) == 0 ? 0 : errno; },
                     on);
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
    // A waiter's line has "->" as its second field, so it is skipped here.
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> advisory >> access >> pid >> place)) continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    // A place such as "08:02:131074" parses as major 8, minor 2, inode 131074.
    if (std::sscanf(place.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) != 3) continue;
    if (inode != static_cast<unsigned long long>(st.st_ino) || pid <= 0) continue;
    if (major_no == major(st.st_dev) && minor_no == minor(st.st_dev)) return pid;
    // Used only if no line matches the device exactly; the last such line wins.
    any = pid;  // a stacked file system may show another device
  }
  return any;
}

void SayOnce(const std::string& key, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(g_said_mu);
    // insert reports false when the key was already said, so nothing is logged.
    if (!g_said.insert(key).second) return;
  }
  WriteCommLog(kLogSummary, 0, text, 0);
}

bool ForgetSaid(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_said_mu);
  return g_said.erase(key) > 0;
}

namespace testing {
void ForgetAllSaid() {
  std::lock_guard<std::mutex> lock(g_said_mu);
  g_said.clear();
}
}  // namespace testing

}  // namespace tesseldesk
