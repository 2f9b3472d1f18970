// The history commands through tarnwell-harness on a store seeded with operations and log
// lines before the application starts.
#include "harness_client.h"
#include "harness_home.h"
#include "operation_rows.h"
#include "storage/sqlite.h"
#include "test_env.h"
#include "util/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace tarnwell::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Tests first seed rows through db_, then call start() and talk to the application. What is left
// in the store is checked after the process has ended.
class HistoryCommandsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so tests can use db_ without
  // checking it.
  void SetUp() override {
    db_ = open_harness_store(home_);
    ASSERT_TRUE(db_);
  }

  // The seeded rows are written before the harness starts; the harness opens its own
  // connection, so ours is closed first.
  std::unique_ptr<HarnessProcess> start() {
    // From here on db_ is null, so seeding has to be finished and no connection lock may still be
    // held. Later writes open the store anew, as add_running_row does.
    db_.reset();
    return std::make_unique<HarnessProcess>(harness_env(home_),
                                            std::vector<std::string>{"--test-commands"});
  }

  // An importing operation with one log line, written once start-up (and its recovery) is
  // over, and put into the running map.
  void add_running_row(HarnessProcess& harness, const std::string& id) {
    // Waits for start-up. A row written earlier would be found by the recovery and marked
    // interrupted. The ASSERTs here leave just this helper; the calling test goes on.
    ASSERT_TRUE(harness.call("get_settings")["ok"]);
    auto db = open_harness_store(home_);
    ASSERT_TRUE(db);
    insert_operation_row(*db, {.id = id, .status = "importing", .stage = "importing"});
    insert_log_row(*db, id, "2026-03-01T10:00:00.000Z", "info", "Importing");
    // The row's status alone does not make the operation running for the application; this call
    // registers the id with the live process.
    ASSERT_EQ(harness.call("harness_fake_running", {{"id", id}})["ok"], true);
  }

  // The fake running operation holds the exit back until quitting is confirmed; the
  // application may leave before it answers.
  static void quit(HarnessProcess& harness) {
    // Tests that used add_running_row end this way. The others call finish() directly, as nothing
    // holds their exit back.
    harness.send("confirm_quit");
    EXPECT_EQ(harness.finish(), 0);
  }

  // Log lines in the store once the harness has ended; -1 when they cannot be counted.
  std::int64_t stored_log_lines(const std::string& condition) {
    // The condition is pasted into the statement as SQL text, so string values in it need their
    // own quotes. Because failure gives -1, a store that cannot be read never passes for one with
    // 0 lines.
    auto db = open_harness_store(home_);
    if (!db) return -1;
    auto connection = db->lock();
    auto count = prepare(connection, "SELECT COUNT(*) AS n FROM operation_logs WHERE " + condition);
    if (!count || !count->step().value_or(false)) return -1;
    return count->integer("n").value_or(-1);
  }

  // Times relative to now keep seeded rows inside the retention period, so the purge at start-up
  // leaves them alone. A larger number means an older row.
  static std::string minutes_ago(int minutes) {
    return format_timestamp(std::chrono::system_clock::now() - std::chrono::minutes(minutes));
  }

  // Keeps the order of the answer, which the callers compare. It uses EXPECT because ASSERT cannot
  // be used in a function that returns a value.
  static std::vector<std::string> ids(const json& answer) {
    std::vector<std::string> found;
    EXPECT_TRUE(answer["ok"]) << answer.dump();
    for (const auto& op : answer["value"]) found.push_back(op["id"]);
    return found;
  }

  // Declared before db_ and therefore destroyed after it, so an open database is closed before its
  // folder object goes.
  TempDir home_;
  std::shared_ptr<Database> db_;
};

