// Database, table and view names as a server with lower_case_table_names 1 or 2 folds them:
// with 1 it stores them folded, with 2 it keeps them as given and compares them folded. The
// fold is the server's own, asked of it, never a look-alike (ICU's lower-casing folds `ΑΣ` to
// `ας` and `İ` to `i̇`, where the server keeps `ασ` and `i`).
#pragma once

#include "error.h"
#include "services/mysql/mysql_session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// lower_case_table_names is set and not 0: two names that fold alike are one name there.
bool folds_names(std::optional<std::uint32_t> lower_case_table_names);
// lower_case_table_names is 1: the server keeps names folded.
bool stores_names_folded(std::optional<std::uint32_t> lower_case_table_names);

// The names, in order, folded by the server of the session as it folds names of databases and
// tables: its LOWER() in the character set it keeps names in (utf8mb3, general collation). One
// statement per batch of names. A name with a character beyond U+FFFF, which the server
// refuses as a name, comes back as given.
Result<std::vector<std::string>> fold_names(MysqlSession& session,
                                            const std::vector<std::string>& names);

// The name as that server compares it: folded when it folds names, else as given.
Result<std::string> compared_name(MysqlSession& session, std::string_view name,
                                  std::optional<std::uint32_t> lower_case_table_names);
// The name as that server keeps it: folded with lower_case_table_names 1, else as given.
Result<std::string> stored_name(MysqlSession& session, std::string_view name,
                                std::optional<std::uint32_t> lower_case_table_names);

}  // namespace tarnwell
