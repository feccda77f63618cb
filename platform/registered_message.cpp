/*
 * Derives a message number from a name by hashing its lower-cased bytes, so equal names give equal
 * numbers everywhere.
 */
#include "platform/registered_message.h"

namespace qk {

uint32_t RegisterWindowMessage(std::string_view name) {
  if (name.empty()) return 0;
  uint32_t h = 2166136261u;  // FNV-1a over the ASCII-lower-cased bytes
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    h = (h ^ c) * 16777619u;
  }
  // Folding into 0x4000 slots lets distinct names share a number.
  return 0xC000u + (h % 0x4000u);
}

}  // namespace qk
