/*
 * Wraps the SQLite C interface: it opens and migrates the store, shares one connection under a
 * mutex, and runs statements and transactions on it. Control runs from open_store to
 * Database::lock, whose LockedConnection is passed to prepare or Transaction::begin. The resulting
 * Statement or Transaction works on the raw handle and must be gone before the lock is released.
 * Values are bound by number and read by column name with strict type checks. Failures come back
 * as storage errors, mostly carrying SQLite's own message.
 */
#include "storage/sqlite.h"

#include "util/utf8.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

namespace tarnwell {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Compared with the file's user_version in open_store. Raising it only makes older files enter the
// migration block, so each raise needs its own step there.
constexpr std::int64_t kSchemaVersion = 3;

// SQLite keeps the foreign key setting per connection, so it has to be set at each open. The
// cascading deletes of log lines and stages depend on it.
constexpr const char* kPragmaBatch =
    "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;";

// Runs only for files whose version is 0 or less. A column added here does not reach existing
// files, so it needs an ALTER step in open_store as well, as export_compressed has.
constexpr const char* kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS profiles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  environment TEXT NOT NULL,
  connection_type TEXT NOT NULL,
  mysql_host TEXT NOT NULL,
  mysql_port INTEGER NOT NULL,
  mysql_username TEXT NOT NULL,
  default_database TEXT,
  socket_path TEXT,
  tls_mode TEXT NOT NULL DEFAULT 'preferred',
  tls_ca_path TEXT,
  connect_timeout_secs INTEGER NOT NULL DEFAULT 10,
  ssh_host TEXT,
  ssh_port INTEGER,
  ssh_username TEXT,
  ssh_auth_method TEXT,
  ssh_private_key_path TEXT,
  has_mysql_password INTEGER NOT NULL DEFAULT 0,
  has_ssh_password INTEGER NOT NULL DEFAULT 0,
  has_ssh_passphrase INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_tested_at TEXT,
  last_test_ok INTEGER,
  server_version TEXT
);
CREATE TABLE IF NOT EXISTS clone_operations (
  id TEXT PRIMARY KEY,
  source_profile_id TEXT NOT NULL,
  source_profile_name TEXT NOT NULL,
  source_database TEXT NOT NULL,
  source_endpoint TEXT NOT NULL,
  destination_profile_id TEXT NOT NULL,
  destination_profile_name TEXT NOT NULL,
  destination_database TEXT NOT NULL,
  destination_endpoint TEXT NOT NULL,
  destination_is_remote INTEGER NOT NULL,
  destination_mode TEXT NOT NULL,
  status TEXT NOT NULL,
  stage TEXT NOT NULL,
  started_at TEXT NOT NULL,
  completed_at TEXT,
  duration_ms INTEGER,
  export_size_bytes INTEGER,
  checksum TEXT,
  table_count INTEGER,
  rows_imported INTEGER,
  error_summary TEXT,
  error_details TEXT,
  partial_import INTEGER NOT NULL DEFAULT 0,
  backup_path TEXT,
  export_path TEXT,
  export_compressed INTEGER,
  work_dir TEXT,
  child_pid INTEGER,
  request_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_clone_operations_started ON clone_operations(started_at DESC);
CREATE TABLE IF NOT EXISTS operation_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  operation_id TEXT NOT NULL REFERENCES clone_operations(id) ON DELETE CASCADE,
  ts TEXT NOT NULL,
  level TEXT NOT NULL,
  message TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_operation_logs_op ON operation_logs(operation_id, id);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ssh_known_hosts (
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  algorithm TEXT NOT NULL,
  public_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  added_at TEXT NOT NULL,
  PRIMARY KEY (host, port, algorithm)
);
)sql";

// Version 2: when each stage of an operation began.
constexpr const char* kStagesBatch = R"sql(
CREATE TABLE IF NOT EXISTS operation_stages (
  operation_id TEXT NOT NULL REFERENCES clone_operations(id) ON DELETE CASCADE,
  stage TEXT NOT NULL,
  started_at TEXT NOT NULL,
  PRIMARY KEY (operation_id, stage)
);
)sql";

// Version 3: whether the export file is gzip, for the files of earlier versions unknown.
constexpr const char* kCompressedColumn =
    "ALTER TABLE clone_operations ADD COLUMN export_compressed INTEGER";

// SQLite's message describes the latest call on the connection, so this has to run before another
// call is made on it.
AppError connection_error(sqlite3* db) {
  return storage_error(sqlite3_errmsg(db));
}

