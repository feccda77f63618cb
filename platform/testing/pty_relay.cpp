/*
 * Links two pseudo-terminal pairs, a_ and b_, into a simulated serial line for tests: Run, on its
 * own thread, reads each master, passes every byte through the filter, optional corruption and
 * speed-mismatch garbling, and gives it a due time from latency and pacing. Bytes wait in
 * queue_[dir] until Pump writes them to the other master. Filter, options, counters, queues and
 * unplug requests are shared with the caller's thread under mu_. An eventfd wakes the thread's
 * wait for Unplug and Stop.
 */
#include "platform/testing/pty_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/serial_port.h"

namespace qk::testing {
namespace {

// Monotonic time, so clock changes never move due times.
uint64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

}  // namespace

// ---------------------------------------------------------------- PtyPair

PtyPair::PtyPair() {
  int m = -1, s = -1;
  char name[256];
  // On failure master_, slave_ and slave_path_ are not assigned.
  if (::openpty(&m, &s, name, nullptr, nullptr) != 0) return;
  struct termios t;
  // Raw mode on the slave stops echo, line editing and newline translation, so bytes pass
  // unchanged.
  if (::tcgetattr(s, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
  }
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  master_ = m;
  // Keeping slave_ open lets SlaveBaud read the speed a program sets on the terminal.
  slave_ = s;
  slave_path_ = name;
}

PtyPair::~PtyPair() {
  CloseMaster();
  if (slave_ >= 0) ::close(slave_);
}

// 0 without a slave, which Run treats as unknown speed: no pacing from it, no garbling.
uint32_t PtyPair::SlaveBaud() const { return slave_ >= 0 ? serial_detail::GetBaudTermios2(slave_) : 0; }

// Safe to repeat; a master of -1 is how Run and Pump recognise an unplugged side.
void PtyPair::CloseMaster() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

// Loops until every byte is written; on EAGAIN or EINTR it waits up to 10 ms for room, and any
// other error or a zero write returns false.
bool PtyPair::Write(const void* p, size_t n) {
  const auto* c = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::write(master_, c, n);
    if (w > 0) {
      c += w;
      n -= size_t(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      struct pollfd pfd{master_, POLLOUT, 0};
      ::poll(&pfd, 1, 10);
    } else {
      return false;
    }
  }
  return true;
}

std::string PtyPair::Read(size_t want, int timeout_ms) {
  std::string out;
  const uint64_t end = NowUs() + uint64_t(timeout_ms) * 1000u;
  while (out.size() < want) {
    uint64_t now = NowUs();
    if (now >= end) break;
    struct pollfd pfd{master_, POLLIN, 0};
    // Rounds the remaining time up to whole milliseconds: 1500 us left gives 2 ms, never 0 while
    // time remains.
    int r = ::poll(&pfd, 1, int((end - now + 999) / 1000));
    if (r <= 0) continue;
    char buf[4096];
    // Never reads more than is still wanted, so later bytes stay in the terminal for the next
    // call.
    ssize_t n = ::read(master_, buf, std::min(sizeof buf, want - out.size()));
    if (n > 0) out.append(buf, size_t(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // EIO: no slave open right now; wait a little.
      ::usleep(1000);
    }
  }
  return out;
}

// ---------------------------------------------------------------- PtyRelay

PtyRelay::PtyRelay() : PtyRelay(Options{}) {}

PtyRelay::PtyRelay(Options options) : opt_(options) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The eventfd exists before the thread starts because Run polls it from its first pass.
  if (ok()) thread_ = std::thread([this] { Run(); });
}

PtyRelay::~PtyRelay() {
  Stop();
  // Stop has joined the thread, so Run no longer reads wake_fd_ when it closes.
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::string PtyRelay::ComMap(int com_a, int com_b) const {
  // ComMap(1, 2) gives "COM1=" + PathA() + ";COM2=" + PathB().
  return "COM" + std::to_string(com_a) + "=" + PathA() + ";COM" + std::to_string(com_b) + "=" + PathB();
}

void PtyRelay::SetFilter(Filter f) {
  std::lock_guard<std::mutex> l(mu_);
  // Run reads filter_ and opt_ under the same lock, so a change applies from its next pass.
  filter_ = std::move(f);
}

void PtyRelay::SetOptions(const Options& o) {
  std::lock_guard<std::mutex> l(mu_);
  opt_ = o;
}

PtyRelay::Counters PtyRelay::Count(Dir d) const {
  std::lock_guard<std::mutex> l(mu_);
  return count_[d];
}

void PtyRelay::Unplug(Dir side) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // 1 asks Run to close the side's master, and Run sets 2 once done; kAtoB names side a.
    unplug_[side] = 1;
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // Wait until the relay thread has closed it.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Waits up to about one second in 1 ms steps, or stops at once when no thread runs.
      if (unplug_[side] == 2 || !thread_.joinable()) break;
    }
    ::usleep(1000);
  }
}

