#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/registry.h"

namespace addrkeeper {

// The roots the service and its installer use.
enum class RegRoot { kNone = 0, kLocalMachine, kCurrentUser };

// Registry helper of the service and its installer. The key path is part 1,
// then each following part after a '\', up to the first empty part. Every
// read or write is one access of its own on the key.
class CRegistryAccess {
 public:
  CRegistryAccess() = default;
  ~CRegistryAccess() { m_open = false; }
  CRegistryAccess(const CRegistryAccess&) = delete;
  CRegistryAccess& operator=(const CRegistryAccess&) = delete;

  // Each given (non-null) part replaces the current one; kNone keeps the root.
  void SetKey(const char* part4, const char* part3 = nullptr, const char* part2 = nullptr,
              const char* part1 = nullptr, RegRoot root = RegRoot::kNone);
  std::string KeyPath() const;
  RegRoot Root() const { return m_root; }

  // Opens the key for reading; true when it exists.
  bool OpenKey();
  // Creates the key (and parents) or opens it; true on success.
  bool CreateKey();
  void CloseKey() { m_open = false; }

  bool ReadDword(const std::string& name, uint32_t* value);
  // Reads a text of fewer than 512 bytes; false when missing or longer.
  bool ReadString(const std::string& name, std::string* text);
  bool WriteDword(const std::string& name, uint32_t value);
  bool WriteString(const std::string& name, const std::string& text);
  // Deletes the key path, or "<key path>\<sub_key>" when sub_key is not
  // empty. A key that still has sub-keys is not deleted.
  bool DeleteKey(const std::string& sub_key);

 private:
  qk::reg::Registry Store() const;

  bool m_open = false;
  RegRoot m_root = RegRoot::kCurrentUser;
  std::string m_part1 = "Software";
  std::string m_part2 = "ZORVANE";
  std::string m_part3 = "DefApp";
  std::string m_part4 = "DefSection";
};

}  // namespace addrkeeper
