#pragma once
#include <cstdint>

namespace tesseldesk::ui {

// A subnet mask is a run of 1 bits followed only by 0 bits, with at least one
// 0 bit. The bits are read from the most significant bit of bytes[0] on.
// False for a 1 bit after a 0 bit, with *bad_byte = the index (0..3) of the
// byte that holds it, and for 255.255.255.255 with *bad_byte = 3; true
// otherwise (0.0.0.0 included). `bad_byte` may be null.
bool CheckSubnetMask(const uint8_t bytes[4], int* bad_byte);

}  // namespace tesseldesk::ui
