/*
 * Serves the stored clone operations to the commands. Each command that takes arguments decodes
 * them first, then requires the state, and only then calls a plain function that returns a Result,
 * which becomes the reply. Those plain functions work on the database alone, except deletion,
 * which also asks the engine what is running. The two local loaders hold the connection just for
 * their own scope, so a detail is put together from separate reads rather than from one snapshot.
 */
#include "commands/history.h"

#include "commands/app_state.h"
#include "services/clone/clone_engine.h"
#include "storage/operations.h"
#include "storage/sqlite.h"
#include "util/json.h"

#include <algorithm>

namespace tarnwell {

namespace {

// An id without log lines gives an empty vector, not an error; get_operation relies on
// load_operation to report an unknown id.
Result<std::vector<OperationLogEntry>> load_log_lines(Database& db, std::string_view id) {
  auto connection = db.lock();
  TW_TRY(
      Statement stmt,
      prepare(connection,
              "SELECT ts, level, message FROM operation_logs WHERE operation_id = ?1 ORDER BY id"));
  TW_CHECK(stmt.bind(1, id));
  std::vector<OperationLogEntry> lines;
  while (true) {
    // A false step means the rows are used up. An error on any row returns at once and drops the
    // lines collected so far, so a caller never gets a shortened log as a success.
    TW_TRY(const bool row, stmt.step());
    if (!row) break;
    OperationLogEntry entry;
    TW_TRY(entry.timestamp, stmt.text("ts"));
    TW_TRY(const std::string level, stmt.text("level"));
    entry.level = parse_log_level(level);
    TW_TRY(entry.message, stmt.text("message"));
    lines.push_back(std::move(entry));
  }
  return lines;
}

// Gives back the request text unparsed, so retry_request can report a damaged document differently
// from an absent one.
Result<std::string> load_request_json(Database& db, std::string_view id) {
  auto connection = db.lock();
  TW_TRY(Statement stmt,
         prepare(connection, "SELECT request_json FROM clone_operations WHERE id = ?1"));
  TW_CHECK(stmt.bind(1, id));
  TW_TRY(const bool row, stmt.step());
  // Declared outside the branch so that a missing row and a NULL request_json both leave it empty
  // and end in the same not_found answer.
  std::optional<std::string> text;
  if (row) {
    TW_TRY(text, stmt.optional_text("request_json"));
  }
  if (!text) return app_error_from_str(ErrorKind::not_found, "Clone operation not found");
  return std::move(*text);
}

nlohmann::ordered_json operations_to_json(const std::vector<CloneOperation>& operations) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& op : operations) list.push_back(operation_to_json(op));
  return list;
}

}  // namespace

nlohmann::ordered_json operation_log_entry_to_json(const OperationLogEntry& entry) {
  nlohmann::ordered_json object;
  object["timestamp"] = entry.timestamp;
  object["level"] = log_level_text(entry.level);
  object["message"] = entry.message;
  return object;
}

// Both lists start as explicit arrays, so an operation without logs or stages gives [] rather than
// null.
nlohmann::ordered_json operation_detail_to_json(const OperationDetail& detail) {
  nlohmann::ordered_json logs = nlohmann::ordered_json::array();
  for (const auto& entry : detail.logs) logs.push_back(operation_log_entry_to_json(entry));
  nlohmann::ordered_json object;
  object["operation"] = operation_to_json(detail.operation);
  object["logs"] = std::move(logs);
  nlohmann::ordered_json stages = nlohmann::ordered_json::array();
  for (const auto& start : detail.stages) {
    stages.push_back({{"stage", stage_text(start.stage)}, {"startedAt", start.started_at}});
  }
  object["stages"] = std::move(stages);
  // The key is written even without progress, as null, so readers can count on it. Both branches
  // are wrapped in ordered_json because the conditional needs one common type.
  object["progress"] = detail.progress
                           ? nlohmann::ordered_json(progress_event_to_json(*detail.progress))
                           : nlohmann::ordered_json(nullptr);
  return object;
}