TEST_F(HistoryCommandsTest, ListHistoryLimitsNewestFirst) {
  {
    auto connection = db_->lock();
    // One transaction around all the inserts spares SQLite a commit per row. The lock is given
    // back at the end of the block, as insert_operation_row takes the database and not this
    // connection.
    ASSERT_TRUE(prepare(connection, "BEGIN").value().execute());
  }
  // 5010 rows, op-0 the newest.
  for (int i = 0; i < 5010; ++i) {
    // op-0 started 1 minute ago and op-5009 5010 minutes ago, about three and a half days, so a
    // higher number is an older row.
    insert_operation_row(*db_, {.id = fmt::format("op-{}", i), .started_at = minutes_ago(i + 1)});
  }
  {
    auto connection = db_->lock();
    // Must come before start(): closing the database with the transaction still open would roll
    // all the rows back.
    ASSERT_TRUE(prepare(connection, "COMMIT").value().execute());
  }
  auto harness = start();
  // No filter, a null filter and an empty one mean the same: the default limit of 500, which gives
  // op-0 to op-499.
  for (const json& args :
       {json::object(), json({{"filter", nullptr}}), json({{"filter", json::object()}})}) {
    auto list = ids(harness->call("list_history", args));
    ASSERT_EQ(list.size(), 500u) << args.dump();
    EXPECT_EQ(list.front(), "op-0");
    EXPECT_EQ(list.back(), "op-499");
  }
  // Zero is a real limit and gives an empty list; it does not fall back to the default.
  EXPECT_TRUE(ids(harness->call("list_history", {{"filter", {{"limit", 0}}}})).empty());
  // A limit above the maximum is lowered to 5000, not refused. The 5010 seeded rows are ten more
  // than that, so the cut shows: op-4999 is the last one listed.
  auto capped = ids(harness->call("list_history", {{"filter", {{"limit", 100000}}}}));
  ASSERT_EQ(capped.size(), 5000u);
  EXPECT_EQ(capped.back(), "op-4999");
  EXPECT_EQ(harness->finish(), 0);
}

TEST_F(HistoryCommandsTest, ListHistorySearchesStatusAndRefusedFilters) {
  struct Seed {
    const char* id;
    const char* status;
    const char* source_database;
    const char* destination_profile_name;
    int minutes;
  } seeds[] = {
      {"sales50", "completed", "sales_50%", "Local", 1},
      {"sales500", "interrupted", "sales_500", "Local", 2},
      {"ab", "interrupted", "a_b", "Local", 3},
      {"axb", "failed", "axb", "Local", 4},
      {"prod", "interrupted", "inventory", "prod-eu", 5},
      {"slash", "completed", "back\\slash", "Local", 6},
      {"same1", "cancelled", "tie", "Local", 7},
      {"same2", "cancelled", "tie", "Local", 7},
  };
  for (const auto& s : seeds) {
    insert_operation_row(*db_, {.id = s.id,
                                .status = s.status,
                                .started_at = minutes_ago(s.minutes),
                                .source_database = s.source_database,
                                .destination_profile_name = s.destination_profile_name});
  }
  auto harness = start();
  using Ids = std::vector<std::string>;
  // Newest first, the order of the seeds' minutes. Expected lists below must keep this order too.
  const Ids all = {"sales50", "sales500", "ab", "axb", "prod", "slash", "same1", "same2"};
  // A blank search is no search, and blanks around a word are dropped, so " prod " finds prod-eu.
  // Case does not count. Status and search must both match: "a" with interrupted gives sales500
  // and ab, while axb has the letter but failed.
  struct Case {
    json filter;
    Ids expected;
  } cases[] = {
      {{{"search", "   "}}, all},
      {{{"search", " prod "}}, {"prod"}},
      {{{"search", "50%"}}, {"sales50"}},
      {{{"search", "a_b"}}, {"ab"}},
      {{{"search", "SALES"}}, {"sales50", "sales500"}},
      {{{"search", "k\\s"}}, {"slash"}},
      {{{"status", "interrupted"}, {"search", "a"}}, {"sales500", "ab"}},
      {{{"status", "cancelled"}}, {"same1", "same2"}},
  };
  for (const auto& c : cases) {
    auto found = ids(harness->call("list_history", {{"filter", c.filter}}));
    // The two oldest share their started_at and come in the store's order, not ours to fix.
    auto tie = std::find_if(found.begin(), found.end(),
                            [](const std::string& id) { return id.starts_with("same"); });
    // Both same rows are the oldest and so stand last, which lets sorting from the first of them
    // leave the rest untouched. Where neither was found the range is empty.
    std::sort(tie, found.end());
    EXPECT_EQ(found, c.expected) << c.filter.dump();
  }

  // These fail while the arguments are read, so the error is a plain string without a code. -1 is
  // an integer outside u32 and gives "invalid value"; 1.5 is not an integer at all and gives
  // "invalid type".
  struct Refused {
    json filter;
    const char* text;
  } refused[] = {
      {{{"status", "bogus"}},
       "invalid args `filter` for command `list_history`: unknown variant, expected one "
       "of `pending`, `validating`, `exporting`, `verifying`, `importing`, `completed`, `failed`, "
       "`cancelled`, `interrupted`"},
      {{{"limit", -1}},
       "invalid args `filter` for command `list_history`: invalid value: integer, expected u32"},
      {{{"limit", 1.5}},
       "invalid args `filter` for command `list_history`: invalid type: floating point, "
       "expected u32"},
      {{{"search", 7}},
       "invalid args `filter` for command `list_history`: invalid type: integer, expected a "
       "string"},
  };
  for (const auto& r : refused) {
    json answer = harness->call("list_history", {{"filter", r.filter}});
    EXPECT_EQ(answer["ok"], false) << r.filter.dump();
    EXPECT_EQ(answer["error"], r.text) << r.filter.dump();
  }
  EXPECT_EQ(harness->finish(), 0);
}

