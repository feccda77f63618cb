/*
 * Gives the length limits of the WEP key edits and filters the characters typed in hexadecimal
 * mode.
 */
#include "tesseldesk/ui/logic/hex_key.h"

namespace tesseldesk::ui {

std::optional<int> HexKeyTextLimit(int mode, int size) {
  int base;
  if (size == kKeyShort) {
    base = 5;
  } else if (size == kKeyLong) {
    base = 13;
  } else {
    return std::nullopt;
  }
  if (mode == kKeyText) return base;
  // Each byte takes two hex digits, so a long key is 13 characters as text and 26 in hex.
  if (mode == kKeyHex) return 2 * base;
  return std::nullopt;
}

bool HexKeyAcceptsChar(int mode, char32_t c) {
  if (mode != kKeyHex || c < 0x20) return true;
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

}  // namespace tesseldesk::ui
