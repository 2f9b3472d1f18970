// The whole verified clone (run_clone with default settings: export, checksum, policy scan,
// import through one session, restore verification) against the unverified pipe
// `mariadb-dump ... src | mariadb dst`, on the test MariaDB server, into a fresh destination
// each round. Size: BENCH_CLONE_MB (default 300) megabytes of table data; BENCH_ROUNDS
// (default 3) rounds of each, best kept. Also the engine process's peak resident memory
// (VmHWM, reset before each clone; the dump tool is a process of its own).
#include "bench_clone_source.h"
#include "bench_server.h"
#include "clone_rig.h"
#include "mysql_fixture.h"
#include "services/clone/work_dir.h"
#include "util/time.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace tarnwell;

namespace {

constexpr const char* kSource = bench::kCloneSource;
constexpr const char* kDestination = "tw_bench_clone_dst";
const std::string kAccount = "tw_bench_clone";

void drop_destination() {
  auto session = tarnwell::testing::admin_session();
  tarnwell::testing::run_sql(session, {fmt::format("DROP DATABASE IF EXISTS `{}`", kDestination)});
}

double pipe_clone(const std::string& option_file) {
  drop_destination();
  auto session = tarnwell::testing::admin_session();
  tarnwell::testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", kDestination)});
  const auto command = fmt::format(
      "bash -o pipefail -c \"'{0}' '--defaults-extra-file={1}' --single-transaction --routines "
      "--events --triggers --hex-blob '{2}' | mariadb '--defaults-extra-file={1}' '{3}'\"",
      bench::kDumpTool, option_file, kSource, kDestination);
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::printf("the pipe failed\n");
  return bench::seconds_since(start);
}

struct EngineRound {
  double seconds = 0;
  std::uint64_t peak_kb = 0;
  bool ok = false;
  std::string stages;
};

// Where a round's time went, from the run's own log lines: each step ends at the first line
// that starts with its marker, counted from the end of the step before it.
std::string stage_breakdown(const std::vector<LogEvent>& logs, const std::string& operation_id) {
  static constexpr std::pair<const char*, const char*> kSteps[] = {
      {"connect+inspect", "Exporting source database"},
      {"export", "Export finished"},
      {"checksum", "Checksum verified"},
      {"scan", "Export verified"},
      {"prepare", "Importing into destination"},
      {"import", "Import finished"},
      {"verify", "Verified "}};
  std::optional<Instant> previous;
  std::string out;
  std::size_t step = 0;
  for (const auto& line : logs) {
    if (line.operation_id != operation_id || step == std::size(kSteps)) continue;
    auto at = parse_timestamp(line.timestamp);
    if (!at.ok()) continue;
    if (!previous) previous = *at;
    if (line.message.rfind(kSteps[step].second, 0) != 0) continue;
    out += fmt::format("{}{} {:.2f} s", out.empty() ? "" : ", ", kSteps[step].first,
                       millis_between(*previous, *at) / 1000.0);
    previous = *at;
    ++step;
  }
  return out;
}

EngineRound engine_clone(tarnwell::testing::CloneRig& rig, const ConnectionProfile& profile) {
  drop_destination();
  EngineRound round;
  auto plan = rig.plan(profile, kSource, profile, kDestination);
  if (!plan) {
    std::printf("validation failed: %s\n", plan.error().message.c_str());
    return round;
  }
  bench::reset_peak_rss();
  auto start = std::chrono::steady_clock::now();
  auto outcome = rig.run(*plan);
  round.seconds = bench::seconds_since(start);
  round.peak_kb = bench::peak_rss_kb();
  round.ok = outcome.status.ok();
  round.stages = stage_breakdown(rig.sink->logs(), outcome.operation_id);
  remove_work_dir(std::filesystem::path(rig.work_root.path()) / outcome.operation_id);
  if (!round.ok) std::printf("run_clone failed: %s\n", outcome.status.error().message.c_str());
  return round;
}

}  // namespace

int main() {
  if (!tarnwell::testing::have_services({"MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER"})) {
    std::printf("bench_clone: no test MariaDB (run scripts/test-services start); skipped\n");
    return 0;
  }
  const std::uint64_t megabytes = bench::env_number("BENCH_CLONE_MB", 300);
  bench::ensure_clone_source(megabytes);
  bench::make_full_account(kAccount);
  bench::DumpSetup setup;
  if (!setup.option_file) return 1;
  tarnwell::testing::CloneRig rig;
  auto profile = rig.add_profile("bench", tarnwell::testing::CloneServer::plain,
                                 ConnectionType::direct_tcp, kAccount);

  const int rounds = bench::rounds();
  double pipe_best = 1e9;
  EngineRound engine_best{1e9, 0, false, ""};
  std::uint64_t peak_kb = 0;
  for (int round = 0; round < rounds; ++round) {
    const double pipe = pipe_clone(setup.option_file->path());
    const auto engine = engine_clone(rig, profile);
    std::printf("round %d: pipe %.2f s, verified clone %.2f s (peak RSS %.1f MB; %s)\n", round + 1,
                pipe, engine.seconds, engine.peak_kb / 1024.0, engine.stages.c_str());
    pipe_best = std::min(pipe_best, pipe);
    if (engine.ok && engine.seconds < engine_best.seconds) engine_best = engine;
    peak_kb = std::max(peak_kb, engine.peak_kb);
  }
  drop_destination();
  auto session = tarnwell::testing::admin_session();
  auto size = session.query_number(
      fmt::format("SELECT SUM(DATA_LENGTH + INDEX_LENGTH) FROM information_schema.TABLES WHERE "
                  "TABLE_SCHEMA = '{}'",
                  kSource));
  std::printf("source: %llu rows, %.1f MB of data and indexes; best of %d rounds\n",
              static_cast<unsigned long long>(2 * bench::clone_source_rows(megabytes)),
              size.ok() && *size ? static_cast<double>(**size) / 1e6 : 0.0, rounds);
  std::printf("%-44s %7.2f s\n", "mariadb-dump | mariadb (unverified)", pipe_best);
  std::printf("%-44s %7.2f s\n", "run_clone (verified)", engine_best.seconds);
  std::printf("verified clone / pipe: %.3fx\n", engine_best.seconds / pipe_best);
  std::printf("best verified clone: %s\n", engine_best.stages.c_str());
  // The machine may be shared: the ratio is only fair at a similar load for both.
  if (double load[3]; getloadavg(load, 3) == 3) {
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  std::printf("engine peak RSS (VmHWM): %.1f MB\n", peak_kb / 1024.0);
  bench::drop_full_account(kAccount);
  return 0;
}
