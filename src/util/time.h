// Timestamps: RFC 3339 in UTC with exactly three fractional digits and Z, as stored and sent.
#pragma once

#include "error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwell {

using Instant = std::chrono::system_clock::time_point;

std::string format_timestamp(Instant instant);
std::string now_timestamp();
// Accepts RFC 3339 with any number of fractional digits and Z or a numeric offset.
Result<Instant> parse_timestamp(std::string_view text);
// Whole milliseconds between two instants (durations are always whole milliseconds).
std::int64_t millis_between(Instant from, Instant to);

}  // namespace tarnwell
