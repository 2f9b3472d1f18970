// One clone in the real window: the tarnwell executable under Xvfb, driven through its own page
// by a GTK module (tests/support/e2e_clone_driver) from two new connections to "Clone completed
// and verified"; the destination is then read over SQL.
#include "harness_client.h"
#include "harness_home.h"
#include "keyring_fixture.h"
#include "mysql_fixture.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

namespace tarnwell::testing {
namespace {

using nlohmann::json;

// "table:rows" for every base table of the database, in name order.
std::vector<std::string> table_rows(MysqlSession& admin, const std::string& db) {
  std::vector<std::string> found;
  auto tables = admin.query_prepared(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND "
      "table_type = 'BASE TABLE' ORDER BY table_name",
      {db});
  EXPECT_TRUE(tables.ok()) << (tables ? "" : tables.error().message);
  if (!tables) return found;
  for (const auto& row : *tables) {
    const std::string table = row[0].value_or("");
    auto count = admin.query_value(fmt::format("SELECT COUNT(*) FROM `{}`.`{}`", db, table));
    EXPECT_TRUE(count.ok() && *count) << table;
    found.push_back(table + ":" + (count && *count ? **count : std::string("?")));
  }
  return found;
}

// The clone makes this database; it goes when the test ends.
struct MadeDatabase {
  ~MadeDatabase() {
    auto admin = admin_session();
    if (admin.is_open()) (void)admin.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", name));
  }
  std::string name;
};

TEST(WindowCloneTest, TwoConnectionsMadeInTheWindowCloneADatabaseToAVerifiedCopy) {
  TW_REQUIRE_SERVICES("Xvfb display and keyring", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  TW_REQUIRE_MARIADB();
  ScratchDatabase source("window_clone");
  ASSERT_NO_FATAL_FAILURE(create_clone_fixture(source.name()));
  const MadeDatabase destination{source.name() + "_clone"};
  // The start-up sweeps the secrets of profiles its store does not hold: a keyring of its own.
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready());

  TempDir home;
  const json profile = {{"host", service("MARIADB_HOST")},
                        {"port", service("MARIADB_PORT")},
                        {"user", service("MARIADB_USER")},
                        {"password", service("MARIADB_PASSWORD")}};
  json journey = {{"source", profile},
                  {"destination", profile},
                  {"sourceDatabase", source.name()},
                  {"destinationDatabase", destination.name}};
  journey["source"]["name"] = "Source";
  journey["destination"]["name"] = "Destination";
  std::ofstream(home.file("journey.json")) << journey.dump();

  auto env = window_env(home);
  env["DBUS_SESSION_BUS_ADDRESS"] = keyring.bus_address();
  env["GTK_MODULES"] = built_program("tarnwell-e2e-clone-driver.so");
  env["TARNWELL_E2E_CLONE"] = home.file("journey.json");
  HarnessProcess window(env, {}, built_program("tarnwell"));
  // Each step in the page bounds its own waits; this only stops a window that never answers.
  auto outcome = window.wait_for_records("probe", "journey", 1, std::chrono::minutes(15));
  std::string steps;
  for (const auto& r : window.wait_for_records("probe", "step", 6, std::chrono::seconds(0))) {
    steps += r.dump() + "\n";
  }
  ASSERT_EQ(outcome.size(), 1u) << steps << window.error_output();
  ASSERT_EQ(outcome[0].value("outcome", ""), "completed") << steps << window.error_output();
  window.signal(SIGTERM);
  window.finish(std::chrono::seconds(30));

  auto admin = admin_session();
  const auto copied = table_rows(admin, destination.name);
  EXPECT_FALSE(copied.empty());
  EXPECT_EQ(copied, table_rows(admin, source.name()));
  // The passwords went to the keyring, never into the store or the log.
  EXPECT_EQ(window.error_output().find(service("MARIADB_PASSWORD")), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::testing
