/*
 * Carries a validated clone plan through seven stages in a fixed order, ending at the first error.
 * The plan is checked again rather than taken at its word: profiles, server identities and the
 * destination's mode are compared before the export, and the destination is looked at once more
 * just before it is dropped or filled. Inspections decide how the dump is taken, the dump file is
 * scanned, and the scan's inventory and row counts feed the import and the final check. From the
 * import lock onwards a single session drops, creates, imports and verifies. Facts the caller
 * needs after a failure go into the shared run state along the way.
 */
#include "services/clone/run.h"

#include "models/database_name.h"
#include "runtime/tasks.h"
#include "services/clone/backup.h"
#include "services/clone/clone_engine.h"
#include "services/clone/clone_inspection.h"
#include "services/clone/export_scan.h"
#include "services/clone/import_preview.h"
#include "services/clone/plan_guards.h"
#include "services/clone/plans.h"
#include "services/clone/rechecks.h"
#include "services/clone/verification.h"
#include "services/clone/versioned_history.h"
#include "services/clone/work_dir.h"
#include "services/dump/cli_tools.h"
#include "services/dump/database_exporter.h"
#include "services/import/database_importer.h"
#include "services/mysql/connection_manager.h"
#include "services/mysql/mysql_inspector.h"
#include "services/mysql/name_folding.h"
#include "services/mysql/session_watch.h"
#include "services/ssh/ssh_tunnel.h"
#include "storage/operations.h"
#include "storage/profiles.h"
#include "util/format.h"
#include "util/unicode.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>

