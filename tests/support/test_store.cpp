/*
 * Gives a test an open store in a temporary folder, with raw SQL on it, and reads single integers
 * from a lone copy of a store's main file. Errors are reported as test failures, so after a failed
 * open db_ is null and exec stops at its first assertion.
 */
#include "test_store.h"

#include <sqlite3.h>

#include <filesystem>

namespace tarnwell::testing {

TestStore::TestStore() {
  auto db = open_store(path());
  if (db.ok()) {
    db_ = *db;
  } else {
    ADD_FAILURE() << db.error().message;
  }
}

void TestStore::exec(const std::string& sql) {
  ASSERT_TRUE(db_);
  auto connection = db_->lock();
  ASSERT_EQ(sqlite3_exec(connection.handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << connection.error_text();
}

std::int64_t query_main_file_alone(const std::string& path, const std::string& sql) {
  TempDir copy_dir;
  const std::string copy = copy_dir.file("tarnwell.db");
  std::error_code error;
  std::filesystem::copy_file(path, copy, error);
  if (error) {
    ADD_FAILURE() << "could not copy " << path << ": " << error.message();
    return -1;
  }
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Takes ownership before the result is checked, because a failed open usually still yields a
  // handle that must be closed.
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  sqlite3_stmt* stmt = nullptr;
  if (opened != SQLITE_OK ||
      sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened));
    return -1;
  }
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(stmt);
  // The query must give at least one row; only the first column of the first row is read.
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db.get());
    return -1;
  }
  return sqlite3_column_int64(statement.get(), 0);
}

}  // namespace tarnwell::testing
