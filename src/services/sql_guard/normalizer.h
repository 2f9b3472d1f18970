// The normaliser that every statement goes through before the tokenizer.
#pragma once

#include "services/sql_guard/policy_context.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tarnwell::sql_guard {

// Rewrites the `size` bytes at `text` in place with comments removed and executable comments
// resolved, and sets `size` to the result's length (never more than before); on failure returns
// the rejection message, and the bytes are left partly rewritten. `lex` tells which bytes after
// "--" open a comment, in the statement's client character set.
std::optional<std::string> normalize_statement(char* text, size_t& size,
                                               const PolicyOptions& options,
                                               bool no_backslash_escapes, bool ansi_quotes,
                                               const LexBytes& lex,
                                               const std::function<bool()>& cancelled = {});

}  // namespace tarnwell::sql_guard
