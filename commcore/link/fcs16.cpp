/*
 * Computes the PPP 16-bit frame check sequence from a 256-entry table built at compile time from
 * the reflected polynomial 0x8408; FcsUpdate folds in one byte and Fcs16 a whole buffer.
 */
#include "commcore/link/fcs16.h"

#include <array>

namespace qk::link {
namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned v = b;
    for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ 0x8408 : v >> 1;
    t[b] = static_cast<uint16_t>(v);
  }
  return t;
}
constexpr auto kTable = MakeTable();

}  // namespace

uint16_t FcsUpdate(uint16_t fcs, uint8_t byte) { return uint16_t((fcs >> 8) ^ kTable[(fcs ^ byte) & 0xFF]); }

uint16_t Fcs16(uint16_t fcs, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) fcs = FcsUpdate(fcs, p[i]);
  return fcs;
}

}  // namespace qk::link
