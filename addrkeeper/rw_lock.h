#pragma once
#include <condition_variable>
#include <mutex>

namespace addrkeeper {

// Reader-writer lock with reader preference: an arriving reader waits only
// for an active writer, never for waiting writers. Not re-entrant; every
// lock is released in the mode it was taken. Waits have no time limit.
class CReadWriteLock {
 public:
  CReadWriteLock() = default;
  CReadWriteLock(const CReadWriteLock&) = delete;
  CReadWriteLock& operator=(const CReadWriteLock&) = delete;

  void LockShared();
  void UnlockShared();
  void LockExclusive();
  void UnlockExclusive();

 private:
  std::mutex m_section;
  std::condition_variable m_readers_gone;
  std::condition_variable m_writer_gone;
  int m_active_readers = 0;
  int m_active_writers = 0;
  int m_waiting_readers = 0;
  int m_waiting_writers = 0;
};

class SharedLock {
 public:
  explicit SharedLock(CReadWriteLock& l) : l_(l) { l_.LockShared(); }
  ~SharedLock() { l_.UnlockShared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  CReadWriteLock& l_;
};

class ExclusiveLock {
 public:
  explicit ExclusiveLock(CReadWriteLock& l) : l_(l) { l_.LockExclusive(); }
  ~ExclusiveLock() { l_.UnlockExclusive(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  CReadWriteLock& l_;
};

}  // namespace addrkeeper
