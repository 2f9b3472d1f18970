// UTF-8 checks for outside text (environment values, child-process output).
#pragma once

#include <string>
#include <string_view>

namespace tarnwell {

bool is_valid_utf8(std::string_view text);
// Every byte that is not part of a valid sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace tarnwell
