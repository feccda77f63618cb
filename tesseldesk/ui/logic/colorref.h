#pragma once
#include <cstdint>

// Colours as the pages give them: COLORREF values 0x00BBGGRR (red in the
// lowest byte). Every conversion to a toolkit colour goes through these.
namespace tesseldesk::ui {

using ColorRef = uint32_t;

constexpr ColorRef MakeColorRef(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<ColorRef>(r) | (static_cast<ColorRef>(g) << 8) | (static_cast<ColorRef>(b) << 16);
}
constexpr uint8_t RedOf(ColorRef c) { return static_cast<uint8_t>(c & 0xFF); }
constexpr uint8_t GreenOf(ColorRef c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }
constexpr uint8_t BlueOf(ColorRef c) { return static_cast<uint8_t>((c >> 16) & 0xFF); }

// The colours the pages use by name.
constexpr ColorRef kPageColor = 0xF0FBFF;     // cream page background
constexpr ColorRef kRunningColor = 0x90FF90;  // light green of a running state
constexpr ColorRef kWhite = 0xFFFFFF;
constexpr ColorRef kBlack = 0x000000;

// The fill of a tab that is not selected: each of the three colour bytes of
// `background` lowered by its byte of 0x262828 (0xF0FBFF gives 0xCAD3D7). A
// byte that is smaller than the amount stops at 0 instead of borrowing from
// its neighbour.
ColorRef InactiveTabColor(ColorRef background);

}  // namespace tesseldesk::ui
