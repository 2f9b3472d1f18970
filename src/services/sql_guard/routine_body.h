// The structure check of a stored program's body: the server must take the whole CREATE as one
// statement, so the body is one statement (simple or compound) with nothing after it, and its
// blocks are balanced as the server's grammar pairs them.
#pragma once

#include "services/sql_guard/policy_context.h"
#include "services/sql_guard/rule_helpers.h"

#include <cstddef>
#include <optional>
#include <string>

namespace tarnwell::sql_guard {

// header: the token after the object's name (for a trigger, after its table's name). Returns
// the refusal message, or nothing when the body is one statement.
std::optional<std::string> check_routine_body(const Statement& s, size_t header, ObjectKind kind);

}  // namespace tarnwell::sql_guard
