// Stored programs made over a latin1 or cp1251 connection: the dump writes each in that set (its
// DROP line in UTF-8), and the plan and the run must read their names as the server does: a
// routine, trigger or view is found in the export and cloned under its own name; an event, whose
// name the dump tool writes in UTF-8 inside the latin1 part, would be renamed, and the plan and
// the run say so.
#include "services/clone/plan_store.h"
#include "services/clone/planner.h"
#include "services/clone/run.h"
#include "services/mysql/mysql_inspector.h"

#include "clone_rig.h"
#include "mysql_fixture.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tarnwell {
namespace {

using Server = testing::CloneServer;

const std::string kLatin1E = "\xE9";
const std::string kUtf8E = "\xC3\xA9";

class CloneClientCharsetTest : public ::testing::Test {
 public:
  const std::string user = "tw_cs_" + std::to_string(::getpid());
  // Names with an é, so that the bytes differ between latin1 and UTF-8.
  const std::string source_db = "tw_cs_src\xC3\xA9_" + std::to_string(::getpid());
  const std::string destination_db = "tw_cs_dst\xC3\xA9_" + std::to_string(::getpid());
  // A destination whose Ω latin1 has no byte for.
  const std::string omega_db = "tw_cs_d\xCE\xA9_" + std::to_string(::getpid());
  // The source's name as a latin1 statement writes it.
  const std::string source_db_latin1 = "tw_cs_src\xE9_" + std::to_string(::getpid());

  void SetUp() override {
    TW_REQUIRE_MARIADB();
    admin_.emplace(testing::clone_server_admin(Server::plain));
    ASSERT_TRUE(admin_->is_open());
    for (const char* host : {"127.0.0.1", "localhost"}) {
      testing::run_sql(*admin_, {fmt::format("DROP USER IF EXISTS '{}'@'{}'", user, host),
                                 fmt::format("CREATE USER '{}'@'{}'", user, host),
                                 fmt::format("GRANT ALL ON *.* TO '{}'@'{}'", user, host)});
    }
    testing::run_sql(*admin_,
                     {fmt::format("DROP DATABASE IF EXISTS `{}`", source_db),
                      fmt::format("DROP DATABASE IF EXISTS `{}`", destination_db),
                      fmt::format("DROP DATABASE IF EXISTS `{}`", omega_db),
                      fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", source_db),
                      fmt::format("USE `{}`", source_db), "SET NAMES latin1",
                      "CREATE TABLE `t" + kLatin1E + "` (a INT)",
                      "INSERT INTO `t" + kLatin1E + "` VALUES (1), (2)", "SET NAMES utf8mb4"});
  }
  void TearDown() override {
    if (!admin_) return;
    for (const auto& db : {source_db, destination_db, omega_db}) {
      (void)admin_->execute(fmt::format("DROP DATABASE IF EXISTS `{}`", db));
    }
    for (const char* host : {"127.0.0.1", "localhost"}) {
      (void)admin_->execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", user, host));
    }
  }

  // Made in the source over a connection in that character set.
  void make_in(const std::string& charset, const std::vector<std::string>& statements) {
    testing::run_sql(*admin_, {fmt::format("USE `{}`", source_db), "SET NAMES " + charset});
    testing::run_sql(*admin_, statements);
    testing::run_sql(*admin_, {"SET NAMES utf8mb4"});
  }
  void make_in_latin1(const std::vector<std::string>& statements) { make_in("latin1", statements); }

  // Validated by the planner into `into`; the plan's failed checks, each as its message.
  ClonePlan validate(testing::CloneRig& rig, const std::string& into) {
    auto source = rig.add_profile("src", Server::plain, ConnectionType::direct_tcp, user);
    auto destination = rig.add_profile("dst", Server::plain, ConnectionType::direct_tcp, user);
    auto plan = plan_clone(*rig.engine, CloneRequest{source.id, source_db, destination.id, into});
    EXPECT_TRUE(plan.ok()) << plan.error().message;
    return plan.ok() ? std::move(*plan) : ClonePlan{};
  }