AppError closed_error() {
  return storage_error("the local store is closed");
}

// The handle is null once the store has been closed. The statements run in turn up to the first
// failure, and without a surrounding transaction those already done stay in effect.
Status exec_batch(sqlite3* db, const char* sql) {
  if (db == nullptr) return closed_error();
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return connection_error(db);
  return ok_status();
}

// A reader of another process that keeps the log from being emptied past the busy time-out
// makes it fail with SQLITE_BUSY.
Status checkpoint_truncate(sqlite3* db) {
  if (db == nullptr) return closed_error();
  // The null name means all attached databases. On success the log file is cut to zero length, and
  // the two null outputs skip the frame counts.
  if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
      SQLITE_OK) {
    return connection_error(db);
  }
  return ok_status();
}

// A newly created file answers 0, which open_store takes as a file without tables.
Result<std::int64_t> read_user_version(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK) {
    return connection_error(db);
  }
  // Ownership starts only here because a failed prepare leaves the raw pointer null, with nothing
  // to finalize.
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt(raw);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return connection_error(db);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

Result<bool> has_column(sqlite3* db, const char* table, const char* column) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", -1, &raw,
                         nullptr) != SQLITE_OK) {
    return connection_error(db);
  }
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt(raw);
  // SQLITE_STATIC means that the text is not copied, so both names must stay alive until the
  // statement is finalized at the end of this function.
  sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt.get(), 2, column, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return connection_error(db);
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real number";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    // NULL is the one storage class left over from the cases above.
    default:
      return "NULL";
  }
}

// Both bounds are inclusive. For a port column, 65535 passes and 70000 is an error that names the
// column, the value and the range.
Result<std::int64_t> in_range(std::string_view column, std::int64_t value, std::int64_t low,
                              std::int64_t high) {
  if (value < low || value > high) {
    return storage_error(
        fmt::format("column `{}` holds {}, outside {}..{}", column, value, low, high));
  }
  return value;
}

}  // namespace

void SqliteCloser::operator()(sqlite3* db) const {
  // This form of close accepts a handle with unfinished statements and frees it once the last of
  // them is finalized, where plain sqlite3_close would refuse.
  sqlite3_close_v2(db);
}

void StatementFinalizer::operator()(sqlite3_stmt* stmt) const {
  // The returned code only repeats the error of the last step, which Statement::step has already
  // reported.
  sqlite3_finalize(stmt);
}

std::string LockedConnection::error_text() const {
  return sqlite3_errmsg(db_);
}

// Waits until the mutex is free. A thread that still holds a LockedConnection must not call this
// again, nor checkpoint() or close(), since they take the same mutex. After close() the handle
// inside is null, which prepare and exec_batch turn into the closed error.
LockedConnection Database::lock() {
  return LockedConnection(std::unique_lock<std::mutex>(mutex_), db_.get());
}

Status Database::checkpoint() {
  std::lock_guard lock(mutex_);
  return checkpoint_truncate(db_.get());
}

// A second call finds no handle and succeeds without doing anything.
Status Database::close() {
  std::lock_guard lock(mutex_);
  if (!db_) return ok_status();
  // The outcome is kept, not returned at once, so that the connection is released even when the
  // checkpoint fails. Committed data still in the log is then picked up at the next open.
  Status checkpointed = checkpoint_truncate(db_.get());
  db_.reset();
  return checkpointed;
}

