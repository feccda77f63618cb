#pragma once
// Finds the few bytes of a master file that matter (line ends, separators,
// possible lead bytes) sixteen bytes at a time, so the bytes between them
// are counted in runs instead of one by one.
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qk::seekbook {

// The bytes a scan stops at: up to two byte values, and optionally every
// byte with its high bit set.
struct ByteMarks {
  uint8_t a;
  uint8_t b;
  bool high = false;

  bool Marked(uint8_t c) const { return c == a || c == b || (high && c >= 0x80); }
};

// Calls visit(offset) for every marked byte of [p, p + n) in ascending
// order; a visit that returns false ends the scan. Returns false when a
// visit ended it.
template <class Visit>
bool ForEachMarked(const uint8_t* p, std::size_t n, const ByteMarks& marks, Visit&& visit) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(static_cast<char>(marks.a));
  const __m128i vb = _mm_set1_epi8(static_cast<char>(marks.b));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb))));
    if (marks.high) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (!visit(i + bit)) return false;
    }
  }
#endif
  for (; i < n; ++i) {
    if (marks.Marked(p[i]) && !visit(i)) return false;
  }
  return true;
}

// Offset of the first `c` in [p, p + n), or n.
inline std::size_t FindByte(const uint8_t* p, std::size_t n, uint8_t c) {
  std::size_t found = n;
  ForEachMarked(p, n, ByteMarks{c, c}, [&](std::size_t at) {
    found = at;
    return false;
  });
  return found;
}

}  // namespace qk::seekbook
