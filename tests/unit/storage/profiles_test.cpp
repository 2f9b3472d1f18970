/*
 * Checks how connection profiles are stored and read back, on a database file in a temporary
 * folder. Some rows are written as raw SQL, to hold values the typed functions would not write;
 * others go through upsert and update. Reading is lenient with unknown words, which take a
 * default, and strict with values out of range, which fail the read. Saving settings, recording a
 * test result and deleting each touch different columns, and the tests pin down what each of them
 * leaves alone.
 */
#include "storage/profiles.h"

#include "test_env.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tarnwell {
namespace {

class ProfileRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_store(dir_.file("tarnwell.db"));
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_ = *db;
  }

  // A row written as another version of the program (or a hand edit) may have left it.
  void insert_raw(const std::string& id, const std::string& columns, const std::string& values) {
    auto connection = db_->lock();
    // The fragments are pasted in as they are. Extra columns must begin with a comma, and the
    // values start at connection_type, bring their own quotes and run in the order of the columns,
    // with those for the extra columns last.
    const std::string sql =
        "INSERT INTO profiles (id, name, environment, connection_type, mysql_host, mysql_port, "
        "mysql_username, created_at, updated_at" +
        columns + ") VALUES ('" + id + "', 'raw', 'production', " + values + ")";
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(connection.handle(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
  }

  // Declared before db_ so that it is destroyed after it: the fixture lets go of the database
  // before its folder is removed.
  testing::TempDir dir_;
  std::shared_ptr<Database> db_;
};

// Fills created_at and updated_at together, so it belongs right after the user name and before the
// values of extra columns.
constexpr const char* kTimes = "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z'";

// An unknown environment is read as production, and the match minds case, so "Local" is unknown.
// Likewise "socket" becomes direct_tcp and "strict" becomes preferred.
TEST_F(ProfileRowsTest, UnknownTextsTakeTheirDefaults) {
  insert_raw("a", ", tls_mode",
             std::string("'direct_tcp', 'h', 3306, 'u', ") + kTimes + ", 'strict'");
  {
    auto connection = db_->lock();
    sqlite3_exec(connection.handle(),
                 "UPDATE profiles SET environment = 'Local', connection_type = 'socket'", nullptr,
                 nullptr, nullptr);
  }
  auto profile = load_profile(*db_, "a");
  ASSERT_TRUE(profile.ok()) << profile.error().message;
  EXPECT_EQ(profile->environment, Environment::production);
  EXPECT_EQ(profile->connection_type, ConnectionType::direct_tcp);
  EXPECT_EQ(profile->tls_mode, TlsMode::preferred);
  EXPECT_FALSE(profile->last_test_ok.has_value());
}

// The connection type alone decides whether there is an SSH block. A direct row has none even with
// all its SSH columns filled, while a tunnel row has one even with none filled, with port 22 and
// agent authentication. An unknown method such as "kerberos" is read as agent too.
TEST_F(ProfileRowsTest, SshBlockOnlyForTunnelRows) {
  insert_raw("direct", ", ssh_host, ssh_port, ssh_username, ssh_auth_method",
             std::string("'direct_tcp', 'h', 3306, 'u', ") + kTimes +
                 ", 'bastion', 2222, 'deploy', 'password'");
  insert_raw("tunnel", "", std::string("'ssh_tunnel', 'h', 3306, 'u', ") + kTimes);
  insert_raw("odd", ", ssh_auth_method",
             std::string("'ssh_tunnel', 'h', 3306, 'u', ") + kTimes + ", 'kerberos'");

  auto direct = load_profile(*db_, "direct");
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  EXPECT_FALSE(direct->ssh.has_value());

  auto tunnel = load_profile(*db_, "tunnel");
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message;
  ASSERT_TRUE(tunnel->ssh.has_value());
  EXPECT_EQ(tunnel->ssh->host, "");
  EXPECT_EQ(tunnel->ssh->username, "");
  EXPECT_EQ(tunnel->ssh->port, 22);
  EXPECT_EQ(tunnel->ssh->auth_method, SshAuthMethod::agent);
  EXPECT_FALSE(tunnel->ssh->private_key_path.has_value());

  auto odd = load_profile(*db_, "odd");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->ssh->auth_method, SshAuthMethod::agent);
}

