/*
 * Checks how clone operations are stored, updated, listed and purged, against a real SQLite store.
 * Rows are mostly inserted as raw text, so that tests can store values the program's own types
 * could not express, and are then read back through the functions under test. Updates carry only
 * the members to change and succeed or fail as a whole. Stage start times and log lines hang on
 * their operation and disappear with it.
 */
#include "storage/operations.h"
#include "test_store.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnwell {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

// Stands for one stored row with usable defaults, so a test names just what it cares about.
// Designated initialisers must follow the order of the members here: naming mode before stage
// would not compile.
struct Row {
  std::string id;
  std::string started_at = "2026-01-01T00:00:00.000Z";
  // Status, stage and mode are plain texts rather than enums, which lets a test store a word that
  // no enum value has.
  std::string status = "pending";
  std::string stage = "connecting";
  std::string mode = "create_new";
  std::string source_database = "src";
  std::string destination_database = "dst";
  std::string source_profile_name = "Source";
  std::string destination_profile_name = "Destination";
};

class OperationRowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.shared()); }
  void exec(const std::string& sql) { store_.exec(sql); }

  // Writes the row with its own SQL, past the storage functions. A failed ASSERT in here leaves
  // only this helper, so the test goes on and fails again later where the row is needed.
  void insert(const Row& row) {
    auto connection = db_->lock();
    auto stmt = prepare(connection,
                        "INSERT INTO clone_operations (id, source_profile_id, "
                        "source_profile_name, source_database, source_endpoint, "
                        "destination_profile_id, destination_profile_name, destination_database, "
                        "destination_endpoint, destination_is_remote, destination_mode, status, "
                        "stage, started_at, request_json) VALUES (?1, 'sp', ?2, ?3, 'se', 'dp', "
                        "?4, ?5, 'de', 1, ?6, ?7, ?8, ?9, '{}')");
    ASSERT_TRUE(stmt.ok()) << stmt.error().message;
    // The order must follow the placeholders ?1 to ?9 in the statement, not the order of the
    // members in Row. SQLite counts parameters from 1, so values[0], the id, goes to ?1 and
    // values[8], the start time, to ?9.
    const std::string* values[] = {&row.id,
                                   &row.source_profile_name,
                                   &row.source_database,
                                   &row.destination_profile_name,
                                   &row.destination_database,
                                   &row.mode,
                                   &row.status,
                                   &row.stage,
                                   &row.started_at};
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(stmt->bind(i + 1, *values[i]).ok());
    auto inserted = stmt->execute();
    ASSERT_TRUE(inserted.ok()) << inserted.error().message;
  }

  // ASSERT needs a function that returns void, so a failed read is noted with EXPECT and a default
  // record is returned in place of the missing one.
  CloneOperation load(const std::string& id) {
    auto op = load_operation(*db_, id);
    EXPECT_TRUE(op.ok()) << op.error().message;
    return op.ok() ? *op : CloneOperation{};
  }

  // Reads the column straight from the table, because the JSON form of an operation leaves the
  // process id out. NULL comes back as an empty optional.
  std::optional<std::int64_t> child_pid(const std::string& id) {
    auto connection = db_->lock();
    auto stmt = prepare(connection, "SELECT child_pid FROM clone_operations WHERE id = ?1");
    EXPECT_TRUE(stmt->bind(1, id).ok());
    EXPECT_TRUE(*stmt->step());
    return *stmt->optional_integer("child_pid");
  }

  // Reduces a history query to its ids in the order the query gave them. A failed query also
  // returns an empty list, but marks the test as failed, so it cannot pass for a search without
  // hits.
  std::vector<std::string> history_ids(const HistoryFilter& filter) {
    auto list = query_history(*db_, filter);
    EXPECT_TRUE(list.ok()) << list.error().message;
    std::vector<std::string> ids;
    if (list.ok()) {
      for (const auto& op : *list) ids.push_back(op.id);
    }
    return ids;
  }

  // Must stay above db_, whose initialiser takes the address of this store's database; members are
  // initialised in the order they are declared.
  testing::TestStore store_;
  Database* db_ = &store_.db();
};

