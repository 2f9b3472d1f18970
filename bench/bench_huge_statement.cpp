// One huge statement through the importer and through the policy scan: the peak resident
// memory of each against 1.25 x the statement + 100 MB, and how soon a cancel in the middle of
// the statement ends each, reading it or sending it; the import's send goes through a relay
// that passes it at a fixed rate, so that it lasts seconds and a cancel can land in it for sure.
// Then two such statements in a row through
// the importer, whose peak has the same target (the next is not read while one is sent). The
// statement is one row with a blob as the dump tool writes it
// (--hex-blob). Size: BENCH_HUGE_MB (default 1023, so that the statement fits the server's
// largest packet of 1 GiB) MiB; BENCH_ROUNDS (default 3) cancels at each point.
#include "bench_server.h"
#include "mysql_fixture.h"
#include "mysql_proxy.h"
#include "recording_reporter.h"
#include "services/clone/export_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tarnwell;

namespace {

constexpr const char* kDestination = "tw_bench_huge_dst";
constexpr const char* kSource = "tw_bench_huge_src";
constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::string_view kInsert = "INSERT INTO `big` VALUES (1,0x";

// Writes the dump with `count` INSERT statements and returns the size of each (without the
// delimiter).
std::optional<std::uint64_t> write_dump(const std::string& path, std::uint64_t statement_bytes,
                                        int count = 1) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return std::nullopt;
  std::fputs(
      "-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)\n"
      "/*!40101 SET NAMES utf8mb4 */;\n"
      "CREATE TABLE `big` (\n  `id` int(11) NOT NULL,\n  `payload` longblob\n) ENGINE=MyISAM;\n",
      out);
  std::uint64_t digits = (statement_bytes - kInsert.size() - 1) & ~std::uint64_t{1};
  std::string chunk;
  for (std::size_t i = 0; i < kMiB; ++i) chunk.push_back("0123456789ABCDEF"[(i * 7 + i / 16) % 16]);
  for (int statement = 0; statement < count; ++statement) {
    // The same length for every id of one digit: INSERT INTO `big` VALUES (2,0x...
    std::string head(kInsert);
    head[head.size() - 4] = static_cast<char>('1' + statement);
    std::fwrite(head.data(), 1, head.size(), out);
    for (std::uint64_t left = digits; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      std::fwrite(chunk.data(), 1, n, out);
      left -= n;
    }
    std::fputs(");\n", out);
  }
  std::fputs("-- Dump completed on 2026-12-16  7:00:00\n", out);
  const bool ok = std::fclose(out) == 0;
  if (!ok) return std::nullopt;
  return kInsert.size() + digits + 1;
}

void recreate_destination() {
  auto session = tarnwell::testing::admin_session();
  // The server may still be ending the session of a run cancelled while it executed (a killed
  // huge statement takes seconds): wait for that session's import lock to go, so the next run
  // does not meet it.
  const std::string lock = import_lock_name(kDestination);
  tarnwell::testing::run_sql(session, {fmt::format("DO GET_LOCK('{}', 600)", lock),
                                       fmt::format("DO RELEASE_LOCK('{}')", lock)});
  tarnwell::testing::run_sql(session, {fmt::format("DROP DATABASE IF EXISTS `{}`", kDestination),
                                       fmt::format("CREATE DATABASE `{}`", kDestination)});
}

sql_guard::PolicyOptions scan_options() {
  return {kDestination, kSource, "NO_AUTO_VALUE_ON_ZERO", 101100, true, true};
}

// The failure text of a run, or nothing when it succeeded.
std::optional<std::string> run_once(bool scan, const ProfileEndpoint& endpoint,
                                    const std::string& dump, std::uint64_t dump_bytes,
                                    const CancellationToken& token) {
  if (scan) {
    tarnwell::testing::RecordingReporter reporter;
    auto report = precheck_export(dump, false, scan_options(), reporter, token, dump_bytes);
    if (!report) return report.error().message;
    return std::nullopt;
  }
  auto run = bench::import_export(endpoint, kDestination, kSource, dump, 101100, token);
  if (run.failure) return run.failure->message;
  return std::nullopt;
}

struct Whole {
  bool ok = false;
  double seconds = 0;
  std::uint64_t peak_kb = 0;
};

