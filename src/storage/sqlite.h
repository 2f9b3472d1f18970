// The local store: one SQLite connection behind one mutex. Every store function locks it
// (Database::lock), prepares its statements with numbered parameters (?1, ?2, ...) and reads
// what it needs before unlocking. Every SQLite failure comes back as the storage error.
#pragma once

#include "error.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwell {

// Holds the store mutex for its lifetime; statements run on the connection through it.
struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const;
};

class LockedConnection {
 public:
  sqlite3* handle() const { return db_; }
  // The connection's last error text (sqlite3_errmsg).
  std::string error_text() const;

 private:
  friend class Database;
  LockedConnection(std::unique_lock<std::mutex> lock, sqlite3* db)
      : lock_(std::move(lock)), db_(db) {}
  std::unique_lock<std::mutex> lock_;
  sqlite3* db_;
};

class Database {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The mutex is not re-entrant: never call another store function while holding it.
  LockedConnection lock();
  // Copies every commit from the write-ahead log into the main file and empties the log, so the
  // main file alone holds the whole store.
  Status checkpoint();
  // Checkpoints and closes the connection once; every store function after it fails with the
  // storage error "the local store is closed".
  Status close();

 private:
  friend Result<std::shared_ptr<Database>> open_store(const std::string& path);
  explicit Database(std::unique_ptr<sqlite3, SqliteCloser> db) : db_(std::move(db)) {}
  std::mutex mutex_;
  std::unique_ptr<sqlite3, SqliteCloser> db_;
};

// Opens (creating when missing), sets up and migrates the store at path.
Result<std::shared_ptr<Database>> open_store(const std::string& path);

// A prepared statement on a locked connection. Binds are 1-based (?1 is index 1); readers take
// the current row's columns by name and check their SQLite type: no silent coercion.
class Statement {
 public:
  Status bind(int index, std::string_view text);
  Status bind(int index, std::int64_t number);
  Status bind_null(int index);
  // An absent value binds NULL.
  Status bind_optional(int index, const std::optional<std::string>& text);
  Status bind_optional(int index, std::optional<std::int64_t> number);

  int parameter_count() const;

  // True when a row is ready to be read, false when the statement is done.
  Result<bool> step();
  // Steps once and answers the number of changed rows; a statement that yields a row fails.
  Result<std::int64_t> execute();

  Result<std::string> text(std::string_view column) const;
  Result<std::optional<std::string>> optional_text(std::string_view column) const;
  Result<std::int64_t> integer(std::string_view column) const;
  Result<std::optional<std::int64_t>> optional_integer(std::string_view column) const;
  // A flag is an integer; true when it is not 0.
  Result<bool> flag(std::string_view column) const;
  Result<std::optional<bool>> optional_flag(std::string_view column) const;
  // Integers that must fit their type; a value outside is a storage error.
  Result<std::uint16_t> port(std::string_view column) const;
  Result<std::optional<std::uint16_t>> optional_port(std::string_view column) const;
  Result<std::uint32_t> unsigned32(std::string_view column) const;

 private:
  friend Result<Statement> prepare(LockedConnection& connection, std::string_view sql);
  Statement(sqlite3* db, std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt);
  Result<int> column_index(std::string_view column) const;
  // The column's index when its value has the given SQLite type; NULL gives no value when
  // allow_null, otherwise a storage error.
  Result<std::optional<int>> typed_column(std::string_view column, int type, bool allow_null) const;
  Status bind_result(int rc);

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt_;
  std::vector<std::string> names_;
};

Result<Statement> prepare(LockedConnection& connection, std::string_view sql);

// Runs sql (one statement with exactly one parameter) with id bound to ?1; answers the
// changed rows.
Result<std::int64_t> execute_with_id(LockedConnection& connection, std::string_view sql,
                                     std::string_view id);

// One transaction on a locked connection; rolled back when dropped without commit.
class Transaction {
 public:
  static Result<Transaction> begin(LockedConnection& connection);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Status commit();

 private:
  explicit Transaction(LockedConnection& connection) : connection_(&connection) {}
  LockedConnection* connection_;
};

}  // namespace tarnwell
