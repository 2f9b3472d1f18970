// Finds the next byte of a small set in a buffer, 16 bytes at a time where SSE2 is there.
// The lexer's hot loops spend most of their time here: between two interesting bytes (a quote,
// a line feed, a comment marker) nothing has to be looked at one by one.
#pragma once

#include <array>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwell::sql_guard {

template <size_t N>
inline const char* find_any(const char* p, const char* end, const std::array<char, N>& set) {
#if defined(__SSE2__)
  __m128i wanted[N];
  for (size_t i = 0; i < N; ++i) wanted[i] = _mm_set1_epi8(set[i]);
  while (end - p >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = _mm_cmpeq_epi8(block, wanted[0]);
    for (size_t i = 1; i < N; ++i) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, wanted[i]));
    if (int mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    for (char c : set) {
      if (*p == c) return p;
    }
  }
  return end;
}

}  // namespace tarnwell::sql_guard
