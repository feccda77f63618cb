#include "platform/address_token.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace qk {
namespace {

static_assert(uint64_t(kFirstAddressToken) + uint64_t(kAddressTokenCount) * kAddressTokenStride <=
              0xF0000000u);
static_assert(kAddressTokenMaxSize < kAddressTokenStride, "a gap follows every registration");

struct View {
  char* base;
  std::size_t size;
};

// The free slots in the order they are handed out: first the ones never used
// (from `fresh` up, in order), then the freed ones in the order they were
// freed. A slot therefore waits behind every slot that was free before it.
struct Table {
  std::mutex mu;
  uint32_t fresh = 0;
  std::deque<uint32_t> freed;
  std::unordered_map<uint32_t, View> live;  // slot -> view
};

Table& T() {
  static auto* t = new Table;
  return *t;
}

uint32_t TokenOf(uint32_t slot) { return kFirstAddressToken + slot * kAddressTokenStride; }

// The slot a value falls in and its offset there; false outside every slot.
bool Locate(uint32_t value, uint32_t* slot, uint32_t* offset) {
  if (value < kFirstAddressToken) return false;
  const uint32_t rel = value - kFirstAddressToken;
  if (rel / kAddressTokenStride >= kAddressTokenCount) return false;
  *slot = rel / kAddressTokenStride;
  *offset = rel % kAddressTokenStride;
  return true;
}

// REQUIRES: t.mu held.
char* ResolveLocked(Table& t, uint32_t value, std::size_t length) {
  uint32_t slot = 0, offset = 0;
  if (!Locate(value, &slot, &offset)) return nullptr;
  auto it = t.live.find(slot);
  if (it == t.live.end()) return nullptr;
  if (uint64_t(offset) + length > it->second.size) return nullptr;
  return it->second.base + offset;
}

}  // namespace

uint32_t RegisterAddressToken(void* base, std::size_t size) {
  if (!base || size == 0 || size > kAddressTokenMaxSize) return 0;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  uint32_t slot;
  if (t.fresh < kAddressTokenCount) {
    slot = t.fresh++;
  } else if (!t.freed.empty()) {
    slot = t.freed.front();
    t.freed.pop_front();
  } else {
    return 0;
  }
  t.live.emplace(slot, View{static_cast<char*>(base), size});
  return TokenOf(slot);
}

void UnregisterAddressToken(uint32_t token) {
  uint32_t slot = 0, offset = 0;
  if (!Locate(token, &slot, &offset) || offset != 0) return;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.live.erase(slot) != 0) t.freed.push_back(slot);
}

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