Whole whole_run(bool scan, const ProfileEndpoint& endpoint, const std::string& dump,
                std::uint64_t dump_bytes) {
  if (!scan) recreate_destination();
  Whole whole;
  bench::reset_peak_rss();
  auto start = std::chrono::steady_clock::now();
  auto failure = run_once(scan, endpoint, dump, dump_bytes, CancellationToken());
  whole.seconds = bench::seconds_since(start);
  whole.peak_kb = bench::peak_rss_kb();
  whole.ok = !failure;
  if (failure) std::printf("  failed: %s\n", failure->c_str());
  return whole;
}

// Seconds from the cancel to the end of the run; nothing when the run did not end cancelled.
std::optional<double> cancelled_run(bool scan, const ProfileEndpoint& endpoint,
                                    const std::string& dump, std::uint64_t dump_bytes,
                                    double cancel_after) {
  if (!scan) recreate_destination();
  CancellationToken token;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(cancel_after));
    cancelled_at = std::chrono::steady_clock::now();
    token.cancel();
  });
  auto failure = run_once(scan, endpoint, dump, dump_bytes, token);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  if (!failure || *failure != "The operation was cancelled") {
    std::printf("  cancel at %.2f s: the run ended %s\n", cancel_after,
                failure ? failure->c_str() : "without a failure");
    return std::nullopt;
  }
  return std::chrono::duration<double>(ended - cancelled_at).count();
}

struct SendCancel {
  double seconds = 0;         // from the cancel to the end of the run
  std::uint64_t passed = 0;   // bytes the relay had passed on at the cancel
};

// An import through a relay that passes `bytes_per_second`, cancelled once the relay has passed
// `cancel_at` bytes; nothing when the run did not end cancelled.
std::optional<SendCancel> cancelled_in_send(const ProfileEndpoint& direct, const std::string& dump,
                                            std::uint64_t dump_bytes,
                                            std::uint64_t bytes_per_second,
                                            std::uint64_t cancel_at) {
  using tarnwell::testing::MysqlProxy;
  recreate_destination();
  MysqlProxy relay(direct.target.port, MysqlProxy::Mode::throttled, bytes_per_second);
  ProfileEndpoint endpoint = direct;
  endpoint.target.port = relay.port();
  CancellationToken token;
  std::atomic<bool> ended{false};
  SendCancel result;
  std::chrono::steady_clock::time_point cancelled_at;
  bool cancelled = false;
  std::thread canceller([&] {
    // The timeout only lets a run that ends before that point free this thread.
    while (!ended.load()) {
      if (!relay.wait_forwarded(cancel_at, std::chrono::milliseconds(100))) continue;
      result.passed = relay.forwarded();
      cancelled_at = std::chrono::steady_clock::now();
      cancelled = true;
      token.cancel();
      return;
    }
  });
  auto failure = run_once(false, endpoint, dump, dump_bytes, token);
  const auto run_ended = std::chrono::steady_clock::now();
  ended.store(true);
  canceller.join();
  if (!cancelled || !failure || *failure != "The operation was cancelled") {
    std::printf("  cancel during send: the run ended %s%s\n",
                failure ? failure->c_str() : "without a failure",
                cancelled ? "" : " before the relay passed the cancel point");
    return std::nullopt;
  }
  result.seconds = std::chrono::duration<double>(run_ended - cancelled_at).count();
  return result;
}

}  // namespace

