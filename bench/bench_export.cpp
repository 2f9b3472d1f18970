// Export throughput on one database of the test MariaDB server: the dump tool writing straight
// to a file and through `gzip -5`, against run_dump plain and compressed, and the writer alone
// fed from a pipe. Size: BENCH_EXPORT_MB (default 400) megabytes of table data, mostly hex digests
// with some text, which compresses about as hard as real data does; BENCH_ROUNDS (default 3).
#include "bench_server.h"
#include "mysql_fixture.h"
#include "platform/durable_file.h"
#include "services/dump/parallel_gzip.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

using namespace tarnwell;

namespace {

// Compares ways of turning one database into a dump file: the dump tool through the shell, the
// program's own export, and the output writer fed from a pipe. Each way yields a Figure, and main
// keeps the fastest per slot over the rounds. The order within a round matters, because the writer
// runs read the plain file that the first shell run leaves behind. All speeds are worked out
// against the size of that plain file.
constexpr const char* kDatabase = "tw_bench_export";

// A file that can't be read by stat counts as 0 bytes rather than stopping the run.
std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// 400 megabytes gives 400,000 rows in mixed_400000, so each size has a table name of its own. The
// offsets of 1,000,000,000 keep the four digests of a row different from those of other rows as
// long as there are fewer rows than that, which stops gzip from finding repeated digests.
void ensure_source(std::uint64_t megabytes) {
  const std::uint64_t rows = megabytes * 1000;  // about 1 KB a row
  bench::ensure_database(
      kDatabase, fmt::format("mixed_{}", rows), rows,
      {fmt::format("CREATE TABLE `{}`.`mixed_{}` (id INT PRIMARY KEY, name VARCHAR(64), "
                   "payload TEXT) ENGINE=InnoDB",
                   kDatabase, rows),
       fmt::format("INSERT INTO `{0}`.`mixed_{1}` SELECT seq, CONCAT('customer-', seq % 9973), "
                   "CONCAT_WS(' ', SHA2(seq, 512), SHA2(seq + 1000000000, 512), "
                   "SHA2(seq + 2000000000, 512), SHA2(seq + 3000000000, 512), "
                   "ELT(1 + seq % 5, 'shipped', 'pending', 'returned', 'cancelled', 'open'), "
                   "DATE_ADD('2020-01-01', INTERVAL seq % 2000 DAY), "
                   "REPEAT(CONCAT('note ', seq % 977, ' '), 1 + seq % 23)) "
                   "FROM `{0}`.seq_1_to_{1}",
                   kDatabase, rows)});
}

struct Figure {
  std::string what;
  double seconds;
  std::uint64_t bytes;
};

// The rate divides the plain dump's size, not the size of the file written, so compressed and
// plain runs compare directly: a 400 MB dump done in 2 s shows 200 MB/s even if only 150 MB reach
// the disk.
void print(const Figure& f, std::uint64_t dump_bytes) {
  std::printf("%-44s %7.2f s  %8.1f MB/s of dump  %9.1f MB on disk\n", f.what.c_str(), f.seconds,
              static_cast<double>(dump_bytes) / 1e6 / f.seconds,
              static_cast<double>(f.bytes) / 1e6);
}

Figure shell_dump(const std::string& what, const std::string& pipeline, const std::string& out) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(pipeline.c_str()) != 0) std::printf("%s failed\n", what.c_str());
  return {what, bench::seconds_since(start), file_size(out)};
}

Figure export_run(const std::string& what, const bench::DumpSetup& setup, bool compress,
                  unsigned workers) {
  auto start = std::chrono::steady_clock::now();
  auto result =
      setup.dump(kDatabase, fmt::format("run-{}-{}", compress, workers), compress, workers);
  double took = bench::seconds_since(start);
  if (!result.ok()) {
    std::printf("%s failed: %s\n", what.c_str(), result.error().message.c_str());
    // Infinite seconds lose to any finite time in keep_best, so a failed round never replaces a
    // good one, and the first good round replaces a failed one.
    return {what, std::numeric_limits<double>::infinity(), 0};
  }
  std::filesystem::remove(result->path);  // the next round writes the same name
  return {what, took, result->bytes_on_disk};
}

