// What the benchmarks against the test MariaDB share: the dump tool's set-up, one option file,
// and their environment knobs.
#pragma once

#include "mysql_fixture.h"
#include "recording_reporter.h"
#include "services/dump/database_exporter.h"
#include "test_env.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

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
