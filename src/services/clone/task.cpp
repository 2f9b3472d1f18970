/*
 * Runs one clone in the background and closes it. clone_task reads the settings once, starts a
 * watchdog if a timeout is set, and calls the run, which fills SharedRunState as it goes.
 * close_operation turns the result and that state into an outcome, deals with the work folder,
 * saves the row, frees the running entry and sends the events, in that order. An operation whose
 * task could not be spawned takes the same closing path through fail_unstarted_operation.
 */
#include "services/clone/task.h"

#include "models/settings.h"
#include "services/clone/clone_engine.h"
#include "services/clone/clone_inspection.h"
#include "services/clone/progress_sink.h"
#include "services/clone/run.h"
#include "services/clone/work_dir.h"
#include "storage/operations.h"
#include "util/format.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/redact.h"
#include "util/sentences.h"
#include "util/time.h"
#include "util/unicode.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::services::clone_engine";

// The verdict that both the saved row and the fallback row are filled from. Summary and details
// stay absent on success; on failure the status is replaced by failed or cancelled.
struct Outcome {
  bool succeeded = false;
  OperationStatus status = OperationStatus::completed;
  std::optional<std::string> summary;
  std::optional<std::string> details;
};

std::string error_summary(const AppError& error, const SharedRunState& state,
                          bool destination_remote) {
  // Tested first, so the warning about partial data is given even when summary_suppressed is set.
  if (state.destination_modified) {
    return join_sentences(error.message,
                          destination_remote
                              ? "The destination may contain partially imported data. It was NOT "
                                "cleaned up automatically; review it before retrying."
                              : "The local destination may contain partially imported data.");
  }
  // A refusal before the first change may say so itself ("Nothing was modified"): once is enough.
  if (!state.summary_suppressed && error.message.find("not modified") == std::string::npos &&
      error.message.find("Nothing was modified") == std::string::npos) {
    return join_sentences(error.message, "The destination was not modified.");
  }
  return error.message;
}

// Puts the error's own details first, then the created objects in order, then the created
// database. Without details of its own the text starts with blank lines, which decide_outcome
// trims.
std::string error_details(const AppError& error, const SharedRunState& state,
                          std::string_view destination_database) {
  std::string details = error.details.value_or("");
  if (!state.created_objects.empty()) {
    details += "\n\nObjects created on the destination before the failure:\n";
    for (const auto& [kind, name] : state.created_objects) {
      details += fmt::format("  {} {}\n", kind, name);
    }
  }
  if (state.database_created) {
    details +=
        fmt::format("\nThe database `{}` was created by this operation.\n", destination_database);
  }
  return details;
}

Outcome decide_outcome(const OperationContext& context, Status result, bool timed_out,
                       const AppSettings& settings, const SharedRunState& state,
                       const StoredPlan& plan) {
  Outcome outcome;
  if (result) {
    append_operation_log(context, LogLevel::info, "Clone completed successfully");
    outcome.succeeded = true;
    return outcome;
  }
  AppError error = std::move(result).error();
  outcome.status = OperationStatus::failed;
  // A timeout and a cancellation by request both arrive as cancelled, because the watchdog cancels
  // the same token; only the flag tells them apart. A timeout stays failed, and with 30 minutes
  // set its message reads "timed out after 30 minutes". An error of another kind keeps its own
  // message even if the flag is set.
  if (error.kind == ErrorKind::cancelled) {
    if (timed_out) {
      error = app_error_from_string(
          ErrorKind::cancelled,
          fmt::format("The operation timed out after {}",
                      counted(settings.operation_timeout_minutes, "minute", "minutes")));
    } else {
      outcome.status = OperationStatus::cancelled;
    }
  }
  std::string summary = error_summary(error, state, plan.plan.destination_is_remote);
  // A database the run created is named as the server made it.
  std::string details =
      error_details(error, state,
                    plan.plan.destination ? stored_database_name(*plan.plan.destination)
                                          : plan.plan.request.destination_database);
  append_operation_log(context, LogLevel::error, summary);
  outcome.summary = std::move(summary);
  details = trim_whitespace(details);
  // Details that are empty after trimming stay absent instead of becoming an empty text; the
  // others are redacted before they reach the row and the events.
  if (!details.empty()) outcome.details = redact(details);
  return outcome;
}

