/*
 * Tests the local SQLite store from opening a file to reading a typed column. The StoreOpenTest
 * cases build files in a temporary folder, alter them with raw SQL and open them again to see what
 * open_store migrates, keeps or refuses. The StoreTest cases share a fixture with an open store
 * and go through lock, prepare, bind, step and a typed reader, with execute_with_id and
 * Transaction beside that path. Setup SQL goes through exec, which takes the connection itself, so
 * the tests call it before they take their own lock. Failures are checked by kind, by exact
 * message or both.
 */
#include "storage/sqlite.h"
#include "test_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <set>

namespace tarnwell {
namespace {

using testing::TempDir;

// Runs one or more statements split by semicolons, which sqlite3_exec accepts and the migration
// tests need. A failed ASSERT leaves only this helper, so the calling test carries on.
void exec(Database& db, const char* sql) {
  auto connection = db.lock();
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(connection.handle(), sql, nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
}

// Reads the first row of a query as an integer. The query must name its column v, and a failed
// read gives -1, which no caller expects, so the caller's own comparison fails too.
std::int64_t scalar(Database& db, std::string_view sql) {
  auto connection = db.lock();
  auto stmt = prepare(connection, sql);
  EXPECT_TRUE(stmt.ok());
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row);
  auto value = stmt->integer("v");
  EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.error().message);
  return value.value_or(-1);
}

// Lists tables and indexes without SQLite's own, such as the sqlite_autoindex entries behind
// primary keys. A set makes the comparison independent of creation order.
std::set<std::string> schema_names(Database& db) {
  auto connection = db.lock();
  auto stmt = prepare(connection,
                      "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name "
                      "NOT LIKE 'sqlite_%'");
  // The loop reads each name while its row is current, and ends when step yields false.
  std::set<std::string> names;
  while (*stmt->step()) names.insert(*stmt->text("name"));
  return names;
}

// Returns null after recording the error text, so callers must check the pointer before they use
// it.
std::shared_ptr<Database> open_ok(const std::string& path) {
  auto db = open_store(path);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
  return db.ok() ? *db : nullptr;
}

TEST(StoreOpenTest, NewFileGetsTheWholeSchemaAtVersionThree) {
  TempDir dir;
  auto db = open_ok(dir.file("tarnwell.db"));
  ASSERT_TRUE(db);
  // Whole sets are compared, so an extra table or index fails the test just as a missing one does.
  EXPECT_EQ(schema_names(*db),
            (std::set<std::string>{"profiles", "clone_operations", "idx_clone_operations_started",
                                   "operation_logs", "idx_operation_logs_op", "operation_stages",
                                   "settings", "ssh_known_hosts"}));
  EXPECT_EQ(scalar(*db, "SELECT user_version AS v FROM pragma_user_version"), 3);
  // SQLite keeps this setting per connection and not in the file, so opening has to switch it on
  // each time.
  EXPECT_EQ(scalar(*db, "SELECT foreign_keys AS v FROM pragma_foreign_keys"), 1);
  // The mode is text, so it is compared inside SQL to give scalar an integer: 1 for wal, 0 for
  // anything else.
  EXPECT_EQ(scalar(*db, "SELECT journal_mode = 'wal' AS v FROM pragma_journal_mode"), 1);
}

// Opens a new store, runs sql on it, closes it and opens the file again.
std::shared_ptr<Database> reopen_after(const TempDir& dir, const char* sql) {
  const auto path = dir.file("tarnwell.db");
  {
    auto db = open_ok(path);
    // The null result stops the calling test at its ASSERT_TRUE(db).
    if (!db) return nullptr;
    exec(*db, sql);
  }
  // The first handle went out of scope with the block above, so this open starts from what is in
  // the file.
  return open_ok(path);
}

TEST(StoreOpenTest, FileAtCurrentOrLaterVersionIsNotMigrated) {
  struct Case {
    const char* sql;
    std::int64_t version;
  };
  // The first case keeps version 3 from the first open. The second sets 4, a version above the
  // newest one here, which must open without being refused or lowered to 3.
  for (const auto& c : {Case{"DROP TABLE ssh_known_hosts", 3},
                        Case{"DROP TABLE ssh_known_hosts; PRAGMA user_version = 4", 4}}) {
    TempDir dir;
    auto db = reopen_after(dir, c.sql);
    ASSERT_TRUE(db);
    // The schema batch would have brought the table back.
    EXPECT_EQ(schema_names(*db).count("ssh_known_hosts"), 0u) << c.sql;
    EXPECT_EQ(scalar(*db, "SELECT user_version AS v FROM pragma_user_version"), c.version);
  }
}

// Steps a file from version 1 up to 3. The column export_compressed is still in clone_operations
// here, so the step that adds it for version 2 files must also succeed when it is already there.
TEST(StoreOpenTest, VersionOneGetsTheStageTableAndKeepsItsRows) {
  TempDir dir;
  auto db = reopen_after(dir,
                         "INSERT INTO settings (key, value) VALUES ('app', '{}'); "
                         "DROP TABLE operation_stages; DROP TABLE ssh_known_hosts; "
                         "PRAGMA user_version = 1");
  ASSERT_TRUE(db);
  // This table was dropped before the second open, so its presence shows that the migration made
  // it.
  EXPECT_EQ(schema_names(*db).count("operation_stages"), 1u);
  // Only what version 2 added: the rest of the schema is not run again.
  EXPECT_EQ(schema_names(*db).count("ssh_known_hosts"), 0u);
  EXPECT_EQ(scalar(*db, "SELECT count(*) AS v FROM settings"), 1);
  EXPECT_EQ(scalar(*db, "SELECT user_version AS v FROM pragma_user_version"), 3);
}

// Takes the column away and stores a row without it, as a version 2 file would hold it. After the
// migration the row must read NULL, not a default such as 0 that would claim to know whether the
// export was compressed.
TEST(StoreOpenTest, VersionTwoGetsTheCompressionColumnAndKeepsItsRowsUnknown) {
  TempDir dir;
  auto db = reopen_after(dir,
                         "ALTER TABLE clone_operations DROP COLUMN export_compressed; "
                         "INSERT INTO clone_operations (id, source_profile_id, "
                         "source_profile_name, source_database, source_endpoint, "
                         "destination_profile_id, destination_profile_name, "
                         "destination_database, destination_endpoint, destination_is_remote, "
                         "destination_mode, status, stage, started_at, request_json) VALUES "
                         "('op', 's', 'S', 'a', 'e', 'd', 'D', 'b', 'f', 0, 'create_new', "
                         "'completed', 'completed', '2026-01-01T00:00:00.000Z', '{}'); "
                         "PRAGMA user_version = 2");
  ASSERT_TRUE(db);
  // IS NULL gives 1 or 0, which scalar can read. Without the column, preparing the query would
  // fail instead.
  EXPECT_EQ(scalar(*db, "SELECT export_compressed IS NULL AS v FROM clone_operations"), 1);
  EXPECT_EQ(scalar(*db, "SELECT user_version AS v FROM pragma_user_version"), 3);
}

// A new SQLite file also has user_version 0, so that number doesn't prove the file is empty. The
// schema must be applied over the tables that exist: operation_logs comes back and the settings
// row stays.
TEST(StoreOpenTest, VersionZeroWithSomeTablesIsCompletedAndVersioned) {
  TempDir dir;
  auto db = reopen_after(dir,
                         "INSERT INTO settings (key, value) VALUES ('app', '{}'); "
                         "DROP TABLE operation_logs; PRAGMA user_version = 0");
  ASSERT_TRUE(db);
  EXPECT_EQ(schema_names(*db).count("operation_logs"), 1u);
  EXPECT_EQ(scalar(*db, "SELECT count(*) AS v FROM settings"), 1);
  EXPECT_EQ(scalar(*db, "SELECT user_version AS v FROM pragma_user_version"), 3);
}

TEST(StoreOpenTest, FileThatIsNotADatabaseGivesSqliteText) {
  TempDir dir;
  const auto path = dir.file("tarnwell.db");
  // The content matters, because SQLite takes a file of zero bytes for an empty database. The
  // stream is a temporary, so the bytes are written out before open_store runs.
  std::ofstream(path) << std::string(4096, 'x');
  auto db = open_store(path);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, ErrorKind::storage);
  EXPECT_EQ(db.error().message, "Local database error: file is not a database");
}

