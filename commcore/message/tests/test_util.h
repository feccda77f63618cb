/*
 * Test helpers for byte vectors: Hex reads whitespace-separated hex tokens (for example "a 10"
 * gives 10 and 16), and Cat returns the first vector with the second appended.
 */
#pragma once
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

// "01 00 ff" -> bytes.
inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace testutil
