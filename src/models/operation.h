// The records of one clone: the request, the stored operation, its enumerations and the change
// record that updates a stored operation.
#pragma once

#include "error.h"
#include "runtime/cancellation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

enum class OperationStatus {
  pending,
  validating,
  exporting,
  verifying,
  importing,
  completed,
  failed,
  cancelled,
  interrupted,
};

// The ordinal is the stageIndex of progress events.
enum class OperationStage {
  connecting,
  inspecting,
  exporting,
  verifying_export,
  preparing_destination,
  importing,
  verifying_restore,
  completed,
};

enum class DestinationMode { create_new, import_into_empty, replace_local, blocked };

enum class LogLevel { info, warn, error };

std::string_view status_text(OperationStatus status);
// "Pending", "Validating", ... as text reports show them.
std::string_view status_display_name(OperationStatus status);
// Exact match of a status text; none for any other text (a decoding error in arguments).
std::optional<OperationStatus> status_from_text(std::string_view text);
// A stored status text: any text that names no status reads as failed.
OperationStatus parse_status(std::string_view text);
// completed, failed, cancelled, interrupted.
bool is_finished(OperationStatus status);
// failed, cancelled, interrupted.
bool is_retryable(OperationStatus status);

std::string_view stage_text(OperationStage stage);
// Any text that names no stage, "connecting" included, reads as connecting.
OperationStage parse_stage(std::string_view text);

// When an operation first entered a stage, as the store recorded it.
struct StageStart {
  OperationStage stage = OperationStage::connecting;
  std::string started_at;
};

// The status that entering a stage sets (completed is written together with its status).
OperationStatus status_for_stage(OperationStage stage);

std::string_view destination_mode_text(DestinationMode mode);
// Any text that names no mode, "blocked" included, reads as blocked.
DestinationMode parse_destination_mode(std::string_view text);

std::string_view log_level_text(LogLevel level);
// "error" and "warn" read as such; every other text as info.
LogLevel parse_log_level(std::string_view text);

struct CloneRequest {
  std::string source_profile_id;
  std::string source_database;
  std::string destination_profile_id;
  std::string destination_database;
  bool backup_destination = false;

  bool operator==(const CloneRequest&) const = default;
};

// The five keys in order.
nlohmann::ordered_json clone_request_to_json(const CloneRequest& request);
// The compact text stored in request_json, or serialization_error.
Result<std::string> request_to_json(const CloneRequest& request);
// Missing text keys are errors naming the key; backupDestination absent is false; other keys
// are ignored. A failure is json_read_error of the reader's text. (Keys given twice are refused
// by parse_json_strict.)
Result<CloneRequest> clone_request_from_json(const nlohmann::json& value);

// One row of clone_operations as the interface sees it (without work_dir, child_pid and
// request_json).
struct CloneOperation {
  std::string id;
  std::string source_profile_id;
  std::string source_profile_name;
  std::string source_database;
  std::string source_endpoint;
  std::string destination_profile_id;
  std::string destination_profile_name;
  std::string destination_database;
  std::string destination_endpoint;
  bool destination_is_remote = false;
  DestinationMode destination_mode = DestinationMode::blocked;
  OperationStatus status = OperationStatus::pending;
  OperationStage stage = OperationStage::connecting;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> export_size_bytes;
  std::optional<std::string> checksum;
  std::optional<std::int64_t> table_count;
  std::optional<std::int64_t> rows_imported;
  std::optional<std::string> error_summary;
  std::optional<std::string> error_details;
  bool partial_import = false;
  std::optional<std::string> backup_path;
  std::optional<std::string> export_path;
  // Whether the export file is gzip; none for rows written before the store recorded it.
  std::optional<bool> export_compressed;

  bool retryable() const { return is_retryable(status); }
  bool operator==(const CloneOperation&) const = default;
};

// camelCase keys in the record's order, absent values null, then the computed retryable.
nlohmann::ordered_json operation_to_json(const CloneOperation& operation);

struct HistoryFilter {
  std::optional<OperationStatus> status;
  std::optional<std::string> search;
  std::optional<std::uint32_t> limit;  // absent: 500; capped at 5000
};

// Every key optional; absent or null sets no restriction; a status text that names no status
// is an error. A failure is json_read_error of the reader's text.
Result<HistoryFilter> history_filter_from_json(const nlohmann::json& value);

// Changes to one stored operation; only present members are written, in this order.
struct OperationUpdate {
  std::optional<OperationStatus> status;
  std::optional<OperationStage> stage;
  // Sets completed_at to now and duration_ms from started_at, and clears child_pid.
  bool mark_completed = false;
  std::optional<std::int64_t> export_size_bytes;
  std::optional<std::string> checksum;
  std::optional<std::int64_t> table_count;
  std::optional<std::int64_t> rows_imported;
  std::optional<std::string> error_summary;
  std::optional<std::string> error_details;
  std::optional<bool> partial_import;
  std::optional<std::string> backup_path;
  std::optional<std::string> export_path;
  std::optional<bool> export_compressed;
  std::optional<std::string> work_dir;
  // Present without a value writes NULL.
  std::optional<std::optional<std::int64_t>> child_pid;
};

// cancelled_error when the token has been cancelled.
Status check_cancelled(const CancellationToken& token);

}  // namespace tarnwell
