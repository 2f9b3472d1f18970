// The process-wide redactor: masks every registered secret (longest first) and four fixed
// patterns (password-like pairs, IDENTIFIED BY '...', URL passwords, -p values).
#pragma once

#include <string>
#include <string_view>

namespace tarnwell {

std::string redact(std::string_view text);

// Secrets shorter than four code points are ignored; the set only grows.
void register_secret(std::string_view secret);

}  // namespace tarnwell
