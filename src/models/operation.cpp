/*
 * Translates the records of a clone to and from JSON, and its enumerations to and from text. The
 * text arrays are indexed by enumerator value, so each must keep the order of its enumeration;
 * text_at and find_text are the two directions of that mapping. Stored texts are parsed leniently,
 * with a fallback for unknown words, while a request or history filter that cannot be read gives
 * an error. Whether an operation can be retried is derived from its status and is never stored in
 * the record.
 */
#include "models/operation.h"

#include "util/json.h"

#include <array>

namespace tarnwell {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Entry n belongs to enumerator n of OperationStatus. The same array serves writing, parsing and
// the history filter, so an entry out of place would change the meaning in all three.
constexpr std::array<std::string_view, 9> kStatuses = {"pending",   "validating", "exporting",
                                                       "verifying", "importing",  "completed",
                                                       "failed",    "cancelled",  "interrupted"};
// Runs parallel to kStatuses; a new status needs an entry in both.
constexpr std::array<std::string_view, 9> kStatusNames = {"Pending",   "Validating", "Exporting",
                                                          "Verifying", "Importing",  "Completed",
                                                          "Failed",    "Cancelled",  "Interrupted"};
constexpr std::array<std::string_view, 8> kStages = {
    "connecting", "inspecting",        "exporting", "verifying_export", "preparing_destination",
    "importing",  "verifying_restore", "completed"};
// Indexed by stage, not by status: preparing_destination is 4 and gives importing. Verifying
// appears twice, at 3 and 6, so the status goes from verifying to importing and back to verifying
// during a run.
constexpr std::array<OperationStatus, 8> kStageStatuses = {
    OperationStatus::validating, OperationStatus::validating, OperationStatus::exporting,
    OperationStatus::verifying,  OperationStatus::importing,  OperationStatus::importing,
    OperationStatus::verifying,  OperationStatus::completed};
constexpr std::array<std::string_view, 4> kModes = {"create_new", "import_into_empty",
                                                    "replace_local", "blocked"};
constexpr std::array<std::string_view, 3> kLevels = {"info", "warn", "error"};

// A value outside the array reads as the first entry; a negative one becomes a huge index in the
// cast and ends there too.
template <std::size_t N>
std::string_view text_at(const std::array<std::string_view, N>& texts, auto value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? texts[index] : texts[0];
}

// Exact, case-sensitive search whose index becomes the enumerator: among the statuses "importing"
// is found at 4, "Importing" not at all.
template <class Enum, std::size_t N>
std::optional<Enum> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// Only an absent key is reported as missing; a null value is handed to read_text like any other.
Result<std::string> required_text(const json& object, std::string_view key) {
  const json* value = json_read::find(object, key);
  if (!value) return json_read::missing_field(key);
  return json_read::read_text(*value);
}

// Absent and null both read as not given.
const json* given(const json& object, std::string_view key) {
  const json* value = json_read::find(object, key);
  return value && !value->is_null() ? value : nullptr;
}

}  // namespace

std::string_view status_text(OperationStatus status) {
  return text_at(kStatuses, status);
}

std::string_view status_display_name(OperationStatus status) {
  return text_at(kStatusNames, status);
}

// The strict form, which leaves it to the caller to decide what an unknown text means.
std::optional<OperationStatus> status_from_text(std::string_view text) {
  return find_text<OperationStatus>(kStatuses, text);
}

// Because the fallback is failed, a row with an unknown status text counts as both finished and
// retryable.
OperationStatus parse_status(std::string_view text) {
  return status_from_text(text).value_or(OperationStatus::failed);
}

// Finished is completed plus everything retryable, so a status added to is_retryable becomes
// finished as well.
bool is_finished(OperationStatus status) {
  return status == OperationStatus::completed || is_retryable(status);
}

bool is_retryable(OperationStatus status) {
  return status == OperationStatus::failed || status == OperationStatus::cancelled ||
         status == OperationStatus::interrupted;
}

std::string_view stage_text(OperationStage stage) {
  return text_at(kStages, stage);
}

OperationStage parse_stage(std::string_view text) {
  return find_text<OperationStage>(kStages, text).value_or(OperationStage::connecting);
}

// Has its own range check because the table holds statuses and not texts; a stage outside it gives
// validating.
OperationStatus status_for_stage(OperationStage stage) {
  const auto index = static_cast<std::size_t>(stage);
  return index < kStageStatuses.size() ? kStageStatuses[index] : OperationStatus::validating;
}

std::string_view destination_mode_text(DestinationMode mode) {
  return text_at(kModes, mode);
}

// The fallback is the mode that permits no import, so an unknown text cannot turn into create_new
// or replace_local.
DestinationMode parse_destination_mode(std::string_view text) {
  return find_text<DestinationMode>(kModes, text).value_or(DestinationMode::blocked);
}