TEST_F(OperationRowsTest, RowReadsIntoTheRecordAndItsJson) {
  // The row itself says "failed", which is what makes the record retryable in the JSON below. The
  // update leaves status and stage alone.
  insert({.id = "op1", .status = "failed", .stage = "importing", .mode = "replace_local"});
  OperationUpdate update;
  update.export_size_bytes = 1234;
  update.checksum = "abc";
  update.table_count = 3;
  update.rows_imported = 99;
  update.error_summary = "It failed";
  update.error_details = "details";
  update.partial_import = true;
  update.backup_path = "/b/x.sql.gz";
  update.export_path = "/e/x.sql";
  update.export_compressed = false;
  update.work_dir = "/w/op1";
  ASSERT_TRUE(update_operation(*db_, "op1", update).ok());
  const auto op = load("op1");
  // The whole text is compared, so the order of the keys counts as well as their names. Values
  // that were never set appear as null instead of being left out, as completedAt and durationMs
  // do. The work_dir written above has no key at all.
  EXPECT_EQ(operation_to_json(op).dump(),
            R"({"id":"op1","sourceProfileId":"sp","sourceProfileName":"Source",)"
            R"("sourceDatabase":"src","sourceEndpoint":"se","destinationProfileId":"dp",)"
            R"("destinationProfileName":"Destination","destinationDatabase":"dst",)"
            R"("destinationEndpoint":"de","destinationIsRemote":true,)"
            R"("destinationMode":"replace_local","status":"failed","stage":"importing",)"
            R"("startedAt":"2026-01-01T00:00:00.000Z","completedAt":null,"durationMs":null,)"
            R"("exportSizeBytes":1234,"checksum":"abc","tableCount":3,"rowsImported":99,)"
            R"("errorSummary":"It failed","errorDetails":"details","partialImport":true,)"
            R"("backupPath":"/b/x.sql.gz","exportPath":"/e/x.sql","exportCompressed":false,)"
            R"("retryable":true})");
}

