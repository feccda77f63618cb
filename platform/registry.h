#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A file-backed registry in place of the Windows one. Each hive lives in one
// folder holding a text file of keys and typed values:
//   QK_REGISTRY_ROOT set:  $QK_REGISTRY_ROOT/HKLM and $QK_REGISTRY_ROOT/HKCU
//   else:                  /etc/zorvane/registry and
//                          $XDG_CONFIG_HOME/zorvane/registry (default ~/.config)
// Key paths use '\' between their parts ("SOFTWARE\ZORVANE\Addrkeeper");
// key paths and value names compare without regard to ASCII case and keep the
// case they were created with. The empty path is the hive itself.
//
// Every call is one transaction: readers take a shared flock, writers an
// exclusive one and replace the file by write-then-rename, so a crash never
// leaves a half-written hive. Calls are safe from any thread and process.
namespace qk::reg {

enum class Hive { kLocalMachine, kCurrentUser };
enum class ValueType { kDword, kString };

struct Value {
  std::string name;
  ValueType type = ValueType::kDword;
  uint32_t dword = 0;
  std::string text;  // UTF-8
};

// The folder of a hive by the rules above.
std::string HiveFolder(Hive hive);

class Registry {
 public:
  explicit Registry(Hive hive);
  // A hive kept in `folder` (tests, tools).
  explicit Registry(std::string folder);

  const std::string& folder() const { return folder_; }

  // True when the key exists. A malformed path (empty part) never exists.
  bool KeyExists(const std::string& path) const;
  // Creates the key and its missing parents. True when it exists afterwards.
  bool CreateKey(const std::string& path);
  // Deletes a key with its values. Refused (false) when the key is missing,
  // is the hive itself, or still has sub-keys.
  bool DeleteKey(const std::string& path);

  // Reads a value of the given type; nullopt when the key or value is
  // missing or the value has another type.
  std::optional<uint32_t> ReadDword(const std::string& path, const std::string& name) const;
  std::optional<std::string> ReadString(const std::string& path, const std::string& name) const;
  std::optional<Value> ReadValue(const std::string& path, const std::string& name) const;

  // Writes (creates or replaces) a value. The key must exist (CreateKey), as
  // with an opened Windows key; false when it does not or the hive cannot be
  // written.
  bool WriteDword(const std::string& path, const std::string& name, uint32_t value);
  bool WriteString(const std::string& path, const std::string& name, const std::string& value);
  bool DeleteValue(const std::string& path, const std::string& name);

  // Direct sub-key names and all values of a key (empty when missing).
  std::vector<std::string> SubKeys(const std::string& path) const;
  std::vector<Value> Values(const std::string& path) const;

 private:
  bool WriteValue(const std::string& path, Value v);
  std::string folder_;
};

}  // namespace qk::reg
