#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

// A mutex shared by name between processes, as Windows named mutexes are:
// recursive for the owning thread, and a holder that dies leaves it
// "abandoned" (the next locker gets it with kAbandoned) instead of locked
// forever. Built on a robust process-shared pthread mutex in shared memory.
namespace qk {

class SharedMemory;

class NamedMutex {
 public:
  enum class LockResult { kAcquired, kAbandoned, kTimeout, kFailed };

  // Closing a mutex some thread still owns keeps its memory mapped, so the
  // owner's death can still mark it abandoned (ownership outlives the handle).
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates the mutex or opens the existing one (`*existed` true then).
  // nullptr with errno set on failure.
  static std::unique_ptr<NamedMutex> Create(std::string_view name, bool* existed = nullptr);
  // Opens an existing one; nullptr (errno ENOENT) when there is none.
  static std::unique_ptr<NamedMutex> Open(std::string_view name);

  // Removes a mutex that no process has open any more (its last users were
  // killed). True when one was removed.
  static bool RemoveIfUnused(std::string_view name);

  // Waits at most timeout_ms (negative: without limit). kAbandoned means the
  // caller now owns a mutex whose previous owner died while holding it.
  LockResult Lock(int64_t timeout_ms = -1);
  // Releases one level of ownership. False when the caller does not own it.
  bool Unlock();

 private:
  explicit NamedMutex(std::unique_ptr<SharedMemory> mem);
  void Owned();
  std::unique_ptr<SharedMemory> mem_;
  std::atomic<uint32_t> owner_{0};  // thread owning it through this object
  uint32_t depth_ = 0;              // its recursion depth; touched by the owner only
};

}  // namespace qk
