// One run of the dump tool: a private option file carries the connection settings (never the
// command line or the environment), the tool's output goes through the export writer into the
// dump file, and the run decides from the exit status and the error output whether the dump
// can be trusted. The tool is never left running: it is killed and reaped on every path.
#pragma once

#include "error.h"
#include "runtime/cancellation.h"
#include "services/dump/cli_tools.h"
#include "services/dump/export_writer.h"
#include "services/dump/operation_reporter.h"
#include "services/mysql/connection_manager.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

struct DumpRequest {
  std::string mysqldump_path;
  std::string database;
  std::string output_dir;  // receives the dump file (the backup folder for a backup)
  // The operation's private working folder: receives the option file, for a backup too, so the
  // password never lands in a folder the user shares or syncs.
  std::string work_dir;
  std::string file_stem;
  // A name already taken gets "-2", "-3", … after the stem instead of failing the run.
  bool number_taken_names = false;
  DumpCapabilities capabilities;
  const ProfileEndpoint* target = nullptr;  // borrowed; its tunnel must outlive the run
  std::uint32_t server_version = 0;         // major * 10000 + minor * 100 + patch
  bool compress = false;
  bool is_mariadb = false;
  // Export system-versioned tables with their history rows and row times (--dump-history); the
  // caller sets it only when the tool offers the option and the destination can take them.
  bool dump_history = false;
  unsigned compress_workers = 0;  // deflate threads; 0: the machine's cores minus two, at least 1
  std::chrono::nanoseconds progress_interval = std::chrono::milliseconds(200);  // between reports
};

struct DumpResult {
  std::string path;
  std::string sha256;
  std::uint64_t bytes_on_disk = 0;
  std::uint64_t bytes_uncompressed = 0;
  std::uint64_t tables_seen = 0;
  bool completion_marker_seen = false;
  std::string stderr_text;  // decoded and redacted; bounded, see run_dump
  std::chrono::nanoseconds duration{0};
  bool compressed = false;
};

// Owns one written option file; wipes and deletes it when it goes away.
class OptionFileGuard {
 public:
  explicit OptionFileGuard(std::string path) : path_(std::move(path)) {}
  ~OptionFileGuard();
  OptionFileGuard(OptionFileGuard&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  OptionFileGuard& operator=(OptionFileGuard&&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// "client-{32 hex}.cnf" in folder, 0600, synced.
Result<OptionFileGuard> write_client_option_file(const std::string& folder,
                                                 const MysqlTarget& target,
                                                 bool tool_accepts_ssl_mode);
std::string quote_option_value(std::string_view value);
std::vector<std::string> mysqldump_arguments(const DumpRequest& request,
                                             const std::string& option_file);
// Overwrites the file with zeros, syncs it and deletes it; reports nothing.
void wipe_file(const std::string& path);
// Wipes every option file a previous run left in folder, and with operation_folders in the
// folders directly below it (where operations write; a backup folder may be the user's own, so
// only its top). The folder must be ours and writable by no one else, else it is left alone with
// a warning; links are never followed. A folder someone holds (hold_exclusive) is left alone.
void remove_stale_option_files(const std::string& folder, bool operation_folders = true);

// The lines of the error output that count as errors, in order.
std::vector<std::string> filter_dump_stderr(std::string_view text);

// Blocking; call it from the operation's own thread. The estimate serves the export's progress.
Result<DumpResult> run_dump(const DumpRequest& request, DumpKind kind, OperationReporter& reporter,
                            const CancellationToken& token, const ExportEstimate& estimate = {});

// The lines the operation logs after a successful run: the export summary and up to 20 warning
// lines of the error output, or the one backup line.
void log_dump_summary(OperationReporter& reporter, DumpKind kind, const DumpResult& result);

}  // namespace tarnwell
