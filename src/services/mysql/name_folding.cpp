/*
 * Asks the server to fold names by sending them as hexadecimal parameters of one SELECT per batch
 * and decoding the single row that comes back. fold_names does the work; compared_name and
 * stored_name call it only when the server's setting requires folding, and otherwise return the
 * name without a round trip. Any failed query or unreadable answer fails the whole call, so no
 * partly folded list is returned.
 */
#include "services/mysql/name_folding.h"

#include "util/unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace tarnwell {

namespace {

// Names travel as hexadecimal digits both ways, so no character set of the session can change
// them on the way.
constexpr std::string_view kFoldedColumn =
    "HEX(LOWER(CONVERT(CONVERT(UNHEX(?) USING utf8mb4) USING utf8mb3) COLLATE "
    "utf8mb3_general_ci))";
// Bounds the columns and placeholders of one statement: 450 names go out as 200, 200 and 50.
constexpr std::size_t kBatch = 200;

// Two upper-case digits per byte, so "Ab" becomes "4162". The unsigned char keeps bytes from 0x80
// up from being formatted as negative numbers.
std::string to_hex(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) hex += fmt::format("{:02X}", c);
  return hex;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// Converting such a character to utf8mb3 would replace it, and different names could then come
// back alike.
bool beyond_utf8mb3(std::string_view name) {
  const std::u32string points = code_points(name);
  return std::any_of(points.begin(), points.end(), [](char32_t c) { return c > 0xFFFF; });
}

AppError unreadable_fold() {
  return app_error_from_str(ErrorKind::internal, "The server did not answer how it folds names");
}

}  // namespace

bool folds_names(std::optional<std::uint32_t> lower_case_table_names) {
  return lower_case_table_names && *lower_case_table_names != 0;
}

bool stores_names_folded(std::optional<std::uint32_t> lower_case_table_names) {
  return lower_case_table_names == 1u;
}

Result<std::vector<std::string>> fold_names(MysqlSession& session,
                                            const std::vector<std::string>& names) {
  // Starting from a copy leaves the names that are not asked about as given, in their places. With
  // three names of which the second is skipped, asked is {0, 2}, and the second answered column
  // goes to folded[2].
  std::vector<std::string> folded = names;
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!beyond_utf8mb3(names[i])) asked.push_back(i);
  }
  for (std::size_t start = 0; start < asked.size(); start += kBatch) {
    const std::size_t count = std::min(kBatch, asked.size() - start);
    std::string sql = "SELECT ";
    std::vector<SqlParam> params;
    for (std::size_t k = 0; k < count; ++k) {
      if (k > 0) sql += ", ";
      sql += kFoldedColumn;
      params.emplace_back(to_hex(names[asked[start + k]]));
    }
    TW_TRY(auto rows, session.query_prepared(sql, params));
    // Each name is one column of a single row, so any other shape cannot be matched to the names.
    if (rows.size() != 1 || rows[0].size() != count) return unreadable_fold();
    for (std::size_t k = 0; k < count; ++k) {
      const SqlValue& value = rows[0][k];
      auto bytes = value ? from_hex(*value) : std::nullopt;
      if (!bytes) return unreadable_fold();
      folded[asked[start + k]] = std::move(*bytes);
    }
  }
  return folded;
}

Result<std::string> compared_name(MysqlSession& session, std::string_view name,
                                  std::optional<std::uint32_t> lower_case_table_names) {
  if (!folds_names(lower_case_table_names)) return std::string(name);
  TW_TRY(auto folded, fold_names(session, {std::string(name)}));
  // fold_names returns as many names as it was given, so there is a first one.
  return std::move(folded.front());
}

Result<std::string> stored_name(MysqlSession& session, std::string_view name,
                                std::optional<std::uint32_t> lower_case_table_names) {
  if (!stores_names_folded(lower_case_table_names)) return std::string(name);
  return compared_name(session, name, lower_case_table_names);
}

}  // namespace tarnwell
