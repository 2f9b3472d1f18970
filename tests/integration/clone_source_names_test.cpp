// Clones of a database whose objects name it, run for real (dump tool, policy scan, importer,
// MariaDB of scripts/test-services): a table named like its database, views, triggers with a
// qualified header, a procedure and a function must do on the clone what they do on the source,
// without touching the source; and a foreign key into a third database is refused before
// anything is confirmed.
#include "models/operation.h"
#include "services/clone/planner.h"
#include "services/mysql/connection_manager.h"

#include "clone_rig.h"
#include "mysql_fixture.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

using Server = testing::CloneServer;

class CloneSourceNamesTest : public ::testing::Test {
 public:
  const std::string kUser = "tw_names_" + std::to_string(::getpid());

  void SetUp() override {
    TW_REQUIRE_MARIADB();
    auto session = testing::clone_server_admin(Server::plain);
    testing::create_full_account(session, kUser);
    rig_.emplace();
  }

  void TearDown() override {
    if (!rig_) return;
    auto session = testing::clone_server_admin(Server::plain);
    if (!session.is_open()) return;
    for (const auto& name : databases_) {
      (void)session.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", name));
    }
    testing::drop_account(session, kUser);
  }

  std::string database(std::string_view prefix) {
    static std::atomic<int> counter{0};
    std::string name = fmt::format("{}_{}_{}", prefix, ::getpid(), counter++);
    databases_.push_back(name);
    return name;
  }

  MysqlSession bound(const std::string& db) {
    auto session = connect_mysql(testing::mariadb_tcp_target(), db);
    EXPECT_TRUE(session.ok()) << session.error().message;
    return session.ok() ? std::move(*session) : MysqlSession(nullptr);
  }

  std::optional<testing::CloneRig> rig_;
  std::vector<std::string> databases_;
};

std::vector<std::string> rows_of(MysqlSession& session, const std::string& sql) {
  auto rows = session.query(sql);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message;
  std::vector<std::string> out;
  if (!rows) return {"error: " + rows.error().message};
  for (const auto& row : *rows) {
    std::string line;
    for (const auto& value : row) line += value.value_or("NULL") + "|";
    out.push_back(line);
  }
  return out;
}

// Per table: its rows, read in key order.
std::vector<std::string> table_rows(const std::string& db, const std::string& table_like_db) {
  auto session = testing::clone_server_admin(Server::plain);
  std::vector<std::string> out;
  for (const std::string table : {table_like_db, std::string("item"), std::string("audit")}) {
    for (auto& row :
         rows_of(session, fmt::format("SELECT * FROM `{}`.`{}` ORDER BY 1", db, table))) {
      out.push_back(table + ": " + row);
    }
  }
  return out;
}

// Runs every view, trigger, the procedure and the function of the database `db` on a session
// bound to it; answers what each gave, in order.
std::vector<std::string> exercise(MysqlSession& session, const std::string& shop) {
  std::vector<std::string> seen;
  auto read = [&](const std::string& sql) {
    for (auto& row : rows_of(session, sql)) seen.push_back(sql + " -> " + row);
  };
  auto run = [&](const std::string& sql) {
    auto done = session.execute(sql);
    seen.push_back(sql + (done.ok() ? " -> ok" : " -> " + done.error().message));
  };
  read("SELECT * FROM v_names ORDER BY id");
  read("SELECT * FROM v_join ORDER BY 1");
  // item_default: its header names the database; the body reads the table named like it.
  run("INSERT INTO item (id) VALUES (10)");
  read("SELECT * FROM item ORDER BY id");
  // shop_audit writes into another table of the database.
  run(fmt::format("INSERT INTO `{}` VALUES (3, 'c')", shop));
  read("SELECT note FROM audit ORDER BY id");
  read("CALL add_shop(4, 'd')");
  read("SELECT shop_name(4), shop_name(1)");
  read("SELECT * FROM v_names ORDER BY id");
  return seen;
}

