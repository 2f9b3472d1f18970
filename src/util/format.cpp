/*
 * Builds short texts from sizes, counts and names; the functions share no state and do not call
 * one another.
 */
#include "util/format.h"

#include <fmt/format.h>

#include <array>

namespace tarnwell {

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit: 1572864 bytes become 1536.0, then 1.5 MB, while 2048 TB stays "2048.0
  // TB".
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// Zero takes the plural word, as in "0 tables".
std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string_view plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return count == 1 ? one : many;
}

std::string quote_identifier(std::string_view name) {
  std::string quoted = "`";
  for (char c : name) {
    // The name a`b becomes `a``b`, so a backtick inside cannot end the quoted name early.
    if (c == '`') quoted += '`';
    quoted += c;
  }
  quoted += '`';
  return quoted;
}

std::string safe_file_stem(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One '_' per character: skip the continuation bytes of a multi-byte sequence.
    std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // The lead byte only sets an upper limit. The loop also stops at a byte that does not continue
    // the sequence, so a broken character swallows nothing after it: 0xC3 followed by "a" gives
    // "_a".
    std::size_t end = i + 1;
    while (end < text.size() && end < i + length &&
           (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
      ++end;
    }
    out += '_';
    i = end;
  }
  return out;
}

}  // namespace tarnwell
