// Operation rows and log lines written straight into a store, as an earlier run of the
// application would have left them.
#pragma once

#include "storage/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwell::testing {

struct OperationRow {
  std::string id;
  std::string status = "completed";
  std::string stage = "completed";
  std::string started_at;  // empty: an hour ago, recent enough for the retention purge
  std::string source_profile_name = "Source";
  std::string source_database = "src";
  std::string destination_profile_name = "Destination";
  std::string destination_database = "dst";
  std::int64_t destination_is_remote = 0;
  std::optional<std::string> work_dir;
  std::optional<std::int64_t> child_pid;
  std::string request_json =
      R"({"sourceProfileId":"sp","sourceDatabase":"src","destinationProfileId":"dp",)"
      R"("destinationDatabase":"dst","backupDestination":false})";
};

// A failure is reported as a test failure.
void insert_operation_row(Database& db, const OperationRow& row);
void insert_log_row(Database& db, const std::string& operation_id, const std::string& ts,
                    const std::string& level, const std::string& message);

// The columns of one row as text, for checks on what a function left; NULL reads as "NULL".
std::string column_text(Database& db, const std::string& id, const std::string& column);

}  // namespace tarnwell::testing