TEST_F(HistoryCommandsTest, GetOperationWithAndWithoutLogLines) {
  insert_operation_row(*db_, {.id = "with-logs", .status = "failed", .stage = "importing"});
  insert_operation_row(*db_, {.id = "no-logs"});
  insert_log_row(*db_, "with-logs", "2026-03-01T10:00:00.000Z", "info", "Connecting");
  // This line is stored as debug but is expected back as info in the array below.
  insert_log_row(*db_, "with-logs", "2026-03-01T10:00:01.000Z", "debug", "a debug line");
  insert_log_row(*db_, "with-logs", "2026-03-01T10:00:02.000Z", "warn", "slow");
  insert_log_row(*db_, "with-logs", "2026-03-01T10:00:03.000Z", "error", "Import failed");
  auto harness = start();

  json detail = harness->call("get_operation", {{"operationId", "with-logs"}});
  ASSERT_TRUE(detail["ok"]) << detail.dump();
  EXPECT_EQ(detail["value"]["operation"]["id"], "with-logs");
  EXPECT_EQ(detail["value"]["operation"]["stage"], "importing");
  // A failed operation is offered for retry; the flag is part of the answer, next to the stored
  // fields.
  EXPECT_EQ(detail["value"]["operation"]["retryable"], true);
  // Comparing the whole array pins the order of the lines and their exact keys, so an additional
  // field in a log line would fail here.
  EXPECT_EQ(detail["value"]["logs"], json::parse(R"([
              {"timestamp":"2026-03-01T10:00:00.000Z","level":"info","message":"Connecting"},
              {"timestamp":"2026-03-01T10:00:01.000Z","level":"info","message":"a debug line"},
              {"timestamp":"2026-03-01T10:00:02.000Z","level":"warn","message":"slow"},
              {"timestamp":"2026-03-01T10:00:03.000Z","level":"error","message":"Import failed"}
            ])"));

  json empty = harness->call("get_operation", {{"operationId", "no-logs"}});
  ASSERT_TRUE(empty["ok"]) << empty.dump();
  // An operation without log lines answers with an empty array, not with null.
  EXPECT_EQ(empty["value"]["logs"], json::array());

  EXPECT_EQ(harness->call("get_operation", {{"operationId", "nobody"}})["error"],
            json({{"code", "not_found"}, {"message", "Clone operation not found"}}));
  EXPECT_EQ(harness->finish(), 0);
}

