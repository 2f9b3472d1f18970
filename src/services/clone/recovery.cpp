/*
 * Settles the clone operations that an earlier run of the application left without a final status.
 * The rows are read first; then, for each unfinished one, a leftover dump process is stopped, its
 * option files are wiped, the row is marked interrupted and, if the setting allows, its folder is
 * removed. A last pass removes the folders of finished operations. This has to run before a new
 * clone starts, because a row without a final status is taken as abandoned and its dump process
 * may be killed.
 */
#include "services/clone/recovery.h"

#include "models/operation.h"
#include "models/settings.h"
#include "platform/process_table.h"
#include "services/clone/clone_engine.h"
#include "services/clone/work_dir.h"
#include "storage/operations.h"
#include "storage/sqlite.h"
#include "util/log.h"
#include "util/time.h"
#include "util/unicode.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::services::clone_engine";

constexpr std::string_view kUnchanged =
    "Interrupted: the application closed before the destination was modified. The destination "
    "is unchanged.";
constexpr std::string_view kLocalPartial =
    "Interrupted: the application closed during the destination phase. The local destination "
    "may contain partially imported data.";
constexpr std::string_view kRemotePartial =
    "Interrupted: the application closed during the destination phase. The remote destination "
    "may contain partially imported data; it was not retried or cleaned up automatically.";

struct UnfinishedOperation {
  std::string id;
  OperationStage stage = OperationStage::connecting;
  bool destination_is_remote = false;
  std::optional<std::string> work_dir;
  std::optional<std::int64_t> child_pid;
};

// The connection lock is held until return. Rows are copied into plain structs so that the slower
// work on processes and files happens without it.
Result<std::vector<UnfinishedOperation>> read_unfinished(Database& db) {
  auto connection = db.lock();
  // The list names the final states, so a row with any other status text counts as unfinished.
  TW_TRY(Statement stmt,
         prepare(connection,
                 "SELECT id, stage, destination_is_remote, work_dir, child_pid FROM "
                 "clone_operations\n"
                 "WHERE status NOT IN ('completed','failed','cancelled','interrupted')"));
  std::vector<UnfinishedOperation> rows;
  while (true) {
    TW_TRY(const bool row, stmt.step());
    if (!row) break;
    UnfinishedOperation op;
    TW_TRY(op.id, stmt.text("id"));
    TW_TRY(const std::string stage, stmt.text("stage"));
    op.stage = parse_stage(stage);
    TW_TRY(op.destination_is_remote, stmt.flag("destination_is_remote"));
    TW_TRY(op.work_dir, stmt.optional_text("work_dir"));
    TW_TRY(op.child_pid, stmt.optional_integer("child_pid"));
    rows.push_back(std::move(op));
  }
  return rows;
}

struct StoredWorkDir {
  std::string operation_id;
  std::string work_dir;
};

// The folders of operations an earlier start marked interrupted: their option files were left
// where the run put them, whatever the export folder is today.
Result<std::vector<StoredWorkDir>> read_interrupted_work_dirs(Database& db) {
  auto connection = db.lock();
  TW_TRY(Statement stmt, prepare(connection,
                                 "SELECT id, work_dir FROM clone_operations WHERE work_dir IS NOT "
                                 "NULL AND status = 'interrupted'"));
  std::vector<StoredWorkDir> dirs;
  while (true) {
    TW_TRY(const bool row, stmt.step());
    if (!row) break;
    StoredWorkDir dir;
    TW_TRY(dir.operation_id, stmt.text("id"));
    TW_TRY(dir.work_dir, stmt.text("work_dir"));
    dirs.push_back(std::move(dir));
  }
  return dirs;
}

// Unlike the query for interrupted rows, this one takes in all four final states, since a folder
// can remain after any outcome.
Result<std::vector<std::string>> read_finished_work_dirs(Database& db) {
  auto connection = db.lock();
  TW_TRY(Statement stmt,
         prepare(connection,
                 "SELECT work_dir FROM clone_operations WHERE work_dir IS NOT NULL\n"
                 "AND status IN ('completed','failed','cancelled','interrupted')"));
  std::vector<std::string> dirs;
  while (true) {
    TW_TRY(const bool row, stmt.step());
    if (!row) break;
    TW_TRY(std::string dir, stmt.text("work_dir"));
    dirs.push_back(std::move(dir));
  }
  return dirs;
}

