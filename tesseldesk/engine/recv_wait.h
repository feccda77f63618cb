#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

// Waits on what another process holds (a flock of the spool, the store
// turn, a received file's lock). Each has a bound, hears the program's
// stop, and says once in the log what it waits for when it lasts. None is
// made while an in-process lock is held that another thread needs: the
// callers take their own descriptors and wait before any mutex.
namespace tesseldesk {

// ------------------------------------------------------- the program's stop

// The program is ending: waits on other processes give up (after one more
// try, or a short grace where the spool's records need it), and runs over
// the waiting versions end soon. Stays set for the life of the process.
// Async-signal-safe: the program's signal handler calls it, so a wait on
// the thread the signal interrupts hears the stop at once.
void BeginReceivedFileStop();
// Whether the stop began, and since how long.
bool ReceivedFileStopping();
std::chrono::milliseconds ReceivedFileStopAge();

namespace testing {
// The stop is forgotten (tests that stop the program more than once).
void ResetReceivedFileStop();
}  // namespace testing

// ------------------------------------------------------------- one wait

struct WaitSpec {
  std::chrono::milliseconds bound{0};
  // Once the program stops, the wait lasts at most this much longer.
  std::chrono::milliseconds after_stop{0};
  // A stop of the caller's own besides the program's (null: none).
  const std::atomic<bool>* stop = nullptr;
  // The longest pause between tries (they start at 50 us and double): a
  // lock held for a moment by many is taken soon after it is let go.
  std::chrono::microseconds max_pause{20000};
  // Said once when the wait has lasted this long (null: nothing).
  std::chrono::milliseconds say_after{2000};
  std::function<void()> say;
  // The descriptor waited on, when the wait is on a file's lock (tests
  // watching waits see by it what was waited for).
  int fd = -1;
};

// Calls `attempt` until it returns 0 (got it), returns an errno other than
// EWOULDBLOCK or EAGAIN (that error), the bound passes or a stop is heard
// (EAGAIN). The first try is always made. Returns 0 or the errno; errno is
// set to it too.
int BoundedWait(const std::function<int()>& attempt, const WaitSpec& spec);

// flock(`fd`, `operation` | LOCK_NB) through the file-system seam, waited
// for by BoundedWait (`spec.fd` is `fd`).
int WaitForFlock(int fd, int operation, const WaitSpec& spec);

namespace testing {
// A wait that did not get what it waited for at its first try, as it ends.
struct EndedWait {
  int fd = -1;                            // WaitSpec::fd (still open while the watcher runs)
  int result = 0;                         // what BoundedWait returns
  std::chrono::nanoseconds lasted{0};     // from its first try to its end
  std::chrono::nanoseconds past_stop{0};  // of that, after the program's stop began
};
// `watcher` is told of each such wait, on the thread that waited (null:
// none). For tests that hold what waits wait for and check their bounds.
void WatchWaits(std::function<void(const EndedWait&)> watcher);
}  // namespace testing

// The process holding a flock on the file open at `fd` (from /proc/locks),
// 0 when none is known (none held, or a process this one cannot see).
long FlockHolder(int fd);

// Logs `text` unless the same `key` was said and not forgotten since.
void SayOnce(const std::string& key, const std::string& text);
// The wait `key` ended: a later one is said again. Whether it was said.
bool ForgetSaid(const std::string& key);

namespace testing {
// Everything said is forgotten (a test that starts the program again).
void ForgetAllSaid();
}  // namespace testing

}  // namespace tesseldesk