// Reading never fails on an unknown word. Status falls to failed, stage to connecting and mode to
// blocked, and since failed operations may be retried, an unknown status makes the row retryable.
// The match is exact: "Completed" with a capital and "replace-local" with a hyphen are both
// unknown.
TEST_F(OperationRowsTest, StoredTextsThatNameNothingTakeTheirDefaults) {
  struct Case {
    const char* status;
    const char* stage;
    const char* mode;
    OperationStatus read_status;
    OperationStage read_stage;
    DestinationMode read_mode;
    bool retryable;
  };
  const Case cases[] = {
      {"interrupted", "verifying_restore", "import_into_empty", OperationStatus::interrupted,
       OperationStage::verifying_restore, DestinationMode::import_into_empty, true},
      {"completed", "completed", "create_new", OperationStatus::completed,
       OperationStage::completed, DestinationMode::create_new, false},
      {"pending", "connecting", "blocked", OperationStatus::pending, OperationStage::connecting,
       DestinationMode::blocked, false},
      {"Completed", "Inspecting", "replace-local", OperationStatus::failed,
       OperationStage::connecting, DestinationMode::blocked, true},
      {"", "", "", OperationStatus::failed, OperationStage::connecting, DestinationMode::blocked,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets an id of its own, op0, op1 and so on, because the rows of earlier cases stay
    // in the table.
    const std::string id = "op" + std::to_string(n++);
    insert({.id = id, .status = c.status, .stage = c.stage, .mode = c.mode});
    const auto op = load(id);
    EXPECT_EQ(op.status, c.read_status) << c.status;
    EXPECT_EQ(op.stage, c.read_stage) << c.stage;
    EXPECT_EQ(op.destination_mode, c.read_mode) << c.mode;
    EXPECT_EQ(op.retryable(), c.retryable) << c.status;
  }
}

TEST_F(OperationRowsTest, UnknownIdIsNotFound) {
  auto op = load_operation(*db_, "nope");
  ASSERT_FALSE(op.ok());
  EXPECT_EQ(op.error().kind, ErrorKind::not_found);
  EXPECT_EQ(op.error().message, "Clone operation not found");
}

// A value of the wrong type is treated differently from an unknown word: it is a storage error
// that names the column. SQLite lets such values in, since a column's type is only a preference;
// text that is no number stays text in an integer column, and a blob stays a blob.
TEST_F(OperationRowsTest, ColumnOfTheWrongTypeFailsTheRead) {
  struct Case {
    const char* sql;
    const char* message;
  };
  for (const auto& c : {
           Case{"UPDATE clone_operations SET duration_ms = 'soon'",
                "Local database error: column `duration_ms` holds text where an integer belongs"},
           Case{"UPDATE clone_operations SET destination_is_remote = 'yes', duration_ms = NULL",
                "Local database error: column `destination_is_remote` holds text where an integer "
                "belongs"},
           Case{"UPDATE clone_operations SET destination_is_remote = 1, status = x'70'",
                "Local database error: column `status` holds a blob where text belongs"},
       }) {
    // The row is deleted at the end of each round, so each case starts from a fresh one. The
    // UPDATE statements can do without a WHERE because this is the only row.
    if (!load_operation(*db_, "op").ok()) insert({.id = "op"});
    exec(c.sql);
    auto op = load_operation(*db_, "op");
    ASSERT_FALSE(op.ok()) << c.sql;
    EXPECT_EQ(op.error().kind, ErrorKind::storage);
    EXPECT_EQ(op.error().message, c.message);
    auto list = query_history(*db_, {});
    ASSERT_FALSE(list.ok()) << "one bad row fails the whole list";
    exec("DELETE FROM clone_operations");
  }
}

TEST_F(OperationRowsTest, UpdateWritesStatusStageAndCompletion) {
  // Starting two seconds in the past gives the duration a known lower bound without making the
  // test wait.
  const Instant started = system_clock::now() - std::chrono::seconds(2);
  insert({.id = "op", .started_at = format_timestamp(started)});
  OperationUpdate pid;
  // The member is an optional within an optional. The outer one says whether the column is
  // written, the inner one what is written, with empty meaning NULL.
  pid.child_pid = std::optional<std::int64_t>(4242);
  ASSERT_TRUE(update_operation(*db_, "op", pid).ok());
  EXPECT_EQ(child_pid("op"), 4242);

  OperationUpdate done;
  done.status = OperationStatus::completed;
  done.stage = OperationStage::completed;
  // This one flag sets the completion time, works out the duration and clears the process id.
  // Status and stage are not implied by it and have to be given separately.
  done.mark_completed = true;
  ASSERT_TRUE(update_operation(*db_, "op", done).ok());
  const auto op = load("op");
  EXPECT_EQ(op.status, OperationStatus::completed);
  EXPECT_EQ(op.stage, OperationStage::completed);
  ASSERT_TRUE(op.completed_at.has_value());
  auto completed = parse_timestamp(*op.completed_at);
  ASSERT_TRUE(completed.ok());
  ASSERT_TRUE(op.duration_ms.has_value());
  // The expected duration is taken from the two stored texts and not from `started`, which may
  // hold finer steps than the milliseconds that are stored.
  EXPECT_EQ(*op.duration_ms, millis_between(*parse_timestamp(op.started_at), *completed));
  EXPECT_GE(*op.duration_ms, 2000);
  EXPECT_EQ(child_pid("op"), std::nullopt) << "the completion mark clears child_pid";
}

// A start time with a space in place of the T still gives a duration. One that cannot be read does
// not stop the completion: the completion time is written and the duration stays empty.
TEST_F(OperationRowsTest, CompletionReadsStartTimesWithASpaceAndSkipsUnreadableOnes) {
  insert({.id = "spaced", .started_at = "2026-01-01 00:00:00.000Z"});
  insert({.id = "broken", .started_at = "yesterday"});
  OperationUpdate done;
  done.mark_completed = true;
  ASSERT_TRUE(update_operation(*db_, "spaced", done).ok());
  ASSERT_TRUE(update_operation(*db_, "broken", done).ok());
  EXPECT_TRUE(load("spaced").duration_ms.has_value());
  const auto broken = load("broken");
  EXPECT_TRUE(broken.completed_at.has_value());
  EXPECT_EQ(broken.duration_ms, std::nullopt);
}

TEST_F(OperationRowsTest, ChildPidPresentWithoutValueWritesNull) {
  insert({.id = "op"});
  OperationUpdate set;
  set.child_pid = std::optional<std::int64_t>(77);
  ASSERT_TRUE(update_operation(*db_, "op", set).ok());
  OperationUpdate untouched;
  // An update that does not mention the process id must leave the stored 77 as it is.
  untouched.checksum = "c";
  ASSERT_TRUE(update_operation(*db_, "op", untouched).ok());
  EXPECT_EQ(child_pid("op"), 77);
  OperationUpdate clear;
  // The type is spelled out on purpose: assigning std::nullopt would empty the outer optional,
  // which means "leave the column alone", and 77 would stay.
  clear.child_pid = std::optional<std::int64_t>();
  ASSERT_TRUE(update_operation(*db_, "op", clear).ok());
  EXPECT_EQ(child_pid("op"), std::nullopt);
}

TEST_F(OperationRowsTest, FailingMemberRollsTheWholeUpdateBack) {
  insert({.id = "op"});
  // The trigger refuses any statement that sets the stage, while status and checksum could be
  // written. RAISE(ABORT) undoes only the statement it stops and keeps an open transaction open,
  // so undoing the other members is up to update_operation.
  exec(
      "CREATE TRIGGER no_stage BEFORE UPDATE OF stage ON clone_operations "
      "BEGIN SELECT RAISE(ABORT, 'stage refused'); END");
  OperationUpdate update;
  update.status = OperationStatus::exporting;
  update.stage = OperationStage::exporting;
  update.checksum = "never";
  auto result = update_operation(*db_, "op", update);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::storage);
  EXPECT_EQ(result.error().message, "Local database error: stage refused");
  const auto op = load("op");
  EXPECT_EQ(op.status, OperationStatus::pending);
  EXPECT_EQ(op.checksum, std::nullopt);
  // The connection is usable afterwards: no transaction was left open.
  OperationUpdate status_only;
  status_only.status = OperationStatus::failed;
  // The trigger is still in place, but this update does not set the stage and so passes it.
  ASSERT_TRUE(update_operation(*db_, "op", status_only).ok());
  EXPECT_EQ(load("op").status, OperationStatus::failed);
}

