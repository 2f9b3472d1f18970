// The history of clone operations: list, read, delete and clear finished operations, and give
// back the request of an unsuccessful one for a new validation. None of them touches files:
// working folders, exports and backups stay where they are.
#pragma once

#include "commands/command.h"
#include "error.h"
#include "models/events.h"
#include "models/operation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

class Database;
struct CloneEngine;

// One stored log line of an operation; a stored level other than "warn" and "error" reads as
// info.
struct OperationLogEntry {
  std::string timestamp;
  LogLevel level = LogLevel::info;
  std::string message;
};

struct OperationDetail {
  CloneOperation operation;
  std::vector<OperationLogEntry> logs;  // in the order written
  std::vector<StageStart> stages;       // in the order entered
  // The latest progress event of an operation that runs in this process, for a page that was
  // not listening when it came.
  std::optional<ProgressEvent> progress;
};

nlohmann::ordered_json operation_log_entry_to_json(const OperationLogEntry& entry);
nlohmann::ordered_json operation_detail_to_json(const OperationDetail& detail);

// not_found "Clone operation not found" for an id without a row.
Result<OperationDetail> get_operation(Database& db, std::string_view id);
// Refuses an operation in the running map; an id without a row is deleted silently.
Status delete_operation(CloneEngine& engine, std::string_view id);
// Deletes every finished operation with its log lines; answers how many.
Result<std::int64_t> clear_history(Database& db);
// The stored request of a failed, cancelled or interrupted operation; nothing is validated or
// started.
Result<CloneRequest> retry_request(Database& db, std::string_view id);

// The command tasks: argument filter (list), operationId (get, delete, retry), none (clear).
Reply list_history_command(CommandContext& context);
Reply get_operation_command(CommandContext& context);
Reply delete_operation_command(CommandContext& context);
Reply clear_history_command(CommandContext& context);
Reply retry_request_command(CommandContext& context);

}  // namespace tarnwell