TEST_F(ProfileRowsTest, BadColumnValueIsAStorageError) {
  // SQLite stores 70000 without complaint, but a port ends at 65535, so the row is refused when it
  // is read.
  insert_raw("bad", "", std::string("'direct_tcp', 'h', 70000, 'u', ") + kTimes);
  auto profile = load_profile(*db_, "bad");
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error().kind, ErrorKind::storage);
  auto listed = query_profiles(*db_);
  ASSERT_FALSE(listed.ok()) << "one bad row fails the whole list";
  EXPECT_EQ(listed.error().kind, ErrorKind::storage);
}

// The page sorts its lists by the same cases (ui/src/lib/nameOrder.test.ts), so a list reads
// the same in the page as the back end gives it.
TEST_F(ProfileRowsTest, ListOrderIgnoresCaseAndAccentsThenGoesById) {
  std::ifstream file(std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/name_order.json");
  const auto groups = nlohmann::json::parse(file);
  // Without this check an empty fixture would run the loop zero times and pass.
  ASSERT_FALSE(groups.empty());
  ProfileFields fields;
  fields.mysql_host = "h";
  fields.mysql_username = "u";
  for (const auto& group : groups) {
    const std::string what = group["case"];
    {
      // Each group starts with an empty table, since the query lists all profiles. The block gives
      // the connection back before upsert_profile is called.
      auto connection = db_->lock();
      ASSERT_EQ(
          sqlite3_exec(connection.handle(), "DELETE FROM profiles", nullptr, nullptr, nullptr),
          SQLITE_OK);
    }
    std::vector<std::string> expected;
    // Each entry is a pair of id and name, listed in the order the query has to return.
    for (const auto& entry : group["ordered"]) expected.push_back(entry[0]);
    // Inserted last first, so that no order of insertion can pass for the order asked for.
    for (auto entry = group["ordered"].rbegin(); entry != group["ordered"].rend(); ++entry) {
      fields.name = (*entry)[1];
      ASSERT_TRUE(upsert_profile(*db_, (*entry)[0].get<std::string>(), fields,
                                 {false, false, false}, "2026-01-01T00:00:00.000Z")
                      .ok())
          << what;
    }
    auto listed = query_profiles(*db_);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    std::vector<std::string> ids;
    for (const auto& profile : *listed) ids.push_back(profile.id);
    EXPECT_EQ(ids, expected) << what;
  }
}

TEST_F(ProfileRowsTest, UpsertInsertsThenUpdatesInPlace) {
  ProfileFields fields;
  fields.name = "Tunnel";
  fields.environment = Environment::staging;
  fields.connection_type = ConnectionType::ssh_tunnel;
  fields.mysql_host = "10.0.0.5";
  fields.mysql_port = 3307;
  fields.mysql_username = "app";
  fields.default_database = "shop";
  fields.tls_mode = TlsMode::verify_identity;
  fields.tls_ca_path = "/etc/ca.pem";
  fields.connect_timeout_secs = 30;
  fields.ssh = SshConfig{"bastion", 2222, "deploy", SshAuthMethod::private_key, "/k"};
  // The three flags stand for the MySQL password, the SSH password and the SSH passphrase, in that
  // order. They record only that a secret exists; the profile row is not given the secret itself.
  ASSERT_TRUE(
      upsert_profile(*db_, "p1", fields, {true, false, true}, "2026-01-01T00:00:00.000Z").ok());

  auto first = load_profile(*db_, "p1");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(static_cast<const ProfileFields&>(*first).ssh, fields.ssh);
  EXPECT_EQ(first->default_database, "shop");
  EXPECT_EQ(first->tls_mode, TlsMode::verify_identity);
  EXPECT_EQ(first->connect_timeout_secs, 30u);
  EXPECT_TRUE(first->has_mysql_password);
  EXPECT_FALSE(first->has_ssh_password);
  EXPECT_TRUE(first->has_ssh_passphrase);
  EXPECT_EQ(first->created_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(first->updated_at, first->created_at);
  EXPECT_FALSE(first->server_version.has_value());

  {
    auto connection = db_->lock();
    // Plays the part of an earlier connection test, so that the next upsert has a version and a
    // result to keep or to drop.
    sqlite3_exec(connection.handle(),
                 "UPDATE profiles SET server_version = '8.0.36', last_tested_at = 'x', "
                 "last_test_ok = 0",
                 nullptr, nullptr, nullptr);
  }
  fields.connection_type = ConnectionType::direct_tcp;
  fields.ssh.reset();
  // Upserting an existing id keeps created_at and the server version but clears the time and
  // outcome of the last test, which was made with the earlier settings. Dropping the SSH block and
  // the password flags takes effect as well.
  ASSERT_TRUE(
      upsert_profile(*db_, "p1", fields, {false, false, false}, "2026-02-01T00:00:00.000Z").ok());
  auto second = load_profile(*db_, "p1");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->created_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(second->updated_at, "2026-02-01T00:00:00.000Z");
  EXPECT_EQ(second->server_version, "8.0.36");
  EXPECT_FALSE(second->last_tested_at.has_value());
  EXPECT_FALSE(second->last_test_ok.has_value());
  EXPECT_FALSE(second->ssh.has_value());
  EXPECT_FALSE(second->has_mysql_password);

  // An update writes the same columns in place, keeping the creation time and the version.
  fields.name = "Renamed";
  ASSERT_TRUE(
      update_profile(*db_, "p1", fields, {true, false, false}, "2026-03-01T00:00:00.000Z").ok());
  auto third = load_profile(*db_, "p1");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->name, "Renamed");
  EXPECT_TRUE(third->has_mysql_password);
  EXPECT_EQ(third->created_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(third->updated_at, "2026-03-01T00:00:00.000Z");
  EXPECT_EQ(third->server_version, "8.0.36");

  // The result is the number of rows removed, so deleting again gives 0 and is not an error.
  EXPECT_EQ(delete_profile_row(*db_, "p1").value(), 1);
  EXPECT_EQ(delete_profile_row(*db_, "p1").value(), 0);
  auto missing = load_profile(*db_, "p1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "Connection profile not found");

  // An update never brings a deleted row back.
  auto updated = update_profile(*db_, "p1", fields, {}, "2026-04-01T00:00:00.000Z");
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().kind, ErrorKind::not_found);
  EXPECT_EQ(updated.error().message, "Connection profile not found");
  EXPECT_FALSE(load_profile(*db_, "p1").ok());
}

// The second result brings no version and leaves the first one's in place, while the outcome
// changes from true to false. An unknown id is accepted and changes nothing, unlike
// update_profile, which answers not_found.
TEST_F(ProfileRowsTest, RecordedTestKeepsTheVersionWhenNoneIsGiven) {
  insert_raw("t", "", std::string("'direct_tcp', 'h', 3306, 'u', ") + kTimes);
  ASSERT_TRUE(record_test_result(*db_, "t", true, std::string("10.11.19-MariaDB")).ok());
  ASSERT_TRUE(record_test_result(*db_, "t", false, std::nullopt).ok());
  ASSERT_TRUE(record_test_result(*db_, "unknown", true, std::nullopt).ok());
  auto profile = load_profile(*db_, "t");
  ASSERT_TRUE(profile.ok()) << profile.error().message;
  EXPECT_EQ(profile->server_version, "10.11.19-MariaDB");
  EXPECT_EQ(profile->last_test_ok, false);
  ASSERT_TRUE(profile->last_tested_at.has_value());
  EXPECT_TRUE(profile->last_tested_at->ends_with("Z"));
}

}  // namespace
}  // namespace tarnwell