TEST(StoreOpenTest, UnopenableFileNamesThePath) {
  TempDir dir;
  // The folder missing is never made. SQLite creates a file but not its parent folders, so this
  // fails for root as well, where a permission test would not.
  const auto path = dir.file("missing/tarnwell.db");
  auto db = open_store(path);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, ErrorKind::storage);
  EXPECT_EQ(db.error().message, "Local database error: unable to open database file: " + path);
}

// Googletest builds a new fixture for each test, so each has its own TestStore. The pointer db_ is
// set from store_, which therefore has to be declared first.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.shared()); }
  testing::TestStore store_;
  Database* db_ = &store_.db();
};

// The tests below rely on the id op1 and the status pending.
constexpr const char* kInsertOperation =
    "INSERT INTO clone_operations (id, source_profile_id, source_profile_name, source_database, "
    "source_endpoint, destination_profile_id, destination_profile_name, destination_database, "
    "destination_endpoint, destination_is_remote, destination_mode, status, stage, started_at, "
    "request_json) VALUES ('op1', 's', 'S', 'a', 'e', 'd', 'D', 'b', 'f', 0, 'create_new', "
    "'pending', 'connecting', '2026-01-01T00:00:00.000Z', '{}')";

TEST_F(StoreTest, DeletingAnOperationDeletesItsLogLines) {
  // The operation has to exist before its log lines, as foreign keys are enforced on the store's
  // connection.
  exec(*db_, kInsertOperation);
  exec(*db_,
       "INSERT INTO operation_logs (operation_id, ts, level, message) VALUES "
       "('op1', 't', 'info', 'one'), ('op1', 't', 'info', 'two')");
  auto connection = db_->lock();
  auto deleted = execute_with_id(connection, "DELETE FROM clone_operations WHERE id = ?1", "op1");
  ASSERT_TRUE(deleted.ok());
  // The count covers the operation's row alone. SQLite doesn't count rows removed by a foreign key
  // action, so the two log lines don't make it 3.
  EXPECT_EQ(*deleted, 1);
  auto stmt = prepare(connection, "SELECT count(*) AS v FROM operation_logs");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->integer("v"), 0);
}

