/*
 * Decodes, measures, trims, lower-cases and compares UTF-8 text. The scanning functions step an
 * index through the bytes with ICU macros, while lower-casing goes through a UTF-16 string and
 * back. Name comparison uses a collator kept per thread and falls back to byte order; the other
 * functions keep no state.
 */
#include "util/unicode.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace tarnwell {

std::u32string code_points(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::u32string out;
  // The byte count is an upper bound, since each code point takes at least one byte.
  out.reserve(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::size_t code_point_count(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::size_t count = 0;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // The decoded value is not used; the macro moves i past one sequence, so a two-byte "é" counts
    // once.
    U8_NEXT(bytes, i, length, c);
    ++count;
  }
  return count;
}

std::string trim_whitespace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    // begin moves only after the character has proved to be space, so it stops on the first one
    // kept.
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string unicode_lower(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string out;
  // The byte length may change: U+0130 takes two bytes and becomes i plus U+0307, three bytes.
  unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

int compare_names(std::string_view a, std::string_view b) {
  // A collator is not to be shared between threads; each keeps its own.
  thread_local const std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(
        icu::Collator::createInstance(icu::Locale::getRoot(), status));
    // A failure is kept too: the null pointer stays for the life of the thread, whose comparisons
    // then use the byte order below.
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    made->setStrength(icu::Collator::PRIMARY);
    return made;
  }();
  if (collator) {
    UErrorCode status = U_ZERO_ERROR;
    auto order = collator->compareUTF8(
        icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
        icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
    if (U_SUCCESS(status)) return static_cast<int>(order);
  }
  // Without the collation data the names still stand in one order.
  return a.compare(b);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Bytes of multi-byte characters lie outside A to Z, so they are compared unchanged.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace tarnwell
