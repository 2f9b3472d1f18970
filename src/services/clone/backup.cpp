/*
 * Dumps the destination database into a compressed file in the backup folder and stores that
 * file's path on the operation. The folder is prepared first, then the dump runs, and its result
 * must carry the completion marker before the path is recorded. A dump that fails or lacks the
 * marker ends in an error that keeps the original kind and details.
 */
#include "services/clone/backup.h"

#include "models/settings.h"
#include "services/clone/clone_engine.h"
#include "services/dump/database_exporter.h"
#include "storage/operations.h"
#include "util/format.h"
#include "util/paths.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tarnwell {

namespace {

// The message promises that nothing was deleted, which holds only if callers run the backup before
// they delete anything.
AppError backup_failed(AppError inner) {
  AppError wrapped = app_error_from_string(
      inner.kind,
      fmt::format("Backup of the destination failed, so nothing was deleted: {}", inner.message));
  return with_error_details(std::move(wrapped), inner.details.value_or(""));
}

}  // namespace

std::string backup_file_stem(std::string_view database, std::chrono::system_clock::time_point now) {
  // Flooring to whole seconds keeps a fraction out of the %S field, so a time of 14:07:09.6 ends
  // the stem in 140709.
  return fmt::format("{}-backup-{:%Y%m%d-%H%M%S}", safe_file_stem(database),
                     std::chrono::floor<std::chrono::seconds>(now));
}

Status backup_destination(const OperationContext& context, const AppSettings& settings,
                          const BackupRequest& request, const CancellationToken& token) {
  const auto folder = backup_dir_path(context.engine().data_dir, settings.backup_dir);
  TW_CHECK(prepare_backup_dir(context.engine().data_dir, settings.backup_dir));
  const auto stem = backup_file_stem(request.database, std::chrono::system_clock::now());
  append_operation_log(context, LogLevel::info,
                       fmt::format("Backing up existing destination to {}", folder.string()));

  DumpRequest dump;
  dump.mysqldump_path = request.mysqldump_path;
  dump.database = request.database;
  dump.output_dir = folder.string();
  dump.work_dir = request.work_dir.string();
  dump.file_stem = stem;
  // Two backups of one database within a second: the later one is numbered, never refused.
  dump.number_taken_names = true;
  dump.capabilities = request.capabilities;
  // A borrowed pointer: request has to stay alive until run_dump returns.
  dump.target = &request.destination;
  dump.server_version = request.server_version;
  dump.compress = true;
  dump.is_mariadb = request.is_mariadb;
  dump.dump_history = request.dump_history;
  OperationContext reporter = context;
  auto result = run_dump(dump, DumpKind::backup, reporter, token);
  if (!result) return backup_failed(std::move(result).error());
  // A backup that stopped early would be accepted as the last copy of the data it replaces.
  if (!result->completion_marker_seen) {
    return backup_failed(app_error_from_str(
        ErrorKind::export_, "The export is incomplete (missing the mysqldump completion marker)"));
  }
  log_dump_summary(reporter, DumpKind::backup, *result);
  // Reached only after the checks above, so an incomplete dump is not recorded as a backup. If
  // this update fails, its error is returned although the file has been written.
  OperationUpdate update;
  update.backup_path = result->path;
  return update_operation(*context.engine().db, context.operation_id(), update);
}

}  // namespace tarnwell
