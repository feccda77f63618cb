/*
 * Implements the lock with one mutex guarding four counters and two condition variables. Readers
 * wait only while a writer is active; writers wait until no reader and no writer is active. The
 * waiting counts let an unlock skip the notify when nobody waits.
 */
#include "addrkeeper/rw_lock.h"

namespace addrkeeper {

void CReadWriteLock::LockShared() {
  std::unique_lock<std::mutex> lk(m_section);
  if (m_active_writers > 0) {
    ++m_waiting_readers;
    m_writer_gone.wait(lk, [&] { return m_active_writers == 0; });
    --m_waiting_readers;
  }
  ++m_active_readers;
}

void CReadWriteLock::UnlockShared() {
  std::lock_guard<std::mutex> lk(m_section);
  // Only the last active reader wakes writers, and only when a writer is counted as waiting.
  if (--m_active_readers == 0 && m_waiting_writers > 0) m_readers_gone.notify_all();
}

void CReadWriteLock::LockExclusive() {
  std::unique_lock<std::mutex> lk(m_section);
  while (m_active_readers > 0 || m_active_writers > 0) {
    ++m_waiting_writers;
    if (m_active_readers > 0)
      m_readers_gone.wait(lk);
    else
      m_writer_gone.wait(lk);
    --m_waiting_writers;
  }
  ++m_active_writers;
}

void CReadWriteLock::UnlockExclusive() {
  std::lock_guard<std::mutex> lk(m_section);
  --m_active_writers;
  if (m_waiting_readers > 0 || m_waiting_writers > 0) {
    // Readers and writers that wait for a writer both sleep on m_writer_gone, so one notify_all
    // wakes both kinds.
    m_writer_gone.notify_all();
  }
}

}  // namespace addrkeeper
