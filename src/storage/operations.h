// The rows of clone operations and their log lines.
#pragma once

#include "error.h"
#include "models/operation.h"
#include "storage/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// Maps the current row of a "SELECT *" on clone_operations; fails only for a column that is
// missing or has the wrong type.
Result<CloneOperation> operation_from_row(const Statement& row);

// not_found "Clone operation not found" when no row has the id.
Result<CloneOperation> load_operation(Database& db, std::string_view id);

// Newest first by started_at, filtered by exact status and a search in the database and
// profile names (ASCII letter case ignored).
Result<std::vector<CloneOperation>> query_history(Database& db, const HistoryFilter& filter);
// The LIKE pattern of a search text: trimmed, none when empty, with \, % and _ escaped for
// ESCAPE '\' and wrapped in %.
std::optional<std::string> history_search_pattern(const std::optional<std::string>& search);

// The message is stored unchanged: the caller has redacted it.
Status insert_log_line(Database& db, std::string_view operation_id, std::string_view timestamp,
                       LogLevel level, std::string_view message);

// Deletes finished operations started more than days ago (their log lines go with them);
// 0 days keeps everything. Answers the number of operations deleted.
Result<std::int64_t> purge_history(Database& db, std::uint32_t days);

// The stages the operation has entered, in the order it entered them.
Result<std::vector<StageStart>> load_stage_starts(Database& db, std::string_view id);

// Applies every present member in one transaction; the first failure rolls all back. An id
// without a row changes nothing, except that mark_completed then fails.
Status update_operation(Database& db, std::string_view id, const OperationUpdate& update);

}  // namespace tarnwell
