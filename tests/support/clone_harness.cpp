/*
 * Prepares accounts and profiles for clones run by a separate harness process, and wraps the
 * requests such a test sends. The constructor makes the account on the servers before add_profile
 * writes profiles naming it to the harness's store. A request then goes through validated_plan,
 * whose planId start_validated_clone passes on, and the returned operation id is what
 * finished_operation looks for among the recorded events.
 */
#include "clone_harness.h"

#include "mysql_fixture.h"
#include "storage/profiles.h"
#include "util/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace tarnwell::testing {

using nlohmann::json;

namespace {

// The account exists on these servers only, so a CloneServer::binlog profile would name an account
// this class has not created.
constexpr CloneServer kServers[] = {CloneServer::plain, CloneServer::tls, CloneServer::lower};

}  // namespace

HarnessCloneHome::HarnessCloneHome(const std::string& user_prefix)
    : user(user_prefix + std::to_string(::getpid())) {
  for (CloneServer server : kServers) {
    auto admin = clone_server_admin(server);
    // MariaDB treats the two hosts as separate accounts: a socket login arrives as localhost, a
    // TCP one may match either.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      // Process ids are reused, so an account left by a killed run may still carry this name;
      // CREATE USER would fail on it.
      run_sql(admin, {fmt::format("DROP USER IF EXISTS '{}'@'{}'", user, host),
                      fmt::format("CREATE USER '{}'@'{}'", user, host),
                      fmt::format("GRANT ALL ON *.* TO '{}'@'{}'", user, host)});
    }
  }
  std::filesystem::create_directories(home.file("tmp"));
}

HarnessCloneHome::~HarnessCloneHome() {
  for (CloneServer server : kServers) {
    auto admin = clone_server_admin(server);
    for (const char* host : {"127.0.0.1", "localhost"}) {
      (void)admin.execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", user, host));
    }
  }
}

// The ASSERT macros return from this function only; the calling test goes on unless it checks for
// a fatal failure.
void HarnessCloneHome::add_profile(const std::string& id, CloneServer server, ConnectionType type) {
  auto db = store();
  ASSERT_NE(db, nullptr);
  ProfileFields fields = clone_profile_fields(server, type, user);
  fields.name = "Profile " + id;
  auto stored = upsert_profile(*db, id, fields, {}, now_timestamp());
  ASSERT_TRUE(stored.ok()) << stored.error().message;
}

json clone_request(const std::string& source_profile, const std::string& source_db,
                   const std::string& destination_profile, const std::string& destination_db) {
  return {{"sourceProfileId", source_profile},
          {"sourceDatabase", source_db},
          {"destinationProfileId", destination_profile},
          {"destinationDatabase", destination_db}};
}

json validated_plan(HarnessProcess& harness, const json& request) {
  json validated = harness.call("validate_clone", {{"request", request}});
  EXPECT_TRUE(validated["ok"].get<bool>()) << validated.dump();
  // EXPECT does not stop the function, so the failure is tested again before "value" is read.
  if (!validated["ok"].get<bool>()) return nullptr;
  EXPECT_EQ(validated["value"]["canProceed"], true) << validated["value"]["checks"].dump(1);
  return validated["value"]["canProceed"] == true ? validated["value"] : json();
}

std::string start_validated_clone(HarnessProcess& harness, const json& request,
                                  const json& confirmation) {
  json plan = validated_plan(harness, request);
  if (plan.is_null()) return {};
  json started =
      harness.call("start_clone", {{"planId", plan["planId"]}, {"confirmation", confirmation}});
  EXPECT_TRUE(started["ok"].get<bool>()) << started.dump();
  return started["ok"].get<bool>() ? started["value"].get<std::string>() : std::string();
}

// Other operations may finish first, so each round asks for one more record and rescans. If
// another clone's event comes first, round 1 finds no match and round 2 waits for two records. The
// rounds share one deadline, and fewer records than asked for ends the search.
json finished_operation(HarnessProcess& harness, const std::string& id,
                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t seen = 1;; ++seen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto finished = harness.wait_for_records("event", "clone://finished", seen, left);
    for (const auto& record : finished) {
      if (record["payload"]["id"] == id) return record["payload"];
    }
    if (finished.size() < seen) return nullptr;
  }
}

}  // namespace tarnwell::testing