// A plain update of an unknown id matches no row and still counts as success, so callers cannot
// use it to find out whether an operation exists. Completion has to work from the stored start
// time, and without a row it fails, with kind storage and not not_found.
TEST_F(OperationRowsTest, UnknownIdChangesNothingButCompletionFails) {
  OperationUpdate update;
  update.status = OperationStatus::failed;
  update.error_summary = "x";
  EXPECT_TRUE(update_operation(*db_, "ghost", update).ok());
  update.mark_completed = true;
  auto result = update_operation(*db_, "ghost", update);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::storage);
}

TEST_F(OperationRowsTest, EachStageKeepsTheTimeItWasFirstEntered) {
  insert({.id = "op"});
  insert({.id = "other"});
  // Writes nothing but the stage, so the start times seen below come from stage updates alone.
  // insert stores a stage too, but records no start for it.
  const auto enter = [&](const std::string& id, OperationStage stage) {
    OperationUpdate update;
    update.stage = stage;
    ASSERT_TRUE(update_operation(*db_, id, update).ok());
  };
  // Timestamps are texts of fixed width in UTC, so comparing them as strings compares them as
  // times.
  const std::string before = now_timestamp();
  enter("op", OperationStage::connecting);
  enter("op", OperationStage::exporting);
  const auto first = load_stage_starts(*db_, "op");
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Two starts, although the row was inserted with the stage "connecting": the first one dates
  // from the update that set that stage again.
  ASSERT_EQ(first->size(), 2u);
  // Written again, a stage keeps its first start; an id without a row records nothing.
  enter("op", OperationStage::exporting);
  enter("other", OperationStage::importing);
  enter("ghost", OperationStage::importing);
  OperationUpdate checksum_only;
  checksum_only.checksum = "c";
  ASSERT_TRUE(update_operation(*db_, "op", checksum_only).ok());

  const auto starts = load_stage_starts(*db_, "op");
  ASSERT_TRUE(starts.ok()) << starts.error().message;
  ASSERT_EQ(starts->size(), 2u);
  EXPECT_EQ((*starts)[0].stage, OperationStage::connecting);
  EXPECT_EQ((*starts)[1].stage, OperationStage::exporting);
  EXPECT_EQ((*starts)[1].started_at, (*first)[1].started_at);
  EXPECT_GE((*starts)[0].started_at, before);
  // Equality is allowed because both stages may be entered within the same millisecond.
  EXPECT_LE((*starts)[0].started_at, (*starts)[1].started_at);
  exec("DELETE FROM clone_operations WHERE id = 'op'");
  EXPECT_TRUE(load_stage_starts(*db_, "op")->empty()) << "they go with their operation";
  // The other operation keeps its single start, so deleting one operation does not reach into
  // another's.
  EXPECT_EQ(load_stage_starts(*db_, "other")->size(), 1u);
}

