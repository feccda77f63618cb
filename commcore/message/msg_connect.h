#pragma once
// The packet-size negotiation of the connect exchange.
//
// Protocol 256 carries the largest message size in bytes. A size word whose
// top nibble is 0xF marks protocol 512: 0xFF00 | (baud code & 0xF) << 4 |
// size code, the largest message being 1 << (size code + 8). A DayTimeInfo
// whose year is 0xF000 or more is read as a size word too and wins over the
// size word field.
#include <cstdint>

#include "commcore/qkcomm_records.h"
#include "platform/export.h"

namespace connect_size {

constexpr uint32_t kMin = 256;
constexpr uint32_t kMax = 16384;

// Position of the highest set bit minus 8, at least 0.
QK_EXPORT uint16_t SizeCode(uint32_t bytes);
// 1 << (code + 8), computed in 32 bits and clamped to 256..16384.
QK_EXPORT uint32_t SizeOfCode(uint32_t code);
// A byte count clamped to 256..16384.
QK_EXPORT uint32_t Clamp(uint32_t bytes);
// The protocol-512 size word for a baud code and a message size.
QK_EXPORT uint16_t Word512(uint16_t baud_code, uint32_t bytes);
// True when the word marks protocol 512.
inline bool Is512(uint16_t word) { return (word & 0xF000) == 0xF000; }
// The word that decides: the year when it is 0xF000 or more, else the size
// word when it is, else 0.
QK_EXPORT uint16_t Carrier(const DayTimeInfo& time, uint16_t size_word);

}  // namespace connect_size
