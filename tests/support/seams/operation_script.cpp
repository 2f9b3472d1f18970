/*
 * Plays JSON steps as if a clone run were reporting them. run_operation_script() can write a
 * pending row, then builds an OperationContext on the application's engine and passes the steps in
 * order to play_report_step(). That function forwards each step to the engine's stage, log and
 * progress functions, or to finish(), which updates the row and gives it to the sink. The first
 * error ends the script, and nothing here undoes the steps before it.
 */
#include "operation_script.h"

#include "commands/app_state.h"
#include "services/clone/clone_engine.h"
#include "services/clone/progress_sink.h"
#include "storage/operations.h"
#include "storage/sqlite.h"
#include "util/redact.h"
#include "util/time.h"

#include <array>

namespace tarnwell::testing {

namespace {

using nlohmann::json;

// The stages a script may name. completed is not among them, so entering it as a stage is refused;
// a finish step with that status sets it instead.
constexpr std::array<OperationStage, 7> kStages = {OperationStage::connecting,
                                                   OperationStage::inspecting,
                                                   OperationStage::exporting,
                                                   OperationStage::verifying_export,
                                                   OperationStage::preparing_destination,
                                                   OperationStage::importing,
                                                   OperationStage::verifying_restore};

// Names are compared with stage_text(), so scripts use the application's own texts. A value that
// is not a string, or is not in kStages, gives nullopt, which the callers report as an unknown
// stage.
std::optional<OperationStage> stage_named(const json& value) {
  if (!value.is_string()) return std::nullopt;
  for (OperationStage stage : kStages) {
    if (stage_text(stage) == value.get<std::string>()) return stage;
  }
  return std::nullopt;
}

// A value of the wrong type counts as absent, not as an error: parsed from text, 5 is taken, while
// -5, 5.0 and "5" give nullopt. A json value built in C++ from a signed int is not unsigned either
// and is dropped too.
std::optional<std::uint64_t> counter(const json& step, const char* key) {
  auto it = step.find(key);
  if (it == step.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> optional_text(const json& step, const char* key) {
  auto it = step.find(key);
  if (it == step.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing key and a value that is not text both give the empty string; use optional_text() where
// absence must stay visible.
std::string text(const json& step, const char* key) {
  return optional_text(step, key).value_or(std::string());
}

std::optional<std::int64_t> optional_count(const json& step, const char* key) {
  auto value = counter(step, key);
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

Status insert_row(Database& db, const std::string& id, const json& insert) {
  // Holds the connection until the function returns; statement is declared later and so is
  // destroyed before it.
  auto connection = db.lock();
  TW_TRY(auto statement,
         prepare(connection,
                 "INSERT INTO clone_operations (id, source_profile_id, source_profile_name, "
                 "source_database, source_endpoint, destination_profile_id, "
                 "destination_profile_name, destination_database, destination_endpoint, "
                 "destination_is_remote, destination_mode, status, stage, started_at, "
                 "request_json) VALUES (?1, 'sp', ?5, ?2, 'source:3306', 'dp', "
                 "?6, ?3, 'localhost:3306', 0, 'create_new', 'pending', "
                 "'connecting', ?4, '{}')"));
  // The indexes follow the numbers in the SQL, not the column order: 5 and 6 are the profile
  // names, which have defaults, while a missing database name is stored as empty text.
  TW_CHECK(statement.bind(1, id));
  TW_CHECK(statement.bind(2, text(insert, "sourceDatabase")));
  TW_CHECK(statement.bind(3, text(insert, "destinationDatabase")));
  TW_CHECK(statement.bind(4, now_timestamp()));
  TW_CHECK(statement.bind(5, optional_text(insert, "sourceProfileName").value_or("Source")));
  TW_CHECK(
      statement.bind(6, optional_text(insert, "destinationProfileName").value_or("Destination")));
  TW_CHECK(statement.execute());
  return ok_status();
}

Status finish(const OperationContext& context, const json& step) {
  auto status = status_from_text(text(step, "finish"));
  if (!status) return app_error_from_str(ErrorKind::validation, "finish needs a status");
  OperationUpdate update;
  update.status = *status;
  // For other statuses the update carries no stage.
  if (*status == OperationStatus::completed) update.stage = OperationStage::completed;
  update.mark_completed = true;
  update.error_summary = optional_text(step, "errorSummary");
  update.error_details = optional_text(step, "errorDetails");
  update.export_size_bytes = optional_count(step, "exportSizeBytes");
  update.checksum = optional_text(step, "checksum");
  update.table_count = optional_count(step, "tableCount");
  update.rows_imported = optional_count(step, "rowsImported");
  if (auto it = step.find("partialImport"); it != step.end() && it->is_boolean()) {
    update.partial_import = it->get<bool>();
  }
  update.backup_path = optional_text(step, "backupPath");
  update.export_path = optional_text(step, "exportPath");
  TW_CHECK(update_operation(*context.engine().db, context.operation_id(), update));
  // The row is read back so that the sink gets what the store holds, including columns this step
  // did not set. If the update or the read fails, the sink is not told of an end.
  TW_TRY(auto row, load_operation(*context.engine().db, context.operation_id()));
  context.engine().sink->finished(row);
  return ok_status();
}

}  // namespace

Status play_report_step(const OperationContext& context, const json& step) {
  if (!step.is_object()) return app_error_from_str(ErrorKind::validation, "a step is an object");
  // The first key that matches decides, in the order tested here: a step with both "log" and
  // "finish" is played as a log line and does not finish the operation.
  if (step.contains("secret")) {
    register_secret(text(step, "secret"));
  } else if (step.contains("enterStage")) {
    // The >= below relies on the order in which OperationStage declares its stages. The answer of
    // enter_destination_phase() is dropped, so the stage is entered whatever it says.
    auto stage = stage_named(step["enterStage"]);
    if (!stage) return app_error_from_str(ErrorKind::validation, "unknown stage");
    // As the clone run does, a scripted run that reaches the destination says so to a cancel.
    if (*stage >= OperationStage::preparing_destination) {
      (void)enter_destination_phase(context.engine(), context.operation_id(), CancellationToken());
    }
    enter_stage(context, *stage, text(step, "title"));
  } else if (step.contains("log")) {
    append_operation_log(context, parse_log_level(text(step, "log")), text(step, "message"));
  } else if (step.contains("progress")) {
    auto stage = stage_named(step["progress"]);
    if (!stage) return app_error_from_str(ErrorKind::validation, "unknown stage");
    ProgressAmounts amounts;
    // Any JSON number will do here, so 1 works as well as 0.5, whereas the counters below take
    // unsigned integers.
    if (auto it = step.find("fraction"); it != step.end() && it->is_number()) {
      amounts.fraction = it->get<double>();
    }
    amounts.bytes_done = counter(step, "bytesDone");
    amounts.bytes_total = counter(step, "bytesTotal");
    amounts.items_done = counter(step, "itemsDone");
    amounts.items_total = counter(step, "itemsTotal");
    report_progress(context, *stage, amounts, text(step, "message"));
  } else if (step.contains("finish")) {
    return finish(context, step);
  } else {
    return app_error_from_str(ErrorKind::validation, "unknown step");
  }
  return ok_status();
}

Reply run_operation_script(CommandContext& context) {
  CommandArgs args(context);
  std::string id = args.required<std::string>("operationId", decode_string);
  if (!args.ok()) return args.rejection();
  if (!context.state) return state_missing(context);
  const json& call = context.call.args;
  // This comes before the steps because a finish step updates the row and loads it by this id.
  // Without insert, such a step needs a row that is already there.
  if (call.contains("insert")) {
    if (auto inserted = insert_row(*context.state->db, id, call["insert"]); !inserted) {
      return Reply::failure(inserted.error());
    }
  }
  OperationContext operation(id, context.state->engine);
  // Absent steps, or steps that are not an array, are skipped, so a call with insert alone just
  // writes the row.
  if (call.contains("steps") && call["steps"].is_array()) {
    for (const auto& step : call["steps"]) {
      if (auto played = play_report_step(operation, step); !played)
        return Reply::failure(played.error());
    }
  }
  return Reply::success(nullptr);
}

}  // namespace tarnwell::testing
