// Which texts may name a source or destination database.
#pragma once

#include "error.h"

#include <string_view>

namespace tarnwell {

// sys, mysql, information_schema or performance_schema, ASCII letters compared without case.
bool is_system_schema(std::string_view name);

// Tests the name exactly as given (no trimming); the first broken rule decides the message.
Status validate_database_name(std::string_view name);

}  // namespace tarnwell
