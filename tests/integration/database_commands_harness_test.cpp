// The database commands through the real start-up and dispatcher (tarnwell-harness).
#include "harness_client.h"
#include "mysql_fixture.h"
#include "mysql_proxy.h"
#include "test_env.h"

#include "storage/profiles.h"
#include "storage/sqlite.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace tarnwell::testing {
namespace {

using nlohmann::json;

// The account name is fixed, so two runs of this test at once against the same server would drop
// each other's account.
constexpr const char* kUser = "tw_harness_nopw";

TEST(DatabaseCommandsHarnessTest, CommandsAnswerTheirRecords) {
  TW_REQUIRE_MARIADB();
  TempDir home;
  auto admin = admin_session();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    run_sql(admin, {fmt::format("DROP USER IF EXISTS '{}'@'{}'", kUser, host),
                    fmt::format("CREATE USER '{}'@'{}'", kUser, host),
                    fmt::format("GRANT ALL ON *.* TO '{}'@'{}'", kUser, host)});
  }
  // Later requests and checks use db.name() rather than this literal. The one table, t, is what
  // gives tableCount 1 and the inventory ["t"] below.
  ScratchDatabase db("tw_harness");
  run_sql(admin, {fmt::format("CREATE TABLE `{}`.t (id INT PRIMARY KEY)", db.name())});

  // A profile row stored as a previous run would have left it; its account has no password,
  // so no secret is read.
  auto data_dir = std::filesystem::path(home.file("data")) / "com.brenmoor.tarnwell";
  // The temporary home starts empty, so the folder must exist before the store file can be created
  // in it. It lies under the path handed to the harness as XDG_DATA_HOME, which is how the stored
  // profile reaches that process.
  std::filesystem::create_directories(data_dir);
  {
    // The inner block ends the life of this store handle before the harness process starts and
    // reads the same file.
    auto store = open_store((data_dir / "tarnwell.db").string());
    ASSERT_TRUE(store.ok()) << store.error().message;
    ProfileFields fields;
    fields.name = "Local socket";
    fields.environment = Environment::local;
    fields.connection_type = ConnectionType::local;
    fields.mysql_host = "localhost";
    fields.mysql_port = mariadb_tcp_target().port;
    fields.mysql_username = kUser;
    fields.socket_path = service("MARIADB_SOCKET");
    fields.tls_mode = TlsMode::disabled;
    fields.connect_timeout_secs = 5;
    ASSERT_TRUE(upsert_profile(**store, "p-local", fields, {}, "2026-01-01T00:00:00.000Z").ok());
  }
  // With no session bus in the environment the harness gets an address that leads nowhere instead
  // of an empty value.
  std::string bus = service("DBUS_SESSION_BUS_ADDRESS");
  HarnessProcess harness(
      {{"HOME", home.path()},
       {"XDG_DATA_HOME", home.file("data")},
       {"XDG_CONFIG_HOME", home.file("config")},
       {"DBUS_SESSION_BUS_ADDRESS", bus.empty() ? "unix:path=/nonexistent" : bus},
       {"DISPLAY", ""}});

  json list = harness.call("list_databases", {{"profileId", "p-local"}});
  ASSERT_TRUE(list["ok"].get<bool>()) << list.dump();
  bool listed = false;
  // The server also holds schemas this test did not make, so the answer is searched for one name
  // and not compared as a whole.
  for (const auto& item : list["value"]) listed = listed || item["name"] == db.name();
  EXPECT_TRUE(listed);

  json source =
      harness.call("inspect_source_database", {{"profileId", "p-local"}, {"database", db.name()}});
  ASSERT_TRUE(source["ok"].get<bool>()) << source.dump();
  EXPECT_EQ(source["value"]["tableCount"], 1);
  EXPECT_EQ(source["value"]["inventory"]["tables"], json::array({"t"}));

  json destination = harness.call("inspect_destination_database",
                                  {{"profileId", "p-local"}, {"database", db.name()}});
  ASSERT_TRUE(destination["ok"].get<bool>()) << destination.dump();
  // The scratch database already exists and the profile is local, hence replace_local; a name that
  // is absent would give create_new.
  EXPECT_EQ(destination["value"]["mode"], "replace_local");
  EXPECT_EQ(destination["value"]["isRemote"], false);

