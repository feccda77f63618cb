#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Named shared memory with the lifetime of a Windows file mapping: the object
// lives while some process has it open and is gone when the last user closes
// it or dies. POSIX shm names outlive a crash, so every user holds a shared
// flock on the object for its life; an object nobody holds is stale and is
// treated as absent (Open) or replaced by a fresh, zeroed one (Create).
namespace qk {

class SharedMemory {
 public:
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates the object, or opens it when a live one exists (`*existed` then
  // true). A new object is zero-filled and `init` (when given) runs on it
  // before any other process can open it. An existing object smaller than
  // `size` is refused (EINVAL). nullptr with errno set on failure.
  static std::unique_ptr<SharedMemory> Create(std::string_view name, std::size_t size, bool* existed,
                                              const std::function<void(void*)>& init = {});

  // Opens a live object of at least `size` bytes. nullptr with errno ENOENT
  // when none exists (or only a stale one), EINVAL when it is smaller.
  static std::unique_ptr<SharedMemory> Open(std::string_view name, std::size_t size);

  // Removes the name now (users keep their views). For an owner that knows the
  // object's creator is dead and its name may soon be reused. True when a
  // name was removed.
  static bool Remove(std::string_view name);

  // Removes the name of an object (of `kind`, see CreateKind) that no
  // process holds any more: what a user killed before it could close it
  // left behind. An object in use is left alone. True when a name was
  // removed.
  static bool RemoveIfUnused(std::string_view name, std::string_view kind = "");

  // The POSIX shm name of `name` ("/qk.<uid>.<prefix+name>", bytes outside
  // [A-Za-z0-9_-] as %XX, uid omitted for Global\ names) followed by `kind`.
  static std::string ObjectName(std::string_view name, std::string_view kind = "");

  void* data() const { return base_; }
  std::size_t size() const { return size_; }

  // The same with a kind suffix, for other objects built on shared memory
  // (named mutexes) so they never meet a mapping of the same name.
  static std::unique_ptr<SharedMemory> CreateKind(std::string_view name, std::string_view kind,
                                                  std::size_t size, bool* existed,
                                                  const std::function<void(void*)>& init);
  static std::unique_ptr<SharedMemory> OpenKind(std::string_view name, std::string_view kind,
                                                std::size_t size);

 private:
  SharedMemory() = default;
  std::string object_;
  int fd_ = -1;
  void* base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qk
