#pragma once
#include <cstdint>
#include <string_view>

namespace qk {

// RegisterWindowMessage: every process that names the same text gets the same
// number in 0xC000..0xFFFF (the name compares case-insensitively, as on
// Windows), without any shared registry. 0 for an empty name.
uint32_t RegisterWindowMessage(std::string_view name);

}  // namespace qk
