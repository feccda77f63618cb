/*
 * Validates a subnet mask by walking its 32 bits from the top and failing at the first 1 bit after
 * a 0.
 */
#include "tesseldesk/ui/logic/subnet_mask.h"

namespace tesseldesk::ui {

bool CheckSubnetMask(const uint8_t bytes[4], int* bad_byte) {
  bool seen_zero = false;
  for (int i = 0; i < 4; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (bytes[i] >> bit) & 1;
      if (!one) {
        seen_zero = true;
      } else if (seen_zero) {
        if (bad_byte) *bad_byte = i;
        return false;
      }
    }
  }
  if (!seen_zero) {
    if (bad_byte) *bad_byte = 3;
    return false;
  }
  return true;
}

}  // namespace tesseldesk::ui
