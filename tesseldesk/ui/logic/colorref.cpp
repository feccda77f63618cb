/*
 * Derives an unselected tab's fill from a page background by darkening each colour byte on its
 * own, with a floor of zero.
 */
#include "tesseldesk/ui/logic/colorref.h"

namespace tesseldesk::ui {

ColorRef InactiveTabColor(ColorRef background) {
  constexpr ColorRef kShade = 0x262828;
  auto lower = [](uint8_t v, uint8_t by) { return static_cast<uint8_t>(v > by ? v - by : 0); };
  return MakeColorRef(lower(RedOf(background), RedOf(kShade)), lower(GreenOf(background), GreenOf(kShade)),
                      lower(BlueOf(background), BlueOf(kShade)));
}

}  // namespace tesseldesk::ui
