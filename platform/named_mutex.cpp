/*
 * Keeps one robust, recursive, process-shared pthread mutex per name in a SharedMemory region of
 * kind ".mtx", built in place by InitMutex through CreateKind. Lock waits with an optional
 * deadline on the monotonic clock and turns EOWNERDEAD into kAbandoned after making the mutex
 * consistent again. Owned and Unlock track which thread owns the mutex through this object and how
 * deep its recursion is, and the destructor reads that owner to decide whether the mapping must
 * stay alive.
 */
#include "platform/named_mutex.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/shared_memory.h"

namespace qk {
namespace {

constexpr std::string_view kKind = ".mtx";

pthread_mutex_t* MutexOf(SharedMemory* mem) { return static_cast<pthread_mutex_t*>(mem->data()); }

void InitMutex(void* where) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  // Placement new constructs the mutex directly in the shared region, so every process that maps
  // it sees the same object.
  pthread_mutex_init(new (where) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
}

}  // namespace

NamedMutex::NamedMutex(std::unique_ptr<SharedMemory> mem) : mem_(std::move(mem)) {}

NamedMutex::~NamedMutex() {
  if (owner_.load() != 0) (void)mem_.release();  // see the header
}

std::unique_ptr<NamedMutex> NamedMutex::Create(std::string_view name, bool* existed) {
  auto mem = SharedMemory::CreateKind(name, kKind, sizeof(pthread_mutex_t), existed, InitMutex);
  if (!mem) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(mem)));
}

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view name) {
  auto mem = SharedMemory::OpenKind(name, kKind, sizeof(pthread_mutex_t));
  if (!mem) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(mem)));
}

bool NamedMutex::RemoveIfUnused(std::string_view name) {
  return SharedMemory::RemoveIfUnused(name, kKind);
}

NamedMutex::LockResult NamedMutex::Lock(int64_t timeout_ms) {
  pthread_mutex_t* mu = MutexOf(mem_.get());
  int rc;
  if (timeout_ms < 0) {
    rc = pthread_mutex_lock(mu);
  } else {
    timespec ts;
    // The deadline is absolute on CLOCK_MONOTONIC, so changes to the wall clock do not stretch or
    // cut the wait. Example: now 5.9 s, timeout 250 ms gives 5 s and 1.15e9 ns, carried to 6 s and
    // 0.15e9 ns.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += (timeout_ms % 1000) * 1000000;
    if (ts.tv_nsec >= 1000000000) {
      ts.tv_sec += 1;
      ts.tv_nsec -= 1000000000;
    }
    rc = pthread_mutex_clocklock(mu, CLOCK_MONOTONIC, &ts);
  }
  switch (rc) {
    case 0:
      Owned();
      return LockResult::kAcquired;
    case EOWNERDEAD:
      // Without marking it consistent, the mutex would become unrecoverable for every process once
      // this owner unlocks it.
      pthread_mutex_consistent(mu);
      Owned();
      return LockResult::kAbandoned;
    case ETIMEDOUT:
      return LockResult::kTimeout;
    default:
      // pthread functions return their error code instead of setting errno.
      errno = rc;
      return LockResult::kFailed;
  }
}

bool NamedMutex::Unlock() {
  pthread_mutex_t* mu = MutexOf(mem_.get());
  // A mutex the caller does not own is left alone (pthread would refuse it
  // too, but handing it over is a misuse the thread sanitizer reports).
  if (mu->__data.__owner != ::gettid()) return false;
  if (pthread_mutex_unlock(mu) != 0) return false;
  // Depth is only tracked for the owner recorded here; clearing owner_ at depth zero lets the
  // destructor drop the mapping.
  if (owner_.load() == static_cast<uint32_t>(::gettid()) && --depth_ == 0) owner_.store(0);
  return true;
}

void NamedMutex::Owned() {
  const uint32_t me = static_cast<uint32_t>(::gettid());
  // A recursive relock by the same thread only deepens the count.
  if (owner_.load() == me) {
    ++depth_;
  } else {
    owner_.store(me);
    depth_ = 1;
  }
}

}  // namespace qk
