/*
 * Turns instants into fixed-width UTC text and back. Parsing reads the date and time at fixed
 * positions, then walks a cursor over an optional fraction and a required zone, and must finish
 * exactly at the end of the text. Each refusal gives the same kind of validation error.
 */
#include "util/time.h"

#include <date/date.h>

#include <cstdint>
#include <optional>

namespace tarnwell {

namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits at text[pos].
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // A field that would run past the end is refused here, so callers can pass positions beyond a
  // short text.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

AppError bad_timestamp(std::string_view text) {
  return app_error_from_string(ErrorKind::validation,
                               "Invalid timestamp: " + std::string(text.substr(0, 64)));
}

}  // namespace

std::string format_timestamp(Instant instant) {
  // Rounding down, not toward zero, matters before 1970: one nanosecond before the epoch prints as
  // 23:59:59.999.
  return date::format("%FT%TZ", floor<milliseconds>(instant));
}

std::string now_timestamp() {
  return format_timestamp(system_clock::now());
}

Result<Instant> parse_timestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  // The digit checks come first: a present `second` proves 19 characters, so the separator indexes
  // after it are in range.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return bad_timestamp(text);
  }
  date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                           date::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return bad_timestamp(text);

  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but dropped, which keeps nanos below one billion.
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad_timestamp(text);
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos at 5, and eight multiplications
    // make it 500000000.
    for (std::size_t n = pos - start; n < 9; ++n) nanos *= 10;
    fraction = nanoseconds{nanos};
  }

  minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    auto off_hour = digits(text, pos + 1, 2);
    auto off_minute = digits(text, pos + 4, 2);
    if (!off_hour || !off_minute || text[pos + 3] != ':' || *off_hour > 23 || *off_minute > 59) {
      return bad_timestamp(text);
    }
    offset = hours{*off_hour} + minutes{*off_minute};
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad_timestamp(text);
  }
  if (pos != text.size()) return bad_timestamp(text);

  auto local = date::sys_days{ymd} + hours{*hour} + minutes{*minute} + seconds{*second} + fraction;
  // The offset is taken away to reach UTC: 12:00+02:00 becomes 10:00Z, and a negative offset moves
  // the time later.
  return time_point_cast<Instant::duration>(local - offset);
}

std::int64_t millis_between(Instant from, Instant to) {
  // The cast truncates toward zero, and the result is negative when `to` is the earlier instant.
  return duration_cast<milliseconds>(to - from).count();
}

}  // namespace tarnwell
