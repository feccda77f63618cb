#pragma once
// A reader of encoded setting data written for the tests from the format
// description (the terminal's side; the PC only encodes).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tesseldesk/engine/setting_encoder.h"

namespace tesseldesk::testing {

// Reads the bit stream of the `length` counted bytes the way a terminal does;
// the decoded record, or nullopt when the bytes are not a whole encoding.
inline std::optional<std::vector<unsigned char>> DecodeSettingData(const unsigned char* enc, std::size_t length) {
  if (length < 6) return std::nullopt;
  std::size_t pos = 5;
  int bit_index = 0;
  auto bit = [&]() -> std::optional<unsigned> {
    if (pos >= length) return std::nullopt;
    unsigned b = (enc[pos] >> (6 - bit_index)) & 1u;
    if (++bit_index == 7) {
      bit_index = 0;
      ++pos;
    }
    return b;
  };
  const auto& rank = SettingRankTable();
  const std::size_t n = (std::size_t{enc[1]} << 21) | (std::size_t{enc[2]} << 14) | (std::size_t{enc[3]} << 7) | enc[4];
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned r = 0;
    if (enc[0] == 0x7F) {
      int k = 0;
      for (;;) {  // leading zeros give the class; a leading 1 is class 0
        auto b = bit();
        if (!b) return std::nullopt;
        if (*b == 1) break;
        ++k;
      }
      r = k == 0 ? 0 : 1;  // for k >= 1 the 1 just read is the top bit of r
      for (int j = 0; j < (k == 0 ? 2 : k + 1); ++j) {
        auto b = bit();
        if (!b) return std::nullopt;
        r = (r << 1) | *b;
      }
    } else if (enc[0] == 0x3F) {
      for (int j = 0; j < 8; ++j) {
        auto b = bit();
        if (!b) return std::nullopt;
        r |= *b << j;
      }
    } else {
      return std::nullopt;
    }
    out.push_back(rank[r]);
  }
  return out;
}

inline std::optional<std::vector<unsigned char>> DecodeSettingData(const std::vector<unsigned char>& enc, int length) {
  if (length < 0 || static_cast<std::size_t>(length) > enc.size()) return std::nullopt;
  return DecodeSettingData(enc.data(), static_cast<std::size_t>(length));
}

inline std::optional<std::vector<unsigned char>> DecodeSettingData(const std::string& enc) {
  return DecodeSettingData(reinterpret_cast<const unsigned char*>(enc.data()), enc.size());
}

}  // namespace tesseldesk::testing
