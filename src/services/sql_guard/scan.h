// Finds the next byte of a small set in a buffer, 16 bytes at a time where SSE2 is there.
// The scanners' hot loops spend most of their time here: between two interesting bytes (a quote,
// a line feed, a comment marker) nothing has to be looked at one by one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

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

namespace tarnwell::sql_guard {

// One 64-byte block of text that is either plain SQL or single-quoted strings, classified at
// once in the manner of a SIMD JSON string scanner: bit masks for quotes and backslashes give
// the escaped bytes and, by a prefix XOR, the bytes inside strings. A block is `plain` when
// nothing in it outside a string needs a closer look (no other quote, comment marker, the
// delimiter's first byte or a backslash) and no escape runs over its end; then the caller may
// take it whole.
struct QuotedBlock {
  bool plain = false;
  bool ends_in_string = false;
  uint64_t line_feeds = 0;
};

// 64 bytes loaded once, compared against a few byte values at a time.
struct Block64 {
#if defined(__SSE2__)
  __m128i part[4];
  explicit Block64(const char* p) {
    for (int i = 0; i < 4; ++i)
      part[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
  }
  // The bytes equal to any of `wanted`, one bit each.
  template <typename... Bytes>
  [[gnu::always_inline]] uint64_t eq(Bytes... wanted) const {
    uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
      __m128i hits = _mm_setzero_si128();
      ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(part[i], _mm_set1_epi8(wanted)))), ...);
      mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hits))) << (16 * i);
    }
    return mask;
  }
#else
  const char* p;
  explicit Block64(const char* bytes) : p(bytes) {}
  template <typename... Bytes>
  uint64_t eq(Bytes... wanted) const {
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(((p[i] == wanted) || ...)) << i;
    return mask;
  }
#endif
};

inline uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bytes right after an odd-length run of backslashes; `overflow` tells that such a run
// reaches the block's end.
inline uint64_t escaped_bytes(uint64_t backslashes, bool& overflow) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  constexpr uint64_t kOdd = ~kEven;
  uint64_t starts = backslashes & ~(backslashes << 1);
  uint64_t even_starts = starts & kEven;
  uint64_t odd_starts = starts & kOdd;
  uint64_t even_carries = backslashes + even_starts;
  uint64_t odd_carries;
  overflow = __builtin_add_overflow(backslashes, odd_starts, &odd_carries);
  uint64_t even_carry_ends = even_carries & ~backslashes;
  uint64_t odd_carry_ends = odd_carries & ~backslashes;
  return (even_carry_ends & kOdd) | (odd_carry_ends & kEven);
}

[[gnu::always_inline]] inline QuotedBlock classify_block(const char* p, bool in_string,
                                                         bool escapes, char delimiter) {
  QuotedBlock result;
  const Block64 block(p);
  uint64_t quotes = block.eq('\'');
  uint64_t backslashes = escapes ? block.eq('\\') : 0;
  bool overflow = false;
  uint64_t escaped = backslashes ? escaped_bytes(backslashes, overflow) : 0;
  if (overflow) return result;
  const uint64_t outside = ~(prefix_xor(quotes & ~escaped) ^ (in_string ? ~0ULL : 0));
  if ((block.eq('"', '`', '#', delimiter) | backslashes) & outside) return result;
  // Dashes, slashes and stars outside strings are mostly plain content; only a pair that may
  // open a comment, or one at the end that may be half of such a pair, needs a closer look.
  if (block.eq('-', '/', '*') & outside) {
    uint64_t dashes = block.eq('-');
    uint64_t slashes = block.eq('/');
    uint64_t stars = block.eq('*');
    uint64_t openers =
        (dashes & (dashes >> 1)) | (slashes & (stars >> 1)) | ((dashes | slashes) & (1ULL << 63));
    if (openers & outside) return result;
  }
  result.plain = true;
  result.ends_in_string = (outside >> 63) == 0;
  result.line_feeds = block.eq('\n');
  return result;
}

}  // namespace tarnwell::sql_guard

namespace tarnwell::sql_guard {

// The policy is only as safe as the agreement between these scanners and the server's on where
// strings and comments end, so the splitter, the normaliser and the tokenizer share one set of
// quoting rules, driven by the two sql_mode flags the context tracks.

// ASCII white space, for what is not read as statement text: a DELIMITER line, a list of
// sql_mode names, an excerpt.
// Statement text is read with the client character set's bytes (client_charsets.h).
inline bool is_space(unsigned char c) {
  return c == ' ' || (c >= 9 && c <= 13);
}

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

inline bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Index just past the closing `quote` of a quoted run whose text continues at `j`, or npos.
inline size_t quoted_end_from(std::string_view text, size_t j, char quote, bool escapes) {
  const char* data = text.data();
  const char* end = data + text.size();
  // 64 bytes at a time while they last: the quotes that no backslash escapes, of which a
  // doubled one stays inside.
  while (text.size() - j >= 64) {
    const Block64 block(data + j);
    const uint64_t backslashes = escapes ? block.eq('\\') : 0;
    bool overflow = false;
    const uint64_t escaped = backslashes ? escaped_bytes(backslashes, overflow) : 0;
    uint64_t quotes = block.eq(quote) & ~escaped;
    while (quotes) {
      const int k = __builtin_ctzll(quotes);
      if (k == 63) {
        if (j + 64 < text.size() && data[j + 64] == quote) break;
        return j + 64;
      }
      if (!((quotes >> (k + 1)) & 1)) return j + static_cast<size_t>(k) + 1;
      quotes &= ~(3ULL << k);
    }
    if (quotes) {
      j += 65;  // past a doubled quote that straddles the block's end
    } else if (overflow && ~backslashes) {
      j += 64 - static_cast<size_t>(__builtin_clzll(~backslashes));  // from the trailing run
    } else {
      j += 64;
    }
  }
  for (;;) {
    const char* hit =
        escapes ? find_any<2>(data + j, end, {quote, '\\'}) : find_any<1>(data + j, end, {quote});
    if (hit == end) return std::string_view::npos;
    j = static_cast<size_t>(hit - data);
    if (*hit == '\\') {
      j += 2;
      if (j > text.size()) return std::string_view::npos;
      continue;
    }
    if (j + 1 < text.size() && text[j + 1] == quote) {
      j += 2;
      continue;
    }
    return j + 1;
  }
}

// Index just past the closing quote of the quoted run opening at `i`, or npos.
inline size_t quoted_end(std::string_view text, size_t i, bool escapes) {
  return quoted_end_from(text, i + 1, text[i], escapes);
}

inline bool quote_escapes(char quote, bool nbe, bool ansi) {
  if (quote == '`' || nbe) return false;
  return quote == '\'' || !ansi;
}

}  // namespace tarnwell::sql_guard
