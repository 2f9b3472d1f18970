/*
 * Calls the database commands directly, in the test's own process, against a running MariaDB
 * server. The fixture creates an account, opens a store in a temporary folder and builds a
 * connection manager on it; a test then adds profiles to a map and passes deps() to a command.
 * Through the callbacks in deps() the command looks up its profile in that map and reports the
 * outcome of its connection, which lands in recorded_. Profiles must be added before the command
 * that names them runs, and the callbacks are valid only as long as the fixture lives.
 */
#include "commands/databases.h"

#include "services/credential_store.h"
#include "services/mysql/connection_manager.h"
#include "storage/sqlite.h"

#include "mysql_fixture.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

namespace tarnwell {
namespace {

// The commands read profiles from the store and secrets from the credential store; these
// tests use an account without a password, so no secret is ever read, and keep their profiles
// in a map standing in for load_profile.
class DatabaseCommandsTest : public ::testing::Test {
 protected:
  // One account per test process: CTest runs these tests in parallel processes, and one test's
  // TearDown must not drop the account another is still using.
  const std::string kUser = "tw_cmd_nopw_" + std::to_string(::getpid());

  // Builds the connection manager last, so a non-null connections_ means that every earlier step
  // was reached and passed.
  void SetUp() override {
    TW_REQUIRE_MARIADB();
    auto admin = testing::admin_session();
    for (const char* host : {"127.0.0.1", "localhost"}) {
      testing::run_sql(admin, {fmt::format("DROP USER IF EXISTS '{}'@'{}'", kUser, host),
                               fmt::format("CREATE USER '{}'@'{}'", kUser, host),
                               fmt::format("GRANT ALL ON *.* TO '{}'@'{}'", kUser, host)});
    }
    auto db = open_store(folder_.file("tarnwell.db"));
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_ = std::move(*db);
    // The manager is given *db_ and credentials_, so db_ has to be filled first.
    connections_ = std::make_unique<ConnectionManager>(*db_, credentials_, nullptr);
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early. Without this check a run with no
    // server would try to open an admin session here.
    if (!connections_) return;
    auto admin = testing::admin_session();
    for (const char* host : {"127.0.0.1", "localhost"}) {
      (void)admin.execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", kUser, host));
    }
  }

  // Stores a passwordless profile for the test server and returns a reference to the map entry, so
  // a test can still set fields such as socket_path. The reference stays valid when more profiles
  // are added, as std::map does not move its elements; reusing an id overwrites the earlier
  // profile.
  ConnectionProfile& add_profile(std::string id, ConnectionType type) {
    ConnectionProfile profile;
    profile.id = id;
    profile.name = "Profile " + id;
    profile.connection_type = type;
    profile.environment = Environment::local;
    profile.mysql_host = testing::service("MARIADB_HOST");
    profile.mysql_port = testing::mariadb_tcp_target().port;
    profile.mysql_username = kUser;
    profile.tls_mode = TlsMode::disabled;
    profile.connect_timeout_secs = 5;
    return profiles_[id] = profile;
  }

  // Each call builds a fresh set of callbacks over the same fixture state, so results recorded by
  // one command are still there after the next. connections_ is dereferenced here, so SetUp must
  // have completed.
  DatabaseCommandDeps deps() {
    return DatabaseCommandDeps{
        *connections_,
        [this](std::string_view id) -> Result<ConnectionProfile> {
          // The map is searched when the command runs, so changes made through add_profile's
          // reference are seen. The key type is std::string, hence the conversion from the view.
          auto it = profiles_.find(std::string(id));
          if (it == profiles_.end()) {
            return app_error_from_str(ErrorKind::not_found, "Connection profile not found");
          }
          // The command receives a copy and cannot alter the stored profile.
          return it->second;
        },
        [] { return std::uint32_t{0}; },
        [this](std::string_view id, bool ok, std::optional<std::string> version) {
          // The id arrives as a view that may not outlive the call, so its text is copied.
          recorded_.push_back({std::string(id), ok, std::move(version)});
        }};
  }

  struct Recorded {
    std::string id;
    bool ok;
    std::optional<std::string> version;
  };