// Line order follows the row id, not the timestamp, which is stored as given; "t1" would not pass
// as a time.
TEST_F(OperationRowsTest, LogLinesAreStoredInOrderAndNeedTheirOperation) {
  insert({.id = "op"});
  ASSERT_TRUE(insert_log_line(*db_, "op", "t1", LogLevel::info, "first").ok());
  ASSERT_TRUE(insert_log_line(*db_, "op", "t2", LogLevel::error, "second").ok());
  ASSERT_TRUE(insert_log_line(*db_, "op", "t3", LogLevel::warn, "third").ok());
  {
    auto connection = db_->lock();
    auto stmt = prepare(connection,
                        "SELECT ts, level, message FROM operation_logs WHERE operation_id = ?1 "
                        "ORDER BY id");
    ASSERT_TRUE(stmt->bind(1, "op").ok());
    std::vector<std::string> lines;
    while (*stmt->step())
      lines.push_back(*stmt->text("ts") + " " + *stmt->text("level") + " " +
                      *stmt->text("message"));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"t1 info first", "t2 error second", "t3 warn third"}));
  }
  // SQLite enforces foreign keys only on connections where that is switched on, so this also shows
  // that the store does so.
  auto orphan = insert_log_line(*db_, "ghost", "t", LogLevel::info, "x");
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().message, "Local database error: FOREIGN KEY constraint failed");
}

TEST_F(OperationRowsTest, HistoryFiltersByStatusAndSearchNewestFirst) {
  // The start times run against the order of insertion for b and c, so a list in insertion order
  // would not pass as newest first.
  insert({.id = "a",
          .started_at = "2026-01-01T00:00:00.000Z",
          .status = "completed",
          .source_database = "shop_prod"});
  insert({.id = "b",
          .started_at = "2026-01-03T00:00:00.000Z",
          .status = "failed",
          .destination_database = "shop_copy"});
  insert({.id = "c",
          .started_at = "2026-01-02T00:00:00.000Z",
          .status = "completed",
          .source_profile_name = "100% Prod"});
  insert({.id = "d",
          .started_at = "2026-01-04T00:00:00.000Z",
          .status = "completed",
          .destination_profile_name = "C:\\backup"});
  insert({.id = "e",
          .started_at = "2026-01-05T00:00:00.000Z",
          .status = "cancelled",
          .source_database = "shopxprod"});

  EXPECT_EQ(history_ids({}), (std::vector<std::string>{"e", "d", "b", "c", "a"}));
  EXPECT_EQ(history_ids({.status = OperationStatus::completed}),
            (std::vector<std::string>{"d", "c", "a"}));
  struct Case {
    const char* search;
    std::vector<std::string> ids;
  };
  // The search looks in both database names and both profile names: "shop" finds a and e by their
  // source and b by its destination. A "%" is literal as well; taken as a wildcard it would return
  // all five rows instead of c alone.
  for (const auto& c : {
           Case{"shop", {"e", "b", "a"}},
           Case{"  SHOP_  ", {"b", "a"}},  // "_" is literal, case is ignored
           Case{"shop_prod", {"a"}},
           Case{"100%", {"c"}},
           Case{"0% p", {"c"}},
           Case{"%", {"c"}},
           Case{"C:\\backup", {"d"}},  // a backslash matches itself
           Case{"\\", {"d"}},
           Case{"   ", {"e", "d", "b", "c", "a"}},  // only spaces: no search
           Case{"nothing", {}},
       }) {
    EXPECT_EQ(history_ids({.search = c.search}), c.ids) << c.search;
  }
  // Both conditions must hold. "prod" also occurs in e's "shopxprod", but e was cancelled and
  // drops out.
  EXPECT_EQ(history_ids({.status = OperationStatus::completed, .search = "prod"}),
            (std::vector<std::string>{"c", "a"}));
}