// An id that matches nothing is a success with count 0, so a caller that needs the row to exist
// must look at the count.
TEST_F(StoreTest, ExecuteWithIdCountsNoRowForAnUnknownId) {
  auto connection = db_->lock();
  auto deleted = execute_with_id(connection, "DELETE FROM profiles WHERE id = ?1", "nobody");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 0);
}

// Tries zero and two parameters. With two, one id could fill only ?1 and SQLite would treat ?2 as
// NULL, so the call must fail and not run half bound.
TEST_F(StoreTest, ExecuteWithIdNeedsExactlyOneParameter) {
  auto connection = db_->lock();
  for (const char* sql :
       {"DELETE FROM profiles", "DELETE FROM profiles WHERE id = ?1 OR name = ?2"}) {
    auto result = execute_with_id(connection, sql, "x");
    ASSERT_FALSE(result.ok()) << sql;
    EXPECT_EQ(result.error().kind, ErrorKind::storage);
  }
}

// The stored key AAAA and the new key BBBB differ, yet the insert fails, because host, port and
// algorithm alone form the unique key. A changed host key therefore can't slip in beside the old
// one.
TEST_F(StoreTest, SecondKeyForSameHostPortAndAlgorithmFails) {
  exec(*db_,
       "INSERT INTO ssh_known_hosts VALUES ('h', 22, 'ssh-ed25519', 'AAAA', 'SHA256:a', 't')");
  auto connection = db_->lock();
  auto stmt = prepare(connection, "INSERT INTO ssh_known_hosts VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  ASSERT_TRUE(stmt.ok());
  // Parameters are numbered from 1, as in SQLite, and follow the table's column order because the
  // INSERT names no columns.
  ASSERT_TRUE(stmt->bind(1, "h").ok());
  ASSERT_TRUE(stmt->bind(2, std::int64_t{22}).ok());
  ASSERT_TRUE(stmt->bind(3, "ssh-ed25519").ok());
  ASSERT_TRUE(stmt->bind(4, "BBBB").ok());
  ASSERT_TRUE(stmt->bind(5, "SHA256:b").ok());
  ASSERT_TRUE(stmt->bind(6, "t").ok());
  auto inserted = stmt->execute();
  ASSERT_FALSE(inserted.ok());
  EXPECT_EQ(inserted.error().kind, ErrorKind::storage);
  EXPECT_EQ(inserted.error().message,
            "Local database error: UNIQUE constraint failed: ssh_known_hosts.host, "
            "ssh_known_hosts.port, ssh_known_hosts.algorithm");
}

// A query passed to execute is an error, so rows are not dropped unnoticed. Queries go through
// step.
TEST_F(StoreTest, ExecuteRefusesAStatementThatYieldsRows) {
  auto connection = db_->lock();
  auto stmt = prepare(connection, "SELECT 1");
  ASSERT_TRUE(stmt.ok());
  auto result = stmt->execute();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::storage);
}