  // Members are destroyed in reverse order: the connection manager goes before the credentials and
  // database it was given, and the folder holding the store file goes last.
  testing::TempDir folder_;
  std::shared_ptr<Database> db_;
  UnavailableStore credentials_{"not used: the test account has no password"};
  std::unique_ptr<ConnectionManager> connections_;
  std::map<std::string, ConnectionProfile> profiles_;
  std::vector<Recorded> recorded_;
};

TEST_F(DatabaseCommandsTest, ListDatabasesRecordsTheTest) {
  testing::ScratchDatabase db("tw_cmd_list");
  add_profile("p1", ConnectionType::direct_tcp);
  auto list = list_databases(deps(), "p1");
  ASSERT_TRUE(list.ok()) << list.error().message;
  EXPECT_TRUE(std::any_of(list->begin(), list->end(),
                          [&](const DatabaseSummary& s) { return s.name == db.name(); }));
  // Checked before the unknown id is tried, so the single record belongs to the successful
  // listing.
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_TRUE(recorded_[0].ok);
  EXPECT_TRUE(recorded_[0].version.has_value());

  // The not_found error made by the loader callback must come through the command with its kind
  // unchanged.
  auto unknown = list_databases(deps(), "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, ErrorKind::not_found);
}

TEST_F(DatabaseCommandsTest, InspectionCommandsAnswerTheirRecords) {
  testing::ScratchDatabase db("tw_cmd_insp");
  auto admin = testing::admin_session();
  testing::run_sql(admin, {fmt::format("CREATE TABLE `{}`.t (id INT PRIMARY KEY)", db.name())});
  add_profile("src", ConnectionType::direct_tcp);
  auto source = inspect_source_database(deps(), "src", db.name());
  ASSERT_TRUE(source.ok()) << source.error().message;
  EXPECT_EQ(source->table_count, 1u);
  // The JSON carries the profile's display name, not its id: add_profile turns "src" into "Profile
  // src".
  EXPECT_EQ(source_inspection_to_json(*source)["profileName"], "Profile src");

  auto& local = add_profile("dst", ConnectionType::local);
  // Set through the returned reference before the inspection, because add_profile leaves the
  // socket path unset.
  local.socket_path = testing::service("MARIADB_SOCKET");
  auto destination = inspect_destination_database(deps(), "dst", db.name());
  ASSERT_TRUE(destination.ok()) << destination.error().message;
  EXPECT_EQ(destination->mode, DestinationMode::replace_local);
  EXPECT_EQ(destination->endpoint, "socket " + testing::service("MARIADB_SOCKET"));
  EXPECT_EQ(destination_inspection_to_json(*destination)["mode"], "replace_local");

  // A database that does not exist is no error for a destination: it succeeds with create_new.
  auto fresh = inspect_destination_database(deps(), "src", "tw_cmd_not_there");
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_EQ(fresh->mode, DestinationMode::create_new);
}

TEST_F(DatabaseCommandsTest, DatabaseNamesAreCheckedBeforeAnythingIsLoaded) {
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {{"", "Database name is required"},
                        {"mysql", "'mysql' is a MySQL system schema and cannot be used"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No such profile is in the map, so a command that loaded the profile first would answer
    // not_found. Getting the validation error instead proves the order.
    auto source = inspect_source_database(deps(), "unknown-profile", c.name);
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error().kind, ErrorKind::validation);
    EXPECT_EQ(source.error().message, c.message);
    auto destination = inspect_destination_database(deps(), "unknown-profile", c.name);
    ASSERT_FALSE(destination.ok());
    EXPECT_EQ(destination.error().message, c.message);
  }
}

// Both profiles reach the test server and both are marked Environment::local, so the differing
// verdicts come from the connection type and socket, not from that label.
TEST_F(DatabaseCommandsTest, LocalityOfASocketProfileAndATcpProfile) {
  auto& local = add_profile("sock", ConnectionType::local);
  local.socket_path = testing::service("MARIADB_SOCKET");
  auto verified = verify_profile_locality(deps(), "sock");
  ASSERT_TRUE(verified.ok()) << verified.error().message;
  EXPECT_TRUE(verified->verified_local);
  // An ASSERT, because the lines below index up to entry 4 and must not run on a shorter list.
  ASSERT_EQ(verified->evidence.size(), 6u);
  EXPECT_EQ(verified->evidence[2].detail,
            testing::service("MARIADB_SOCKET") + " is a local socket");
  EXPECT_TRUE(verified->evidence[3].ok) << verified->evidence[3].detail;
  EXPECT_TRUE(verified->evidence[4].ok) << verified->evidence[4].detail;
  auto json = locality_report_to_json(*verified);
  EXPECT_EQ(json["summary"], "Verified: this is a MySQL server running on this machine.");

  add_profile("tcp", ConnectionType::direct_tcp);
  auto remote = verify_profile_locality(deps(), "tcp");
  // Failing to prove locality is still a successful result: the report says verified_local is
  // false and holds 3 pieces of evidence where the socket profile has 6.
  ASSERT_TRUE(remote.ok()) << remote.error().message;
  EXPECT_FALSE(remote->verified_local);
  EXPECT_EQ(remote->evidence.size(), 3u);
}

}  // namespace
}  // namespace tarnwell
