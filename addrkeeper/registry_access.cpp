/*
 * Reads and writes single registry values under a key path built from four parts and a root. Each
 * read first checks that the key exists, and each write first creates it. m_open only records that
 * step and is cleared after each access, so no state stays open between calls.
 */
#include "addrkeeper/registry_access.h"

namespace addrkeeper {
namespace {
constexpr std::size_t kStringBuffer = 512;
}

void CRegistryAccess::SetKey(const char* part4, const char* part3, const char* part2,
                             const char* part1, RegRoot root) {
  if (part4) m_part4 = part4;
  if (part3) m_part3 = part3;
  if (part2) m_part2 = part2;
  if (part1) m_part1 = part1;
  if (root != RegRoot::kNone) m_root = root;
}

std::string CRegistryAccess::KeyPath() const {
  std::string path = m_part1;
  // An empty part 1 gives an empty path, whatever the other parts hold.
  if (m_part1.empty()) return path;
  // Parts after the first empty one are ignored: with part 3 empty, part 4 is not used.
  for (const std::string* part : {&m_part2, &m_part3, &m_part4}) {
    if (part->empty()) break;
    path += '\\';
    path += *part;
  }
  return path;
}

qk::reg::Registry CRegistryAccess::Store() const {
  // Any root other than kLocalMachine maps to the current-user hive.
  return qk::reg::Registry(m_root == RegRoot::kLocalMachine ? qk::reg::Hive::kLocalMachine
                                                           : qk::reg::Hive::kCurrentUser);
}

bool CRegistryAccess::OpenKey() {
  CloseKey();
  m_open = Store().KeyExists(KeyPath());
  return m_open;
}

bool CRegistryAccess::CreateKey() {
  CloseKey();
  m_open = Store().CreateKey(KeyPath());
  return m_open;
}

bool CRegistryAccess::ReadDword(const std::string& name, uint32_t* value) {
  if (!OpenKey()) return false;
  auto v = Store().ReadDword(KeyPath(), name);
  CloseKey();
  if (!v) return false;
  *value = *v;
  return true;
}

bool CRegistryAccess::ReadString(const std::string& name, std::string* text) {
  if (!OpenKey()) return false;
  auto v = Store().ReadString(KeyPath(), name);
  CloseKey();
  // The text and its terminating zero must fit the read buffer.
  if (!v || v->size() + 1 > kStringBuffer) return false;
  *text = v->substr(0, v->find('\0'));
  return true;
}

bool CRegistryAccess::WriteDword(const std::string& name, uint32_t value) {
  if (!CreateKey()) return false;
  bool ok = Store().WriteDword(KeyPath(), name, value);
  CloseKey();
  return ok;
}

bool CRegistryAccess::WriteString(const std::string& name, const std::string& text) {
  if (!CreateKey()) return false;
  bool ok = Store().WriteString(KeyPath(), name, text);
  CloseKey();
  return ok;
}

bool CRegistryAccess::DeleteKey(const std::string& sub_key) {
  CloseKey();
  std::string path = KeyPath();
  // An empty sub_key deletes the key path itself.
  if (!sub_key.empty()) path += "\\" + sub_key;
  return Store().DeleteKey(path);
}

}  // namespace addrkeeper