Result<std::shared_ptr<Database>> open_store(const std::string& path) {
  // Extended result codes as an open flag need SQLite 3.37.0; older libraries get them
  // switched on right after opening.
  const bool flag_supported = sqlite3_libversion_number() >= 3037000;
  // NOMUTEX turns off SQLite's own locking of the connection, so the Database mutex is what keeps
  // threads apart. The URI flag lets the path also be a file: URI.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
  if (flag_supported) flags |= SQLITE_OPEN_EXRESCODE;
#endif
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Taken over before the result is checked, because a failed open usually still returns a handle
  // that must be closed. The handle is null only when SQLite could not allocate it, and the
  // message then comes from the result code.
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc != SQLITE_OK) {
    const std::string text = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    return storage_error(text + ": " + path);
  }
  if (!flag_supported) sqlite3_extended_result_codes(db.get(), 1);
  if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK) {
    return connection_error(db.get());
  }
  TW_CHECK(exec_batch(db.get(), kPragmaBatch));
  TW_TRY(const std::int64_t version, read_user_version(db.get()));
  // Version 0 gets the full schema, the stages table and no ALTER, since the column is already
  // there. Version 1 gets the stages table and the ALTER; for version 2 the stages batch changes
  // nothing and the ALTER runs. A file at version 3 or higher is opened without changes.
  if (version < kSchemaVersion) {
    // Every CREATE carries IF NOT EXISTS, so a file cut short between the batches is migrated
    // again at the next open.
    if (version <= 0) TW_CHECK(exec_batch(db.get(), kSchemaBatch));
    TW_CHECK(exec_batch(db.get(), kStagesBatch));
    // An ALTER has no IF NOT EXISTS: the column may be there from the batch above or from a
    // migration cut short before the version was written.
    TW_TRY(const bool has_compressed,
           has_column(db.get(), "clone_operations", "export_compressed"));
    if (!has_compressed) TW_CHECK(exec_batch(db.get(), kCompressedColumn));
    const std::string set_version = fmt::format("PRAGMA user_version = {}", kSchemaVersion);
    TW_CHECK(exec_batch(db.get(), set_version.c_str()));
  }
  return std::shared_ptr<Database>(new Database(std::move(db)));
}

Result<Statement> prepare(LockedConnection& connection, std::string_view sql) {
  sqlite3* db = connection.handle();
  if (db == nullptr) return closed_error();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // The length is passed explicitly because a string_view need not end in a zero byte.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) {
    return connection_error(db);
  }
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt(raw);
  // Blank text or a lone comment prepares without an error but gives no statement.
  if (!stmt) return storage_error("the statement text holds no statement");
  return Statement(db, std::move(stmt));
}

// Copies the column names once so that later reads can look them up. A missing name is stored as
// an empty entry, not skipped, to keep positions equal to SQLite's column numbers. Statements that
// return no columns leave the list empty.
Statement::Statement(sqlite3* db, std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt)
    : db_(db), stmt_(std::move(stmt)) {
  const int count = sqlite3_column_count(stmt_.get());
  names_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt_.get(), i);
    names_.emplace_back(name ? name : "");
  }
}

Status Statement::bind_result(int rc) {
  if (rc != SQLITE_OK) return connection_error(db_);
  return ok_status();
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so callers may pass
  // temporaries such as the result of now_timestamp().
  return bind_result(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, std::int64_t number) {
  return bind_result(sqlite3_bind_int64(stmt_.get(), index, number));
}

Status Statement::bind_null(int index) {
  return bind_result(sqlite3_bind_null(stmt_.get(), index));
}

Status Statement::bind_optional(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Status Statement::bind_optional(int index, std::optional<std::int64_t> number) {
  return number ? bind(index, *number) : bind_null(index);
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_.get());
}

// True means that a row is ready for the column readers, false that the statement is finished.
// Loops have to stop at false, because current SQLite restarts the statement on a further step.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return connection_error(db_);
}

// One step completes a statement that returns no rows. The count belongs to the connection's
// latest INSERT, UPDATE or DELETE, so it says something only when this statement is one of those.
Result<std::int64_t> Statement::execute() {
  TW_TRY(const bool row, step());
  if (row) return storage_error("the statement returned rows where none were expected");
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// The match is exact, including letter case, and the first of several equal names wins.
Result<int> Statement::column_index(std::string_view column) const {
  auto found = std::find(names_.begin(), names_.end(), column);
  if (found == names_.end()) return storage_error(fmt::format("no column named `{}`", column));
  return static_cast<int>(found - names_.begin());
}

// SQLite lets a column hold values of other types than the declared one, so the type of the actual
// value is checked and nothing is converted. An integer in a text column is an error, for
// instance. The answer is empty only for NULL with allow_null set; otherwise it holds the column
// number.
Result<std::optional<int>> Statement::typed_column(std::string_view column, int type,
                                                   bool allow_null) const {
  TW_TRY(const int index, column_index(column));
  const int actual = sqlite3_column_type(stmt_.get(), index);
  if (actual == SQLITE_NULL && allow_null) return std::optional<int>();
  if (actual != type) {
    return storage_error(fmt::format("column `{}` holds {} where {} belongs", column,
                                     type_name(actual), type_name(type)));
  }
  return std::optional<int>(index);
}

Result<std::optional<std::string>> Statement::optional_text(std::string_view column) const {
  TW_TRY(const auto index, typed_column(column, SQLITE_TEXT, true));
  if (!index) return std::optional<std::string>();
  const auto* bytes = sqlite3_column_text(stmt_.get(), *index);
  // Asked for after the text, so that it gives the length of that same text. Using the size keeps
  // zero bytes inside the value, and the copy is needed because SQLite's buffer lasts only until
  // the next step.
  const int size = sqlite3_column_bytes(stmt_.get(), *index);
  std::string value(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  // SQLite stores text without checking its encoding, so the check is made on reading.
  if (!is_valid_utf8(value)) {
    return storage_error(fmt::format("column `{}` holds text that is not valid UTF-8", column));
  }
  return std::optional<std::string>(std::move(value));
}

Result<std::string> Statement::text(std::string_view column) const {
  TW_TRY(auto value, optional_text(column));
  if (!value)
    return storage_error(fmt::format("column `{}` holds NULL where text belongs", column));
  return std::move(*value);
}

Result<std::optional<std::int64_t>> Statement::optional_integer(std::string_view column) const {
  TW_TRY(const auto index, typed_column(column, SQLITE_INTEGER, true));
  if (!index) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_.get(), *index));
}

