/*
 * Builds the shared engine record and carries what a running clone reports to the places that keep
 * or show it. A stage change goes to the store, then the log, then the sink. A log line is
 * redacted once and that text goes to all three, while a progress event goes only to the running
 * map and the sink. Store failures are dropped here, so reporting does not stop a clone. The
 * running map is the state shared between tasks, and each function here that touches it takes its
 * mutex first.
 */
#include "services/clone/clone_engine.h"

#include "services/clone/progress_sink.h"
#include "storage/operations.h"
#include "storage/sqlite.h"
#include "util/log.h"
#include "util/redact.h"
#include "util/time.h"
#include "util/unicode.h"

#include <fmt/format.h>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::services::clone_engine";

// The switch has no default, so a compiler can warn when a new report stage is left unmapped. The
// return after it only serves a value outside the enumerators.
OperationStage stage_of(ReportStage stage) {
  switch (stage) {
    case ReportStage::exporting:
      return OperationStage::exporting;
    case ReportStage::verifying_export:
      return OperationStage::verifying_export;
    case ReportStage::preparing_destination:
      return OperationStage::preparing_destination;
    case ReportStage::importing:
      return OperationStage::importing;
  }
  return OperationStage::exporting;
}

LogLevel level_of(ReportLevel level) {
  switch (level) {
    case ReportLevel::info:
      return LogLevel::info;
    case ReportLevel::warn:
      return LogLevel::warn;
    case ReportLevel::error:
      return LogLevel::error;
  }
  return LogLevel::info;
}

log::Level log_level(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return log::Level::info;
    case LogLevel::warn:
      return log::Level::warn;
    case LogLevel::error:
      return log::Level::error;
  }
  return log::Level::info;
}

}  // namespace

std::shared_ptr<CloneEngine> new_clone_engine(std::shared_ptr<Database> db,
                                              std::shared_ptr<ConnectionManager> connections,
                                              std::shared_ptr<SharedSettings> settings,
                                              std::shared_ptr<ProgressSink> sink,
                                              std::filesystem::path data_dir) {
  auto engine = std::make_shared<CloneEngine>();
  engine->data_dir = std::move(data_dir);
  engine->db = std::move(db);
  engine->connections = std::move(connections);
  engine->settings = std::move(settings);
  engine->sink = std::move(sink);
  return engine;
}

OperationContext::OperationContext(std::string operation_id, std::shared_ptr<CloneEngine> engine)
    : operation_id_(std::move(operation_id)), engine_(std::move(engine)) {}

// The qualified name is needed because this member hides the free function of the same name. The
// report is passed as its amounts, with the stage translated and the message handed over
// separately.
void OperationContext::report_progress(const ProgressReport& report) {
  tarnwell::report_progress(*this, stage_of(report.stage), report, report.message);
}

void OperationContext::append_log(ReportLevel level, std::string_view message) {
  append_operation_log(*this, level_of(level), message);
}

void OperationContext::record_child_pid(std::optional<std::int64_t> pid) {
  OperationUpdate update;
  update.child_pid = pid;
  (void)update_operation(*engine_->db, operation_id_, update);
}

// The row is updated before the log line and the event go out, so a page that reacts to the event
// by reading the operation finds the new stage unless the store failed.
void enter_stage(const OperationContext& context, OperationStage stage, std::string_view title) {
  OperationUpdate update;
  update.status = status_for_stage(stage);
  update.stage = stage;
  (void)update_operation(*context.engine().db, context.operation_id(), update);
  append_operation_log(context, LogLevel::info, title);
  report_progress(context, stage, {}, std::string(title));
}

void append_operation_log(const OperationContext& context, LogLevel level,
                          std::string_view message) {
  LogEvent event;
  event.operation_id = context.operation_id();
  // Redaction comes first because the store, the log and the sink below all take their text from
  // this event.
  event.message = redact(message);
  event.timestamp = now_timestamp();
  event.level = level;
  (void)insert_log_line(*context.engine().db, event.operation_id, event.timestamp, level,
                        event.message);
  log::write(log_level(level), kTarget, event.message, {{"op", event.operation_id}});
  context.engine().sink->log(event);
}

void report_progress(const OperationContext& context, OperationStage stage,
                     const ProgressAmounts& amounts, std::string message) {
  ProgressEvent event;
  // Assigns only the amounts part of the event; the id, stage, status and message are filled in
  // below.
  static_cast<ProgressAmounts&>(event) = amounts;
  event.operation_id = context.operation_id();
  event.stage = stage;
  event.status = status_for_stage(stage);
  event.message = std::move(message);
  {
    // The block releases the mutex before the sink is called. The mutex is not recursive, so a
    // sink that asked for the latest progress while it was held would deadlock. An id that is not
    // in the map is still sent to the sink, but nothing is remembered for it.
    RunningMap& running = context.engine().running;
    std::lock_guard lock(running.mutex);
    auto found = running.operations.find(event.operation_id);
    if (found != running.operations.end()) found->second.latest_progress = event;
  }
  context.engine().sink->progress(event);
}

std::optional<CancelPhase> cancel_phase_from_text(std::string_view text) {
  if (text == "export") return CancelPhase::export_;
  if (text == "destination") return CancelPhase::destination;
  return std::nullopt;
}

Status enter_destination_phase(CloneEngine& engine, const std::string& operation_id,
                               const CancellationToken& token) {
  // The token check and the flag share one lock. A cancel made under the same mutex therefore
  // lands either before the check, and stops the operation here, or after the flag is set, and can
  // see that the destination phase has begun.
  std::lock_guard lock(engine.running.mutex);
  TW_CHECK(check_cancelled(token));
  auto found = engine.running.operations.find(operation_id);
  if (found != engine.running.operations.end()) found->second.in_destination_phase = true;
  return ok_status();
}

std::optional<ProgressEvent> latest_progress(CloneEngine& engine, const std::string& operation_id) {
  std::lock_guard lock(engine.running.mutex);
  auto found = engine.running.operations.find(operation_id);
  if (found == engine.running.operations.end()) return std::nullopt;
  return found->second.latest_progress;
}

// Identity "uuid:ab" with database "Shop" gives "uuid:ab/shop", the same key as for "SHOP". Only
// the database is lower-cased here; the identity must arrive already normalised.
std::string destination_claim_key(std::string_view identity, std::string_view database) {
  return fmt::format("{}/{}", identity, unicode_lower(database));
}

std::size_t running_count(CloneEngine& engine) {
  std::lock_guard lock(engine.running.mutex);
  return engine.running.operations.size();
}

// The ids are a copy in the map's key order. An operation may end as soon as the lock is released,
// so a caller must expect an id that is no longer running.
std::vector<std::string> running_operation_ids(CloneEngine& engine) {
  std::lock_guard lock(engine.running.mutex);
  std::vector<std::string> ids;
  ids.reserve(engine.running.operations.size());
  for (const auto& [id, _] : engine.running.operations) ids.push_back(id);
  return ids;
}

}  // namespace tarnwell