void PtyRelay::Stop() {
  stop_ = true;
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

// Called with mu_ held. Takes leading bytes only up to the first one not yet due, so later bytes
// never overtake; an unwritten rest stays queued for the next pass.
void PtyRelay::Pump(int dir, uint64_t now_us) {
  PtyPair& to = dir == kAtoB ? b_ : a_;
  auto& q = queue_[dir];
  uint8_t buf[4096];
  size_t n = 0;
  while (n < sizeof buf && n < q.size() && q[n].due_us <= now_us) {
    buf[n] = q[n].byte;
    ++n;
  }
  if (n == 0) return;
  // Dropped bytes are not counted as forwarded.
  if (to.master() < 0) {  // receiver unplugged: bytes vanish
    q.erase(q.begin(), q.begin() + long(n));
    return;
  }
  ssize_t w = ::write(to.master(), buf, n);
  if (w > 0) {
    q.erase(q.begin(), q.begin() + w);
    count_[dir].forwarded += uint64_t(w);
  }
}

// Each pass applies unplug requests and builds the poll set under mu_, waits without it, then
// reads, schedules and pumps under mu_ again.
void PtyRelay::Run() {
  uint8_t buf[4096];
  while (!stop_) {
    struct pollfd pfd[3];
    uint64_t next_due = UINT64_MAX;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int s = 0; s < 2; ++s) {
        if (unplug_[s] == 1) {
          (s == kAtoB ? a_ : b_).CloseMaster();
          unplug_[s] = 2;
        }
      }
      // A full direction stops reading, so the sender feels the line.
      pfd[0] = {a_.master(), short(queue_[kAtoB].size() < opt_.max_in_flight ? POLLIN : 0), 0};
      // A closed master (-1) is ignored by ppoll.
      pfd[1] = {b_.master(), short(queue_[kBtoA].size() < opt_.max_in_flight ? POLLIN : 0), 0};
      for (int d = 0; d < 2; ++d)
        if (!queue_[d].empty() && queue_[d].front().due_us < next_due) next_due = queue_[d].front().due_us;
    }
    pfd[2] = {wake_fd_, POLLIN, 0};
    struct timespec ts;
    struct timespec* tsp = nullptr;
    uint64_t now = NowUs();
    if (next_due != UINT64_MAX) {
      // An overdue byte the receiver has no room for yet: retry shortly, no spin.
      uint64_t wait = next_due > now ? next_due - now : 200;
      ts.tv_sec = time_t(wait / 1000000u);
      ts.tv_nsec = long(wait % 1000000u) * 1000;
      tsp = &ts;
    } else {
      ts = {0, 20 * 1000 * 1000};  // look at the unplug requests now and then
      tsp = &ts;
    }
    int r = ::ppoll(pfd, 3, tsp, nullptr);
    // Any ppoll error but EINTR ends the thread.
    if (r < 0 && errno != EINTR) break;
    if (pfd[2].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    std::lock_guard<std::mutex> l(mu_);
    now = NowUs();
    for (int dir = 0; dir < 2; ++dir) {
      PtyPair& from = dir == kAtoB ? a_ : b_;
      PtyPair& to = dir == kAtoB ? b_ : a_;
      if (from.master() < 0 || !(pfd[dir].revents & POLLIN)) continue;
      // Reading at most room keeps each queue within max_in_flight.
      const size_t room = opt_.max_in_flight > queue_[dir].size() ? opt_.max_in_flight - queue_[dir].size() : 0;
      if (room == 0) continue;
      ssize_t n = ::read(from.master(), buf, std::min(sizeof buf, room));
      if (n <= 0) continue;
      const uint32_t from_baud = from.SlaveBaud();
      const uint32_t to_baud = to.SlaveBaud();
      const uint32_t pace = opt_.pace ? (opt_.pace_baud ? opt_.pace_baud : from_baud) : 0;
      // Ten bit times per byte: 9600 baud gives 1041 us.
      const uint64_t byte_us = pace ? 10000000u / pace : 0;
      for (ssize_t i = 0; i < n; ++i) {
        uint8_t b = buf[i];
        // Every byte read gets an index, including those the filter later drops.
        const uint64_t index = count_[dir].read++;
        Verdict v = filter_ ? filter_(Dir(dir), index, b) : Verdict::kPass;
        if (v == Verdict::kDrop) {
          ++count_[dir].dropped;
          continue;
        }
        if (v == Verdict::kCorrupt) {
          b ^= 0x5A;
          ++count_[dir].corrupted;
        }
        // Applies only when both slaves report a speed and they differ, after any corruption.
        if (opt_.follow_speed && from_baud && to_baud && from_baud != to_baud) {
          b = uint8_t(b * 7 + 0x3D);  // what a receiver at the wrong speed makes of it
          ++count_[dir].garbled;
        }
        uint64_t due = now + uint64_t(opt_.latency_ms) * 1000u;
        if (byte_us) {
          // Bytes in one direction are spaced by byte_us: with no latency at 9600 baud, three
          // bytes read at t are due at t+1041, t+2082 and t+3123.
          uint64_t line = std::max(last_due_us_[dir], now) + byte_us;
          due = std::max(due, line);
          last_due_us_[dir] = line;
        }
        queue_[dir].push_back({due, b});
      }
    }
    // Pumps on every pass, time-outs included, so due bytes leave without new input.
    for (int dir = 0; dir < 2; ++dir) Pump(dir, now);
  }
}

}  // namespace qk::testing