int main() {
  if (!tarnwell::testing::have_services({"MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER"})) {
    std::printf(
        "bench_huge_statement: no test MariaDB (run scripts/test-services start); "
        "skipped\n");
    return 0;
  }
  const std::uint64_t megabytes = bench::env_number("BENCH_HUGE_MB", 1023);
  const int rounds = bench::rounds();
  tarnwell::testing::TempDir dir;
  const std::string dump = dir.file("huge.sql");
  auto statement = write_dump(dump, megabytes * kMiB);
  if (!statement) {
    std::printf("bench_huge_statement: could not write %s\n", dump.c_str());
    return 1;
  }
  const std::uint64_t dump_bytes = std::filesystem::file_size(dump);
  ProfileEndpoint endpoint;
  endpoint.target = tarnwell::testing::mariadb_tcp_target();

  // The server takes the statement in one packet only with its largest packet size.
  auto admin = tarnwell::testing::admin_session();
  auto packet = admin.query_value("SELECT @@GLOBAL.max_allowed_packet");
  const std::string old_packet = packet.ok() && *packet ? **packet : "16777216";
  tarnwell::testing::run_sql(admin, {"SET GLOBAL max_allowed_packet = 1073741824"});

  const double statement_mb = static_cast<double>(*statement) / 1e6;
  const double target_mb = 1.25 * statement_mb + 100;
  std::printf(
      "statement: %.1f MB (%llu bytes); memory target 1.25 x statement + 100 MB = %.1f MB\n",
      statement_mb, static_cast<unsigned long long>(*statement), target_mb);
  int status = 0;
  double scan_seconds = 0;
  for (bool scan : {true, false}) {
    const char* name = scan ? "policy scan" : "run_import";
    Whole whole = whole_run(scan, endpoint, dump, dump_bytes);
    if (!whole.ok) {
      std::printf("%s: failed; no figures\n", name);
      status = 1;
      continue;
    }
    const double peak_mb = static_cast<double>(whole.peak_kb) * 1024 / 1e6;
    std::printf("%s: %.2f s, peak RSS %.1f MB = %.3f x statement (%s the target)\n", name,
                whole.seconds, peak_mb, peak_mb / statement_mb,
                peak_mb <= target_mb ? "within" : "OVER");
    if (scan) scan_seconds = whole.seconds;
    // The import reads and checks the statement for about as long as the scan takes, then
    // sends it, then the server runs it: cancels at a quarter, a half and three quarters of the
    // reading, one just after it and one half-way through the rest (executing). Over loopback
    // the send itself is short, so the point after the reading may fall on either side of it.
    struct Point {
      double at;
      const char* while_;
    };
    std::vector<Point> points;
    for (double part : {0.25, 0.5, 0.75}) points.push_back({part * scan_seconds, "reading"});
    if (!scan) {
      points.push_back({scan_seconds * 1.1, "after the reading"});
      points.push_back({(scan_seconds + whole.seconds) / 2, "executing"});
    }
    for (const auto& point : points) {
      std::optional<double> worst;
      int counted = 0;
      for (int round = 0; round < rounds; ++round) {
        auto took = cancelled_run(scan, endpoint, dump, dump_bytes, point.at);
        if (!took) continue;
        ++counted;
        worst = std::max(worst.value_or(0), *took);
      }
      if (worst) {
        std::printf(
            "  cancel at %.2f s (%s): ended %.3f s after the cancel at worst (%d/%d rounds)\n",
            point.at, point.while_, *worst, counted, rounds);
      } else {
        std::printf("  cancel at %.2f s (%s): no round ended cancelled\n", point.at, point.while_);
      }
    }
    if (!scan) {
      // A rate for a send of about 6 s, and a cancel once half the statement has passed.
      const std::uint64_t rate = std::max<std::uint64_t>(kMiB, *statement / 6);
      const std::uint64_t cancel_at = *statement / 2;
      std::optional<SendCancel> worst;
      int counted = 0;
      for (int round = 0; round < rounds; ++round) {
        auto took = cancelled_in_send(endpoint, dump, dump_bytes, rate, cancel_at);
        if (!took) continue;
        ++counted;
        if (!worst || took->seconds > worst->seconds) worst = took;
      }
      if (worst) {
        std::printf(
            "  cancel during send (relay at %.1f MB/s, cancelled at %.1f of %.1f MB passed): "
            "ended %.3f s after the cancel at worst (%d/%d rounds)\n",
            static_cast<double>(rate) / 1e6, static_cast<double>(worst->passed) / 1e6,
            statement_mb, worst->seconds, counted, rounds);
      } else {
        std::printf("  cancel during send: no round ended cancelled\n");
      }
    }
  }
  {
    const std::string two = dir.file("two.sql");
    if (!write_dump(two, megabytes * kMiB, 2)) {
      std::printf("bench_huge_statement: could not write %s\n", two.c_str());
      return 1;
    }
    std::filesystem::remove(dump);
    Whole whole = whole_run(false, endpoint, two, std::filesystem::file_size(two));
    const double peak_mb = static_cast<double>(whole.peak_kb) * 1024 / 1e6;
    if (whole.ok) {
      std::printf(
          "run_import of two such statements: %.2f s, peak RSS %.1f MB = %.3f x statement (%s "
          "the target)\n",
          whole.seconds, peak_mb, peak_mb / statement_mb, peak_mb <= target_mb ? "within" : "OVER");
    } else {
      std::printf("run_import of two such statements: failed; no figures\n");
      status = 1;
    }
  }
  recreate_destination();
  tarnwell::testing::run_sql(admin, {"DROP DATABASE IF EXISTS `" + std::string(kDestination) + "`",
                                     "SET GLOBAL max_allowed_packet = " + old_packet});
  return status;
}
