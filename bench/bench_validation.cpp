// Validation (plan_clone, as validate_clone runs it) of a source of 2,000 objects: tables, views,
// procedures and triggers, directly over TCP and through the test sshd's tunnel, where every
// round trip costs more, and what one validation asks of the source: its sessions, round trips
// and statements, from the server's general log (the destination has an account of its own).
// BENCH_VALIDATION_OBJECTS (default 2000) objects; BENCH_ROUNDS (default 3) rounds of each
// route, best kept.
#include "bench_server.h"
#include "clone_rig.h"
#include "mysql_fixture.h"
#include "services/clone/planner.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tarnwell;
using tarnwell::testing::CloneRig;

namespace {

// Times plan_clone against a source with many objects and then counts what a single call sends to
// the server. The source database is built once and kept, while two accounts are made for the run
// and dropped at its end. The timed rounds use one profile for both source and destination. The
// counting pass needs two profiles with different accounts, because the general log is filtered by
// account name to separate the source's traffic from the destination's.
constexpr const char* kSource = "tw_bench_validate_src";
constexpr const char* kDestination = "tw_bench_validate_dst";
const std::string kAccount = "tw_bench_validate";
const std::string kDestinationAccount = "tw_bench_validate_d";

// Of every twenty objects: seventeen tables, a view, a procedure and a trigger.
void ensure_source(std::uint64_t objects) {
  // 2000 objects make 100 groups: 1700 tables, 100 views, 100 procedures and 100 triggers. The
  // division rounds down, so 45 gives two groups, and anything below 20 still gives one.
  const std::uint64_t groups = std::max<std::uint64_t>(1, objects / 20);
  std::vector<std::string> fill;
  for (std::uint64_t g = 0; g < groups; ++g) {
    // The tables of a group come first because its view reads table 0, its procedure table 1 and
    // its trigger sits on table 2.
    for (int t = 0; t < 17; ++t) {
      fill.push_back(
          fmt::format("CREATE TABLE `{}`.t{}_{} (id INT PRIMARY KEY, name VARCHAR(40), "
                      "note TEXT, KEY (name)) ENGINE=InnoDB",
                      kSource, g, t));
    }
    fill.push_back(
        fmt::format("CREATE VIEW `{0}`.v{1} AS SELECT id, name FROM `{0}`.t{1}_0", kSource, g));
    fill.push_back(fmt::format(
        "CREATE PROCEDURE `{0}`.p{1}(n INT) BEGIN SELECT COUNT(*) FROM `{0}`.t{1}_1 WHERE id > n; "
        "END",
        kSource, g));
    fill.push_back(
        fmt::format("CREATE TRIGGER `{0}`.g{1} BEFORE INSERT ON `{0}`.t{1}_2 FOR EACH "
                    "ROW SET NEW.name = LOWER(NEW.name)",
                    kSource, g));
  }
  // The marker is not part of the fill. It is created below, after the fill has run, so a run that
  // is stopped halfway leaves no marker and the next one drops the database and starts again. The
  // tables stay empty, hence the 0 rows.
  bench::ensure_database(kSource, fmt::format("marker_{}", objects), 0, fill);
  auto session = tarnwell::testing::admin_session();
  // IF NOT EXISTS because a database kept from an earlier run already has its marker.
  tarnwell::testing::run_sql(
      session,
      {fmt::format("CREATE TABLE IF NOT EXISTS `{}`.marker_{} (id INT)", kSource, objects)});
}

double validate(CloneRig& rig, const ConnectionProfile& profile, bool& proceeds) {
  auto start = std::chrono::steady_clock::now();
  // Source and destination share one profile here, so both sides of the plan go over the route
  // being timed.
  auto plan = plan_clone(*rig.engine, CloneRequest{profile.id, kSource, profile.id, kDestination});
  // Taken before any result is looked at, so printing failed checks does not add to the time.
  const double seconds = bench::seconds_since(start);
  // Overwritten in each round, so the caller ends up with the answer of the last one.
  proceeds = plan.ok() && plan->can_proceed;
  if (!plan) {
    std::printf("validation failed: %s\n", plan.error().message.c_str());
  } else if (!plan->can_proceed) {
    for (const auto& check : plan->checks) {
      if (check.status == CheckStatus::failed) {
        std::printf("check %s failed: %s\n", check.id.c_str(), check.message.c_str());
      }
    }
  }
  return seconds;
}

// One validation's sessions, round trips and statements on the source's account, as the general
// log has them (a trip of several statements is one entry, its statements parted by ";\n").
void count_source_statements(CloneRig& rig, const ConnectionProfile& source,
                             const ConnectionProfile& destination) {
  auto admin = tarnwell::testing::admin_session();
  // The log is emptied and sent to a table, where SQL can read it, before it is switched on. Only
  // the one plan_clone call that follows runs while it records.
  tarnwell::testing::run_sql(admin,
                             {"TRUNCATE TABLE mysql.general_log", "SET GLOBAL log_output = 'TABLE'",
                              "SET GLOBAL general_log = 1"});
  (void)plan_clone(*rig.engine, CloneRequest{source.id, kSource, destination.id, kDestination});
  // Switched off before the log is read, whether or not the plan succeeded.
  tarnwell::testing::run_sql(admin, {"SET GLOBAL general_log = 0"});
  // The closing bracket in the pattern ends the account name, which keeps out the destination's
  // account, whose name only adds a suffix. Statements are counted by their separators: removing
  // each two-byte ";\n" shortens the text by 2, so three statements in one entry lose 4 bytes and
  // give 1 + 4 / 2 = 3.
  auto rows = admin.query(fmt::format(
      "SELECT command_type, COUNT(*), SUM(1 + (LENGTH(argument) - LENGTH(REPLACE(argument, "
      "';\n', ''))) / 2) FROM mysql.general_log WHERE user_host LIKE '%[{}] @%' GROUP BY 1",
      kAccount));
  if (!rows) {
    std::printf("general log: %s\n", rows.error().message.c_str());
    return;
  }
  unsigned long long sessions = 0, trips = 0, statements = 0;
  for (const auto& row : *rows) {
    const std::string kind = row[0].value_or("");
    const unsigned long long count = std::stoull(row[1].value_or("0"));
    if (kind == "Connect") {
      // Each Connect entry is one session opened by the source's account.
      sessions += count;
    } else if (kind == "Query" || kind == "Execute" || kind == "Prepare") {
      trips += count;
      // Only a Query entry can hold several statements, so the sum is used for it alone; a Prepare
      // or an Execute counts as one. The sum comes back as a decimal, and stoull stops at the
      // point.
      statements += kind == "Query" ? std::stoull(row[2].value_or("0")) : count;
    }
  }
  std::printf("source side of one validation: %llu sessions, %llu round trips, %llu statements\n",
              sessions, trips, statements);
}

}  // namespace