  static std::vector<std::string> refusals(const ClonePlan& plan) {
    std::vector<std::string> failed;
    for (const auto& check : plan.checks) {
      if (check.status == CheckStatus::failed) failed.push_back(check.id + ": " + check.message);
    }
    return failed;
  }

  // Validated as the window does, and run as the planner stored the plan.
  testing::RunOutcome clone(testing::CloneRig& rig) {
    const ClonePlan plan = validate(rig, destination_db);
    EXPECT_EQ(refusals(plan), std::vector<std::string>{});
    auto stored = copy_fresh_plan(rig.engine->plans, plan.plan_id);
    if (!stored) return {std::move(stored).error(), {}, {}};
    return rig.run(*stored);
  }

  std::optional<MysqlSession> admin_;
};

TEST_F(CloneClientCharsetTest, RoutinesTriggersAndViewsMadeOverLatin1Clone) {
  const std::string& e = kLatin1E;
  make_in_latin1(
      {"CREATE PROCEDURE `pr" + e + "`() SELECT 'caf" + e + "'",
       "CREATE PROCEDURE `qualified`() SELECT a FROM `" + source_db_latin1 + "`.`t" + e + "`",
       "CREATE FUNCTION `f" + e + "`() RETURNS INT RETURN 1",
       "CREATE TRIGGER `tr" + e + "` BEFORE INSERT ON `t" + e +
           "` FOR EACH ROW SET NEW.a = NEW.a + 1",
       "CREATE VIEW `v" + e + "` AS SELECT a FROM `t" + e + "`"});
  testing::CloneRig rig;
  auto outcome = clone(rig);
  ASSERT_TRUE(outcome.status.ok()) << testing::error_text(outcome.status) << "\n"
                                   << rig.sink->all_logs();
  EXPECT_FALSE(rig.sink->logged("The objects in the export differ")) << rig.sink->all_logs();

  auto copy = list_schema_objects(*admin_, destination_db, true);
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  const std::string& u = kUtf8E;
  EXPECT_EQ(copy->tables, std::vector<std::string>{"t" + u});
  EXPECT_EQ(copy->views, std::vector<std::string>{"v" + u});
  EXPECT_EQ(copy->procedures, (std::vector<std::string>{"pr" + u, "qualified"}));
  EXPECT_EQ(copy->functions, std::vector<std::string>{"f" + u});
  EXPECT_EQ(copy->triggers, std::vector<std::string>{"tr" + u});
  // The body came through as it was made.
  EXPECT_EQ(testing::rows_of(*admin_,
                             fmt::format("SELECT ROUTINE_DEFINITION, CHARACTER_SET_CLIENT FROM "
                                         "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = '{}' "
                                         "AND ROUTINE_NAME = 'pr{}'",
                                         destination_db, u)),
            std::vector<std::string>{"SELECT 'caf" + u + "'|latin1|"});
  // The body that named the source names the clone.
  EXPECT_EQ(testing::rows_of(
                *admin_, fmt::format("SELECT ROUTINE_DEFINITION FROM information_schema.ROUTINES "
                                     "WHERE ROUTINE_SCHEMA = '{}' AND ROUTINE_NAME = "
                                     "'qualified'",
                                     destination_db)),
            std::vector<std::string>{"SELECT a FROM `" + destination_db + "`.`t" + u + "`|"});
}

// A trigger made over cp1251 on a table with a Cyrillic name: the plan reads its table's name as
// the import does, and the clone has the trigger on that table.
TEST_F(CloneClientCharsetTest, ATriggerMadeOverCp1251OnACyrillicTableClones) {
  const std::string price_cp1251 = "\xF6\xE5\xED\xE0";
  const std::string price = "\xD1\x86\xD0\xB5\xD0\xBD\xD0\xB0";  // цена
  make_in("cp1251", {"CREATE TABLE `" + price_cp1251 + "` (a INT)",
                     "CREATE TRIGGER tr BEFORE INSERT ON `" + price_cp1251 +
                         "` FOR EACH ROW SET NEW.a = NEW.a + 10"});
  testing::CloneRig rig;
  auto outcome = clone(rig);
  ASSERT_TRUE(outcome.status.ok()) << testing::error_text(outcome.status) << "\n"
                                   << rig.sink->all_logs();
  EXPECT_EQ(testing::rows_of(
                *admin_, fmt::format("SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_STATEMENT, "
                                     "CHARACTER_SET_CLIENT FROM information_schema.TRIGGERS "
                                     "WHERE TRIGGER_SCHEMA = '{}'",
                                     destination_db)),
            std::vector<std::string>{"tr|" + price + "|SET NEW.a = NEW.a + 10|cp1251|"});
  testing::run_sql(*admin_,
                   {fmt::format("INSERT INTO `{}`.`{}` VALUES (1)", destination_db, price)});
  EXPECT_EQ(
      testing::rows_of(*admin_, fmt::format("SELECT a FROM `{}`.`{}`", destination_db, price)),
      std::vector<std::string>{"11|"});
}

// A latin1 body that names the source cannot name a destination latin1 has no letters for: the
// plan refuses it with the import's own words, before anything is exported.
TEST_F(CloneClientCharsetTest, ABodyThatCannotNameTheDestinationInItsCharacterSetIsRefused) {
  make_in_latin1({"CREATE PROCEDURE `qualified`() SELECT a FROM `" + source_db_latin1 + "`.`t" +
                  kLatin1E + "`"});
  const std::string reason = fmt::format(
      "procedure `qualified` names the source database, but the name of the destination `{}` "
      "cannot be written in its character set latin1",
      omega_db);
  testing::CloneRig rig;
  const ClonePlan plan = validate(rig, omega_db);
  EXPECT_FALSE(plan.can_proceed);
  EXPECT_EQ(refusals(plan),
            std::vector<std::string>{
                fmt::format("source_import_policy: The import would refuse the source's procedure "
                            "`qualified` ({}). Change or remove them on the source before cloning.",
                            reason)});

  // Past the plan, the import refuses it in the same words.
  auto source = rig.add_profile("src", Server::plain, ConnectionType::direct_tcp, user);
  auto unchecked = rig.plan(source, source_db, source, omega_db);
  ASSERT_TRUE(unchecked.ok()) << unchecked.error().message;
  auto outcome = rig.run(*unchecked);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_NE(outcome.status.error().message.find(reason), std::string::npos)
      << outcome.status.error().message;
  EXPECT_EQ(testing::rows_of(*admin_, fmt::format("SELECT COUNT(*) FROM "
                                                  "information_schema.SCHEMATA WHERE "
                                                  "SCHEMA_NAME = '{}'",
                                                  omega_db)),
            std::vector<std::string>{"0|"});
}

TEST_F(CloneClientCharsetTest, AnEventTheDumpWouldRenameIsRefusedWithoutBlamingPrivileges) {
  make_in_latin1({"CREATE EVENT `ev" + kLatin1E + "` ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1"});
  testing::CloneRig rig;
  const ClonePlan plan = validate(rig, destination_db);
  EXPECT_EQ(refusals(plan),
            std::vector<std::string>{
                "non_utf8_names: These events have non-ASCII names and were created over a "
                "connection that was not UTF-8, so the dump tool would write their names in "
                "another character set and they would arrive renamed: event `ev" +
                kUtf8E +
                "` (latin1). Re-create them over a UTF-8 connection (SET NAMES utf8mb4) on the "
                "source before cloning."});
  // Past the plan, the run finds the renamed event in the export.
  auto source = rig.add_profile("src", Server::plain, ConnectionType::direct_tcp, user);
  auto unchecked = rig.plan(source, source_db, source, destination_db);
  ASSERT_TRUE(unchecked.ok()) << unchecked.error().message;
  auto outcome = rig.run(*unchecked);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().message,
            "The export is missing objects of the source database (event ev" + kUtf8E +
                ") and would create others in their place (event ev\xC3\x83\xC2\xA9): the dump "
                "tool wrote their names in another character set than the one the export "
                "declares for them.");
}

}  // namespace
}  // namespace tarnwell
