// The backup of a local destination before it is replaced: always compressed, into the backup
// folder, counted only when the dump tool's completion marker was written; its path goes on the
// operation's row so the user can find it. Backups are never removed by the application.
#pragma once

#include "error.h"
#include "runtime/cancellation.h"
#include "services/dump/cli_tools.h"
#include "services/mysql/connection_manager.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwell {

class OperationContext;
struct AppSettings;

struct BackupRequest {
  std::string mysqldump_path;
  DumpCapabilities capabilities;
  const ProfileEndpoint& destination;
  std::string database;
  std::uint32_t server_version = 0;
  bool is_mariadb = false;
  // Receives the dump tool's option file, never the backup folder.
  std::filesystem::path work_dir;
  // Keep the history rows and row times of system-versioned tables (--dump-history).
  bool dump_history = false;
};

// "{safe name}-backup-{%Y%m%d-%H%M%S in UTC}".
std::string backup_file_stem(std::string_view database, std::chrono::system_clock::time_point now);

// Any failure after the folder exists is "Backup of the destination failed, so nothing was
// deleted: {}" with the inner error's kind and details.
Status backup_destination(const OperationContext& context, const AppSettings& settings,
                          const BackupRequest& request, const CancellationToken& token);

}  // namespace tarnwell