namespace tarnwell {

namespace {

namespace sg = sql_guard;

// Server error numbers for a CREATE DATABASE that names a character set or collation the server
// does not know. create_new() retries with a simpler statement on these two and returns any other
// error at once.
constexpr unsigned kUnknownCharacterSet = 1115;
constexpr unsigned kUnknownCollation = 1273;

// Names a mode for the log and for the refusal in inspecting() when the inspection gives no reason
// of its own.
std::string_view mode_variant_name(DestinationMode mode) {
  switch (mode) {
    case DestinationMode::create_new:
      return "CreateNew";
    case DestinationMode::import_into_empty:
      return "ImportIntoEmpty";
    case DestinationMode::replace_local:
      return "ReplaceLocal";
    case DestinationMode::blocked:
      return "Blocked";
  }
  // Reached only by a value outside the enumerators, which is reported as the mode that lets
  // nothing run.
  return "Blocked";
}

// Joins message and details with a blank line between them, so that a whole error can be stored as
// the details of another one, as exporting() does when a dropped tunnel is the real cause.
std::string error_text_with_details(const AppError& error) {
  if (!error.details) return error.message;
  return error.message + "\n\n" + *error.details;
}

// Adds up per-table row counts; an empty map gives 0. The start value is a 64-bit zero because
// std::accumulate sums in the type of that value: a plain 0 would add in int and could overflow on
// large tables.
std::uint64_t total_rows(const std::map<std::string, std::uint64_t>& rows) {
  return std::accumulate(rows.begin(), rows.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const auto& entry) { return sum + entry.second; });
}

// A character set or collation that may stand unquoted in CREATE DATABASE.
bool usable_charset_name(std::string_view name) {
  // The name is put into SQL as it stands, so anything but ASCII letters, digits and underscore is
  // refused, as are empty names and names over 64 bytes. `utf8mb4_0900_ai_ci` passes; `utf8-mb4`
  // fails at the hyphen, and the callers then create the database without naming a character set.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An endpoint without a tunnel is never reported as closed, so on a direct connection the callers
// keep the error they already have instead of blaming SSH.
bool tunnel_closed(const ProfileEndpoint& endpoint) {
  return endpoint.tunnel && endpoint.tunnel->is_closed();
}

// Opens an endpoint on a task of its own and waits for it or for the token, whichever comes
// first. An open that loses the race finishes on its own and drops what it opened then.
Result<ProfileEndpoint> open_endpoint_racing(std::shared_ptr<ConnectionManager> connections,
                                             const ConnectionProfile& profile,
                                             std::uint32_t ssh_timeout_secs,
                                             const CancellationToken& token) {
  // Held through a shared_ptr by the waiting function, the cancel callback and the task, because
  // the task may still write its result after the wait has been given up. An empty result means
  // that the open has not finished.
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<ProfileEndpoint>> result;
  };
  auto shared = std::make_shared<Shared>();
  // The callback takes the mutex although it changes nothing under it. Without the lock its
  // notification could fall between the waiter's test of the condition and its going to sleep, and
  // a cancel would then go unnoticed until the open ended by itself.
  auto callback = token.on_cancel([shared] {
    std::lock_guard lock(shared->mutex);
    shared->ready.notify_all();
  });
  (void)spawn_task([shared, connections, profile, ssh_timeout_secs] {
    // Connecting happens outside the lock, so that a cancel can wake the waiter meanwhile. The
    // task has its own copies of the profile and the connection manager's pointer, since the
    // caller may have returned by the time the open ends.
    auto result = connections->open_endpoint(profile, ssh_timeout_secs);
    std::lock_guard lock(shared->mutex);
    shared->result.emplace(std::move(result));
    shared->ready.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  // The condition is tested again on every wake-up, which covers spurious ones and an open or a
  // cancel that came before the wait began.
  shared->ready.wait(lock, [&] { return shared->result.has_value() || token.is_cancelled(); });
  token.remove_callback(callback);
  // The result is looked at before the token: if both arrive together the finished endpoint is
  // handed over, and the cancel is caught by the caller's next check.
  if (!shared->result) return cancelled_error();
  auto result = std::move(*shared->result);
  // Leaves nothing of the endpoint in the shared state, which the task may keep alive a little
  // longer.
  shared->result.reset();
  return result;
}

// Blocking work on the blocking pool, awaited; a task that throws is an internal error.
template <class F>
auto await_blocking(F&& fn) -> std::invoke_result_t<F> {
  // Blocks the calling thread until the work has ended, by returning or by throwing, so the work
  // may capture the caller's locals by reference. The function's return type must be one that an
  // AppError converts to, because an exception comes back as such an error instead of spreading
  // through the stages.
  auto future = spawn_blocking(std::forward<F>(fn));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return app_error_from_str(ErrorKind::internal, e.what());
  }
}

// The state of a single run, handed from stage to stage through the optional members. A stage
// fills them and later ones dereference them without a test, so a stage that is moved, skipped or
// run twice in run() can meet an empty optional or one that was already released.
class CloneRun {
 public:
  // Inputs, request, shared state and engine are kept as references and must outlive the run; the
  // operation context is a copy of its own.
  CloneRun(const CloneRunInputs& inputs, SharedRunState& state)
      : in_(inputs),
        state_(state),
        context_(inputs.context),
        request_(inputs.plan.plan.request),
        engine_(inputs.context.engine()) {}

  // A failed stage returns at once and none of the later ones runs. The first four stages leave
  // the destination's contents alone, so an error or cancel there needs no repair on the
  // destination.
  Status run() {
    TW_CHECK(connecting());
    TW_CHECK(inspecting());
    TW_CHECK(exporting());
    TW_CHECK(verifying_export());
    TW_CHECK(preparing_destination());
    TW_CHECK(importing());
    return verifying_restore();
  }

 private:
  void log(LogLevel level, std::string_view message) {
    append_operation_log(context_, level, message);
  }

  // Settles the dump tool first, then the profiles, then the two endpoints, so a missing tool or
  // an edited profile ends the run before any connection is opened.
  Status connecting() {
    enter_stage(context_, OperationStage::connecting, "Connecting to source and destination");
    auto tools = detect_tools(in_.settings);
    if (!tools.mysqldump.found || !tools.mysqldump.path) {
      return app_error_from_str(ErrorKind::cli_tool_missing, "mysqldump is not available");
    }
    // The path and the capabilities are kept because both the export and the backup of the
    // destination use them.
    dump_tool_ = *tools.mysqldump.path;
    capabilities_ = tools.dump_capabilities;
    const auto ssh_timeout =
        engine_.settings->read([](const AppSettings& s) { return s.ssh_timeout_secs; });

    // The profiles are loaded again from storage and their change stamps compared with those in
    // the plan. A profile edited since validation could lead to another server or account, and the
    // plan's findings would then say nothing about it.
    TW_TRY(auto source_profile, load_profile(*engine_.db, in_.plan.source_profile.id));
    TW_TRY(auto destination_profile, load_profile(*engine_.db, in_.plan.destination_profile.id));
    if (source_profile.updated_at != in_.plan.source_profile.updated_at ||
        destination_profile.updated_at != in_.plan.destination_profile.updated_at) {
      return safety_error(
          "A connection profile was edited after validation. Please validate again.");
    }
    // Each endpoint is stored in its member and put under the cancel watch before the next step,
    // so a cancel during the opening of the destination already covers the source.
    TW_TRY(auto source,
           open_endpoint_racing(engine_.connections, source_profile, ssh_timeout, in_.token));
    source_.emplace(std::move(source));
    // However the server behaves, a cancel or the time-out ends every session of the run.
    watch_for_cancel(source_->target, in_.token);
    log(LogLevel::info, fmt::format("Connected to source {}", endpoint_text(source_profile)));
    TW_TRY(auto destination,
           open_endpoint_racing(engine_.connections, destination_profile, ssh_timeout, in_.token));
    destination_.emplace(std::move(destination));
    watch_for_cancel(destination_->target, in_.token);
    log(LogLevel::info,
        fmt::format("Connected to destination {}", endpoint_text(destination_profile)));
    return check_cancelled(in_.token);
  }

  // Repeats the inspection that the plan was built on and compares the outcome with it. The order
  // goes from the general to the particular: the right server first, then rights, distinct
  // databases, mode and contents, so the refusal names the broadest thing that changed.
  Status inspecting() {
    enter_stage(context_, OperationStage::inspecting, "Re-inspecting source and destination");
    TW_TRY(auto source, inspect_source(*source_, request_.source_database));
    if (server_identity_key(source.server) != in_.plan.source_identity) {
      return safety_error("The source server identity changed since validation");
    }
    TW_CHECK(check_source_privileges(source));
    TW_TRY(auto destination,
           inspect_destination(*destination_, request_.destination_database, &source.inventory));
    if (server_identity_key(destination.server) != in_.plan.destination_identity) {
      return safety_error("The destination server identity changed since validation");
    }
    TW_CHECK(check_distinct_databases(source, destination));
    const DestinationMode planned = in_.plan.plan.destination_mode;
    // Only a replacement deletes data, so only there must the socket lead to the very file that
    // was validated. The test comes before the mode comparison, so a re-pointed socket is reported
    // as such.
    if (planned == DestinationMode::replace_local) {
      TW_CHECK(check_validated_socket_file(destination.socket_file));
    }
    // Any change of mode ends the run, even one that looks harmless. If the plan was to create a
    // new database and an empty one of that name exists by now, the modes are create_new and
    // import_into_empty, and the user is asked to validate again.
    if (destination.mode != planned) {
      return safety_error_from_string(fmt::format(
          "The destination changed since validation (now: {}). Nothing was modified; please "
          "validate again.",
          destination.blocked_reason ? *destination.blocked_reason
                                     : std::string(mode_variant_name(destination.mode))));
    }
    // The mode alone cannot show that a database to be replaced has changed inside. The
    // fingerprint ties the confirmation to the objects the user saw, so a change that alters it
    // voids the consent.
    if (planned == DestinationMode::replace_local &&
        database_fingerprint(destination.inventory) != in_.plan.destination_fingerprint) {
      return safety_error(
          "The local destination changed since you confirmed the replacement. Nothing was "
          "deleted; please validate and confirm again.");
    }
    // Gets here only when the destination is blocked now as it was in the plan, since a differing
    // mode has returned above. It guarantees that preparing_destination() never sees this mode.
    if (planned == DestinationMode::blocked) {
      return safety_error_from_string(
          destination.blocked_reason.value_or("Destination is not eligible"));
    }
    log(LogLevel::info,
        fmt::format("Source `{}`: {} tables, {} views, {} routines, {} triggers, {} events (~{})",
                    request_.source_database, source.table_count, source.view_count,
                    source.routine_count, source.trigger_count, source.event_count,
                    format_size(source.approx_size_bytes)));
    log(LogLevel::info,
        fmt::format("Destination mode: {}; remote: {}", mode_variant_name(destination.mode),
                    destination.is_remote ? "true" : "false"));
    // History and binary log are judged while both inspections are still local; the moves into the
    // members below leave the locals unusable.
    TW_CHECK(decide_history(source, destination));
    TW_CHECK(recheck_binary_log(source, destination));
    source_inspection_.emplace(std::move(source));
    destination_inspection_.emplace(std::move(destination));
    return check_cancelled(in_.token);
  }

  // History is carried whenever it can be; when it cannot, the plan must have said so for every
  // versioned table, or the user never agreed to lose it.
  Status decide_history(const SourceInspection& source, const DestinationInspection& destination) {
    const auto& versioned = source.versioned_tables;
    // Without versioned tables dump_history_ keeps its initial false and nothing is logged.
    if (versioned.empty()) return ok_status();
    // An empty answer means that nothing stands in the way and the dump is told to include
    // history. A reason leads to the warning or the refusal below, with dump_history_ left false.
    auto reason = history_left_behind(source, destination, capabilities_);
    if (!reason) {
      dump_history_ = true;
      log(LogLevel::info,
          versioned.size() == 1
              ? std::string("1 system-versioned table is exported with its history")
              : fmt::format("{} system-versioned tables are exported with their history",
                            versioned.size()));
      return ok_status();
    }
    return history_loss_agreed(
        history_loss_announced(in_.plan.plan, versioned),
        "The history of the system-versioned tables can no longer be copied as validated. "
        "Nothing was modified; please validate again.",
        fmt::format("The history of {} is not copied, because {}; only {} current rows arrive",
                    counted(versioned.size(), "system-versioned table", "system-versioned tables"),
                    *reason, versioned.size() == 1 ? "its" : "their"));
  }

  // A loss of history the plan did not announce is one the user never agreed to.
  Status history_loss_agreed(bool announced, std::string_view refusal, std::string_view loss) {
    // Shared by the export and the backup. An announced loss becomes a warning in the log and the
    // run goes on; an unannounced one becomes a safety error before the export or the backup in
    // question is written.
    if (!announced) return safety_error(refusal);
    log(LogLevel::warn, loss);
    return ok_status();
  }

  // Before anything is exported: an export the grants show to be incomplete is refused now.
  Status check_source_privileges(const SourceInspection& source) {
    // Uses a short session of its own. The verdict is held in a local so that the session is
    // closed on a refusal as well as on success, before the dump tool connects.
    TW_TRY(auto session, connect_endpoint(*source_));
    Status refused = check_source_grants(session, source);
    disconnect_mysql(session);
    return refused;
  }

  // Creates the working folder, runs the dump into it and records the result on the operation's
  // row. Nothing touches the destination here, which is what the error for a dropped tunnel tells
  // the user.
  Status exporting() {
    enter_stage(context_, OperationStage::exporting, "Exporting source database with mysqldump");
    // The hold on the folder is stored with the inputs, not in this object, so it lasts beyond the
    // run itself.
    TW_TRY(in_.work_dir_hold, create_held_work_dir(in_.work_dir, in_.settings.export_dir));
    OperationUpdate folder;
    // The row must name the folder before the dump tool runs in it. If the application dies during
    // the export, start-up recovery depends on what was recorded by then, so a failed update ends
    // the run here.
    folder.work_dir = in_.work_dir.string();
    TW_CHECK(update_operation(*engine_.db, context_.operation_id(), folder));

    const auto& source = *source_inspection_;
    DumpRequest dump;
    dump.mysqldump_path = dump_tool_;
    dump.database = request_.source_database;
    dump.output_dir = in_.work_dir.string();
    dump.work_dir = in_.work_dir.string();
    dump.file_stem = safe_file_stem(request_.source_database) + "-export";
    dump.capabilities = capabilities_;
    // A pointer into source_, which therefore has to stay filled until run_dump() has returned.
    dump.target = &*source_;
    dump.server_version = source.server.version_number;
    dump.compress = in_.settings.compress_exports;
    dump.is_mariadb = source.server.flavor == ServerFlavor::mariadb;
    dump.dump_history = dump_history_;
    auto result = run_dump(dump, DumpKind::export_, context_, in_.token, export_estimate(source));
    // A broken tunnel shows up in the dump tool as some connection error. Testing the tunnel turns
    // that into an SSH error that says what state things are in, with the tool's own text kept as
    // details.
    if (!result) {
      if (tunnel_closed(*source_)) {
        return with_error_details(
            app_error_from_str(ErrorKind::ssh_connection,
                               "The SSH connection to the source dropped during the export. The "
                               "source is unchanged and the destination import was not started."),
            error_text_with_details(result.error()));
      }
      return std::move(result).error();
    }
    // The dump tool has ended, so its process id is overwritten on the row: the system may give
    // the number to another process, and recovery stops dump tools that a run left behind. A
    // failed update is ignored here and does not cost the user a finished export.
    OperationUpdate no_child;
    no_child.child_pid.emplace();
    (void)update_operation(*engine_.db, context_.operation_id(), no_child);
    // Published before the updates that follow, so the caller knows where the file is even if one
    // of them fails.
    state_.export_path = result->path;
    log_dump_summary(context_, DumpKind::export_, *result);
    OperationUpdate recorded;
    // This is the size of the file as stored. For a compressed export it differs from the
    // uncompressed size, which verifying_export() uses as the total of its scan.
    recorded.export_size_bytes = static_cast<std::int64_t>(result->bytes_on_disk);
    recorded.checksum = result->sha256;
    recorded.export_compressed = result->compressed;
    TW_CHECK(update_operation(*engine_.db, context_.operation_id(), recorded));
    // Comes last because it moves the result from which the log and the row were filled.
    export_.emplace(std::move(*result));
    return check_cancelled(in_.token);
  }

  // Reads the file back twice before anything is imported: once to compare its checksum with the
  // one from the dump, once to scan its statements. The checksum goes first, so the scan judges
  // the bytes the dump produced.
  Status verifying_export() {
    enter_stage(context_, OperationStage::verifying_export,
                "Verifying export integrity and safety");
    const auto& destination = *destination_inspection_;
    // Built once and used twice: the scan gets a copy and importing() passes on the member. Both
    // must work by the same rules, or the import could treat a statement otherwise than the scan
    // reported.
    policy_ = import_policy_options(request_, *source_inspection_, destination,
                                    in_.settings.disable_imported_events);

    // Locals that the blocking tasks refer to. They stay valid because await_blocking() does not
    // return before the task has ended.
    const std::string path = export_->path;
    const CancellationToken& token = in_.token;
    const std::uint64_t on_disk = export_->bytes_on_disk;
    TW_TRY(auto digest, await_blocking([&, reporter = context_]() mutable {
             return verify_export_checksum(path, reporter, token, on_disk);
           }));
    if (digest != export_->sha256) {
      return app_error_from_str(ErrorKind::export_,
                                "The export checksum does not match; the file was modified or "
                                "corrupted");
    }
    log(LogLevel::info, "Checksum verified");

    const bool gzip = export_->compressed;
    // The total is at least 1, so the scan is never given a zero to measure its progress against:
    // 0 bytes become 1, while 5000 stay 5000.
    const std::uint64_t total = std::max<std::uint64_t>(export_->bytes_uncompressed, 1);
    // The policy is copied into the task and moved on from that copy, which is why the lambda is
    // mutable; policy_ itself stays intact for the import.
    TW_TRY(auto scan, await_blocking([&, reporter = context_, options = policy_]() mutable {
             return precheck_export(path, gzip, std::move(options), reporter, token, total);
           }));
    // mysqldump writes its completion line last. A dump that was cut short still has a matching
    // checksum, because the checksum covers whatever was written, so the marker is what shows that
    // the file is whole.
    if (!scan.completion_marker_seen) {
      return app_error_from_str(ErrorKind::export_,
                                "The export is incomplete (missing the mysqldump completion "
                                "marker)");
    }
    TW_CHECK(check_routines_exported(scan.inventory));
    const auto& source = source_inspection_->inventory;
    // Differing tables or views are only a warning: tables can come and go on a live source
    // between inspection and dump, and the later stages work from the scan, not from the earlier
    // inspection. Missing routines, triggers or events have already ended the run above.
    if (scan.inventory.tables != source.tables || scan.inventory.views != source.views) {
      log(LogLevel::warn,
          "The objects in the export differ from the earlier inspection (the source changed "
          "during export). The export snapshot will be used.");
    }
    // Done while the destination is still untouched, since a statement refused for its size during
    // the import would leave a half-filled database.
    TW_CHECK(check_packet_size(scan));
    log(LogLevel::info,
        fmt::format("Export verified: {}, {}, {}; {} rewritten to CURRENT_USER{}",
                    counted(scan.statements, "statement", "statements"),
                    counted(scan.inventory.tables.size(), "table", "tables"),
                    counted(total_rows(scan.rows_per_table), "row", "rows"),
                    counted(scan.definers_rewritten, "definer", "definers"),
                    scan.events_disabled == 0
                        ? std::string()
                        : fmt::format(", {} will be created disabled",
                                      counted(scan.events_disabled, "event", "events"))));
    for (const auto& [reason, count] : scan.skipped) {
      log(LogLevel::info,
          fmt::format("Will skip {}: {}", counted(count, "statement", "statements"), reason));
    }
    if (scan.source_reference_summary) log(LogLevel::info, *scan.source_reference_summary);
    for (const auto& warning : scan.source_reference_warnings) log(LogLevel::warn, warning);
    OperationUpdate tables;
    tables.table_count = static_cast<std::int64_t>(scan.inventory.tables.size());
    TW_CHECK(update_operation(*engine_.db, context_.operation_id(), tables));
    // From here the scan is the reference: importing() takes its row total and verifying_restore()
    // its inventory and counts.
    scan_.emplace(std::move(scan));
    // Nothing reads from the source any more, so its endpoint is released before the long work on
    // the destination. Later stages may use source_inspection_ but must not touch source_.
    source_.reset();
    return check_cancelled(in_.token);
  }

  // Routines, triggers and events the source shows must all be in the export: a dump tool that
  // may not read one leaves it out without an error.
  Status check_routines_exported(const ObjectInventory& exported) {
    const auto& source = source_inspection_->inventory;
    ObjectInventory missing;
    // Gathers the names in the first list that the second lacks, compared exactly, including case.
    // With a and b wanted and b and c present it yields a; called the other way round it yields c,
    // which is how renamed objects are found below.
    auto collect = [](const std::vector<std::string>& wanted, const std::vector<std::string>& have,
                      std::vector<std::string>& out) {
      for (const auto& name : wanted) {
        if (std::find(have.begin(), have.end(), name) == have.end()) out.push_back(name);
      }
    };
    collect(source.procedures, exported.procedures, missing.procedures);
    collect(source.functions, exported.functions, missing.functions);
    collect(source.triggers, exported.triggers, missing.triggers);
    collect(source.events, exported.events, missing.events);
    // Objects that only the export has do not matter as long as nothing is missing, for instance
    // an event added to the source after the inspection.
    if (missing.object_count() == 0) return ok_status();
    const std::string listed = fmt::format("{}", fmt::join(summarize_objects(missing, 20), ", "));
    // Objects the export creates that the source does not have: the dump wrote them, under
    // names the server will read otherwise (the dump tool writes an event's name in UTF-8 where
    // it declares the event's own character set), so privileges are not the cause.
    ObjectInventory renamed;
    // The same comparison with the arguments swapped: what the export has and the source lacks.
    collect(exported.procedures, source.procedures, renamed.procedures);
    collect(exported.functions, source.functions, renamed.functions);
    collect(exported.triggers, source.triggers, renamed.triggers);
    collect(exported.events, source.events, renamed.events);
    if (renamed.object_count() != 0) {
      return app_error_from_string(
          ErrorKind::export_,
          fmt::format("The export is missing objects of the source database ({}) and would "
                      "create others in their place ({}): the dump tool wrote their names in "
                      "another character set than the one the export declares for them.",
                      listed, fmt::join(summarize_objects(renamed, 20), ", ")));
    }
    return app_error_from_string(
        ErrorKind::export_,
        fmt::format("The export is missing objects of the source database ({}). The source "
                    "account may lack the privileges to read them (SHOW VIEW, TRIGGER, EVENT, or "
                    "the routines' bodies).",
                    listed));
  }

  // A statement over the destination's packet limit would fail the import half-way. The limit
  // comes from the run's inspection: a session opened here would close just before the import
  // session opens, and an account allowed one connection could be refused while the server
  // still counts the closed one.
  Status check_packet_size(const ScanReport& scan) {
    // Zero means that the scan met no statement to measure. A limit the inspection could not
    // supply is likewise no reason to refuse.
    if (scan.largest_statement_bytes == 0) return ok_status();
    const auto& limit = destination_inspection_->max_allowed_packet;
    // A query travels with one command byte in front of its text, hence the added 1. With a limit
    // of 16777216 bytes a statement of 16777215 just fits, while one of 16777216 needs 16777217
    // and is refused.
    if (limit && *limit < scan.largest_statement_bytes + 1) {
      return app_error_from_string(
          ErrorKind::import,
          fmt::format("The export holds a statement of {} (dump line {}) but the destination "
                      "accepts at most {} (max_allowed_packet). Raise it on the destination "
                      "server, then validate again.",
                      format_size(scan.largest_statement_bytes), scan.largest_statement_line,
                      format_size(*limit)));
    }
    return ok_status();
  }

  // Recovery tells the user the destination is unchanged from a row still short of this stage,
  // so the stage must be on the row before anything here may touch the destination.
  Status enter_preparing_destination() {
    constexpr std::string_view kTitle = "Preparing destination";
    // A cancel the user confirmed on the export's terms lands before this, or is refused after.
    TW_CHECK(enter_destination_phase(engine_, context_.operation_id(), in_.token));
    // Written out here instead of through enter_stage(), because this update must be checked: if
    // the row cannot be brought to this stage, the run ends with the destination untouched.
    OperationUpdate update;
    update.status = status_for_stage(OperationStage::preparing_destination);
    update.stage = OperationStage::preparing_destination;
    TW_CHECK(update_operation(*engine_.db, context_.operation_id(), update));
    log(LogLevel::info, kTitle);
    report_progress(context_, OperationStage::preparing_destination, {}, std::string(kTitle));
    return ok_status();
  }

  // Brings the destination to an empty database with a session bound to it and the import lock
  // held. The order is stage on the row, backup, lock, then drop or create; the lock must come
  // before the first change so that two runs cannot work on the same database.
  Status preparing_destination() {
    TW_CHECK(enter_preparing_destination());
    if (tunnel_closed(*destination_)) {
      return app_error_from_str(ErrorKind::ssh_connection,
                                "The SSH tunnel to the destination closed. Nothing was modified.");
    }
    const DestinationMode mode = in_.plan.plan.destination_mode;
    // The backup changes nothing, and a file written stays whatever follows. Its dump tool is a
    // session of its own, so it runs while the run holds none on the destination.
    if (mode == DestinationMode::replace_local) TW_CHECK(back_up_destination());
    TW_CHECK(lock_destination());
    MysqlSession& session = *import_session_;
    // An existing empty database needs no statement of its own and goes straight to the shared
    // set-up below. The blocked mode was refused in inspecting() and is listed to keep the switch
    // complete.
    switch (mode) {
      case DestinationMode::create_new:
        TW_CHECK(create_new(session));
        break;
      case DestinationMode::replace_local:
        TW_CHECK(replace_local(session));
        break;
      case DestinationMode::import_into_empty:
      case DestinationMode::blocked:
        break;
    }
    return set_up_import_session();
  }

  // Tries up to three forms of CREATE DATABASE: with the source's character set and collation,
  // with the character set alone, then with the server's defaults. A destination that lacks
  // `utf8mb4_0900_ai_ci` answers 1273 to the first and gets `utf8mb4` with its own default
  // collation from the second. There is no IF NOT EXISTS, so a database that someone else created
  // meanwhile makes the statement fail and is not imported into.
  Status create_new(MysqlSession& session) {
    const std::string& name = request_.destination_database;
    TW_CHECK(validate_database_name(name));
    const auto& source = *source_inspection_;
    const std::string quoted = quote_identifier(name);
    bool created = false;
    if (usable_charset_name(source.charset) && usable_charset_name(source.collation)) {
      auto full = session.execute(fmt::format("CREATE DATABASE {} CHARACTER SET {} COLLATE {}",
                                              quoted, source.charset, source.collation));
      if (full) {
        created = true;
      } else {
        // The number must be read before the next statement runs on this session. Errors other
        // than the two unknown-name ones, such as an existing database or a missing privilege,
        // would not be cured by a simpler statement.
        const auto number = session.last_error().number;
        if (number != kUnknownCharacterSet && number != kUnknownCollation) {
          return std::move(full).error();
        }
        log(LogLevel::warn,
            fmt::format("Collation {} is not supported by the destination; using its default for "
                        "{}",
                        source.collation, source.charset));
        // A failure here is not reported by itself; it leads to the plain form below, whose error
        // is the one returned.
        created =
            session
                .execute(fmt::format("CREATE DATABASE {} CHARACTER SET {}", quoted, source.charset))
                .ok();
      }
    }
    if (!created) TW_CHECK(session.execute(fmt::format("CREATE DATABASE {}", quoted)));
    // Set as soon as the database exists. importing() reads database_created, so an import that
    // fails before its first statement still counts as having changed the destination.
    state_.summary_suppressed = true;
    state_.database_created = true;
    log(LogLevel::info,
        fmt::format("Created database `{}`", stored_database_name(*destination_inspection_)));
    return ok_status();
  }

  // Without a requested backup only the cancel is checked. A failed backup returns before the lock
  // is taken and before the drop, so no data is deleted without the copy the user asked for.
  Status back_up_destination() {
    const auto& destination = *destination_inspection_;
    if (request_.backup_destination) {
      TW_TRY(const bool history, backup_keeps_history(destination));
      BackupRequest backup{dump_tool_,
                           capabilities_,
                           *destination_,
                           request_.destination_database,
                           destination.server.version_number,
                           destination.server.flavor == ServerFlavor::mariadb,
                           in_.work_dir,
                           history};
      TW_CHECK(backup_destination(context_, in_.settings, backup, in_.token));
    }
    return check_cancelled(in_.token);
  }

  // The backup keeps the destination's history whenever the dump tool can write it; when it
  // cannot, the plan must have said so for every versioned table.
  Result<bool> backup_keeps_history(const DestinationInspection& destination) {
    // The answer is whether the backup is to include history. With no versioned tables it is
    // false, as it is after an announced loss; an unannounced loss is an error instead.
    const auto& versioned = destination.versioned_tables;
    if (versioned.empty()) return false;
    auto reason = backup_history_left_behind(destination, capabilities_);
    if (!reason) return true;
    TW_CHECK(history_loss_agreed(
        backup_history_loss_announced(in_.plan.plan, versioned),
        "The backup can no longer keep the history of the system-versioned tables as validated. "
        "Nothing was modified; please validate again.",
        fmt::format("The backup holds only the current rows of {}, because {}",
                    counted(versioned.size(), "system-versioned table", "system-versioned tables"),
                    *reason)));
    return false;
  }

  // A confirmed replacement goes only to the socket file that validation judged. Every session
  // of the run, and the backup's dump tool, reach the file pinned when the destination endpoint
  // was built; a path that leads elsewhere by the drop (re-pointed while the backup ran, say) is
  // refused all the same.
  Status check_validated_socket_file(const std::optional<FileIdentity>& file) {
    // Called twice: with the identity found by the inspection, and with one read afresh just
    // before the drop. A destination reached without a socket has nothing to compare and passes.
    const auto& socket = destination_->target.socket;
    if (!socket) return ok_status();
    const auto& validated = in_.plan.plan.destination;
    // Both identities must be known and equal. A file that cannot be identified, or a plan without
    // a recorded identity, counts as a mismatch, so doubt leads to a refusal and not to a drop.
    if (file && validated && validated->socket_file && *file == *validated->socket_file) {
      return ok_status();
    }
    return safety_error_from_string(
        fmt::format("The destination socket {} no longer leads to the socket file that was "
                    "validated. Nothing was deleted; please validate again.",
                    *socket));
  }

  // What a DROP DATABASE that failed left: it may have done nothing (killed while it waited for
  // a lock), part of its work or all of it. Asked on a fresh session to the same socket file,
  // out of the run's watch and bounded in time: absent when the server could not tell, else the
  // objects left, or none when the database is gone.
  std::optional<std::optional<ObjectInventory>> left_after_failed_drop() {
    // The answer has three forms: an empty outer optional for unknown, a filled outer one with
    // nothing inside for a database that is gone, and an inventory for one that still exists.
    constexpr std::chrono::seconds kLimit{10};
    // Works on a copy, so the shorter limits and the other watch do not reach the endpoint itself.
    MysqlTarget target = destination_->target;
    // Shortens a longer connect time-out and leaves a shorter one alone: 30 seconds become 10,
    // while 5 stay 5.
    target.connect_timeout = std::min(target.connect_timeout, kLimit);
    target.wait_timeout = kLimit;
    // Replaces the run's watch. If a cancel was what ended the DROP, the old watch would end this
    // session too and the question could not be asked.
    target.watch = SessionWatch::with_deadline(
        kLimit, app_error_from_str(ErrorKind::mysql_connection, "No answer from the destination"));
    auto session = connect_mysql(target);
    if (!session) return std::nullopt;
    const auto& destination = *destination_inspection_;
    std::optional<std::optional<ObjectInventory>> left;
    auto schema =
        query_schema_charset(*session, stored_database_name(destination),
                             !stores_names_folded(destination.server.lower_case_table_names));
    // The query succeeded and found no such database: emplace() fills the outer optional and
    // leaves the inner one empty. A failed query or a failed listing leaves the outer one empty,
    // so it is never mistaken for a database that is gone.
    if (schema && !*schema) left.emplace();
    if (schema && *schema) {
      auto inventory = list_schema_objects(*session, (**schema).name, true);
      if (inventory) left.emplace(std::move(*inventory));
    }
    disconnect_mysql(*session);
    return left;
  }

  // A failed DROP comes before anything is imported; the summary says what is known of the
  // database besides.
  AppError drop_failed(AppError error) {
    auto left = left_after_failed_drop();
    // The objects still match the fingerprint that the user confirmed, so the DROP did nothing.
    // Both flags that replace_local() set in advance are taken back and the server's error is
    // returned as it is.
    if (left && *left && database_fingerprint(**left) == in_.plan.destination_fingerprint) {
      state_.destination_modified = false;
      state_.summary_suppressed = false;
      return error;
    }
    // The other cases in words: no answer, objects left that differ from before, or no database.
    // If 5 of 12 tables remain, the fingerprint no longer matches and the text says that it was
    // partly dropped.
    std::string_view fate = !left   ? "may have been dropped in part or in whole"
                            : *left ? "was partly dropped"
                                    : "was dropped";
    return nothing_imported(std::move(error), fate);
  }

  // Ends a replacement that got no further than DROP or CREATE. It clears destination_modified and
  // puts the fate of the database into the message itself; summary_suppressed stays true as
  // replace_local() set it.
  AppError nothing_imported(AppError error, std::string_view fate) {
    state_.destination_modified = false;
    AppError told = app_error_from_string(
        error.kind, fmt::format("{} The local database `{}` {} and nothing was imported.",
                                error.message, request_.destination_database, fate));
    // The new error is built from kind and message alone, so the details have to be carried over
    // separately.
    told.details = std::move(error.details);
    return told;
  }

  // The run's one session on the destination from here on: it takes the lock before anything
  // may change the destination, then re-verifies, drops, creates, imports and checks the
  // restore, holding the lock until that check ends. While another instance imports into this
  // database, this run is refused with the destination as it was.
  Status lock_destination() {
    TW_TRY(auto session, connect_endpoint(*destination_));
    TW_CHECK(take_import_lock(session, request_.destination_database,
                              destination_inspection_->server.lower_case_table_names));
    // Stored only after the lock was granted, so a filled import_session_ means that this run
    // holds the lock.
    import_session_.emplace(std::move(session));
    return ok_status();
  }

  // Checks everything once more on the session that will do the deleting, drops the database and
  // creates an empty one. Export and backup may have taken long, so the findings of inspecting()
  // are too old to delete data on.
  Status replace_local(MysqlSession& session) {
    TW_TRY(auto server, query_server_info(session));
    TW_TRY(auto inventory,
           list_schema_objects(session, stored_database_name(*destination_inspection_), true));
    // Judged on this very session, the one that then drops and imports, not on whatever the
    // socket path leads to now.
    auto locality = verify_endpoint_locality(*destination_, session, server);
    // Server identity, fingerprint, typed confirmation, locality and contents are judged together.
    // The DROP uses the name that this check returns, not the one in the request.
    TW_TRY(auto name, reverify_local_destination({in_.plan.destination_identity,
                                                  in_.plan.destination_fingerprint,
                                                  in_.confirmed_name.value_or(""), server, locality,
                                                  inventory, request_.destination_database}));
    if (const auto& socket = destination_->target.socket) {
      TW_CHECK(check_validated_socket_file(identify_file(*socket)));
    }
    // The last point at which a cancel leaves the old database as it was.
    TW_CHECK(check_cancelled(in_.token));
    log(LogLevel::warn, fmt::format("Dropping and recreating local database `{}` (confirmed by "
                                    "user)",
                                    request_.destination_database));
    // Set before the DROP is sent, because a DROP that fails or loses its connection may already
    // have removed something. drop_failed() takes the flags back when it can show that nothing was
    // lost.
    state_.destination_modified = true;
    state_.summary_suppressed = true;
    TW_CHECK(validate_database_name(name));
    const std::string quoted = quote_identifier(name);
    if (auto dropped = session.execute(fmt::format("DROP DATABASE {}", quoted)); !dropped) {
      return drop_failed(std::move(dropped).error());
    }
    const auto& source = *source_inspection_;
    // Unlike in create_new(), any error of the detailed CREATE leads to the plain one: the old
    // database is already gone, so an empty one with default settings is better than none.
    bool created = false;
    if (usable_charset_name(source.charset) && usable_charset_name(source.collation)) {
      created = session
                    .execute(fmt::format("CREATE DATABASE {} CHARACTER SET {} COLLATE {}", quoted,
                                         source.charset, source.collation))
                    .ok();
    }
    if (!created) {
      if (auto plain = session.execute(fmt::format("CREATE DATABASE {}", quoted)); !plain) {
        // The database is gone, or stands empty after a CREATE that was cut off.
        return nothing_imported(std::move(plain).error(), "was dropped");
      }
    }
    // The database is now new and empty. The flag goes back to false and importing() sets it again
    // by what its statements did; database_created stays false on this path.
    state_.destination_modified = false;
    return ok_status();
  }

  // The one session that imports, holding the import lock: bound to the destination now that
  // it exists, and finding it empty itself.
  Status set_up_import_session() {
    const std::string& name = request_.destination_database;
    MysqlSession& session = *import_session_;
    // The database must be selected here, after any DROP and CREATE: dropping the current database
    // leaves a session with none selected.
    TW_CHECK(session.execute("USE " + quote_identifier(name)));
    TW_CHECK(configure_import_session(session, name,
                                      destination_inspection_->server.lower_case_table_names));
    TW_TRY(auto inventory,
           list_schema_objects(session, stored_database_name(*destination_inspection_), true));
    // Covers the time since the inspection for all modes. For an existing empty database this is
    // the first look under the lock, and objects that someone added meanwhile stop the run before
    // they mix with the import.
    TW_CHECK(recheck_destination_empty(inventory, in_.plan.plan.destination_mode));
    log(LogLevel::info, "Destination re-checked immediately before import: empty");
    return check_cancelled(in_.token);
  }

  // Feeds the export through the locked session and turns the outcome into the shared state. The
  // request holds pointers to destination_ and context_, which outlive the call.
  Status importing() {
    enter_stage(context_, OperationStage::importing, "Importing into destination");
    ImportRequest request;
    request.policy = policy_;
    request.export_path = export_->path;
    request.gzip = export_->compressed;
    request.destination = &*destination_;
    request.reporter = &context_;
    request.export_rows = total_rows(scan_->rows_per_table);
    request.lower_case_table_names = destination_inspection_->server.lower_case_table_names;
    auto run = run_import(request, *import_session_, in_.token);
    if (run.failure) {
      // A failed import changed the destination if a statement ran or this run created the
      // database. With an existing empty database and an error before the first statement both are
      // false, and the destination is reported as unchanged.
      state_.destination_modified = run.executed_any || state_.database_created;
      state_.created_objects = run.outcome.created_in_order;
      if (run.executed_any) state_.summary_suppressed = true;
      // Closes the session, and with it ends the hold on the database, before the error is
      // returned. The failure and the list of created objects are already out of it.
      import_session_.reset();
      if (tunnel_closed(*destination_)) {
        return app_error_from_string(
            ErrorKind::ssh_connection,
            fmt::format("The SSH connection to the destination dropped during import: {}",
                        run.failure->message));
      }
      return std::move(*run.failure);
    }
    state_.summary_suppressed = true;
    // Copied, because the whole outcome is moved into outcome_ further down for the final check.
    state_.created_objects = run.outcome.created_in_order;
    for (const auto& note : run.outcome.skipped_notes) log(LogLevel::info, note);
    const std::uint64_t rows = total_rows(run.outcome.rows_by_table);
    log(LogLevel::info, fmt::format("Import finished: {} statements, {} rows inserted",
                                    run.outcome.statements_run, rows));
    OperationUpdate imported;
    imported.rows_imported = static_cast<std::int64_t>(rows);
    TW_CHECK(update_operation(*engine_.db, context_.operation_id(), imported));
    outcome_ = std::move(run.outcome);
    // A cancel that arrives after the last statement cannot undo the import. The data is there, so
    // the destination is marked as modified although the run ends as cancelled.
    if (in_.token.is_cancelled()) {
      state_.destination_modified = true;
      return cancelled_error();
    }
    return ok_status();
  }

  Status verifying_restore() {
    enter_stage(context_, OperationStage::verifying_restore, "Verifying restored database");
    // The session moves out of the member and on into the check, which thereby owns it and the
    // lock. The reset removes the moved-from object that the optional would otherwise still hold.
    MysqlSession session = std::move(*import_session_);
    import_session_.reset();
    // The check runs to its end whatever a cancel says from now on: out of the run's watch.
    session.set_watch(nullptr);
    destination_->target.watch.reset();
    // Holds two sets of row counts, those the scan found in the file and those the import
    // reported, besides the inventory. The values are given by position and must follow the order
    // of the fields.
    const RestoreExpectation expected{request_.destination_database,
                                      scan_->inventory,
                                      scan_->rows_per_table,
                                      outcome_.rows_by_table,
                                      destination_inspection_->server.lower_case_table_names,
                                      outcome_.events_ended};
    return verify_restore(context_, std::move(session), expected, state_);
  }

  const CloneRunInputs& in_;
  SharedRunState& state_;
  OperationContext context_;
  const CloneRequest& request_;
  CloneEngine& engine_;

  std::string dump_tool_;
  DumpCapabilities capabilities_;
  // Becomes true only in decide_history(), when nothing prevents the history from being copied.
  bool dump_history_ = false;
  // Filled by connecting() and emptied at the end of verifying_export(); the destination's
  // endpoint stays for the whole run.
  std::optional<ProfileEndpoint> source_;
  std::optional<ProfileEndpoint> destination_;
  std::optional<SourceInspection> source_inspection_;
  std::optional<DestinationInspection> destination_inspection_;
  std::optional<DumpResult> export_;
  sg::PolicyOptions policy_;
  std::optional<ScanReport> scan_;
  // Declared after destination_ and so destroyed before it: on an early return the session closes
  // while the endpoint, and any tunnel it runs through, still exists.
  std::optional<MysqlSession> import_session_;
  // Filled only by an import that ended without a failure, and read by verifying_restore().
  ImportOutcome outcome_;
};

}  // namespace

// The run object is a temporary, so sessions, endpoints and tunnels it still holds are released
// before the caller gets the status. What must survive is in the shared state and the inputs.
Status run_clone(const CloneRunInputs& inputs, SharedRunState& state) {
  return CloneRun(inputs, state).run();
}

}  // namespace tarnwell