Result<std::int64_t> Statement::integer(std::string_view column) const {
  TW_TRY(const auto index, typed_column(column, SQLITE_INTEGER, false));
  // The dereference needs no test: with NULL not allowed, typed_column answers with either an
  // error or a column number.
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), *index));
}

Result<bool> Statement::flag(std::string_view column) const {
  TW_TRY(const std::int64_t value, integer(column));
  return value != 0;
}

Result<std::optional<bool>> Statement::optional_flag(std::string_view column) const {
  TW_TRY(const auto value, optional_integer(column));
  if (!value) return std::optional<bool>();
  return std::optional<bool>(*value != 0);
}

Result<std::optional<std::uint16_t>> Statement::optional_port(std::string_view column) const {
  TW_TRY(const auto value, optional_integer(column));
  if (!value) return std::optional<std::uint16_t>();
  // Port 0 is accepted; the check only ensures that the cast to 16 bits loses nothing.
  TW_TRY(const std::int64_t port, in_range(column, *value, 0, 65535));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(port));
}

Result<std::uint16_t> Statement::port(std::string_view column) const {
  TW_TRY(const std::int64_t value, integer(column));
  TW_TRY(const std::int64_t port, in_range(column, value, 0, 65535));
  return static_cast<std::uint16_t>(port);
}

Result<std::uint32_t> Statement::unsigned32(std::string_view column) const {
  TW_TRY(const std::int64_t value, integer(column));
  // Without the check the cast would wrap, turning 4294967296 into 0.
  TW_TRY(const std::int64_t number,
         in_range(column, value, 0, std::numeric_limits<std::uint32_t>::max()));
  return static_cast<std::uint32_t>(number);
}

Result<std::int64_t> execute_with_id(LockedConnection& connection, std::string_view sql,
                                     std::string_view id) {
  TW_TRY(Statement stmt, prepare(connection, sql));
  // SQLite treats unbound parameters as NULL without complaint, so a text with a second parameter
  // would run with a condition nobody set. A text with none would ignore the id, and a DELETE
  // could then hit every row.
  if (const int count = stmt.parameter_count(); count != 1) {
    return storage_error(fmt::format("the statement takes {} parameters where 1 is given", count));
  }
  TW_CHECK(stmt.bind(1, id));
  return stmt.execute();
}

Result<Transaction> Transaction::begin(LockedConnection& connection) {
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not at the first write, after rows have been read. The transaction keeps a pointer to the
  // connection object, which must stay alive and in place.
  TW_CHECK(exec_batch(connection.handle(), "BEGIN IMMEDIATE"));
  return Transaction(connection);
}

// The source gives up its connection, so destroying it does not roll back the transaction that has
// just been handed on.
Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
  other.connection_ = nullptr;
}

Transaction::~Transaction() {
  // A failed COMMIT can leave the transaction open; roll back whatever is still pending.
  if (connection_ && sqlite3_get_autocommit(connection_->handle()) == 0) {
    // Autocommit is off only while a transaction is open. SQLite ends some transactions itself
    // after serious errors, and the test then skips a pointless ROLLBACK. The result is ignored
    // because a destructor cannot report it.
    sqlite3_exec(connection_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// The connection is dropped only after COMMIT succeeds, so after a failure the destructor still
// rolls back. Do not call it again after a success, as there is no connection left to use.
Status Transaction::commit() {
  TW_CHECK(exec_batch(connection_->handle(), "COMMIT"));
  connection_ = nullptr;
  return ok_status();
}

}  // namespace tarnwell
