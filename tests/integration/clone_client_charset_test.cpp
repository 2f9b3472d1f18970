// Stored programs made over a latin1 connection: the dump writes each in latin1 (its DROP line
// in UTF-8), and the run must read their names as the server does: a routine, trigger or view
// is found in the export and cloned under its own name; an event, whose name the dump tool
// writes in UTF-8 inside the latin1 part, would be renamed, and the run says so.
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
                      fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", source_db),
                      fmt::format("USE `{}`", source_db), "SET NAMES latin1",
                      "CREATE TABLE `t" + kLatin1E + "` (a INT)",
                      "INSERT INTO `t" + kLatin1E + "` VALUES (1), (2)", "SET NAMES utf8mb4"});
  }
  void TearDown() override {
    if (!admin_) return;
    for (const auto& db : {source_db, destination_db}) {
      (void)admin_->execute(fmt::format("DROP DATABASE IF EXISTS `{}`", db));
    }
    for (const char* host : {"127.0.0.1", "localhost"}) {
      (void)admin_->execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", user, host));
    }
  }

  // Made in the source over a latin1 connection.
  void make_in_latin1(const std::vector<std::string>& statements) {
    testing::run_sql(*admin_, {fmt::format("USE `{}`", source_db), "SET NAMES latin1"});
    testing::run_sql(*admin_, statements);
    testing::run_sql(*admin_, {"SET NAMES utf8mb4"});
  }

  testing::RunOutcome clone(testing::CloneRig& rig) {
    auto source = rig.add_profile("src", Server::plain, ConnectionType::direct_tcp, user);
    auto destination = rig.add_profile("dst", Server::plain, ConnectionType::direct_tcp, user);
    auto stored = rig.plan(source, source_db, destination, destination_db);
    EXPECT_TRUE(stored.ok()) << stored.error().message;
    if (!stored.ok()) return {};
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

TEST_F(CloneClientCharsetTest, AnEventTheDumpWouldRenameIsRefusedWithoutBlamingPrivileges) {
  make_in_latin1({"CREATE EVENT `ev" + kLatin1E + "` ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1"});
  testing::CloneRig rig;
  auto outcome = clone(rig);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().message,
            "The export is missing objects of the source database (event ev" + kUtf8E +
                ") and would create others in their place (event ev\xC3\x83\xC2\xA9): the dump "
                "tool wrote their names in another character set than the one the export "
                "declares for them.");
}

}  // namespace
}  // namespace tarnwell