  json invalid = harness.call("inspect_destination_database",
                              {{"profileId", "p-local"}, {"database", "mysql"}});
  // A refused command still answers, with an "error" object holding a code and a message in place
  // of "value".
  EXPECT_EQ(invalid["error"]["code"], "validation");
  EXPECT_EQ(invalid["error"]["message"], "'mysql' is a MySQL system schema and cannot be used");

  json locality = harness.call("verify_profile_locality", {{"profileId", "p-local"}});
  ASSERT_TRUE(locality["ok"].get<bool>()) << locality.dump();
  EXPECT_EQ(locality["value"]["verifiedLocal"], true);
  // The evidence is read by position, so inserting or reordering entries ahead of the socket check
  // breaks this line.
  EXPECT_EQ(locality["value"]["evidence"][2]["detail"],
            service("MARIADB_SOCKET") + " is a local socket");

  json unknown = harness.call("verify_profile_locality", {{"profileId", "nope"}});
  EXPECT_EQ(unknown["error"]["code"], "not_found");
  // Two of the calls above answered with errors, yet the process must still finish with 0: a
  // failed command is an answer, not a crash.
  EXPECT_EQ(harness.finish(), 0);

  // A failed ASSERT returns from the test and skips this loop; the DROP at the start of the next
  // run then clears the accounts.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    (void)admin.execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", kUser, host));
  }
}

// A server that completes the login and then never answers: the command still answers, with
// the time-out, once max(30 s, the connect time-out) has passed.
TEST(DatabaseCommandsHarnessTest, ASilentServerAfterTheLoginGetsTheTimeOutAnswer) {
  TW_REQUIRE_MARIADB();
  TempDir home;
  // The proxy sits in front of the real server, so the login is a genuine one. The profile must
  // therefore name proxy.port(), not the server's port.
  MysqlProxy proxy(mariadb_tcp_target().port, MysqlProxy::Mode::silent_after_login);
  auto data_dir = std::filesystem::path(home.file("data")) / "com.brenmoor.tarnwell";
  std::filesystem::create_directories(data_dir);
  {
    auto store = open_store((data_dir / "tarnwell.db").string());
    ASSERT_TRUE(store.ok()) << store.error().message;
    ProfileFields fields;
    fields.name = "Silent";
    fields.environment = Environment::development;
    fields.connection_type = ConnectionType::direct_tcp;
    fields.mysql_host = "127.0.0.1";
    fields.mysql_port = proxy.port();
    // An account without a password: the login needs no keyring.
    fields.mysql_username = "tw_silent_nopw";
    fields.tls_mode = TlsMode::disabled;
    // Being below 30, this value loses in max(30 s, 5 s), which is why the expected message says
    // 30s. A value above 30 would change both the message and the wait.
    fields.connect_timeout_secs = 5;
    ASSERT_TRUE(upsert_profile(**store, "p-silent", fields, {}, "2026-01-01T00:00:00.000Z").ok());
  }
  auto admin = admin_session();
  // No GRANT is needed: the account only has to log in, since no query gets an answer after that.
  run_sql(admin, {"DROP USER IF EXISTS 'tw_silent_nopw'@'127.0.0.1'",
                  "CREATE USER 'tw_silent_nopw'@'127.0.0.1'"});
  HarnessProcess harness({{"HOME", home.path()},
                          {"XDG_DATA_HOME", home.file("data")},
                          {"XDG_CONFIG_HOME", home.file("config")},
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.file("no-bus")},
                          {"DISPLAY", ""}});
  const auto started = std::chrono::steady_clock::now();
  // The wait is longer than the 60 s limit checked next, so a late answer is told apart from a
  // missing one: at 70 s this succeeds and the EXPECT_LT fails.
  auto answer = harness.answer(harness.send("list_databases", {{"profileId", "p-silent"}}),
                               std::chrono::seconds(90));
  ASSERT_TRUE(answer) << "list_databases never answered";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // The whole error object is compared, so an added field would fail too. The outer parentheses
  // keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((*answer)["error"],
            (json{{"code", "mysql_connection"},
                  {"message", "Timed out waiting for the MySQL server after 30s"}}));
  EXPECT_EQ(harness.finish(), 0);
  (void)admin.execute("DROP USER IF EXISTS 'tw_silent_nopw'@'127.0.0.1'");
}

}  // namespace
}  // namespace tarnwell::testing
