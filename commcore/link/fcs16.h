#pragma once
// The 16-bit frame check sequence of PPP (reflected polynomial 0x8408).
#include <cstddef>
#include <cstdint>

namespace qk::link {

constexpr uint16_t kFcsInit = 0xFFFF;
// What the FCS over a frame and its two FCS bytes gives for a good frame.
constexpr uint16_t kFcsGood = 0xF0B8;

uint16_t FcsUpdate(uint16_t fcs, uint8_t byte);
uint16_t Fcs16(uint16_t fcs, const uint8_t* p, size_t n);

}  // namespace qk::link