// Another connection stays open, as a reader of another process may: closing the last one
// would copy the log into the main file by itself.
TEST_F(StoreTest, ClosingPutsEveryCommitIntoTheMainFileAndEndsTheStore) {
  // This is a second Database on the same file, and it must go on working after db_ is closed.
  auto reader = open_ok(store_.path());
  ASSERT_TRUE(reader);
  exec(*db_, kInsertOperation);
  exec(*db_, "INSERT INTO settings (key, value) VALUES ('app', '{}')");
  const std::string count =
      "SELECT (SELECT count(*) FROM clone_operations) + "
      "(SELECT count(*) FROM settings)";
  ASSERT_TRUE(db_->close());
  // One operation and one setting add up to 2. A smaller sum would mean that a commit was still
  // only in the write-ahead log.
  EXPECT_EQ(testing::query_main_file_alone(store_.path(), count), 2);
  EXPECT_EQ(scalar(*reader, "SELECT count(*) AS v FROM clone_operations"), 1);

  // Taking the lock still works after close. The closed state shows up as an error from prepare
  // and Transaction::begin, so code that holds the Database needs no check of its own before
  // locking.
  auto connection = db_->lock();
  auto stmt = prepare(connection, "SELECT 1");
  ASSERT_FALSE(stmt.ok());
  EXPECT_EQ(stmt.error().message, "Local database error: the local store is closed");
  auto begun = Transaction::begin(connection);
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error().kind, ErrorKind::storage);
}

TEST_F(StoreTest, PrepareFailureIsAStorageError) {
  auto connection = db_->lock();
  auto stmt = prepare(connection, "SELECT * FROM no_such_table");
  ASSERT_FALSE(stmt.ok());
  EXPECT_EQ(stmt.error().message, "Local database error: no such table: no_such_table");
}

// The part of name before the colon selects the reader and the rest tells the cases of one reader
// apart, so both parts matter.
struct ReaderCase {
  const char* name;
  const char* select;          // one row, column c
  const char* expected_error;  // nullptr: reads
};

// Googletest finds this by argument lookup and prints the name where it would otherwise dump the
// struct's bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from StoreTest.
class TypedReaderTest : public StoreTest, public ::testing::WithParamInterface<ReaderCase> {};

// Each case reads column c with the reader named in the case's name.
Status read_as(const Statement& stmt, std::string_view reader) {
  // The readers return results of different types, so this generic lambda drops the value and
  // keeps only success or the error.
  auto check = [](const auto& result) -> Status {
    if (!result.ok()) return result.error();
    return ok_status();
  };
  if (reader == "text") return check(stmt.text("c"));
  if (reader == "optional_text") return check(stmt.optional_text("c"));
  if (reader == "integer") return check(stmt.integer("c"));
  if (reader == "optional_integer") return check(stmt.optional_integer("c"));
  if (reader == "flag") return check(stmt.flag("c"));
  if (reader == "port") return check(stmt.port("c"));
  if (reader == "optional_port") return check(stmt.optional_port("c"));
  // Any name not matched above ends here, so a misspelt reader in a case is read as unsigned32.
  return check(stmt.unsigned32("c"));
}