// The writer alone: the plain dump is fed through a pipe as fast as it can be read.
Figure writer_alone(const std::string& what, const std::string& source, const std::string& dir,
                    bool compress, unsigned workers) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {what, 0, 0};
  UniqueFd read_end(fds[0]);
  // The thread's callable owns the write end, so the pipe closes when the feeder finishes. That
  // close is what gives the reader its end of file; a copy of the descriptor left open elsewhere
  // would keep it waiting.
  std::thread feeder([w = UniqueFd(fds[1]), &source] {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> buf(1 << 20);
    // Reads of up to 1 MiB go on until end of file or a read error; a failed write also ends the
    // feeder.
    for (ssize_t n; (n = ::read(in.get(), buf.data(), buf.size())) > 0;) {
      if (write_all(w.get(), buf.data(), static_cast<std::size_t>(n)) != 0) return;
    }
  });
  const auto path = fmt::format("{}/writer-{}-{}.out", dir, compress, workers);
  // The path depends only on the mode and worker count, so the file from the round before has the
  // same name and is removed before the clock starts.
  std::filesystem::remove(path);
  auto file = create_private_file(path);
  auto start = std::chrono::steady_clock::now();
  auto outcome = copy_dump_output(std::move(read_end), std::move(*file), compress,
                                  CancellationToken(), {}, workers);
  double took = bench::seconds_since(start);
  // The join is left out of the measured time but must come before the return: the feeder holds
  // source by reference, and destroying a thread that is still joinable ends the program.
  feeder.join();
  return {what, took, outcome.ok() ? outcome->bytes_on_disk : 0};
}

}  // namespace

int main() {
  if (!tarnwell::testing::have_services({"MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER"})) {
    std::printf("bench_export: no test MariaDB (run scripts/test-services start); skipped\n");
    return 0;
  }
  ensure_source(bench::env_number("BENCH_EXPORT_MB", 400));

  bench::DumpSetup setup;
  if (!setup.option_file) return 1;
  const auto& dir = setup.dir;
  DumpRequest args_request;
  args_request.database = kDatabase;
  args_request.capabilities = setup.caps;
  std::string args;
  // Single quotes make the shell take each argument as one word and expand nothing in it.
  for (const auto& a : mysqldump_arguments(args_request, setup.option_file->path()))
    args += " '" + a + "'";

  const auto plain = dir.file("tool.sql");
  const auto gz = dir.file("tool.sql.gz");
  const std::string workers = fmt::format("{} workers", default_compress_workers());
  const int rounds = bench::rounds();
  std::vector<Figure> figures;
  // Slot i is created by appending, so the first round must call this with 0, 1, 2 and so on
  // without a gap. Later rounds replace a slot only when strictly faster: after 2.4 s, a round of
  // 2.1 s is kept and one of 2.3 s is dropped.
  auto keep_best = [&](std::size_t i, Figure f) {
    if (i == figures.size())
      figures.push_back(f);
    else if (f.seconds < figures[i].seconds)
      figures[i] = f;
  };
  for (int round = 0; round < rounds; ++round) {
    // This run has to come first, since slots 5 to 7 feed tool.sql to the writer. The shell's
    // redirection truncates the file, so every round starts it afresh.
    keep_best(0, shell_dump("mariadb-dump > f.sql",
                            std::string(bench::kDumpTool) + args + " > " + plain, plain));
    keep_best(1, shell_dump("mariadb-dump | gzip -5 > f.sql.gz",
                            std::string(bench::kDumpTool) + args + " | gzip -5 > " + gz, gz));
    keep_best(2, export_run("run_dump plain", setup, false, 0));
    // A worker count of 0 is labelled with default_compress_workers(), while the run below asks
    // for exactly 1, which shows what the extra threads bring.
    keep_best(3, export_run("run_dump gzip, " + workers, setup, true, 0));
    keep_best(4, export_run("run_dump gzip, 1 worker", setup, true, 1));
    keep_best(5, writer_alone("writer alone, plain", plain, dir.path(), false, 0));
    keep_best(6, writer_alone("writer alone, gzip, " + workers, plain, dir.path(), true, 0));
    keep_best(7, writer_alone("writer alone, gzip, 1 worker", plain, dir.path(), true, 1));
  }
  const auto dump_bytes = file_size(plain);

  std::printf("dump: %.1f MB, %u cores, best of %d rounds\n", static_cast<double>(dump_bytes) / 1e6,
              std::thread::hardware_concurrency(), rounds);
  for (const auto& f : figures) print(f, dump_bytes);
  // The indexes are the slots filled above: 3 is the compressed export, 0 the plain tool and 1 the
  // tool through gzip. With 3 s against 2 s the first figure is 1.50x; with 105 MB against 100 MB
  // the second is +5.00%, so a negative value means a smaller file than gzip -5 makes.
  std::printf(
      "compressed export / plain dump tool: %.2fx; file vs gzip -5: %+.2f%%\n",
      figures[3].seconds / figures[0].seconds,
      100.0 *
          (static_cast<double>(figures[3].bytes) / static_cast<double>(figures[1].bytes) - 1.0));
  return 0;
}