// The row as the final events show it when the final update could not be saved: the outcome
// computed here, not the stale stored state.
void apply_outcome(CloneOperation& row, const Outcome& outcome, const SharedRunState& state,
                   Instant finished_at) {
  // These fields mirror the update built in close_operation; a change to one belongs in the other
  // as well.
  row.status = outcome.status;
  // After a failure the stage is left as loaded.
  if (outcome.succeeded) row.stage = OperationStage::completed;
  row.error_summary = outcome.summary;
  row.error_details = outcome.details;
  row.partial_import = state.destination_modified;
  row.completed_at = format_timestamp(finished_at);
  // If the start time cannot be parsed, the duration keeps its loaded value.
  if (auto started = parse_timestamp(row.started_at)) {
    row.duration_ms = millis_between(*started, finished_at);
  }
}

// The operation's place in the running map, given up at the latest when the task ends, however
// it ends: a task that leaves it behind would hold the destination and the limit for good.
class RunningEntry {
 public:
  RunningEntry(CloneEngine& engine, std::string operation_id)
      : engine_(engine), operation_id_(std::move(operation_id)) {}
  // A copy would give up the place when it was destroyed, while the task still needed it.
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;
  ~RunningEntry() { release(); }

  void release() {
    // close_operation releases early and the destructor calls again; the flag makes the second
    // call do nothing.
    if (released_) return;
    released_ = true;
    std::lock_guard lock(engine_.running.mutex);
    engine_.running.operations.erase(operation_id_);
  }

 private:
  CloneEngine& engine_;
  std::string operation_id_;
  bool released_ = false;
};

// An empty text stands for something thrown that is not a std::exception and so has no message.
AppError unexpected_failure(std::string_view what) {
  return app_error_from_string(ErrorKind::internal,
                               fmt::format("The clone stopped on an unexpected internal error ({})",
                                           what.empty() ? "no description" : what));
}

// Saves the outcome, releases the entry, then sends the last progress and the finished event.
void close_operation(const std::shared_ptr<CloneEngine>& shared, const std::string& operation_id,
                     const StoredPlan& plan, const AppSettings& settings,
                     const std::filesystem::path& work_dir, Status result, bool timed_out,
                     const SharedRunState& state, RunningEntry& entry) {
  CloneEngine& engine = *shared;
  const OperationContext context(operation_id, shared);
  Outcome outcome = decide_outcome(context, std::move(result), timed_out, settings, state, plan);
  std::optional<std::string> export_path;
  // The export path is recorded only when the folder is kept, so the row does not point to a
  // removed file.
  if (settings.auto_cleanup_temp_files) {
    remove_work_dir(work_dir);
  } else if (state.export_path) {
    export_path = state.export_path->string();
  }

  OperationUpdate update;
  update.status = outcome.status;
  if (outcome.succeeded) update.stage = OperationStage::completed;
  update.mark_completed = true;
  update.partial_import = state.destination_modified;
  update.child_pid = std::optional<std::int64_t>{};
  update.error_summary = outcome.summary;
  update.error_details = outcome.details;
  update.export_path = export_path;
  const Instant finished_at = std::chrono::system_clock::now();
  Status saved = update_operation(*engine.db, operation_id, update);
  // A failed save is logged but does not stop the closing: the entry must still be freed and the
  // events sent.
  if (!saved) {
    log::error(kTarget,
               fmt::format("failed to persist operation result: {}", saved.error().message));
  }

  // Before the events, so that a listener which starts the next clone on the finished event does
  // not meet this operation's own claim.
  entry.release();

  // Read back so that the events carry the whole row; if it cannot be loaded, no events are sent.
  auto row = load_operation(*engine.db, operation_id);
  if (!row) return;
  if (!saved) apply_outcome(*row, outcome, state, finished_at);

  ProgressEvent last;
  last.operation_id = operation_id;
  last.stage = row->stage;
  last.status = row->status;
  if (row->status == OperationStatus::completed) last.fraction = 1.0;
  last.message = row->error_summary.value_or("Completed");
  engine.sink->progress(last);
  engine.sink->finished(*row);
}

}  // namespace

