// Identifiers: UUID version 4 from the OS random source.
#pragma once

#include "error.h"

#include <string>

namespace tarnwell {

// Hyphenated, lower case: 8-4-4-4-12.
std::string new_uuid_v4();
// The same, or internal "Could not read the system's random source: {}" where new_uuid_v4
// would abort.
Result<std::string> try_new_uuid_v4();
// The simple form: 32 lower-case hexadecimal digits, no hyphens.
std::string new_uuid_simple();

}  // namespace tarnwell