TEST_P(TypedReaderTest, ChecksTheStoredType) {
  const auto& param = GetParam();
  auto connection = db_->lock();
  auto stmt = prepare(connection, param.select);
  ASSERT_TRUE(stmt.ok());
  // A reader works on the current row, so the statement must be stepped once before read_as.
  ASSERT_TRUE(*stmt->step());
  std::string_view name(param.name);
  // For port:above the colon is at index 4, so the reader is port.
  auto status = read_as(*stmt, name.substr(0, name.find(':')));
  if (param.expected_error) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::storage);
    EXPECT_EQ(status.error().message, std::string("Local database error: ") + param.expected_error);
  } else {
    EXPECT_TRUE(status.ok()) << status.error().message;
  }
}

// The literals fix the stored type: '5' is text and 5.0 is a real, and neither is converted to an
// integer. Ranges are tried at their edges: 65535 passes as a port and 65536 fails, 0 passes and
// -1 fails, and 4294967296 is one more than 32 bits hold. NULL is an error except for the optional
// readers.
INSTANTIATE_TEST_SUITE_P(
    Columns, TypedReaderTest,
    ::testing::Values(
        ReaderCase{"text:ok", "SELECT 'x' AS c", nullptr},
        ReaderCase{"text:integer", "SELECT 5 AS c",
                   "column `c` holds an integer where text belongs"},
        ReaderCase{"text:null", "SELECT NULL AS c", "column `c` holds NULL where text belongs"},
        ReaderCase{"text:blob", "SELECT x'00' AS c", "column `c` holds a blob where text belongs"},
        ReaderCase{"text:bad_utf8", "SELECT CAST(x'ff' AS TEXT) AS c",
                   "column `c` holds text that is not valid UTF-8"},
        ReaderCase{"optional_text:null", "SELECT NULL AS c", nullptr},
        ReaderCase{"integer:text", "SELECT '5' AS c",
                   "column `c` holds text where an integer belongs"},
        ReaderCase{"integer:real", "SELECT 5.0 AS c",
                   "column `c` holds a real number where an integer belongs"},
        ReaderCase{"integer:null", "SELECT NULL AS c",
                   "column `c` holds NULL where an integer belongs"},
        ReaderCase{"optional_integer:null", "SELECT NULL AS c", nullptr},
        ReaderCase{"flag:text", "SELECT 'true' AS c",
                   "column `c` holds text where an integer belongs"},
        ReaderCase{"port:low", "SELECT 0 AS c", nullptr},
        ReaderCase{"port:high", "SELECT 65535 AS c", nullptr},
        ReaderCase{"port:above", "SELECT 65536 AS c", "column `c` holds 65536, outside 0..65535"},
        ReaderCase{"port:negative", "SELECT -1 AS c", "column `c` holds -1, outside 0..65535"},
        ReaderCase{"optional_port:above", "SELECT 70000 AS c",
                   "column `c` holds 70000, outside 0..65535"},
        ReaderCase{"unsigned32:above", "SELECT 4294967296 AS c",
                   "column `c` holds 4294967296, outside 0..4294967295"},
        ReaderCase{"unsigned32:missing", "SELECT 1 AS other", "no column named `c`"}),
    [](const auto& info) {
      // Googletest allows only letters, digits and underscores in these names, so text:ok becomes
      // text_ok.
      std::string name = info.param.name;
      for (auto& ch : name) {
        if (ch == ':') ch = '_';
      }
      return name;
    });

TEST_F(StoreTest, TransactionRollsBackWhenDroppedWithoutCommit) {
  // This insert commits by itself before the transaction begins, so the rollback can't take the
  // row away with it.
  exec(*db_, kInsertOperation);
  {
    auto connection = db_->lock();
    // Declared after connection, the transaction is destroyed first and so rolls back while the
    // connection is still held.
    auto transaction = Transaction::begin(connection);
    ASSERT_TRUE(transaction.ok());
    auto changed = execute_with_id(
        connection, "UPDATE clone_operations SET status = 'failed' WHERE id = ?1", "op1");
    ASSERT_TRUE(changed.ok());
  }
  auto connection = db_->lock();
  auto stmt = prepare(connection, "SELECT status FROM clone_operations");
  ASSERT_TRUE(*stmt->step());
  // The update succeeded inside the block, so pending here can only come from the rollback.
  EXPECT_EQ(*stmt->text("status"), "pending");
}

}  // namespace
}  // namespace tarnwell
