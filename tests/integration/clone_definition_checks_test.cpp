// Source definitions that the real dump tool or the destination server would not carry over,
// against the real servers and mariadb-dump: the plan refuses what would fail after the export
// or after a partial fill, naming each object, and warns of events that have ended; a warned
// clone completes, and a failed one lists only the objects it really made, in whole sentences.
#include "models/operation.h"
#include "services/clone/plan_store.h"
#include "services/clone/planner.h"
#include "services/clone/start.h"
#include "services/mysql/mysql_inspector.h"

#include "clone_rig.h"
#include "clone_servers_fixture.h"
#include "mysql_fixture.h"
#include "private_mariadb.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

using Server = testing::CloneServer;
using testing::check_ids;
using testing::error_text;
using testing::find_check;
using testing::rows_of;

// Events made with the server's clock a day back: their times have passed by now, which the
// server only allows for an event made before them.
const std::vector<std::string> kEndedEvents = {
    "SET timestamp = UNIX_TIMESTAMP() - 86400",
    "CREATE EVENT e_at ON SCHEDULE AT CURRENT_TIMESTAMP + INTERVAL 1 HOUR ON COMPLETION NOT "
    "PRESERVE DO SELECT 1",
    "CREATE EVENT e_ends ON SCHEDULE EVERY 1 HOUR ENDS CURRENT_TIMESTAMP + INTERVAL 2 HOUR ON "
    "COMPLETION NOT PRESERVE DISABLE DO SELECT 1",
    // Kept on completion, or not ended yet: these arrive.
    "CREATE EVENT e_kept ON SCHEDULE AT CURRENT_TIMESTAMP + INTERVAL 1 HOUR ON COMPLETION "
    "PRESERVE DISABLE DO SELECT 1",
    "CREATE EVENT e_live ON SCHEDULE EVERY 1 HOUR ENDS CURRENT_TIMESTAMP + INTERVAL 3 DAY ON "
    "COMPLETION NOT PRESERVE DISABLE DO SELECT 1",
    "SET timestamp = DEFAULT",
    // Its AT time, in a zone of its own, is an hour ahead of the server's clock.
    "SET time_zone = '+05:00'",
    "CREATE EVENT e_zone ON SCHEDULE AT CURRENT_TIMESTAMP + INTERVAL 1 HOUR ON COMPLETION NOT "
    "PRESERVE DISABLE DO SELECT 1",
    "SET time_zone = DEFAULT",
};

class DefinitionChecksTest : public testing::CloneServersFixture {
 public:
  DefinitionChecksTest() : CloneServersFixture("tw_dc_") {}

  ClonePlan validate(const ConnectionProfile& source, const std::string& source_db,
                     const std::string& destination_db) {
    auto plan = plan_clone(*rig_->engine,
                           CloneRequest{source.id, source_db, source.id, destination_db, false});
    EXPECT_TRUE(plan.ok()) << plan.error().message;
    return plan.ok() ? std::move(*plan) : ClonePlan{};
  }

  bool database_exists(const std::string& db) {
    auto admin = testing::clone_server_admin(Server::plain);
    return rows_of(admin, fmt::format("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                                      "SCHEMA_NAME = '{}'",
                                      db)) == std::vector<std::string>{"1|"};
  }

  std::vector<std::string> events_of(const std::string& db) {
    auto admin = testing::clone_server_admin(Server::plain);
    return rows_of(admin, fmt::format("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE "
                                      "EVENT_SCHEMA = '{}' ORDER BY EVENT_NAME",
                                      db));
  }
};

