// pthread_mutex_clocklock for the thread-sanitizer build.
//
// The sanitizer runtime of this compiler does not intercept
// pthread_mutex_clocklock (behind std::timed_mutex::try_lock_for and the
// named mutex), so it never sees such a lock taken and reports its unlock as
// "unlock of an unlocked mutex". Every program and library of that build
// links this library ahead of the C library: the call goes to
// pthread_mutex_timedlock, which the runtime does intercept, with the
// deadline moved onto the clock that function uses.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>
#include <time.h>

// The runtime's pthread_mutex_timedlock records a lock only when it returns
// 0; a robust mutex taken over from a holder that died (EOWNERDEAD) is owned
// too, and is recorded here.
static int TimedLock(pthread_mutex_t* mutex, const struct timespec* deadline) {
  const int rc = pthread_mutex_timedlock(mutex, deadline);
  if (rc == EOWNERDEAD) {
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock, 0);
  }
  return rc;
}

__attribute__((visibility("default"))) int pthread_mutex_clocklock(pthread_mutex_t* mutex,
                                                                   clockid_t clock,
                                                                   const struct timespec* abstime) {
  if (clock == CLOCK_REALTIME) return TimedLock(mutex, abstime);
  if (clock != CLOCK_MONOTONIC || abstime->tv_nsec < 0 || abstime->tv_nsec >= 1000000000L)
    return EINVAL;
  struct timespec mono, real;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  // The same distance from now on the real-time clock; a deadline already
  // passed stays passed (now), so the lock is still tried once.
  long long left_ns = (long long)(abstime->tv_sec - mono.tv_sec) * 1000000000LL +
                      (abstime->tv_nsec - mono.tv_nsec);
  if (left_ns < 0) left_ns = 0;
  long long at_ns = (long long)real.tv_nsec + left_ns % 1000000000LL;
  struct timespec deadline;
  deadline.tv_sec = real.tv_sec + (time_t)(left_ns / 1000000000LL) + (time_t)(at_ns / 1000000000LL);
  deadline.tv_nsec = (long)(at_ns % 1000000000LL);
  return TimedLock(mutex, &deadline);
}
