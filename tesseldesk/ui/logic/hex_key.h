#pragma once
#include <optional>

// The limits and the character filter of the WEP key edits.
namespace tesseldesk::ui {

enum HexKeyInputMode { kKeyText = 0, kKeyHex = 1 };
enum HexKeySize { kKeyShort = 0, kKeyLong = 1 };  // 5 and 13 bytes

// Characters a key of `size` takes in `mode`: 5 or 13 as text, twice that
// in hexadecimal. std::nullopt for a mode or size outside the two values.
std::optional<int> HexKeyTextLimit(int mode, int size);

// Whether a typed character passes the filter of `mode`: text mode passes
// everything; hexadecimal mode passes 0-9, a-f, A-F and control characters
// (code below 0x20, so Backspace still works).
bool HexKeyAcceptsChar(int mode, char32_t c);

}  // namespace tesseldesk::ui
