#pragma once
// The files the benchmark moves: what the PC puts to every terminal and what
// every terminal hands back (two different byte patterns that deflate well).
#include <cstddef>
#include <string>

namespace qk::bench {

inline std::string PutPayload(std::size_t bytes) {
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 40503u) >> 7);
  return data;
}

inline std::string GetPayload(std::size_t bytes) {
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  return data;
}

}  // namespace qk::bench