std::string_view log_level_text(LogLevel level) {
  return text_at(kLevels, level);
}

LogLevel parse_log_level(std::string_view text) {
  return find_text<LogLevel>(kLevels, text).value_or(LogLevel::info);
}

ordered_json clone_request_to_json(const CloneRequest& request) {
  ordered_json object = ordered_json::object();
  object["sourceProfileId"] = request.source_profile_id;
  object["sourceDatabase"] = request.source_database;
  object["destinationProfileId"] = request.destination_profile_id;
  object["destinationDatabase"] = request.destination_database;
  object["backupDestination"] = request.backup_destination;
  return object;
}

Result<std::string> request_to_json(const CloneRequest& request) {
  try {
    // dump throws when a string is not valid UTF-8; the catch turns that into an error result, so
    // callers need not handle an exception.
    return clone_request_to_json(request).dump();
  } catch (const json::exception& e) {
    return serialization_error(e.what());
  }
}

// The keys are read in a fixed order and the first failure ends the reading, so a request that
// lacks both databases is reported for sourceDatabase.
Result<CloneRequest> clone_request_from_json(const json& value) {
  if (!value.is_object()) return json_read::invalid_type(value, "struct CloneRequest");
  CloneRequest request;
  TW_TRY(request.source_profile_id, required_text(value, "sourceProfileId"));
  TW_TRY(request.source_database, required_text(value, "sourceDatabase"));
  TW_TRY(request.destination_profile_id, required_text(value, "destinationProfileId"));
  TW_TRY(request.destination_database, required_text(value, "destinationDatabase"));
  // Absence keeps the default of false. A null is not treated as absence here, unlike in the
  // history filter: it goes to read_bool.
  if (const json* backup = json_read::find(value, "backupDestination")) {
    TW_TRY(request.backup_destination, json_read::read_bool(*backup));
  }
  return request;
}

ordered_json operation_to_json(const CloneOperation& op) {
  ordered_json object = ordered_json::object();
  object["id"] = op.id;
  object["sourceProfileId"] = op.source_profile_id;
  object["sourceProfileName"] = op.source_profile_name;
  object["sourceDatabase"] = op.source_database;
  object["sourceEndpoint"] = op.source_endpoint;
  object["destinationProfileId"] = op.destination_profile_id;
  object["destinationProfileName"] = op.destination_profile_name;
  object["destinationDatabase"] = op.destination_database;
  object["destinationEndpoint"] = op.destination_endpoint;
  object["destinationIsRemote"] = op.destination_is_remote;
  object["destinationMode"] = destination_mode_text(op.destination_mode);
  object["status"] = status_text(op.status);
  object["stage"] = stage_text(op.stage);
  object["startedAt"] = op.started_at;
  object["completedAt"] = nullable(op.completed_at);
  object["durationMs"] = nullable(op.duration_ms);
  object["exportSizeBytes"] = nullable(op.export_size_bytes);
  object["checksum"] = nullable(op.checksum);
  object["tableCount"] = nullable(op.table_count);
  object["rowsImported"] = nullable(op.rows_imported);
  object["errorSummary"] = nullable(op.error_summary);
  object["errorDetails"] = nullable(op.error_details);
  object["partialImport"] = op.partial_import;
  object["backupPath"] = nullable(op.backup_path);
  object["exportPath"] = nullable(op.export_path);
  object["exportCompressed"] = nullable(op.export_compressed);
  // Computed from the status at this moment, so it cannot disagree with the status written above.
  object["retryable"] = op.retryable();
  return object;
}

// Starts with no restrictions and sets only what is given, so an empty object yields a filter that
// restricts nothing.
Result<HistoryFilter> history_filter_from_json(const json& value) {
  if (!value.is_object()) return json_read::invalid_type(value, "struct HistoryFilter");
  HistoryFilter filter;
  if (const json* status = given(value, "status")) {
    // read_variant yields a position in kStatuses, and the cast below relies on that array
    // following the enumeration's order.
    TW_TRY(const std::size_t index, json_read::read_variant(*status, kStatuses));
    filter.status = static_cast<OperationStatus>(index);
  }
  if (const json* search = given(value, "search")) {
    TW_TRY(filter.search, json_read::read_text(*search));
  }
  if (const json* limit = given(value, "limit")) {
    // The bound makes the narrowing cast below lossless. Neither a default nor a cap is applied
    // here: 6000 stays 6000, and an absent limit stays absent.
    TW_TRY(const auto number, json_read::read_unsigned(*limit, UINT32_MAX, "u32"));
    filter.limit = static_cast<std::uint32_t>(number);
  }
  return filter;
}

// Looks at the token once, so a cancellation that comes just afterwards is noticed only at the
// next call; long work has to call this repeatedly.
Status check_cancelled(const CancellationToken& token) {
  if (token.is_cancelled()) return cancelled_error();
  return ok_status();
}

}  // namespace tarnwell
