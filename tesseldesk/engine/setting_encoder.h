#pragma once
#include <array>

// The setting-file encoder: turns a terminal setting record into the byte
// string that a terminal setup file (".cfg") holds and that a setting code
// prints. Every output byte lies below 0x80. The terminal decodes it; the PC
// side only encodes. Links nothing but the C++ library.
//
// Output layout:
//   byte 0     marker: 0x7F when the data are coded, 0x3F ('?') when raw
//   bytes 1-4  the record length n in four 7-bit groups, most significant
//              first (bits 27-21, 20-14, 13-7, 6-0)
//   bytes 5-   the data bit stream in 7-bit groups, earliest bit in bit 6,
//              followed by 7 zero bits of padding; only complete groups count
//
// Coded data: each record byte's rank (table below) as a prefix-free code:
// class k of rank r is 0 for r < 4, else floor(log2 r) - 1; the code is a
// single 1 bit for k = 0, else k zero bits, then the k + 2 lowest bits of r,
// most significant first. Raw data (used when the code does not pay): the 8
// bits of each byte's rank, least significant first.
namespace tesseldesk {

// Longest encoded string the setup files and the setting codes accept.
inline constexpr int kSettingDataMaxLength = 2953;
// Record lengths the format carries: the length field has 28 bits.
inline constexpr int kSettingRecordMinLength = 10;
inline constexpr int kSettingRecordMaxLength = (1 << 28) - 1;

// Encodes the `n` bytes at `record` into `out`, which holds `capacity` bytes.
// Result:
//   >= 6  the length of the encoded string; out[result] is set to 0 as well,
//         so the buffer needs one byte more than the result.
//   -1    n is below 10 or above kSettingRecordMaxLength, or `record` is
//         null; nothing is written.
//   -2    the output does not fit: n + 5 exceeds `capacity` (nothing is
//         written), or the encoded string with its trailing zero byte is
//         longer than `capacity` (nothing is written beyond `capacity`); also
//         for a null `out`.
// Callers treat any result outside 1..kSettingDataMaxLength as failure. A
// record of n bytes never encodes to more than 6 + floor(8n / 7) bytes.
// No allocation; thread-safe.
int EncodeSettingData(const unsigned char* record, int n, unsigned char* out, int capacity);

// The rank of each byte value. The table is its own inverse (the rank of a
// rank is the byte again), so a reader maps decoded ranks back to bytes with
// the same table.
const std::array<unsigned char, 256>& SettingRankTable();

}  // namespace tesseldesk
