// Text helpers for user input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

// Removes Unicode White_Space characters at both ends (bytes that are not valid UTF-8 count as
// text, never as space).
std::string trim_unicode(std::string_view text);
// Trims a present text; an empty result is absent.
std::optional<std::string> trim_optional(const std::optional<std::string>& text);
bool is_valid_utf8(std::string_view text);

}  // namespace tarnwell