// Each case holds what would fail late; the plan refuses it with one failed mandatory check
// naming every object, no clone can start from it, and the same source run past the plan
// fails as the check says. Look-alikes beside each case are not named.
TEST_F(DefinitionChecksTest, WhatTheImportWouldFailOnIsRefusedByThePlan) {
  const auto source = profile("src", Server::plain);
  struct Case {
    std::string name;
    std::vector<std::string> sql;
    std::string id;
    std::vector<std::string> details;
    std::vector<std::string> named;  // what the message names, when not the details
    std::string run_failure;         // part of the error of a run past the plan
  };
  const std::vector<Case> cases = {
      {"a CHECK OPTION over a view the export makes later",
       {"CREATE TABLE t (id INT PRIMARY KEY, a INT)", "INSERT INTO t VALUES (1, 1)",
        "CREATE VIEW zz AS SELECT id, a FROM t",
        "CREATE VIEW aa AS SELECT id, a FROM zz WHERE a < 10 WITH CHECK OPTION",
        // Through a view made before it, which itself reads the later one.
        "CREATE VIEW p AS SELECT id, a FROM zz",
        "CREATE VIEW q AS SELECT id, a FROM p WITH LOCAL CHECK OPTION",
        // Through a view that sorts before it, made before the one that view reads.
        "CREATE VIEW kc AS SELECT id, a FROM t", "CREATE VIEW kb AS SELECT id, a FROM kc",
        "CREATE VIEW km AS SELECT t.id, t.a FROM t JOIN kb ON kb.id = t.id WITH CHECK OPTION",
        // Upper case sorts before lower case.
        "CREATE VIEW ab AS SELECT id, a FROM t",
        "CREATE VIEW `Zb` AS SELECT id, a FROM ab WITH CHECK OPTION",
        // Over a view made before it: re-created as it is.
        "CREATE VIEW c AS SELECT id, a FROM t WITH CHECK OPTION",
        "CREATE VIEW d AS SELECT id, a FROM c WITH CHECK OPTION"},
       "view_check_order",
       {"`Zb` WITH CASCADED CHECK OPTION reads `ab`", "`aa` WITH CASCADED CHECK OPTION reads `zz`",
        "`km` WITH CASCADED CHECK OPTION reads `kc` through `kb`",
        "`q` WITH LOCAL CHECK OPTION reads `zz` through `p`"},
       {"`Zb`, `aa`, `km` and `q`"},
       "MySQL error 1368"},
      {"views that no longer resolve",
       {"CREATE TABLE t (id INT PRIMARY KEY, b INT)", "CREATE TABLE gone (x INT)",
        "CREATE FUNCTION plus(x INT) RETURNS INT DETERMINISTIC RETURN x + 1",
        "CREATE VIEW v_table AS SELECT x FROM gone", "CREATE VIEW v_column AS SELECT id, b FROM t",
        "CREATE VIEW v_function AS SELECT plus(id) AS y FROM t",
        "CREATE VIEW v_view AS SELECT x FROM v_table", "CREATE VIEW v_fine AS SELECT id FROM t",
        "DROP TABLE gone", "ALTER TABLE t DROP COLUMN b", "DROP FUNCTION plus"},
       "broken_views",
       {"`v_column`", "`v_function`", "`v_table`", "`v_view`"},
       {},
       "mysqldump failed"},
      {"an event's non-ASCII name made over a connection that is not UTF-8",
       {"SET NAMES cp1251",
        // руут
        "CREATE EVENT `\xF0\xF3\xF3\xF2` ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1"},
       "non_utf8_names",
       {"event `руут` (cp1251)"},
       {},
       "another character set"},
      {"foreign keys the destination cannot tie to an index",
       {"SET foreign_key_checks = 0",
        "CREATE TABLE z_type (id INT PRIMARY KEY, pid BIGINT, FOREIGN KEY (pid) REFERENCES "
        "a_type (id))",
        "CREATE TABLE a_type (id INT PRIMARY KEY)", "INSERT INTO a_type VALUES (1)",
        "CREATE TABLE z_charset (id INT PRIMARY KEY, code VARCHAR(10) CHARACTER SET latin1, "
        "CONSTRAINT by_code FOREIGN KEY (code) REFERENCES a_charset (code))",
        "CREATE TABLE a_charset (code VARCHAR(10) CHARACTER SET utf8mb4 PRIMARY KEY)",
        "CREATE TABLE z_index (id INT PRIMARY KEY, v INT, FOREIGN KEY (v) REFERENCES a_index "
        "(v))",
        "CREATE TABLE a_index (id INT PRIMARY KEY, v INT)"},
       "foreign_key_mismatch",
       {"`z_charset`.`by_code` → `a_charset`", "`z_index`.`z_index_ibfk_1` → `a_index`",
        "`z_type`.`z_type_ibfk_1` → `a_type`"},
       {},
       "errno: 150"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source_db = source_database("tw_dc_src", c.sql);
    const auto destination_db = database("tw_dc_dst");
    const auto plan = validate(source, source_db, destination_db);
    const ValidationCheck* check = find_check(plan, c.id);
    if (check == nullptr) {
      ADD_FAILURE() << "no " << c.id << " among " << check_ids(plan);
      continue;
    }
    EXPECT_EQ(check->status, CheckStatus::failed);
    EXPECT_TRUE(check->mandatory);
    EXPECT_EQ(check->details, c.details);
    for (const auto& item : c.named.empty() ? c.details : c.named) {
      EXPECT_NE(check->message.find(item), std::string::npos) << check->message;
    }
    EXPECT_FALSE(plan.can_proceed);
    auto started = start_clone(rig_->engine, plan.plan_id, std::nullopt);
    EXPECT_FALSE(started.ok());
    EXPECT_FALSE(database_exists(destination_db));

    // Past the plan, the run fails on the same objects.
    auto unchecked = rig_->plan(source, source_db, source, destination_db);
    ASSERT_TRUE(unchecked.ok()) << unchecked.error().message;
    const Status outcome = rig_->run(*unchecked).status;
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(error_text(outcome).find(c.run_failure), std::string::npos) << error_text(outcome);
    auto admin = testing::clone_server_admin(Server::plain);
    testing::run_sql(admin, {fmt::format("DROP DATABASE IF EXISTS `{}`", destination_db)});
  }
}

// What only looks like those cases passes the plan without any of its checks and clones: views
// WITH CHECK OPTION over views made before them, or naming a later one in a literal; keys made
// before the table they reference, to a table that is not there, or to columns that differ only
// in length or precision; ASCII names over any connection and names made over UTF-8.
TEST_F(DefinitionChecksTest, LookAlikesPassThePlanAndClone) {
  const auto source = profile("src", Server::plain);
  const auto source_db = source_database(
      "tw_dc_like",
      {"CREATE TABLE t (id INT PRIMARY KEY, a INT, q INT)", "INSERT INTO t VALUES (1, 1, 1)",
       "CREATE VIEW c AS SELECT id, a FROM t WITH CHECK OPTION",
       "CREATE VIEW d AS SELECT id, a FROM c WITH CHECK OPTION",
       "CREATE VIEW zz AS SELECT id, a FROM t",
       // Views that sort later read only by a subquery, a derived table or a WITH query, also
       // through a view made before them: the server does not weigh those.
       "CREATE TABLE u (id INT PRIMARY KEY)", "CREATE VIEW v_zz AS SELECT id FROM u",
       "CREATE VIEW v_c AS SELECT id, q FROM t WHERE id IN (SELECT id FROM v_zz) WITH CHECK "
       "OPTION",
       "CREATE VIEW e_sel AS SELECT id, a, (SELECT MAX(id) FROM v_zz) AS mx FROM t WITH CHECK "
       "OPTION",
       "CREATE VIEW e_derived AS SELECT id, a FROM (SELECT id, a FROM zz) s WITH CHECK OPTION",
       "CREATE VIEW e_with AS WITH s AS (SELECT id, a FROM zz) SELECT id, a FROM s WITH CHECK "
       "OPTION",
       "CREATE VIEW k_b AS SELECT id, q FROM t WHERE EXISTS (SELECT 1 FROM v_zz WHERE v_zz.id = "
       "t.id)",
       "CREATE VIEW k_m AS SELECT id, q FROM k_b WITH LOCAL CHECK OPTION",
       "SET @m = CONCAT('CREATE VIEW m AS SELECT id, a, ''zz'' AS `zz` FROM t WHERE a <> ''`', "
       "DATABASE(), '`.`zz`'' WITH CHECK OPTION')",
       "PREPARE make_m FROM @m", "EXECUTE make_m", "SET foreign_key_checks = 0",
       "CREATE TABLE b_first (id INT PRIMARY KEY, pid BIGINT, FOREIGN KEY (pid) REFERENCES "
       "y_later (id))",
       "CREATE TABLE y_later (id INT PRIMARY KEY)",
       "CREATE TABLE z_missing (id INT PRIMARY KEY, pid INT, FOREIGN KEY (pid) REFERENCES "
       "nowhere (id))",
       "SET foreign_key_checks = 1", "CREATE TABLE a_length (code VARCHAR(30) PRIMARY KEY)",
       "CREATE TABLE z_length (code VARCHAR(5), FOREIGN KEY (code) REFERENCES a_length (code))",
       "CREATE TABLE a_decimal (id DECIMAL(12, 2) PRIMARY KEY)",
       "CREATE TABLE z_decimal (id DECIMAL(10, 2), FOREIGN KEY (id) REFERENCES a_decimal (id))",
       "SET NAMES latin1",
       "CREATE EVENT plain ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 'pr\xFC"
       "f'",
       // Views, routines and triggers the dump writes in their own client character set.
       "CREATE PROCEDURE `pr\xFC"
       "f`() SELECT 1",
       "SET NAMES cp1251",
       // вид, триг
       "CREATE VIEW `\xE2\xE8\xE4` AS SELECT 1 AS x",
       "CREATE TRIGGER `\xF2\xF0\xE8\xE3` BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 1",
       "SET NAMES utf8mb3",
       "CREATE FUNCTION `f\xC3\xBC"
       "nf`() RETURNS INT RETURN 5",
       "CREATE EVENT `\xC3\xA9v` ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1"});
  const auto destination_db = database("tw_dc_liked");
  const auto plan = validate(source, source_db, destination_db);
  for (const char* id : {"view_check_order", "broken_views", "non_utf8_names",
                         "foreign_key_mismatch", "events_ended"}) {
    EXPECT_EQ(find_check(plan, id), nullptr) << id;
  }
  ASSERT_TRUE(plan.can_proceed) << check_ids(plan);
  auto stored = copy_fresh_plan(rig_->engine->plans, plan.plan_id);
  ASSERT_TRUE(stored.ok());
  const Status outcome = rig_->run(*stored).status;
  ASSERT_TRUE(outcome.ok()) << error_text(outcome) << rig_->sink->all_logs();
  // Every view arrives as it was, CHECK OPTION and all (but `m`, whose literal names the source).
  auto admin = testing::clone_server_admin(Server::plain);
  const auto views_of = [&](const std::string& db) {
    return rows_of(admin, fmt::format("SELECT TABLE_NAME, CHECK_OPTION, IS_UPDATABLE, "
                                      "REPLACE(VIEW_DEFINITION, '`{0}`.', '') FROM "
                                      "information_schema.VIEWS WHERE TABLE_SCHEMA = '{0}' AND "
                                      "TABLE_NAME <> 'm' ORDER BY TABLE_NAME",
                                      db));
  };
  const auto arrived = views_of(destination_db);
  EXPECT_EQ(arrived, views_of(source_db));
  EXPECT_NE(std::find(arrived.begin(), arrived.end(),
                      "v_c|CASCADED|YES|select `t`.`id` AS `id`,`t`.`q` AS `q` from `t` where "
                      "`t`.`id` in (select `v_zz`.`id` from `v_zz`)|"),
            arrived.end());
}

// Once its server has loaded them again after a restart, a key to string columns of another
// character set or collation is tied to the referenced table's index in the catalogue, and the
// destination still refuses it.
TEST_F(DefinitionChecksTest, KeysToStringsOfAnotherCollationAreRefusedAfterARestart) {
  testing::PrivateMariadb server(kUser + "_r");
  ASSERT_TRUE(server.running()) << server.failure();
  const std::string source_db = "tw_dc_restart";
  {
    auto admin = connect_mysql(server.target());
    ASSERT_TRUE(admin.ok()) << admin.error().message;
    testing::run_sql(
        *admin,
        {fmt::format("CREATE DATABASE {}", source_db), fmt::format("USE {}", source_db),
         "SET foreign_key_checks = 0",
         "CREATE TABLE z_charset (id INT PRIMARY KEY, code VARCHAR(10) CHARACTER SET latin1, "
         "CONSTRAINT by_code FOREIGN KEY (code) REFERENCES a_charset (code))",
         "CREATE TABLE a_charset (code VARCHAR(10) CHARACTER SET utf8mb4 PRIMARY KEY)",
         "CREATE TABLE z_collation (id INT PRIMARY KEY, code VARCHAR(10) COLLATE utf8mb4_bin, "
         "FOREIGN KEY (code) REFERENCES a_collation (code))",
         "CREATE TABLE a_collation (code VARCHAR(10) COLLATE utf8mb4_general_ci PRIMARY KEY)",
         // Same collation, other length; or ENUMs, kept as numbers: re-created.
         "CREATE TABLE z_enum (id INT PRIMARY KEY, c ENUM('a', 'b') COLLATE utf8mb4_bin, "
         "FOREIGN KEY (c) REFERENCES a_enum (c))",
         "CREATE TABLE a_enum (c ENUM('a', 'b') COLLATE utf8mb4_general_ci PRIMARY KEY)",
         "CREATE TABLE z_same (id INT PRIMARY KEY, code VARCHAR(4) COLLATE utf8mb4_bin, FOREIGN "
         "KEY (code) REFERENCES a_same (code))",
         "CREATE TABLE a_same (code VARCHAR(10) COLLATE utf8mb4_bin PRIMARY KEY)"});
  }
  ASSERT_TRUE(server.restart()) << server.failure();
  auto admin = connect_mysql(server.target());
  ASSERT_TRUE(admin.ok()) << admin.error().message;
  EXPECT_EQ(rows_of(*admin, fmt::format("SELECT TABLE_NAME, UNIQUE_CONSTRAINT_NAME FROM "
                                        "information_schema.REFERENTIAL_CONSTRAINTS WHERE "
                                        "CONSTRAINT_SCHEMA = '{}' ORDER BY TABLE_NAME",
                                        source_db)),
            (std::vector<std::string>{"z_charset|PRIMARY|", "z_collation|PRIMARY|",
                                      "z_enum|PRIMARY|", "z_same|PRIMARY|"}));

  const auto source = private_profile("restarted", server, server.user());
  const auto plan = validate(source, source_db, "tw_dc_restartd");
  const ValidationCheck* keys = find_check(plan, "foreign_key_mismatch");
  ASSERT_NE(keys, nullptr) << check_ids(plan);
  EXPECT_EQ(keys->details,
            (std::vector<std::string>{"`z_charset`.`by_code` → `a_charset`",
                                      "`z_collation`.`z_collation_ibfk_1` → `a_collation`"}));
  EXPECT_FALSE(plan.can_proceed);

  auto unchecked = rig_->plan(source, source_db, source, "tw_dc_restartd");
  ASSERT_TRUE(unchecked.ok()) << unchecked.error().message;
  const Status outcome = rig_->run(*unchecked).status;
  EXPECT_NE(error_text(outcome).find("errno: 150"), std::string::npos) << error_text(outcome);
}

// Events that have ended and are not preserved do not outlive their re-creation: the plan warns
// naming each, the clone completes, and the destination holds every other event.
TEST_F(DefinitionChecksTest, EndedEventsAreWarnedOfAndTheCloneCompletesWithoutThem) {
  std::vector<std::string> sql = {"CREATE TABLE t (id INT PRIMARY KEY)",
                                  "INSERT INTO t VALUES (1), (2)"};
  sql.insert(sql.end(), kEndedEvents.begin(), kEndedEvents.end());
  const auto source_db = source_database("tw_dc_ev", sql);
  const auto destination_db = database("tw_dc_evd");
  const auto plan = validate(profile("src", Server::plain), source_db, destination_db);
  const ValidationCheck* ended = find_check(plan, "events_ended");
  ASSERT_NE(ended, nullptr) << check_ids(plan);
  EXPECT_EQ(ended->status, CheckStatus::warning);
  EXPECT_FALSE(ended->mandatory);
  EXPECT_EQ(ended->details, (std::vector<std::string>{"`e_at` will not arrive: it has ended",
                                                      "`e_ends` will not arrive: it has ended"}));
  EXPECT_EQ(ended->message,
            "The events `e_at` and `e_ends` will not arrive: each has ended (its AT or ENDS "
            "time has passed) and is not preserved on completion, so the server drops it as it "
            "is created.");
  ASSERT_TRUE(plan.can_proceed) << check_ids(plan);

  auto stored = copy_fresh_plan(rig_->engine->plans, plan.plan_id);
  ASSERT_TRUE(stored.ok());
  const auto outcome = rig_->run(*stored);
  ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
  EXPECT_EQ(events_of(destination_db), (std::vector<std::string>{"e_kept|", "e_live|", "e_zone|"}));
  EXPECT_TRUE(rig_->sink->logged(
      "Event `e_at` did not arrive: it has ended, and the server dropped it as it was created"));
  for (const auto& [kind, name] : outcome.state.created_objects) {
    EXPECT_TRUE(name != "e_at" && name != "e_ends") << kind << " " << name;
  }
}

// A clone that fails after the server dropped two ended events: the objects it made are listed
// without them, and the summary's sentences each end with a full stop.
TEST_F(DefinitionChecksTest, AFailedCloneListsTheObjectsItMadeInWholeSentences) {
  std::vector<std::string> sql = {"CREATE TABLE t (id INT PRIMARY KEY, a INT)",
                                  "CREATE VIEW zz AS SELECT id, a FROM t",
                                  "CREATE VIEW aa AS SELECT id, a FROM zz WITH CHECK OPTION"};
  sql.insert(sql.end(), kEndedEvents.begin(), kEndedEvents.end());
  const auto source_db = source_database("tw_dc_fail", sql);
  const auto destination_db = database("tw_dc_faild");
  const auto source = profile("src", Server::plain);
  auto unchecked = rig_->plan(source, source_db, source, destination_db);
  ASSERT_TRUE(unchecked.ok()) << unchecked.error().message;
  const std::string id = rig_->run_task(*unchecked);

  const auto summary = rig_->column(id, "error_summary").value_or("");
  const std::string failure = fmt::format(
      "MySQL error 1368 (HY000): CHECK OPTION on non-updatable view `{}`.`aa`. The destination "
      "may contain partially imported data. It was NOT cleaned up automatically; review it "
      "before retrying.",
      destination_db);
  EXPECT_TRUE(summary.starts_with("Import failed at dump line ")) << summary;
  EXPECT_TRUE(summary.ends_with(failure)) << summary;
  EXPECT_EQ(rig_->column(id, "error_details"),
            fmt::format("Objects created on the destination before the failure:\n  table t\n  "
                        "view zz\n  event e_kept\n  event e_live\n  event e_zone\n\nThe database "
                        "`{}` was created by this operation.",
                        destination_db));
}

}  // namespace
}  // namespace tarnwell
