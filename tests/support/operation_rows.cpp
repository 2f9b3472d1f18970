/*
 * Puts rows straight into clone_operations and operation_logs, and reads single columns back, so
 * that tests can set up and check stored state. Each function takes the database lock for its own
 * length and reports SQL errors as test failures. A failed ASSERT leaves only the helper, so the
 * caller goes on without the row.
 */
#include "operation_rows.h"

#include "util/time.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

namespace tarnwell::testing {

void insert_operation_row(Database& db, const OperationRow& row) {
  // A row without a start time counts as started an hour ago.
  const std::string started_at =
      row.started_at.empty()
          ? format_timestamp(std::chrono::system_clock::now() - std::chrono::hours(1))
          : row.started_at;
  // Declared before stmt, so the statement is destroyed before the connection is given up.
  auto connection = db.lock();
  auto stmt = prepare(connection,
                      "INSERT INTO clone_operations (id, source_profile_id, source_profile_name, "
                      "source_database, source_endpoint, destination_profile_id, "
                      "destination_profile_name, destination_database, destination_endpoint, "
                      "destination_is_remote, destination_mode, status, stage, started_at, "
                      "work_dir, child_pid, request_json) VALUES (?1, 'sp', ?2, ?3, 'src:3306', "
                      "'dp', ?4, ?5, 'dst:3306', ?6, 'create_new', ?7, ?8, ?9, ?10, ?11, ?12)");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message;
  // Position decides the parameter: entry 0 goes to ?1 and entry 4 to ?5, so the array has to keep
  // the order of the VALUES list. The profile ids and endpoints are fixed in the SQL.
  const std::string* texts[] = {&row.id, &row.source_profile_name, &row.source_database,
                                &row.destination_profile_name, &row.destination_database};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stmt->bind(i + 1, *texts[i]).ok());
  ASSERT_TRUE(stmt->bind(6, row.destination_is_remote).ok());
  ASSERT_TRUE(stmt->bind(7, row.status).ok());
  ASSERT_TRUE(stmt->bind(8, row.stage).ok());
  ASSERT_TRUE(stmt->bind(9, started_at).ok());
  ASSERT_TRUE(stmt->bind_optional(10, row.work_dir).ok());
  ASSERT_TRUE(stmt->bind_optional(11, row.child_pid).ok());
  ASSERT_TRUE(stmt->bind(12, row.request_json).ok());
  auto inserted = stmt->execute();
  ASSERT_TRUE(inserted.ok()) << inserted.error().message;
}

void insert_log_row(Database& db, const std::string& operation_id, const std::string& ts,
                    const std::string& level, const std::string& message) {
  auto connection = db.lock();
  auto stmt = prepare(connection,
                      "INSERT INTO operation_logs (operation_id, ts, level, message) VALUES (?1, "
                      "?2, ?3, ?4)");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message;
  // The order here has to match ?1 to ?4 as well.
  const std::string* texts[] = {&operation_id, &ts, &level, &message};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(stmt->bind(i + 1, *texts[i]).ok());
  auto inserted = stmt->execute();
  ASSERT_TRUE(inserted.ok()) << inserted.error().message;
}

std::string column_text(Database& db, const std::string& id, const std::string& column) {
  auto connection = db.lock();
  sqlite3_stmt* raw = nullptr;
  // SQLite can bind values but not column names, so the name becomes part of the text while the id
  // is bound.
  const std::string sql = "SELECT " + column + " FROM clone_operations WHERE id = ?1";
  // When preparing fails, raw stays null and there is nothing to finalize.
  if (sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << connection.error_text();
    return "";
  }
  sqlite3_bind_text(raw, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  // Three outcomes stay distinct: "(no row)" when the step yields none, "NULL" for a null column,
  // and otherwise the text, which may be empty. Numbers come as text too, so a stored 1 reads "1".
  std::string value = "(no row)";
  if (sqlite3_step(raw) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(raw, 0);
    // The text belongs to the statement and dies with sqlite3_finalize, so it is copied into value
    // first.
    value = text ? reinterpret_cast<const char*>(text) : "NULL";
  }
  sqlite3_finalize(raw);
  return value;
}

}  // namespace tarnwell::testing