// The exporter passes its option file first, from the operation's working folder: a process
// under the recorded id that was started otherwise is someone else's.
bool started_by_exporter(const ProcessHandle& process, const std::optional<std::string>& work_dir) {
  constexpr std::string_view kFlag = "--defaults-file=";
  // Without a recorded folder or readable arguments nothing ties the process to the operation, so
  // it is left running.
  if (!work_dir || process.arguments().empty()) return false;
  const std::string& first = process.arguments().front();
  if (!first.starts_with(kFlag)) return false;
  const std::filesystem::path file(first.substr(kFlag.size()));
  // Normalising keeps a trailing slash: "/tmp/w/" has an empty filename, and its parent_path is
  // "/tmp/w", which equals the parent of "/tmp/w/x.cnf". A bare root has no relative part and
  // stays as it is. The comparison is on text alone; symbolic links are not resolved.
  std::filesystem::path folder = std::filesystem::path(*work_dir).lexically_normal();
  if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  return file.is_absolute() && !file.filename().empty() &&
         file.lexically_normal().parent_path() == folder;
}

void stop_orphaned_dump(const UnfinishedOperation& op) {
  // The range check makes the cast to int lossless. It also keeps out zero and negative ids, which
  // address process groups in POSIX signals.
  if (!op.child_pid || *op.child_pid <= 0 || *op.child_pid > INT32_MAX) return;
  const int pid = static_cast<int>(*op.child_pid);
  auto process = find_process(pid);
  if (!process) return;
  const std::string name = unicode_lower(process->name());
  // Process ids are reused by the system, so the recorded id alone proves nothing: both the name
  // and the first argument must fit before the kill. Searching within the lowercased name also
  // accepts forms such as "mysqldump.exe".
  const bool dump_tool =
      name.find("mysqldump") != std::string::npos || name.find("mariadb-dump") != std::string::npos;
  if (!dump_tool || !started_by_exporter(*process, op.work_dir)) return;
  // It may have ended meanwhile; the line is written all the same.
  (void)process->kill();
  log::warn(kTarget, fmt::format("killed orphaned {} (pid {})", name, pid));
}

std::string_view interrupted_summary(const UnfinishedOperation& op) {
  // Relies on the order of the OperationStage enumerators: those before preparing_destination must
  // be the ones that leave the destination untouched. The partial_import flag uses the same
  // boundary, so change both together.
  if (op.stage < OperationStage::preparing_destination) return kUnchanged;
  return op.destination_is_remote ? kRemotePartial : kLocalPartial;
}

}  // namespace

Result<std::uint64_t> recover_interrupted_operations(CloneEngine& engine) {
  TW_TRY(const auto unfinished, read_unfinished(*engine.db));
  // Read before the loop below, so it holds only rows marked by an earlier start; those marked in
  // this call have their files wiped in the loop.
  TW_TRY(const auto interrupted, read_interrupted_work_dirs(*engine.db));
  const bool cleanup =
      engine.settings->read([](const AppSettings& s) { return s.auto_cleanup_temp_files; });

  // Option files are wiped whatever the cleanup setting says; the setting governs only the removal
  // of whole folders.
  for (const auto& dir : interrupted) wipe_stored_option_files(dir.work_dir, dir.operation_id);
  for (const auto& op : unfinished) {
    // The process goes first, as it could still be using the folder that the next steps wipe and
    // remove.
    stop_orphaned_dump(op);
    if (op.work_dir) wipe_stored_option_files(*op.work_dir, op.id);
    const std::string_view summary = interrupted_summary(op);
    OperationUpdate update;
    update.status = OperationStatus::interrupted;
    update.mark_completed = true;
    update.error_summary = std::string(summary);
    update.partial_import = op.stage >= OperationStage::preparing_destination;
    // The row is marked after the kill and the wipe, so a crash before this point leaves it
    // unfinished and the next start repeats them. A failed update ends the call: rows already
    // marked stay so, and the rest wait for the next start. A failed log line is ignored.
    TW_CHECK(update_operation(*engine.db, op.id, update));
    (void)insert_log_line(*engine.db, op.id, now_timestamp(), LogLevel::error, summary);
    if (cleanup && op.work_dir) remove_stored_work_dir(*op.work_dir, op.id);
  }

  if (cleanup) {
    // Queried after the loop, so it includes the rows just marked; a folder whose removal was
    // tried there is passed again here.
    TW_TRY(const auto dirs, read_finished_work_dirs(*engine.db));
    for (const auto& dir : dirs) remove_stored_work_dir(dir, std::nullopt);
  }
  // Counts only the operations marked in this call, not the earlier interrupted ones whose files
  // were wiped again.
  return static_cast<std::uint64_t>(unfinished.size());
}

}  // namespace tarnwell