TEST_F(OperationRowsTest, HistoryLimitDefaultsTo500AndIsCappedAt5000) {
  // One transaction around all the inserts saves SQLite a commit for each of the 5001 rows.
  exec("BEGIN");
  // One row more than the cap, so that a limit of 5000 has something to cut off.
  for (int i = 0; i < 5001; ++i) {
    char started[32];
    // Each row starts one millisecond after the one before: i = 1234 gives 00:00:01.234 and i =
    // 5000 gives 00:00:05.000. That makes op5000 the newest, first in every list that is not
    // empty.
    std::snprintf(started, sizeof started, "2026-01-01T00:00:%02d.%03dZ", i / 1000, i % 1000);
    insert({.id = "op" + std::to_string(i), .started_at = started});
  }
  exec("COMMIT");
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t count;
  };
  // A limit above the cap is lowered to it without an error. Zero is a real limit and gives no
  // rows; only a missing limit means 500.
  for (const auto& c :
       {Case{std::nullopt, 500}, Case{10000, 5000}, Case{5000, 5000}, Case{7, 7}, Case{0, 0}}) {
    const auto ids = history_ids({.limit = c.limit});
    EXPECT_EQ(ids.size(), c.count);
    if (!ids.empty()) EXPECT_EQ(ids.front(), "op5000");
  }
}

// Whether an operation is finished is judged by the stored text. "weird" would be read as failed,
// yet the purge keeps it, as it keeps the old pending one.
TEST_F(OperationRowsTest, PurgeDeletesOnlyOldFinishedOperationsWithTheirLogs) {
  const auto now = system_clock::now();
  insert(
      {.id = "old_done", .started_at = format_timestamp(now - hours(48)), .status = "completed"});
  insert({.id = "old_odd", .started_at = format_timestamp(now - hours(48)), .status = "weird"});
  insert(
      {.id = "old_pending", .started_at = format_timestamp(now - hours(48)), .status = "pending"});
  insert(
      {.id = "recent_failed", .started_at = format_timestamp(now - hours(1)), .status = "failed"});
  ASSERT_TRUE(insert_log_line(*db_, "old_done", "t", LogLevel::info, "line").ok());

  // Zero days means that history is kept for good, not that everything older than now goes.
  auto kept_all = purge_history(*db_, 0);
  ASSERT_TRUE(kept_all.ok());
  EXPECT_EQ(*kept_all, 0);
  EXPECT_EQ(history_ids({}).size(), 4u);

  auto purged = purge_history(*db_, 1);
  ASSERT_TRUE(purged.ok()) << purged.error().message;
  EXPECT_EQ(*purged, 1);
  // old_odd and old_pending have the same start time, so their places depend on how ties are
  // settled. Order by id and order of insertion agree here.
  EXPECT_EQ(history_ids({}), (std::vector<std::string>{"recent_failed", "old_odd", "old_pending"}));
  auto connection = db_->lock();
  auto logs = prepare(connection, "SELECT count(*) AS n FROM operation_logs");
  ASSERT_TRUE(*logs->step());
  EXPECT_EQ(*logs->integer("n"), 0);
}

TEST_F(OperationRowsTest, RetentionBeyondTheCalendarDeletesNothing) {
  insert({.id = "ancient", .started_at = "0001-01-01T00:00:00.000Z", .status = "completed"});
  insert({.id = "colonial", .started_at = "1700-01-01T00:00:00.000Z", .status = "completed"});
  // A 64-bit clock counting nanoseconds reaches back to 1677. Both retentions, the smaller being
  // 146400 days or about 400 years, lie beyond that; a cutoff that wrapped round could land in the
  // future and delete everything.
  for (std::uint32_t days : {UINT32_MAX, 400u * 366u}) {
    auto purged = purge_history(*db_, days);
    ASSERT_TRUE(purged.ok());
    EXPECT_EQ(*purged, 0) << days;
  }
  // Three centuries back still lies inside the clock's range and finds the older row.
  auto purged = purge_history(*db_, 300u * 365u);
  ASSERT_TRUE(purged.ok());
  EXPECT_EQ(*purged, 2);
}

}  // namespace
}  // namespace tarnwell
