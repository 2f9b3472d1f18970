// What the plan's check of what the dump cannot carry costs a validation: plan_clone as the
// wizard's Validate step runs it, and dump_fidelity_checks alone, on the clone bench source
// (BENCH_CLONE_MB, default 300: about 820 MB), on a source of BENCH_FIDELITY_TABLES (default
// 1000) small tables whose every column the check reads, and on one whose FLOAT, ENUM and GBK
// columns lie in a table beyond the count budget and in one within it. Best of BENCH_ROUNDS
// (default 3) runs each.
#include "bench_clone_source.h"
#include "bench_server.h"
#include "clone_rig.h"
#include "mysql_fixture.h"
#include "services/clone/clone_inspection.h"
#include "services/clone/dump_fidelity.h"
#include "services/clone/planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace tarnwell;

namespace {

// Times two steps on three source databases: the whole of plan_clone, and dump_fidelity_checks by
// itself on an inspection made beforehand. main prepares the sources and the account first, then
// adds one profile that measure uses as both source and destination for each database in turn.
// Timings go through best_of, which keeps the fastest round, and the warnings from the last
// fidelity round are printed under the figures.
const std::string kAccount = "tw_bench_fidelity";
constexpr const char* kWide = "tw_bench_fidelity_wide";
constexpr const char* kLarge = "tw_bench_fidelity_large";
constexpr const char* kDestination = "tw_bench_fidelity_dst";

// fill inserts by position, so these five columns and the five values of its SELECT must stay in
// the same order.
constexpr const char* kReadColumns =
    "(id INT PRIMARY KEY, f FLOAT, e ENUM('', 'a', 'b'), note VARCHAR(40) CHARACTER SET gbk, "
    "pad VARCHAR(160))";

// Rows come from the server's sequence tables. The number given for e is an ENUM index, not a
// text: row 3 gets 1 + 3 % 3 = 1, the first member, and over the rows all of 1 to 3 occur.
// Dividing by 7 gives the FLOAT column mostly values it can't hold exactly.
std::string fill(const std::string& db, const std::string& table, std::uint64_t rows) {
  return fmt::format(
      "INSERT INTO `{0}`.`{1}` SELECT seq, seq / 7, 1 + seq % 3, CONCAT('note-', seq), "
      "REPEAT('p', 150) FROM `{0}`.seq_1_to_{2}",
      db, table, rows);
}

void ensure_wide(std::uint64_t tables) {
  std::vector<std::string> statements;
  for (std::uint64_t i = 0; i < tables; ++i) {
    const std::string table = fmt::format("t_{:05}", i);
    statements.push_back(fmt::format("CREATE TABLE `{}`.`{}` {}", kWide, table, kReadColumns));
    statements.push_back(fill(kWide, table, 100));
  }
  // The table count is part of this marker's name, so 1000 tables and 2000 tables ask
  // ensure_database for different markers. It stands last in the list, after every fill.
  statements.push_back(fmt::format("CREATE TABLE `{}`.`done_{}` (id INT)", kWide, tables));
  bench::ensure_database(kWide, fmt::format("done_{}", tables), 100, statements);
}

// Two tables of the same shape, 1,000,000 rows and 150,000 rows, differ only in size. ANALYZE
// comes after both fills so that the table statistics describe the filled tables.
void ensure_large() {
  bench::ensure_database(kLarge, "done", 1000000,
                         {fmt::format("CREATE TABLE `{}`.`beyond` {}", kLarge, kReadColumns),
                          fill(kLarge, "beyond", 1000000),
                          fmt::format("CREATE TABLE `{}`.`within` {}", kLarge, kReadColumns),
                          fill(kLarge, "within", 150000),
                          fmt::format("ANALYZE TABLE `{0}`.beyond, `{0}`.within", kLarge),
                          fmt::format("CREATE TABLE `{}`.`done` (id INT)", kLarge)});
}

// The minimum drops rounds slowed by other load on the machine. The result of run is not looked at
// here, so each lambda passed in reports or stores its own.
template <typename Run>
double best_of(Run&& run) {
  double best = 1e9;
  for (int round = 0; round < bench::rounds(); ++round) {
    auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, bench::seconds_since(start));
  }
  return best;
}

void measure(tarnwell::testing::CloneRig& rig, const ConnectionProfile& profile,
             const std::string& db) {
  std::size_t checks = 0;
  double plan = best_of([&] {
    auto planned =
        plan_clone(*rig.engine, CloneRequest{profile.id, db, profile.id, kDestination, false});
    if (!planned) std::printf("plan_clone failed: %s\n", planned.error().message.c_str());
  });
  // Connecting and inspecting happen once, outside the timed lambda, so the second figure holds
  // the cost of the checks only.
  auto endpoint = rig.connections->open_endpoint(profile, 5);
  if (!endpoint) return;
  auto inspection = inspect_source(*endpoint, db);
  if (!inspection) return;
  std::vector<ValidationCheck> found;
  // Each round overwrites found, so the counts below describe one run and do not add up over the
  // rounds.
  double fidelity = best_of([&] { found = dump_fidelity_checks(*endpoint, *inspection, false); });
  std::size_t details = 0;
  for (const auto& check : found) details += check.details.size();
  checks = found.size();
  std::printf(
      "%-28s %5zu tables, %7.1f MB: plan_clone %6.3f s, dump_fidelity_checks %6.3f s "
      "(%zu warnings, %zu lines)\n",
      db.c_str(), inspection->tables.size(), inspection->approx_size_bytes / 1e6, plan, fidelity,
      checks, details);
  for (const auto& check : found) {
    std::printf("  %s: %.160s\n", check.id.c_str(), check.message.c_str());
  }
}

}  // namespace

int main() {
  if (!tarnwell::testing::have_services({"MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER"})) {
    std::printf(
        "bench_dump_fidelity: no test MariaDB (run scripts/test-services start); skipped\n");
    return 0;
  }
  bench::ensure_clone_source(bench::env_number("BENCH_CLONE_MB", 300));
  ensure_wide(bench::env_number("BENCH_FIDELITY_TABLES", 1000));
  ensure_large();
  bench::make_full_account(kAccount);
  tarnwell::testing::CloneRig rig;
  auto profile = rig.add_profile("bench", tarnwell::testing::CloneServer::plain,
                                 ConnectionType::direct_tcp, kAccount);
  for (const std::string db : {bench::kCloneSource, kWide, kLarge}) measure(rig, profile, db);
  // getloadavg returns how many averages it filled in; all three must be there before they are
  // printed.
  if (double load[3]; getloadavg(load, 3) == 3) {
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  bench::drop_full_account(kAccount);
  return 0;
}
