// A test fixture over the plain and the lower-casing servers: an account of its own on both,
// a clone rig, and databases named uniquely and dropped when the test ends.
#pragma once

#include "clone_rig.h"
#include "mysql_fixture.h"
#include "private_mariadb.h"
#include "storage/profiles.h"
#include "test_env.h"
#include "util/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::testing {

class CloneServersFixture : public ::testing::Test {
 public:
  // Accounts are per test process: CTest runs tests in parallel processes.
  explicit CloneServersFixture(std::string_view account_prefix)
      : kUser(fmt::format("{}{}", account_prefix, ::getpid())) {}

  const std::string kUser;

  void SetUp() override {
    TW_REQUIRE_MARIADB();
    TW_REQUIRE_SERVICES("the lower-case MariaDB", "MARIADB_LOWER_PORT", "MARIADB_LOWER_SOCKET");
    for (CloneServer server : {CloneServer::plain, CloneServer::lower}) {
      auto session = clone_server_admin(server);
      create_full_account(session, kUser);
    }
    rig_.emplace();
  }

  void TearDown() override {
    if (!rig_) return;
    for (CloneServer server : {CloneServer::plain, CloneServer::lower}) {
      auto session = clone_server_admin(server);
      if (!session.is_open()) continue;
      for (const auto& [name, on] : databases_) {
        if (on == server) (void)session.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", name));
      }
      drop_account(session, kUser);
    }
  }

  // A unique database name on that server, dropped after the test; give it as the server keeps
  // it.
  std::string database(std::string_view prefix, CloneServer server = CloneServer::plain) {
    static std::atomic<int> counter{0};
    std::string name = fmt::format("{}_{}_{}", prefix, ::getpid(), counter++);
    databases_.emplace_back(name, server);
    return name;
  }

  // A source database made by the statements, run bound to it.
  std::string source_database(std::string_view prefix, const std::vector<std::string>& sql,
                              CloneServer server = CloneServer::plain) {
    const std::string db = database(prefix, server);
    auto admin = clone_server_admin(server);
    run_sql(admin, {fmt::format("CREATE DATABASE `{}`", db)});
    auto bound = connect_mysql(clone_server_target(server), db);
    EXPECT_TRUE(bound.ok()) << bound.error().message;
    if (bound.ok()) run_sql(*bound, sql);
    return db;
  }

  ConnectionProfile profile(const std::string& id, CloneServer server) {
    return rig_->add_profile(id, server, ConnectionType::direct_tcp, kUser);
  }

  // A profile of user on a server of the test's own.
  ConnectionProfile private_profile(const std::string& id, const PrivateMariadb& server,
                                    const std::string& user) {
    ProfileFields fields =
        clone_profile_fields(CloneServer::plain, ConnectionType::direct_tcp, user);
    fields.name = "Profile " + id;
    fields.mysql_host = "127.0.0.1";
    fields.mysql_port = server.port();
    EXPECT_TRUE(upsert_profile(rig_->store.db(), id, fields, {}, now_timestamp()).ok());
    auto loaded = load_profile(rig_->store.db(), id);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : ConnectionProfile{};
  }

  std::optional<CloneRig> rig_;
  std::vector<std::pair<std::string, CloneServer>> databases_;
};

}  // namespace tarnwell::testing