int main() {
  if (!tarnwell::testing::have_services({"MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER"})) {
    std::printf("bench_validation: no test MariaDB (run scripts/test-services start); skipped\n");
    return 0;
  }
  const std::uint64_t objects = bench::env_number("BENCH_VALIDATION_OBJECTS", 2000);
  ensure_source(objects);
  // Both accounts must exist before the profiles that log in with them are used.
  bench::make_full_account(kAccount);
  bench::make_full_account(kDestinationAccount);
  CloneRig rig;
  struct Route {
    const char* name;
    ConnectionProfile profile;
  };
  std::vector<Route> routes = {
      {"direct TCP", rig.add_profile("tcp", tarnwell::testing::CloneServer::plain,
                                     ConnectionType::direct_tcp, kAccount)}};
  // The tunnel is measured only where the test sshd and its agent are set up; otherwise the direct
  // route stands alone.
  if (tarnwell::testing::have_services({"SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_AUTH_SOCK"})) {
    ::setenv("SSH_AUTH_SOCK", tarnwell::testing::service("SSH_AUTH_SOCK").c_str(), 1);
    routes.push_back({"SSH tunnel", rig.add_profile("ssh", tarnwell::testing::CloneServer::plain,
                                                    ConnectionType::ssh_tunnel, kAccount)});
  }
  std::printf("source: %llu objects; best of %d rounds\n", static_cast<unsigned long long>(objects),
              bench::rounds());
  for (const auto& route : routes) {
    // Larger than any real round, so the first round always replaces it.
    double best = 1e9;
    bool proceeds = false;
    for (int round = 0; round < bench::rounds(); ++round) {
      best = std::min(best, validate(rig, route.profile, proceeds));
    }
    std::printf("%-12s validation %7.3f s%s\n", route.name, best,
                proceeds ? "" : " (the plan cannot proceed)");
  }
  // Counts over the first route, direct TCP, with a destination profile that differs from it in
  // the account.
  count_source_statements(rig, routes.front().profile,
                          rig.add_profile("tcp-dst", tarnwell::testing::CloneServer::plain,
                                          ConnectionType::direct_tcp, kDestinationAccount));
  // These accounts have every privilege and no password, so they are removed when the run is over.
  // The source database stays for the next run.
  bench::drop_full_account(kAccount);
  bench::drop_full_account(kDestinationAccount);
  return 0;
}
