#include "platform/address_token.h"

#include <cstring>
#include <map>
#include <mutex>

namespace qk {
namespace {

// Tokens start high (a small integer is never mistaken for one) and are
// spaced on 64 KiB steps; they are handed out once and never reused, so a
// stale value cannot resolve into a later view.
constexpr uint64_t kFirst = 0x10000000u;
constexpr uint64_t kStep = 0x10000u;

struct Table {
  std::mutex mu;
  uint64_t next = kFirst;
  std::map<uint32_t, std::pair<char*, std::size_t>> regs;  // token -> view
};

Table& T() {
  static auto* t = new Table;
  return *t;
}

}  // namespace

uint32_t RegisterAddressToken(void* base, std::size_t size) {
  if (!base || size == 0) return 0;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  uint64_t span = (size + kStep - 1) / kStep * kStep + kStep;  // a gap after each
  if (t.next + span > 0xFFFFFFFFull) return 0;
  uint32_t token = static_cast<uint32_t>(t.next);
  t.next += span;
  t.regs[token] = {static_cast<char*>(base), size};
  return token;
}

void UnregisterAddressToken(uint32_t token) {
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  t.regs.erase(token);
}

namespace {

// REQUIRES: t.mu held.
char* ResolveLocked(Table& t, uint32_t value, std::size_t length) {
  auto it = t.regs.upper_bound(value);
  if (it == t.regs.begin()) return nullptr;
  --it;
  uint64_t off = uint64_t(value) - it->first;
  if (off + length > it->second.second) return nullptr;
  return it->second.first + off;
}

}  // namespace

void* ResolveAddressToken(uint32_t value, std::size_t length) {
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  return ResolveLocked(t, value, length);
}

bool CopyFromAddressToken(uint32_t value, void* out, std::size_t length) {
  if (!out) return false;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  const char* p = ResolveLocked(t, value, length);
  if (!p) return false;
  std::memcpy(out, p, length);
  return true;
}

}  // namespace qk
