// What a validation costs the source, read from the source server's general log: every
// definition is shown once, and the plan opens three sessions there whatever the number of
// objects. The log is the server's global state, so these cases run one at a time.
#include "services/clone/planner.h"

#include "clone_rig.h"
#include "clone_servers_fixture.h"
#include "mysql_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell {
namespace {

using Server = testing::CloneServer;

class PlanCostTest : public testing::CloneServersFixture {
 public:
  PlanCostTest() : CloneServersFixture("tw_pc_") {}
};

std::size_t occurrences(const std::vector<std::string>& texts, const std::string& part) {
  std::size_t found = 0;
  for (const auto& text : texts) {
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++found;
    }
  }
  return found;
}

TEST_F(PlanCostTest, EachDefinitionIsShownOnceOnThreeSourceSessions) {
  const auto source_db = source_database(
      "tw_pc_src",
      {"CREATE TABLE t_a (id INT PRIMARY KEY, f FLOAT, e ENUM('', 'x'))",
       "CREATE TABLE t_b (id INT PRIMARY KEY, a_id INT, FOREIGN KEY (a_id) REFERENCES t_a (id))",
       "CREATE VIEW v_a AS SELECT id FROM t_a WITH CHECK OPTION",
       "CREATE PROCEDURE p_a() SELECT COUNT(*) FROM t_a",
       "CREATE FUNCTION f_a() RETURNS INT DETERMINISTIC RETURN 1",
       "CREATE TRIGGER g_a BEFORE INSERT ON t_b FOR EACH ROW SET NEW.a_id = NEW.a_id",
       "CREATE EVENT e_a ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1"});
  // The destination on the other server, so that the source's log holds only the source side.
  const auto source = profile("src", Server::plain);
  const auto destination = profile("dst", Server::lower);
  const auto destination_db = database("tw_pc_dst", Server::lower);

  auto admin = testing::clone_server_admin(Server::plain);
  testing::run_sql(admin, {"SET GLOBAL log_output = 'TABLE'", "SET GLOBAL general_log = 1"});
  auto plan = plan_clone(*rig_->engine,
                         CloneRequest{source.id, source_db, destination.id, destination_db, false});
  testing::run_sql(admin, {"SET GLOBAL general_log = 0"});
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  ASSERT_NE(testing::find_check(*plan, "dest_connect"), nullptr);

  auto logged = admin.query(fmt::format(
      "SELECT command_type, CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE "
      "user_host LIKE '%[{}] @%'",
      kUser));
  ASSERT_TRUE(logged.ok()) << logged.error().message;
  std::size_t sessions = 0;
  std::vector<std::string> statements;
  for (const auto& row : *logged) {
    if (row[0] == SqlValue("Connect")) ++sessions;
    if (row[1]) statements.push_back(*row[1]);
  }
  EXPECT_EQ(sessions, 3u);
  const std::pair<const char*, const char*> shown[] = {
      {"TABLE", "t_a"},    {"TABLE", "t_b"},   {"VIEW", "v_a"},  {"PROCEDURE", "p_a"},
      {"FUNCTION", "f_a"}, {"TRIGGER", "g_a"}, {"EVENT", "e_a"},
  };
  for (const auto& [kind, name] : shown) {
    const std::string statement = fmt::format("SHOW CREATE {} `{}`.`{}`", kind, source_db, name);
    EXPECT_EQ(occurrences(statements, statement), 1u) << statement;
  }
}

}  // namespace
}  // namespace tarnwell
