// Import speed: run_import against the mariadb client reading the same export (`mariadb db <
// dump`), on the test MariaDB server, into a fresh database each run. Size: BENCH_IMPORT_MB
// (default 200) megabytes of table data; BENCH_ROUNDS (default 3) runs of each, best kept.
#include "bench_server.h"
#include "mysql_fixture.h"
#include "services/import/database_importer.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

using namespace tarnwell;

namespace {

// Measures how long the same uncompressed export takes to load through the client's command line
// and through run_import. The source database is kept between runs, and one export of it is
// written into the scratch folder that the set-up object owns. Each round empties the destination,
// times one importer, counts the rows that arrived, then does the same for the other. The order
// inside a round matters: emptying comes before the clock starts and counting after it stops, so
// neither enters a figure. A round that fails gives no time and leaves the best figure as it was.
constexpr const char* kClient = "/usr/bin/mariadb";
constexpr const char* kSource = "tw_bench_import_src";
constexpr const char* kDestination = "tw_bench_import_dst";

std::uint64_t table_rows(std::uint64_t megabytes) {
  // The figure is for one table. At 200 megabytes each table gets 200,000 rows.
  return megabytes * 1000;
}  // ~500 B a row each

// Two tables in the dump tool's usual shape: one with a secondary index and quoted, escaped
// text, one with binary payloads.
void ensure_source(std::uint64_t megabytes) {
  // The row count goes into both table names. ensure_database looks for the orders table of this
  // size, and a run with another size finds no such table and rebuilds the database.
  const std::uint64_t rows = table_rows(megabytes);
  // seq_1_to_N is a virtual table of MariaDB's sequence engine that yields the numbers 1 to N, so
  // no rows are sent from here. The text passes through two levels of escaping: four backslashes
  // in the C++ source are two in the SQL and one in the stored row.
  bench::ensure_database(
      kSource, fmt::format("orders_{}", rows), rows,
      {fmt::format("CREATE TABLE `{}`.`orders_{}` (id INT PRIMARY KEY, customer VARCHAR(64), "
                   "note TEXT, amount DECIMAL(10,2), created DATETIME, KEY (customer)) "
                   "ENGINE=InnoDB",
                   kSource, rows),
       fmt::format("INSERT INTO `{0}`.`orders_{1}` SELECT seq, CONCAT('O''Brien-', seq % 9973), "
                   "CONCAT_WS(' ', SHA2(seq, 512), 'back\\\\slash', 'semi;colon', "
                   "REPEAT(CONCAT('line\\n', seq % 97), 1 + seq % 17)), (seq % 100000) / 100, "
                   "DATE_ADD('2020-01-01', INTERVAL seq MINUTE) FROM `{0}`.seq_1_to_{1}",
                   kSource, rows),
       fmt::format("CREATE TABLE `{}`.`blobs_{}` (id INT PRIMARY KEY, payload BLOB) ENGINE=InnoDB",
                   kSource, rows),
       fmt::format("INSERT INTO `{0}`.`blobs_{1}` SELECT seq, CONCAT(UNHEX(SHA2(seq, 512)), "
                   "UNHEX(SHA2(seq + 1, 512)), UNHEX(SHA2(seq + 2, 512)), "
                   "UNHEX(SHA2(seq + 3, 512))) FROM `{0}`.seq_1_to_{1}",
                   kSource, rows)});
}

void recreate_destination() {
  // Dropping the whole database clears whatever an earlier round loaded, so the row count
  // afterwards speaks for this round alone.
  auto session = tarnwell::testing::admin_session();
  tarnwell::testing::run_sql(session, {fmt::format("DROP DATABASE IF EXISTS `{}`", kDestination),
                                       fmt::format("CREATE DATABASE `{}`", kDestination)});
}

std::uint64_t server_version() {
  auto session = tarnwell::testing::admin_session();
  // Packs the version into one number as major * 10000 + minor * 100 + patch. A server that
  // reports 10.11.6-MariaDB gives 100000 + 1100 + 6 = 101106; the patch is cut at the first dash
  // before it is read.
  auto v = session.query_number(
      "SELECT CAST(SUBSTRING_INDEX(VERSION(), '.', 1) AS UNSIGNED) * 10000 + "
      "CAST(SUBSTRING_INDEX(SUBSTRING_INDEX(VERSION(), '.', 2), '.', -1) AS UNSIGNED) * 100 + "
      "CAST(SUBSTRING_INDEX(SUBSTRING_INDEX(VERSION(), '-', 1), '.', -1) AS UNSIGNED)");
  // A failed query or a NULL falls back to 101100, the same number DumpSetup puts into its dump
  // requests.
  return v.ok() && *v ? **v : 101100;
}

// Both importers must have loaded every row, or the timing means nothing.
std::uint64_t rows_in(const std::string& db, std::uint64_t rows) {
  auto session = tarnwell::testing::admin_session();
  auto n = session.query_number(
      fmt::format("SELECT (SELECT COUNT(*) FROM `{0}`.`orders_{1}`) + (SELECT COUNT(*) FROM "
                  "`{0}`.`blobs_{1}`)",
                  db, rows));
  // A query that fails, for instance because a table was never created, counts as 0 rows, so the
  // caller's comparison rejects the round.
  return n.ok() && *n ? **n : 0;
}

// A round counts only when the import succeeded and every row arrived.
std::optional<double> client_import(const std::string& option_file, const std::string& dump,
                                    std::uint64_t rows, std::uint64_t expected_rows) {
  recreate_destination();
  // The command goes through the shell because the dump is fed by redirection. The option file has
  // to be the client's first argument, as the MariaDB tools accept --defaults-extra-file only
  // there.
  const auto command = fmt::format("'{}' '--defaults-extra-file={}' '{}' < '{}'", kClient,
                                   option_file, kDestination, dump);
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::printf("mariadb client import failed\n");
    return std::nullopt;
  }
  // Read before the rows are counted. The time does include starting the shell and the client and
  // connecting to the server.
  double took = bench::seconds_since(start);
  if (rows_in(kDestination, rows) != expected_rows) {
    std::printf("mariadb client import is missing rows\n");
    return std::nullopt;
  }
  return took;
}

