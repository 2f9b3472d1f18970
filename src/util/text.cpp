/*
 * Strips white space from user input and checks its encoding, stepping through the bytes with
 * ICU's UTF-8 macros, which give a negative value for an ill-formed sequence.
 */
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

namespace tarnwell {

std::string trim_unicode(std::string_view text) {
  // The ICU offsets are 32-bit, so a longer text comes back untrimmed instead of having its length
  // cut by the cast.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // The backward scan is bounded by begin. For a text of spaces alone begin already equals length,
  // so the loop is skipped and the result is empty.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> trim_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU indexes with 32 bits; no text of ours comes near that size.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace tarnwell