TEST_F(CloneSourceNamesTest, ObjectsOfADatabaseWithATableOfItsNameWorkOnTheClone) {
  const std::string shop = database("tw_shop");
  const std::string copy = database("tw_shop_copy");
  {
    auto admin = testing::clone_server_admin(Server::plain);
    testing::run_sql(admin, {fmt::format("CREATE DATABASE `{}`", shop)});
    auto session = bound(shop);
    const std::string s = shop;
    testing::run_sql(
        session,
        {fmt::format("CREATE TABLE `{0}` (id INT PRIMARY KEY, name VARCHAR(20))", s),
         fmt::format("CREATE TABLE item (id INT PRIMARY KEY, `{0}` INT)", s),
         "CREATE TABLE audit (id INT AUTO_INCREMENT PRIMARY KEY, note VARCHAR(40))",
         fmt::format("INSERT INTO `{0}` VALUES (1, 'a'), (2, 'b')", s),
         "INSERT INTO item VALUES (1, 1), (2, 2)",
         fmt::format("CREATE VIEW v_names AS SELECT {0}.id, {0}.name FROM {0}.{0}", s),
         fmt::format("CREATE VIEW v_join AS SELECT item.{0}, s.name FROM {0}.{0} AS s JOIN "
                     "{0}.item ON s.id = item.{0}",
                     s),
         fmt::format("CREATE TRIGGER {0}.item_default BEFORE INSERT ON {0}.item FOR EACH ROW "
                     "SET NEW.{0} = (SELECT MAX({0}.id) FROM {0}.{0})",
                     s),
         fmt::format("CREATE TRIGGER shop_audit AFTER INSERT ON `{0}` FOR EACH ROW INSERT INTO "
                     "`{0}`.audit (note) SELECT CONCAT(NEW.name, ' after ', COUNT(*)) FROM "
                     "{0}.{0}",
                     s),
         fmt::format("CREATE PROCEDURE add_shop(IN i INT, IN n VARCHAR(20)) BEGIN INSERT INTO "
                     "{0}.{0} VALUES (i, n); SELECT {0}.id, {0}.name, {0}.shop_name(i) FROM "
                     "{0}.{0} ORDER BY {0}.id; END",
                     s),
         fmt::format("CREATE FUNCTION shop_name(i INT) RETURNS VARCHAR(20) READS SQL DATA RETURN "
                     "(SELECT {0}.name FROM `{0}`.`{0}` WHERE {0}.id = i)",
                     s)});
  }
  auto stored =
      rig_->plan(rig_->add_profile("src", Server::plain, ConnectionType::direct_tcp, kUser), shop,
                 rig_->add_profile("dst", Server::plain, ConnectionType::direct_tcp, kUser), copy);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  auto outcome = rig_->run(*stored);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message << "\n"
                                   << outcome.status.error().details.value_or("") << "\n"
                                   << rig_->sink->all_logs();
  // The dump tool drops a view's own-database qualifiers; the two triggers name it 3 and 2
  // times, the procedure 3 times, the function once. table.column is no reference.
  EXPECT_TRUE(rig_->sink->logged("Rewrote 9 references to the source database in 4 objects"))
      << rig_->sink->all_logs();

  const auto before = table_rows(shop, shop);
  auto on_copy = bound(copy);
  const auto from_copy = exercise(on_copy, shop);
  EXPECT_EQ(table_rows(shop, shop), before) << "what ran on the clone changed the source";
  auto on_source = bound(shop);
  const auto from_source = exercise(on_source, shop);
  EXPECT_EQ(from_copy, from_source);
  EXPECT_EQ(table_rows(copy, shop), table_rows(shop, shop));
  for (const auto& line : from_copy) {
    EXPECT_EQ(line.find("error"), std::string::npos) << line;
  }
}

TEST_F(CloneSourceNamesTest, AForeignKeyIntoAThirdDatabaseIsRefused) {
  const std::string canary = database("tw_canary");
  const std::string shop = database("tw_fk");
  const std::string copy = database("tw_fk_copy");
  {
    auto admin = testing::clone_server_admin(Server::plain);
    testing::run_sql(
        admin,
        {fmt::format("CREATE DATABASE `{}`", canary), fmt::format("CREATE DATABASE `{}`", shop),
         fmt::format("CREATE TABLE `{}`.victim (id INT PRIMARY KEY) ENGINE=InnoDB", canary),
         fmt::format("INSERT INTO `{}`.victim VALUES (1)", canary),
         fmt::format("CREATE TABLE `{0}`.child (id INT PRIMARY KEY, v INT, CONSTRAINT "
                     "`to``canary` FOREIGN KEY (v) REFERENCES `{1}`.victim (id)) ENGINE=InnoDB",
                     shop, canary)});
  }
  auto source = rig_->add_profile("src", Server::plain, ConnectionType::direct_tcp, kUser);
  auto destination = rig_->add_profile("dst", Server::plain, ConnectionType::direct_tcp, kUser);

  auto plan = plan_clone(*rig_->engine, CloneRequest{source.id, shop, destination.id, copy, false});
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_FALSE(plan->can_proceed);
  const ValidationCheck* keys = nullptr;
  for (const auto& check : plan->checks) {
    if (check.id == "source_foreign_keys") keys = &check;
  }
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->status, CheckStatus::failed);
  EXPECT_TRUE(keys->mandatory);
  EXPECT_EQ(keys->message,
            fmt::format("The foreign key `to``canary` of table `child` references schema `{}`, "
                        "outside the destination. Drop or move it before cloning.",
                        canary));
  EXPECT_EQ(keys->details, (std::vector<std::string>{fmt::format(
                               "`child`.`to``canary` references `{}`.`victim`", canary)}));

  // A run that got past the plan is stopped by the policy before the destination exists.
  auto stored = rig_->plan(source, shop, destination, copy);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  auto outcome = rig_->run(*stored);
  ASSERT_FALSE(outcome.status.ok());
  auto admin = testing::clone_server_admin(Server::plain);
  // MariaDB before 10.11.19 writes the constraint's name in SHOW CREATE TABLE, and so in the
  // dump, without doubling its backtick: that export cannot be read, and is refused as such.
  auto shown = admin.query(fmt::format("SHOW CREATE TABLE `{}`.child", shop));
  ASSERT_TRUE(shown.ok() && !shown->empty() && (*shown)[0].size() > 1);
  const bool quoted =
      (*shown)[0][1].value_or("").find("CONSTRAINT `to``canary`") != std::string::npos;
  const std::string refusal =
      quoted ? fmt::format(
                   "foreign key of table `child` references schema `{}`, outside the "
                   "destination",
                   canary)
             : std::string("The export could not be parsed: ");
  EXPECT_NE(outcome.status.error().message.find(refusal), std::string::npos)
      << outcome.status.error().message;
  EXPECT_EQ(*admin.query_value(fmt::format(
                "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '{}'", copy)),
            SqlValue("0"));
}

}  // namespace
}  // namespace tarnwell