Result<OperationDetail> get_operation(Database& db, std::string_view id) {
  OperationDetail detail;
  // Goes first so that an unknown id ends here with its own error, before the logs and stages are
  // read. The progress field stays unset; get_operation_command fills it.
  TW_TRY(detail.operation, load_operation(db, id));
  TW_TRY(detail.logs, load_log_lines(db, id));
  TW_TRY(detail.stages, load_stage_starts(db, id));
  return detail;
}

Status delete_operation(CloneEngine& engine, std::string_view id) {
  // Asked before the connection is locked, so a refusal never waits for the database.
  const auto running = running_operation_ids(engine);
  if (std::find(running.begin(), running.end(), id) != running.end()) {
    return app_error_from_str(ErrorKind::validation, "A running operation cannot be deleted");
  }
  auto connection = engine.db->lock();
  TW_CHECK(execute_with_id(connection, "DELETE FROM clone_operations WHERE id = ?1", id));
  return ok_status();
}

Result<std::int64_t> clear_history(Database& db) {
  auto connection = db.lock();
  // Names the finished states one by one, so a row with any other status stays. With two completed
  // rows, one failed row and one in another state, three are deleted and the answer is 3.
  TW_TRY(Statement stmt, prepare(connection,
                                 "DELETE FROM clone_operations WHERE status IN "
                                 "('completed','failed','cancelled','interrupted')"));
  return stmt.execute();
}

Result<CloneRequest> retry_request(Database& db, std::string_view id) {
  TW_TRY(const CloneOperation operation, load_operation(db, id));
  // Checked before the request is read, so an operation that cannot be retried gets this message
  // even when its stored request is absent or damaged.
  if (!operation.retryable()) {
    return app_error_from_str(ErrorKind::validation,
                              "Only finished, unsuccessful operations can be retried");
  }
  TW_TRY(const std::string text, load_request_json(db, id));
  auto parsed = parse_json_strict(text);
  // Bad JSON and a wrong shape both become serialization errors of kind internal, not validation:
  // the text comes from the store, not from the caller's arguments.
  if (!parsed) return serialization_error(parsed.error().message);
  auto request = clone_request_from_json(*parsed);
  if (!request) return serialization_error(request.error().message);
  return std::move(*request);
}

Reply list_history_command(CommandContext& context) {
  CommandArgs args(context);
  // An absent filter is allowed and later becomes a default HistoryFilter, while a rejected
  // argument ends the command before any query runs.
  auto filter = args.optional<HistoryFilter>("filter", history_filter_from_json);
  if (!args.ok()) return args.rejection();
  if (!context.state) return state_missing(context);
  return reply_from(query_history(*context.state->db, filter.value_or(HistoryFilter{})),
                    operations_to_json);
}

Reply get_operation_command(CommandContext& context) {
  CommandArgs args(context);
  auto id = args.required<std::string>("operationId", decode_string);
  if (!args.ok()) return args.rejection();
  if (!context.state) return state_missing(context);
  auto detail = get_operation(*context.state->db, id);
  // Progress comes from the engine rather than the database, so it is added only once the stored
  // row has loaded and only if there is an engine.
  if (detail && context.state->engine) {
    detail->progress = latest_progress(*context.state->engine, id);
  }
  return reply_from(std::move(detail),
                    [](const OperationDetail& detail) { return operation_detail_to_json(detail); });
}

Reply delete_operation_command(CommandContext& context) {
  CommandArgs args(context);
  auto id = args.required<std::string>("operationId", decode_string);
  if (!args.ok()) return args.rejection();
  if (!context.state) return state_missing(context);
  auto deleted = delete_operation(*context.state->engine, id);
  if (!deleted) return Reply::failure(deleted.error());
  return Reply::success(nullptr);
}

Reply clear_history_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  // The reply is the bare number of deleted rows, not an object around it.
  return reply_from(clear_history(*context.state->db),
                    [](std::int64_t count) { return nlohmann::json(count); });
}

Reply retry_request_command(CommandContext& context) {
  CommandArgs args(context);
  auto id = args.required<std::string>("operationId", decode_string);
  if (!args.ok()) return args.rejection();
  if (!context.state) return state_missing(context);
  return reply_from(retry_request(*context.state->db, id),
                    [](const CloneRequest& request) { return clone_request_to_json(request); });
}

}  // namespace tarnwell