std::optional<double> our_import(const ProfileEndpoint& endpoint, const std::string& dump,
                                 std::uint32_t version, std::uint64_t rows,
                                 std::uint64_t expected_rows) {
  recreate_destination();
  auto start = std::chrono::steady_clock::now();
  // import_export opens a session of its own, takes the import lock and configures the session
  // before it runs the import, so connecting is part of this time as it is of the client's.
  auto run =
      bench::import_export(endpoint, kDestination, kSource, dump, version, CancellationToken());
  double took = bench::seconds_since(start);
  if (run.failure) {
    std::printf("run_import failed: %s\n", run.failure->message.c_str());
    return std::nullopt;
  }
  if (rows_in(kDestination, rows) != expected_rows) {
    std::printf("run_import is missing rows\n");
    return std::nullopt;
  }
  return took;
}

}  // namespace

int main() {
  if (!tarnwell::testing::have_services({"MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER"})) {
    std::printf("bench_import: no test MariaDB (run scripts/test-services start); skipped\n");
    return 0;
  }
  const std::uint64_t megabytes = bench::env_number("BENCH_IMPORT_MB", 200);
  ensure_source(megabytes);
  // Two tables of equal size: 200 megabytes gives 400,000 rows in all.
  const std::uint64_t expected_rows = 2 * table_rows(megabytes);
  const int rounds = bench::rounds();

  // Owns the scratch folder with the option file and the dump, so it must live until the last
  // round is over.
  bench::DumpSetup setup;
  // Empty when the option file could not be written; the client rounds below dereference it.
  if (!setup.option_file) return 1;
  // One export, made the way a clone makes it, read by both importers.
  auto dump = setup.dump(kSource, "source", false, 0);
  // The export was asked for without compression, which lets the client read it straight from the
  // redirection.
  if (!dump.ok()) {
    std::printf("export failed: %s\n", dump.error().message.c_str());
    return 1;
  }
  const auto version = static_cast<std::uint32_t>(server_version());

  std::optional<double> client_best;
  std::optional<double> ours_best;
  int client_rounds = 0;
  int our_rounds = 0;
  auto keep_best = [](std::optional<double>& best, std::optional<double> took, int& counted) {
    // A failed round is neither counted nor compared, so the counts printed at the end show how
    // many rounds stand behind each best time.
    if (!took) return;
    ++counted;
    best = best ? std::min(*best, *took) : *took;
  };
  const std::uint64_t rows = table_rows(megabytes);
  for (int round = 0; round < rounds; ++round) {
    auto client = client_import(setup.option_file->path(), dump->path, rows, expected_rows);
    auto ours = our_import(setup.endpoint, dump->path, version, rows, expected_rows);
    std::printf("round %d: mariadb client %s, run_import %s\n", round + 1,
                client ? fmt::format("{:.2f} s", *client).c_str() : "failed",
                ours ? fmt::format("{:.2f} s", *ours).c_str() : "failed");
    keep_best(client_best, client, client_rounds);
    keep_best(ours_best, ours, our_rounds);
  }
  // Leaves an empty destination behind instead of the last round's data.
  recreate_destination();
  if (!client_best || !ours_best) {
    std::printf("bench_import: no round of %s succeeded; no figures\n",
                client_best ? "run_import" : "the mariadb client");
    return 1;
  }
  // Decimal megabytes of the dump file, not the size asked for. Both speeds divide this same
  // number, so a 240 MB dump loaded in 4 s shows as 60 MB/s.
  const double dump_mb = static_cast<double>(dump->bytes_on_disk) / 1e6;
  std::printf("dump: %.1f MB; best of %d/%d good rounds (client) and %d/%d (run_import)\n", dump_mb,
              client_rounds, rounds, our_rounds, rounds);
  std::printf("%-28s %7.2f s  %7.1f MB/s\n", "mariadb db < dump", *client_best,
              dump_mb / *client_best);
  std::printf("%-28s %7.2f s  %7.1f MB/s\n", "run_import", *ours_best, dump_mb / *ours_best);
  // A ratio of times: below 1 run_import was the faster, so 3 s against the client's 4 s prints
  // 0.750x.
  std::printf("run_import / mariadb client: %.3fx\n", *ours_best / *client_best);
  return 0;
}
