/*
 * Judges whether a text can name a database by testing one rule after another and returning the
 * first broken one as a validation error. The tests work on code points where length and
 * characters matter, and on bytes for the ASCII rules.
 */
#include "models/database_name.h"

#include "util/unicode.h"

#include <unicode/uchar.h>

#include <array>
#include <string>

namespace tarnwell {

namespace {

// The alphabetic property does not cover all numerals, so the three number types are added: '7'
// and '²' both pass.
bool letter_or_number(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Letters and numbers of every script, plus '_', '$' and '-'; an invalid sequence (U+FFFD)
// never passes.
bool allowed_characters(std::string_view name) {
  for (char32_t c : code_points(name)) {
    if (c == U'_' || c == U'$' || c == U'-') continue;
    if (!letter_or_number(static_cast<UChar32>(c))) return false;
  }
  return true;
}

AppError invalid(std::string_view message) {
  return app_error_from_str(ErrorKind::validation, message);
}

}  // namespace

bool is_system_schema(std::string_view name) {
  constexpr std::array<std::string_view, 4> kSystem = {"sys", "mysql", "information_schema",
                                                       "performance_schema"};
  for (auto schema : kSystem) {
    if (ascii_iequals(name, schema)) return true;
  }
  return false;
}

Status validate_database_name(std::string_view name) {
  // Must come first, because front() and back() below are undefined on an empty view.
  if (name.empty()) return invalid("Database name is required");
  // Counts code points, not bytes: 64 two-byte letters take 128 bytes and still pass.
  if (code_point_count(name) > 64) return invalid("Database name must be at most 64 characters");
  if (name.front() == '-') return invalid("Database name must not start with '-'");
  // The character test would refuse the space too; testing here gives the more exact message.
  if (name.back() == ' ') return invalid("Database name must not end with a space");
  if (!allowed_characters(name)) {
    return invalid("Database name may only contain letters, digits, '_', '$' and '-'");
  }
  // Only ASCII digits count: "2024" is refused, "2024a" passes.
  if (name.find_first_not_of("0123456789") == std::string_view::npos) {
    return invalid("Database name must not consist only of digits");
  }
  if (is_system_schema(name)) {
    return invalid("'" + std::string(name) + "' is a MySQL system schema and cannot be used");
  }
  return ok_status();
}

}  // namespace tarnwell