TEST_F(HistoryCommandsTest, DeleteOperationRefusesRunningAndTakesLogLines) {
  insert_operation_row(*db_, {.id = "done"});
  insert_log_row(*db_, "done", "2026-03-01T10:00:00.000Z", "info", "Done");
  auto harness = start();
  // Added after the start, so that the operation is still importing and registered as running when
  // the delete is tried.
  add_running_row(*harness, "running");
  ASSERT_EQ(harness->call("harness_fake_running", {{"id", "running"}})["ok"], true);

  EXPECT_EQ(harness->call("delete_operation", {{"operationId", "running"}})["error"],
            json({{"code", "validation"}, {"message", "A running operation cannot be deleted"}}));
  // The refusal must come before anything is removed: both the operation and its log line are
  // still there.
  json kept = harness->call("get_operation", {{"operationId", "running"}});
  ASSERT_TRUE(kept["ok"]) << kept.dump();
  EXPECT_EQ(kept["value"]["logs"].size(), 1u);

  // Deleting an id that does not exist succeeds just like a real delete, so repeating a delete is
  // harmless.
  for (const char* id : {"nobody", "done"}) {
    json deleted = harness->call("delete_operation", {{"operationId", id}});
    EXPECT_EQ(deleted["ok"], true) << deleted.dump();
    // contains() has to come first, because reading a missing key of a non-const json value adds
    // it as null and the check would pass.
    EXPECT_TRUE(deleted.contains("value") && deleted["value"].is_null()) << deleted.dump();
  }
  EXPECT_EQ(harness->call("get_operation", {{"operationId", "done"}})["error"]["code"],
            "not_found");
  quit(*harness);
  // Counted directly in the store: get_operation answers not_found for a deleted id and could not
  // show log lines left behind.
  EXPECT_EQ(stored_log_lines("operation_id = 'done'"), 0);
  EXPECT_EQ(stored_log_lines("operation_id = 'running'"), 1);
}

TEST_F(HistoryCommandsTest, ClearHistoryKeepsUnfinishedRows) {
  insert_operation_row(*db_, {.id = "c1"});
  insert_operation_row(*db_, {.id = "c2"});
  insert_operation_row(*db_, {.id = "f1", .status = "failed", .stage = "exporting"});
  insert_log_row(*db_, "c1", "2026-03-01T10:00:00.000Z", "info", "Done");
  auto harness = start();
  add_running_row(*harness, "i1");
  // Counts the operations c1, c2 and f1. The log line that goes with c1 is not counted, and i1
  // stays because it is still importing.
  EXPECT_EQ(harness->call("clear_history")["value"], 3);
  EXPECT_EQ(ids(harness->call("list_history")), std::vector<std::string>{"i1"});
  quit(*harness);
  // The condition takes in lines of whatever other operation, so leftovers under an unexpected id
  // would show as well.
  EXPECT_EQ(stored_log_lines("operation_id <> 'i1'"), 0);
  EXPECT_EQ(stored_log_lines("operation_id = 'i1'"), 1);
}

TEST_F(HistoryCommandsTest, RetryRequestOfFinishedUnsuccessfulOperations) {
  const std::string stored =
      R"({"sourceProfileId":"p-src","sourceDatabase":"sales","destinationProfileId":"p-dst",)"
      R"("destinationDatabase":"sales_copy","backupDestination":true})";
  insert_operation_row(*db_, {.id = "done"});
  // Seeded as interrupted already, so the recovery at start-up has nothing to change in it.
  insert_operation_row(
      *db_, {.id = "cut", .status = "interrupted", .stage = "importing", .request_json = stored});
  // The two bad requests fail differently: "{not json" cannot be parsed, while "{}" parses but
  // lacks the fields a request needs. Both must end in the same kind of error.
  insert_operation_row(*db_, {.id = "broken", .status = "failed", .request_json = "{not json"});
  insert_operation_row(*db_, {.id = "short", .status = "cancelled", .request_json = "{}"});
  auto harness = start();

  EXPECT_EQ(harness->call("retry_request", {{"operationId", "done"}})["error"],
            json({{"code", "validation"},
                  {"message", "Only finished, unsuccessful operations can be retried"}}));
  json retried = harness->call("retry_request", {{"operationId", "cut"}});
  ASSERT_TRUE(retried["ok"]) << retried.dump();
  // Compared as parsed values, so key order and spacing do not matter, but a key added to the
  // stored request would.
  EXPECT_EQ(retried["value"], json::parse(stored));
  EXPECT_EQ(harness->call("retry_request", {{"operationId", "nobody"}})["error"],
            json({{"code", "not_found"}, {"message", "Clone operation not found"}}));
  for (const char* id : {"broken", "short"}) {
    json failed = harness->call("retry_request", {{"operationId", id}});
    EXPECT_EQ(failed["error"]["code"], "internal") << id;
    // rfind with position 0 tests the start of the text only; what follows the prefix is left
    // open.
    EXPECT_EQ(failed["error"]["message"].get<std::string>().rfind("Serialization error: ", 0), 0u)
        << failed.dump();
  }
  EXPECT_EQ(harness->finish(), 0);
}

}  // namespace
}  // namespace tarnwell::testing
