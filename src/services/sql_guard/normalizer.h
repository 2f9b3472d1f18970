// The normaliser that every statement goes through before the tokenizer.
#pragma once

#include "services/sql_guard/policy_context.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::sql_guard {

// Writes the text with comments removed and executable comments resolved into `out`; on
// failure returns the rejection message.
std::optional<std::string> normalize_statement(std::string_view text, const PolicyOptions& options,
                                               bool no_backslash_escapes, bool ansi_quotes,
                                               std::string& out,
                                               const std::function<bool()>& cancelled = {});

}  // namespace tarnwell::sql_guard