// The returned thread must be kept for as long as the timeout should count: destroying a
// std::jthread requests its stop and joins it, which ends the wait early.
std::jthread timeout_watchdog(std::chrono::milliseconds duration,
                              std::shared_ptr<std::atomic<bool>> timed_out,
                              CancellationToken token) {
  return std::jthread(
      [duration, timed_out = std::move(timed_out), token = std::move(token)](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is always false, so a spurious wake goes on waiting and wait_for answers
        // false both on expiry and on stop. The separate stop test tells the two apart and lets a
        // stop win if both happen together.
        if (wake.wait_for(lock, stop, duration, [] { return false; }) || stop.stop_requested()) {
          return;
        }
        // The flag goes first: a run that ends because of the cancel must find it set, or its
        // timeout would be reported as an ordinary cancellation.
        timed_out->store(true, std::memory_order_release);
        token.cancel();
      });
}

void clone_task(std::shared_ptr<CloneEngine> engine, std::string operation_id, StoredPlan plan,
                CancellationToken token, std::optional<std::string> confirmed_name) {
  // Outside the try block, so the entry is freed even when the settings cannot be read or the
  // closing throws.
  RunningEntry entry(*engine, operation_id);
  try {
    const AppSettings settings = clone_settings(*engine->settings);
    const std::filesystem::path work_dir = work_dir_path(settings.export_dir) / operation_id;
    const OperationContext context(operation_id, engine);
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    SharedRunState state;
    // Declared outside the inner try so that the hold outlives the run and lasts through
    // close_operation, which may remove the folder.
    UniqueFd work_dir_hold;
    Status result = ok_status();
    // Whatever the run throws (a thread that cannot start, memory) ends it as a failure like any
    // other, so the operation is still closed and its events still go out.
    try {
      // Leaving the inner try joins the watchdog, on a throw too, so the flag can no longer change
      // when it is read for close_operation.
      std::jthread watchdog;
      // Zero means no timeout: the jthread stays empty and no thread is started.
      if (settings.operation_timeout_minutes != 0) {
        watchdog = timeout_watchdog(engine->timeout_minute * settings.operation_timeout_minutes,
                                    timed_out, token);
      }
      const CloneRunInputs inputs{context,  plan,          token,         settings,
                                  work_dir, work_dir_hold, confirmed_name};
      // A run set on the engine takes the place of run_clone, with the same inputs and state.
      result = engine->run ? engine->run(inputs, state) : run_clone(inputs, state);
    } catch (const std::exception& e) {
      result = unexpected_failure(e.what());
    } catch (...) {
      result = unexpected_failure("");
    }
    // The state is passed on as far as the run filled it, even after a throw, so partial imports
    // are still reported.
    close_operation(engine, operation_id, plan, settings, work_dir, std::move(result),
                    timed_out->load(std::memory_order_acquire), state, entry);
  } catch (const std::exception& e) {
    log::error(kTarget, fmt::format("clone task failed: {}", redact(e.what())),
               {{"op", operation_id}});
  }
}

void fail_unstarted_operation(std::shared_ptr<CloneEngine> engine, const std::string& operation_id,
                              const StoredPlan& plan, const AppError& error) {
  // Takes over the entry that start_clone registered.
  RunningEntry entry(*engine, operation_id);
  try {
    const AppSettings settings = clone_settings(*engine->settings);
    // No run took place, so the error goes in with no timeout and an empty state: the operation
    // closes without a partial import or created objects.
    close_operation(engine, operation_id, plan, settings,
                    work_dir_path(settings.export_dir) / operation_id, error, false,
                    SharedRunState{}, entry);
  } catch (const std::exception& e) {
    log::error(kTarget, fmt::format("clone task failed: {}", redact(e.what())),
               {{"op", operation_id}});
  }
}

}  // namespace tarnwell
