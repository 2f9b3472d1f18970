// What the benchmarks against the test MariaDB share: their data's set-up, the dump tool's set-up,
// one option file, and their environment knobs.
#pragma once

#include "mysql_fixture.h"
#include "recording_reporter.h"
#include "services/dump/database_exporter.h"
#include "services/import/database_importer.h"
#include "test_env.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::bench {

inline constexpr const char* kDumpTool = "/usr/bin/mariadb-dump";

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Every figure is the best of this many runs, so a burst of other load on the machine does not
// decide a figure on its own.
inline int rounds() {
  return static_cast<int>(std::max<std::uint64_t>(1, env_number("BENCH_ROUNDS", 3)));
}

// A benchmark's database is made once and kept for later runs: when `marker_table` is already in
// `database` nothing happens, else the database is dropped, created anew and `fill` runs in it.
// The marker's name carries the size, so a run of another size makes the data again.
inline void ensure_database(const std::string& database, const std::string& marker_table,
                            std::uint64_t rows, const std::vector<std::string>& fill) {
  auto session = tarnwell::testing::admin_session();
  auto count = session.query_number(
      fmt::format("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '{}' "
                  "AND table_name = '{}'",
                  database, marker_table));
  if (count.ok() && *count == std::optional<std::uint64_t>(1)) return;
  std::printf("creating %s (%llu rows a table)...\n", database.c_str(),
              static_cast<unsigned long long>(rows));
  std::vector<std::string> statements{fmt::format("DROP DATABASE IF EXISTS `{}`", database),
                                      fmt::format("CREATE DATABASE `{}`", database)};
  statements.insert(statements.end(), fill.begin(), fill.end());
  tarnwell::testing::run_sql(session, statements);
}

// A passwordless account with every privilege from 127.0.0.1 and localhost, made anew, and its
// removal.
inline void make_full_account(const std::string& account) {
  auto session = tarnwell::testing::admin_session();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    tarnwell::testing::run_sql(session,
                               {fmt::format("DROP USER IF EXISTS '{}'@'{}'", account, host),
                                fmt::format("CREATE USER '{}'@'{}'", account, host),
                                fmt::format("GRANT ALL ON *.* TO '{}'@'{}'", account, host)});
  }
}

inline void drop_full_account(const std::string& account) {
  auto session = tarnwell::testing::admin_session();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    (void)session.execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", account, host));
  }
}

// This process's peak resident memory (VmHWM), and its reset to the present size.
inline std::uint64_t peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

inline void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// run_import of an export into `database` through a session of its own, set up as the clone run
// sets it up; a failure to connect or set up is the run's failure.
inline ImportRun import_export(const ProfileEndpoint& endpoint, const std::string& database,
                               const std::string& source, const std::string& path,
                               std::uint32_t server_version, const CancellationToken& token) {
  ImportRun run;
  auto session = connect_mysql(endpoint.target, database);
  if (!session.ok()) {
    run.failure = session.error();
    return run;
  }
  if (auto locked = take_import_lock(*session, database); !locked.ok()) {
    run.failure = locked.error();
    return run;
  }
  if (auto setup = configure_import_session(*session, database); !setup.ok()) {
    run.failure = setup.error();
    return run;
  }
  ImportRequest request;
  request.policy = {database, source, "NO_AUTO_VALUE_ON_ZERO", server_version, true, true};
  request.export_path = path;
  request.destination = &endpoint;
  run = run_import(request, *session, token);
  (void)release_import_lock(*session, database);
  return run;
}

// The plain server over TCP, the dump tool's capabilities and an option file in a scratch folder.
struct DumpSetup {
  DumpSetup() {
    endpoint.target = tarnwell::testing::mariadb_tcp_target();
    caps = capabilities_from_help(run_tool(kDumpTool, "--help").output.value_or(""));
    auto written = write_client_option_file(dir.path(), endpoint.target, caps.ssl_mode);
    if (written.ok()) option_file.emplace(std::move(*written));
  }

  DumpRequest request(const std::string& database, const std::string& stem, bool compress,
                      unsigned workers) const {
    DumpRequest r;
    r.mysqldump_path = kDumpTool;
    r.database = database;
    r.output_dir = dir.path();
    r.work_dir = dir.path();
    r.file_stem = stem;
    r.capabilities = caps;
    r.target = &endpoint;
    r.server_version = 101100;
    r.compress = compress;
    r.is_mariadb = true;
    r.compress_workers = workers;
    return r;
  }

  Result<DumpResult> dump(const std::string& database, const std::string& stem, bool compress,
                          unsigned workers) const {
    tarnwell::testing::RecordingReporter reporter;
    return run_dump(request(database, stem, compress, workers), DumpKind::export_, reporter,
                    CancellationToken());
  }

  ProfileEndpoint endpoint;
  DumpCapabilities caps;
  tarnwell::testing::TempDir dir;
  std::optional<OptionFileGuard> option_file;
};

}  // namespace tarnwell::bench
