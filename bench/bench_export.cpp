// Export throughput on one database of the test MariaDB server: the dump tool writing straight
// to a file and through `gzip -5`, against run_dump plain and compressed, and the writer alone
// fed from a pipe. Size: BENCH_EXPORT_MB (default 400) megabytes of table data.
#include "mysql_fixture.h"
#include "platform/durable_file.h"
#include "recording_reporter.h"
#include "services/database_exporter.h"
#include "services/parallel_gzip.h"
#include "test_env.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace tarnwell;

namespace {

constexpr const char* kTool = "/usr/bin/mariadb-dump";
constexpr const char* kDatabase = "tw_bench_export";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void ensure_database(std::uint64_t megabytes) {
  auto session = tarnwell::testing::admin_session();
  const std::uint64_t rows = megabytes * 1000;  // about 1 KB a row
  auto count = session.query_number(
      fmt::format("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '{}' "
                  "AND table_name = 'rows_{}'",
                  kDatabase, rows));
  if (count.ok() && *count == std::optional<std::uint64_t>(1)) return;
  std::printf("creating %s with %llu rows...\n", kDatabase, static_cast<unsigned long long>(rows));
  tarnwell::testing::run_sql(
      session,
      {fmt::format("DROP DATABASE IF EXISTS `{}`", kDatabase),
       fmt::format("CREATE DATABASE `{}`", kDatabase),
       fmt::format("CREATE TABLE `{}`.`rows_{}` (id INT PRIMARY KEY, name VARCHAR(64), "
                   "payload TEXT) ENGINE=InnoDB",
                   kDatabase, rows),
       fmt::format("INSERT INTO `{0}`.`rows_{1}` SELECT seq, CONCAT('customer-', seq % 9973), "
                   "CONCAT(REPEAT(SHA2(seq, 256), 12), REPEAT(' lorem ipsum', seq % 13)) "
                   "FROM `{0}`.seq_1_to_{1}",
                   kDatabase, rows)});
}

struct Figure {
  std::string what;
  double seconds;
  std::uint64_t bytes;
};

void print(const Figure& f, std::uint64_t dump_bytes) {
  std::printf("%-44s %7.2f s  %8.1f MB/s of dump  %9.1f MB on disk\n", f.what.c_str(), f.seconds,
              static_cast<double>(dump_bytes) / 1e6 / f.seconds,
              static_cast<double>(f.bytes) / 1e6);
}

Figure shell_dump(const std::string& what, const std::string& pipeline, const std::string& out) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(pipeline.c_str()) != 0) std::printf("%s failed\n", what.c_str());
  return {what, seconds_since(start), file_size(out)};
}

Figure export_run(const std::string& what, const ProfileEndpoint& endpoint,
                  const DumpCapabilities& caps, const std::string& dir, bool compress,
                  unsigned workers) {
  DumpRequest r;
  r.mysqldump_path = kTool;
  r.database = kDatabase;
  r.output_dir = dir;
  r.work_dir = dir;
  r.file_stem = fmt::format("run-{}-{}", compress, workers);
  r.capabilities = caps;
  r.target = &endpoint;
  r.server_version = 101100;
  r.compress = compress;
  r.is_mariadb = true;
  r.compress_workers = workers;
  tarnwell::testing::RecordingReporter reporter;
  auto start = std::chrono::steady_clock::now();
  auto result = run_dump(r, DumpKind::export_, reporter, CancellationToken());
  double took = seconds_since(start);
  if (!result.ok()) {
    std::printf("%s failed: %s\n", what.c_str(), result.error().message.c_str());
    return {what, took, 0};
  }
  return {what, took, result->bytes_on_disk};
}

// The writer alone: the plain dump is fed through a pipe as fast as it can be read.
Figure writer_alone(const std::string& what, const std::string& source, const std::string& dir,
                    bool compress, unsigned workers) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {what, 0, 0};
  UniqueFd read_end(fds[0]);
  std::thread feeder([w = UniqueFd(fds[1]), &source] {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::read(in.get(), buf.data(), buf.size())) > 0;) {
      if (write_all(w.get(), buf.data(), static_cast<std::size_t>(n)) != 0) return;
    }
  });
  const auto path = fmt::format("{}/writer-{}-{}.out", dir, compress, workers);
  std::filesystem::remove(path);
  auto file = create_private_file(path);
  auto start = std::chrono::steady_clock::now();
  auto outcome = copy_dump_output(std::move(read_end), std::move(*file), compress,
                                  CancellationToken(), {}, workers);
  double took = seconds_since(start);
  feeder.join();
  return {what, took, outcome.ok() ? outcome->bytes_on_disk : 0};
}

}  // namespace

int main() {
  if (!tarnwell::testing::have_services({"MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER"})) {
    std::printf("bench_export: no test MariaDB (run scripts/test-services start); skipped\n");
    return 0;
  }
  const char* mb = std::getenv("BENCH_EXPORT_MB");
  ensure_database(mb ? std::strtoull(mb, nullptr, 10) : 400);

  ProfileEndpoint endpoint;
  endpoint.target = tarnwell::testing::mariadb_tcp_target();
  auto caps = capabilities_from_help(run_tool(kTool, "--help").output.value_or(""));
  tarnwell::testing::TempDir dir;
  auto option_file = write_client_option_file(dir.path(), endpoint.target, caps.ssl_mode);
  if (!option_file.ok()) return 1;
  DumpRequest args_request;
  args_request.database = kDatabase;
  args_request.capabilities = caps;
  std::string args;
  for (const auto& a : mysqldump_arguments(args_request, option_file->path()))
    args += " '" + a + "'";

  const auto plain = dir.file("tool.sql");
  const auto gz = dir.file("tool.sql.gz");
  std::vector<Figure> figures;
  figures.push_back(
      shell_dump("mariadb-dump > f.sql", std::string(kTool) + args + " > " + plain, plain));
  const auto dump_bytes = file_size(plain);
  figures.push_back(shell_dump("mariadb-dump | gzip -5 > f.sql.gz",
                               std::string(kTool) + args + " | gzip -5 > " + gz, gz));
  figures.push_back(export_run("run_dump plain", endpoint, caps, dir.path(), false, 0));
  figures.push_back(export_run(fmt::format("run_dump gzip, {} workers", default_compress_workers()),
                               endpoint, caps, dir.path(), true, 0));
  figures.push_back(export_run("run_dump gzip, 1 worker", endpoint, caps, dir.path(), true, 1));
  figures.push_back(writer_alone("writer alone, plain", plain, dir.path(), false, 0));
  figures.push_back(
      writer_alone(fmt::format("writer alone, gzip, {} workers", default_compress_workers()), plain,
                   dir.path(), true, 0));
  figures.push_back(writer_alone("writer alone, gzip, 1 worker", plain, dir.path(), true, 1));

  std::printf("dump: %.1f MB, %u cores\n", static_cast<double>(dump_bytes) / 1e6,
              std::thread::hardware_concurrency());
  for (const auto& f : figures) print(f, dump_bytes);
  std::printf(
      "compressed export / plain dump tool: %.2fx; file vs gzip -5: %+.2f%%\n",
      figures[3].seconds / figures[0].seconds,
      100.0 *
          (static_cast<double>(figures[3].bytes) / static_cast<double>(figures[1].bytes) - 1.0));
  return 0;
}
