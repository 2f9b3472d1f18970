// The clone engine's shared state as start-up builds it: the data folder, the store, the
// settings, the progress sink, the store of validated plans and the map of running operations;
// and the operation context through which every step of a clone reports.
#pragma once

#include "error.h"
#include "models/events.h"
#include "models/operation.h"
#include "runtime/cancellation.h"
#include "services/clone/free_space.h"
#include "services/clone/plan_store.h"
#include "services/clone/run_state.h"
#include "services/dump/operation_reporter.h"
#include "util/uuid.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

class ConnectionManager;
class Database;
class SharedSettings;
class ProgressSink;

// The phase whose consequences the cancel dialog tells: before the destination is touched, or
// after.
enum class CancelPhase { export_, destination };

// "export" or "destination"; none for any other text.
std::optional<CancelPhase> cancel_phase_from_text(std::string_view text);

// One running operation: its destination claim key, its cancellation token, whether it has
// entered the destination phase, and its latest progress event for a page that asks.
struct RunningOperation {
  std::string claim_key;
  CancellationToken token;
  bool in_destination_phase = false;
  std::optional<ProgressEvent> latest_progress;
};

// Operation id to running operation. Outside the engine the mutex is held only to count the
// entries, copy the ids, or cancel every token.
struct RunningMap {
  std::mutex mutex;
  std::map<std::string, RunningOperation> operations;
};

struct CloneEngine {
  std::filesystem::path data_dir;
  std::shared_ptr<Database> db;
  std::shared_ptr<ConnectionManager> connections;
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<ProgressSink> sink;
  PlanStore plans;
  RunningMap running;
  // The body of every clone task when tests put a scripted run in its place; empty, the task
  // runs run_clone.
  std::function<Status(const CloneRunInputs&, SharedRunState&)> run;
  // Operation ids, plan ids and the tokens' random part; fails when the system's random source
  // cannot be read.
  std::function<Result<std::string>()> new_id = try_new_uuid_v4;
  // Free bytes of a folder for the planner's disk check.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_space =
      statvfs_free_space;
  // One minute of operationTimeoutMinutes; tests shorten it.
  std::chrono::milliseconds timeout_minute{std::chrono::minutes(1)};
};

// The destination claim of a running operation: "{identity}/{unicode-lower-cased database}",
// so one server's database is claimed whatever letter case a request spells it in. A server
// that folds names gives the database as it folds it: `ΑΣ` and `ασ` are one there.
std::string destination_claim_key(std::string_view identity, std::string_view database);

std::shared_ptr<CloneEngine> new_clone_engine(std::shared_ptr<Database> db,
                                              std::shared_ptr<ConnectionManager> connections,
                                              std::shared_ptr<SharedSettings> settings,
                                              std::shared_ptr<ProgressSink> sink,
                                              std::filesystem::path data_dir);

// One operation's reporting handle: its id and the engine (store and sink). Cheap to copy; each
// task that reports takes its own copy. The export pipeline reports through it as an
// OperationReporter.
class OperationContext final : public OperationReporter {
 public:
  OperationContext(std::string operation_id, std::shared_ptr<CloneEngine> engine);

  const std::string& operation_id() const { return operation_id_; }
  CloneEngine& engine() const { return *engine_; }

  void report_progress(const ProgressReport& report) override;
  void append_log(ReportLevel level, std::string_view message) override;
  void record_child_pid(std::optional<std::int64_t> pid) override;

 private:
  std::string operation_id_;
  std::shared_ptr<CloneEngine> engine_;
};

// Stores the stage and the status it sets (a failure is dropped), logs the title at info and
// sends a progress event with the title and nothing else.
void enter_stage(const OperationContext& context, OperationStage stage, std::string_view title);

// Redacts the message, then stores it (a failure is dropped), writes it to the structured log
// and hands it to the sink, all three with the same text and time.
void append_operation_log(const OperationContext& context, LogLevel level,
                          std::string_view message);

// Hands one progress event to the sink at once: no store, no log, no throttle (loops throttle
// themselves).
void report_progress(const OperationContext& context, OperationStage stage,
                     const ProgressAmounts& amounts, std::string message);

// Marks the running operation as in the destination phase, under the running map's mutex, unless
// its token is cancelled (cancelled_error). An id not in the map (a scripted run) is let through.
Status enter_destination_phase(CloneEngine& engine, const std::string& operation_id,
                               const CancellationToken& token);

// The operation's latest progress event while it runs; none once it has left the running map.
std::optional<ProgressEvent> latest_progress(CloneEngine& engine, const std::string& operation_id);

// The ids of the running operations, and their number, read under the running map's mutex.
std::vector<std::string> running_operation_ids(CloneEngine& engine);
std::size_t running_count(CloneEngine& engine);

}  // namespace tarnwell
