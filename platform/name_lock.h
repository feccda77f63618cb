#pragma once
#include <string>
#include <string_view>

// "This name is in use": a machine-wide name held for the life of an object
// or of the process. The name is an abstract Unix socket address, so the
// kernel frees it the moment the holder dies; no stale state survives a crash.
namespace qk {

// $QK_IPC_PREFIX (tests set it to keep parallel runs apart), else "".
std::string IpcPrefix();

// A kernel-object name split the way Windows reads it: "Global\x" is
// machine-wide, "Local\x" and plain "x" belong to the calling user.
struct IpcName {
  bool global = false;
  std::string name;  // without the "Global\" / "Local\" prefix
};
IpcName ParseIpcName(std::string_view name);

class NameLock {
 public:
  NameLock() = default;
  ~NameLock();
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;
  NameLock(NameLock&& other) noexcept;
  NameLock& operator=(NameLock&& other) noexcept;

  // Takes the name without waiting. True when this object now holds it;
  // false when another holder (any process, or another object) has it
  // (errno EADDRINUSE) or on failure (errno set). A held lock is released
  // first.
  bool TryAcquire(std::string_view name);
  void Release();
  bool held() const { return fd_ >= 0; }

  // True when some live holder has the name right now (a probe; racy by
  // nature, for diagnostics and tests).
  static bool IsHeld(std::string_view name);

  // The abstract address used for `name` (without the leading NUL), exposed
  // for tests: "qklock.<uid>.<prefix><name>", uid omitted for Global\ names.
  static std::string AddressFor(std::string_view name);

 private:
  int fd_ = -1;
};

}  // namespace qk
