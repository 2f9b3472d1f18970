// Identifiers: UUID version 4 from the OS random source.
#pragma once

#include <string>

namespace tarnwell {

// Hyphenated, lower case: 8-4-4-4-12.
std::string new_uuid_v4();
// The simple form: 32 lower-case hexadecimal digits, no hyphens.
std::string new_uuid_simple();

}  // namespace tarnwell
