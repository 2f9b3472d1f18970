/*
 * Tests the path of a dump from a pipe to a file: the bytes are copied or compressed, hashed and
 * scanned for comment lines, while progress is reported. In most tests a second thread fills the
 * pipe and copy_dump_output runs on the test's own thread, because a pipe holds little and both
 * ends have to work at once. The writer reads until the write end closes, so who owns that end
 * decides when a run finishes. The remaining tests cover creating the export file, reading table
 * names from comments and hashing a finished export again.
 */
#include "services/dump/export_writer.h"

#include "file_bytes.h"
#include "platform/durable_file.h"
#include "recording_reporter.h"
#include "test_env.h"
#include "util/sha256.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwell {
namespace {

using testing::gunzip;
using testing::read_file_bytes;
using testing::RecordingReporter;
using testing::TempDir;

TableStats stats_of(std::string name, std::uint64_t rows, std::uint64_t data_bytes) {
  TableStats t;
  t.name = std::move(name);
  t.approx_rows = rows;
  t.data_bytes = data_bytes;
  return t;
}

// What one run leaves behind. The file's bytes are empty when the caller asked not to read them
// back, so only the outcome can be checked then.
struct WriterRun {
  Result<DumpOutcome> outcome;
  std::string file_bytes;
};

// Runs the writer over a pipe that a second thread fills by calling produce(write_fd).
WriterRun run_writer(const std::function<void(int)>& produce, bool compress,
                     const CancellationToken& token = CancellationToken(),
                     OperationReporter* reporter = nullptr, bool read_back = true,
                     std::chrono::nanoseconds interval = std::chrono::milliseconds(200)) {
  TempDir dir;
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  // The thread's lambda owns the write end, so the pipe closes when produce returns. That end of
  // input is what lets copy_dump_output finish; a copy of the descriptor kept open here would
  // leave it waiting.
  std::thread producer([&produce, w = UniqueFd(fds[1])] { produce(w.get()); });
  auto path = dir.file(compress ? "d.sql.gz" : "d.sql");
  auto file = create_private_file(path);
  EXPECT_TRUE(file.ok());
  // An estimate of four tables with no bytes and no table statistics, so a share can only come
  // from counting finished tables.
  WriterProgress progress{reporter, DumpKind::export_, {4, 0, {}}, interval};
  auto outcome = copy_dump_output(std::move(read_end), std::move(*file), compress, token, progress);
  // Joined only after the copy: a producer with more data than the pipe holds blocks until the
  // writer has read it.
  producer.join();
  return {std::move(outcome), read_back ? read_file_bytes(path) : std::string()};
}

WriterRun run_writer_on(std::string input, bool compress) {
  return run_writer([input](int fd) { write_all(fd, input.data(), input.size()); }, compress);
}

// Three lines open a table structure and make tables_seen 3, including the one whose name is
// missing. The "Dumping data" line names a table but adds nothing to the count. The last line has
// no line feed and must still reach the file.
const std::string kDump =
    "/*M!999999\\- enable the sandbox mode */\n"
    "-- Table structure for table `plain`\n"
    "CREATE TABLE `plain` (id int);\n"
    "-- Dumping data for table `plain`\n"
    "INSERT INTO `plain` VALUES (1),(2);\n"
    "-- Table structure for table `odd``name`\n"
    "-- Table structure for table `\n"
    "-- Dump completed\n"
    "last line without a line feed";

TEST(ExportWriter, PlainCopiesBytesAndCountsTables) {
  auto run = run_writer_on(kDump, false);
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().message;
  EXPECT_EQ(run.file_bytes, kDump);
  EXPECT_EQ(run.outcome->sha256, sha256_hex(kDump));
  EXPECT_EQ(run.outcome->bytes_on_disk, kDump.size());
  EXPECT_EQ(run.outcome->bytes_uncompressed, kDump.size());
  EXPECT_EQ(run.outcome->tables_seen, 3u);
  EXPECT_TRUE(run.outcome->completion_marker_seen);
}

TEST(ExportWriter, GzipHeaderAndRoundTrip) {
  auto run = run_writer_on(kDump, true);
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().message;
  const auto& gz = run.file_bytes;
  // Ten bytes of header and eight of trailer are the least a gzip member can have; the checks
  // below index into the header.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[2], 8);                                // deflate
  EXPECT_EQ(gz[3], 0);                                // no name, comment, extra, header CRC
  // A time of zero keeps the header the same whenever the export is made.
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));   // mtime 0
  EXPECT_EQ(gz[8], 0);                                // extra flags for level 5
  EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255);  // OS unknown
  EXPECT_EQ(gunzip(gz), kDump);
  // The digest covers the compressed bytes as they lie on disk, while bytes_uncompressed counts
  // what came through the pipe.
  EXPECT_EQ(run.outcome->sha256, sha256_hex(gz));
  EXPECT_EQ(run.outcome->bytes_on_disk, gz.size());
  EXPECT_EQ(run.outcome->bytes_uncompressed, kDump.size());
}

TEST(ExportWriter, EmptyInput) {
  auto plain = run_writer_on("", false);
  ASSERT_TRUE(plain.outcome.ok());
  EXPECT_EQ(plain.outcome->sha256, sha256_hex(""));
  EXPECT_EQ(plain.outcome->bytes_on_disk, 0u);
  EXPECT_EQ(plain.outcome->tables_seen, 0u);
  EXPECT_FALSE(plain.outcome->completion_marker_seen);

  // Even without input the compressed file is a complete gzip member, so its digest is that of the
  // member and not of an empty string.
  auto gz = run_writer_on("", true);
  ASSERT_TRUE(gz.outcome.ok());
  EXPECT_EQ(gunzip(gz.file_bytes), "");
  EXPECT_EQ(gz.outcome->sha256, sha256_hex(gz.file_bytes));
  EXPECT_EQ(gz.outcome->bytes_uncompressed, 0u);
}

TEST(ExportWriter, FileIsPrivate) {
  TempDir dir;
  auto file = create_private_file(dir.file("x.sql"));
  ASSERT_TRUE(file.ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("x.sql").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_ACCMODE, O_WRONLY);
  // The file exists now, so a second creation has to fail instead of opening or emptying it. Only
  // the start of the message is compared, as the rest is the system's reason.
  auto again = create_private_file(dir.file("x.sql"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::io);
  EXPECT_EQ(again.error().message.rfind("Could not create " + dir.file("x.sql") + ": ", 0), 0u)
      << again.error().message;
}

// Names already taken get the next free number; what they hold is never touched.
TEST(ExportWriter, ANumberedFileNeverOpensOneThatExists) {
  TempDir dir;
  const std::string stem = dir.file("shop-backup-20261218-000401");
  std::ofstream(stem + ".sql.gz") << "first";
  std::ofstream(stem + "-3.sql.gz") << "third";
  std::vector<std::string> names;
  // The plain name is taken, so the first call gets -2. The second finds -2 from the call before
  // and -3 from the setup and gets -4; the third gets -5. Numbering starts at 2, the plain name
  // being the first.
  for (int i = 0; i < 3; ++i) {
    auto created = create_numbered_private_file(stem, ".sql.gz");
    ASSERT_TRUE(created.ok()) << created.error().message;
    names.push_back(created->path);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{stem + "-2.sql.gz", stem + "-4.sql.gz", stem + "-5.sql.gz"}));
  EXPECT_EQ(read_file_bytes(stem + ".sql.gz"), "first");
  EXPECT_EQ(read_file_bytes(stem + "-3.sql.gz"), "third");
  struct stat st {};
  ASSERT_EQ(::stat(names[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A missing directory is no name clash, so trying further numbers would not help: the call fails
  // and names the first path it tried.
  auto missing = create_numbered_private_file(dir.file("nope/x"), ".sql.gz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().message.rfind("Could not create " + dir.file("nope/x.sql.gz") + ": ", 0), 0u)
      << missing.error().message;
}

TEST(ExportWriter, CommentLinesSplitAcrossPipeWrites) {
  // The tool's output arrives in pieces of any size; a comment line cut anywhere still counts.
  const std::string line = "-- Table structure for table `split_table`\n";
  auto run = run_writer(
      [&](int fd) {
        for (char c : line + line) {
          write_all(fd, &c, 1);
          // The pause after each backtick gives the writer time to read what is there, so the line
          // really arrives in pieces and not as one buffered block.
          if (c == '`') usleep(1000);
        }
      },
      false);
  ASSERT_TRUE(run.outcome.ok());
  EXPECT_EQ(run.outcome->tables_seen, 2u);
}

TEST(ExportWriter, LongLineIsCopiedWholeWithBoundedMemory) {
  // One 256 MiB line (a long extended INSERT of hex data) must not be held in memory.
  constexpr std::size_t kLine = 256u << 20;
  // ru_maxrss is the highest memory use of the process so far, so the difference taken after the
  // run shows by how much the copy raised that peak.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  // Updated on the producer's thread and finished on this one. That is free of a race because
  // run_writer joins the producer before it returns.
  Sha256 expected;
  auto run = run_writer(
      [&](int fd) {
        std::string head = "-- Table structure for table `big`\nINSERT INTO `big` VALUES (0x";
        expected.update(head.data(), head.size());
        write_all(fd, head.data(), head.size());
        std::string block(1 << 20, 'a');
        for (std::size_t done = 0; done < kLine; done += block.size()) {
          expected.update(block.data(), block.size());
          write_all(fd, block.data(), block.size());
        }
        // Ends the long line, so the next comment starts a line of its own. It is a data line, not
        // a structure line, and tables_seen stays at 1.
        std::string tail = ");\n-- Dumping data for table `after`\n";
        expected.update(tail.data(), tail.size());
        write_all(fd, tail.data(), tail.size());
      },
      false, CancellationToken(), nullptr, false);
  ASSERT_TRUE(run.outcome.ok());
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(run.outcome->sha256, expected.finish_hex());
  EXPECT_EQ(run.outcome->tables_seen, 1u);
  // The limit is 64 MiB, a quarter of the line. The file is not read back in this run, since
  // holding its bytes would itself raise the peak.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64L << 10);  // KiB
}

TEST(ExportWriter, WriteFailureIsAnExportError) {
  // The writer closes its input when it fails; the producer must see EPIPE, not die of it.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread producer([w = UniqueFd(fds[1])] {
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 4; ++i) {
      // Four blocks of 1 MiB are more than a default pipe holds, so the producer is blocked or
      // still writing when the writer gives up. The failed write ends the loop and lets the join
      // return.
      if (write_all(w.get(), block.data(), block.size()) != 0) return;
    }
  });
  // Every write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto outcome =
      copy_dump_output(UniqueFd(fds[0]), std::move(full), false, CancellationToken(), {});
  producer.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, ErrorKind::export_);
  EXPECT_EQ(outcome.error().message, "Error writing the export file: No space left on device");
}

TEST(ExportWriter, CancellationStopsAWriterWaitingForOutput) {
  // The pipe stays open and silent: the writer must not wait for it.
  CancellationToken token;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Held open by the test until it ends, so the writer sees neither data nor the end of input, and
  // only the token can make it return.
  UniqueFd write_end(fds[1]);
  TempDir dir;
  auto file = create_private_file(dir.file("d.sql"));
  ASSERT_TRUE(file.ok());
  std::thread canceller([&] {
    // Gives the writer time to reach its wait, so that the cancellation has to wake it and is not
    // just noticed on entry.
    usleep(50 * 1000);
    token.cancel();
  });
  auto outcome = copy_dump_output(UniqueFd(fds[0]), std::move(*file), false, token, {});
  canceller.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(outcome.error().message, "The operation was cancelled");
}

TEST(ExportWriter, ProgressNamesTheCurrentTable) {
  RecordingReporter reporter;
  auto run = run_writer(
      [](int fd) {
        std::string line = "-- Table structure for table `a``b`\nx\n";
        write_all(fd, line.data(), line.size());
      },
      false, CancellationToken(), &reporter, true, std::chrono::nanoseconds(0));
  ASSERT_TRUE(run.outcome.ok());
  auto reports = reporter.progress();
  ASSERT_FALSE(reports.empty());
  const auto& r = reports.front();
  EXPECT_EQ(r.stage, ReportStage::exporting);
  // The doubled backtick of the dump is one backtick in the name. The offset comes from the report
  // itself, so the check does not depend on how much the first read returned.
  EXPECT_EQ(r.message, fmt::format("Exporting `a`b` ({} B in the export file)", *r.bytes_done));
  // Counts the tables started, so it is already 1 while the share below is still 0.
  EXPECT_EQ(r.items_done, 1u);
  EXPECT_EQ(r.items_total, 4u);
  // Without table statistics only finished tables count, and the first one is still running.
  EXPECT_DOUBLE_EQ(*r.fraction, 0.0);
  EXPECT_FALSE(r.bytes_total.has_value());
}

// Records the reports and lets the producer wait for the one of a given offset.
class OffsetReporter : public OperationReporter {
 public:
  void report_progress(const ProgressReport& report) override {
    std::lock_guard lock(mutex_);
    last_ = report;
    changed_.notify_all();
  }
  void append_log(ReportLevel, std::string_view) override {}
  void record_child_pid(std::optional<std::int64_t>) override {}

  // The report once offset bytes have been read.
  std::optional<ProgressReport> wait_for(std::uint64_t offset) {
    std::unique_lock lock(mutex_);
    // Waits for at least the offset, as a later report may have replaced the one asked for. After
    // 60 seconds it gives up and returns the last report, if there was one, so callers must check
    // the offset themselves.
    changed_.wait_for(lock, std::chrono::seconds(60),
                      [&] { return last_ && *last_->bytes_done >= offset; });
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ProgressReport> last_;
};

TEST(ExportWriter, TheShareFollowsTheRowsOfEachTableWeighedByItsData) {
  // A dump as MariaDB's tool writes it, one row a line, of a table with a tenth of the data and
  // one with nine tenths; the writer reports every piece it reads.
  std::vector<std::pair<std::string, std::optional<double>>> lines = {
      {"-- Table structure for table `small`\n", 0.0},
      {"CREATE TABLE `small` (id int, v text);\n", std::nullopt},
      {"-- Dumping data for table `small`\n", std::nullopt},
      {"INSERT INTO `small` VALUES\n", 0.01},  // its first row has begun
  };
  for (int i = 1; i <= 10; ++i) {
    // Each value holds "),(" and an escaped quote inside its text, so counting parentheses without
    // following the quotes would find too many rows. After row 5 the share is 0.1 * 5 / 10 = 0.05.
    lines.push_back({fmt::format("({},'a),(\\'{}'){}\n", i, i, i < 10 ? "," : ";"),
                     i == 5 ? std::optional(0.05) : std::nullopt});
  }
  // Starting `big` finishes `small`, whose weight now counts in full: 100 of 1000 data bytes, or
  // 0.1.
  lines.push_back({"-- Table structure for table `big`\n", 0.1});
  lines.push_back({"-- Dumping data for table `big`\n", std::nullopt});
  for (int i = 1; i <= 90; ++i) {
    // The rows are spread over two statements, and the count has to run on across them. After row
    // 45 the share is 0.1 + 0.9 * 45 / 90 = 0.55.
    if (i == 1 || i == 46) lines.push_back({"INSERT INTO `big` VALUES\n", std::nullopt});
    lines.push_back({fmt::format("({},'b'){}\n", i, i == 45 || i == 90 ? ";" : ","),
                     i == 45 ? std::optional(0.55) : std::nullopt});
  }
  lines.push_back({"-- Dump completed\n", std::nullopt});

  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto file = create_private_file(dir.file("d.sql"));
  ASSERT_TRUE(file.ok());
  OffsetReporter reporter;
  // The tables are listed in another order than the dump has them, so they must be matched by
  // name. With an interval of zero no report is held back.
  WriterProgress progress{&reporter,
                          DumpKind::export_,
                          {2, 0, {stats_of("big", 90, 900), stats_of("small", 10, 100)}},
                          std::chrono::nanoseconds(0)};
  std::vector<double> seen;
  std::thread producer([&, w = UniqueFd(fds[1])] {
    std::uint64_t offset = 0;
    for (const auto& [line, expected] : lines) {
      write_all(w.get(), line.data(), line.size());
      offset += line.size();
      // The next line is written only once this one has been reported, so each read ends at a line
      // end and each share belongs to one known line.
      auto report = reporter.wait_for(offset);
      // A failed assertion here leaves only the lambda. The pipe then closes, the copy ends, and
      // the size check after the join fails as well.
      ASSERT_TRUE(report && report->bytes_done == offset) << line;
      seen.push_back(*report->fraction);
      if (expected) EXPECT_NEAR(*report->fraction, *expected, 1e-9) << line;
    }
  });
  auto outcome =
      copy_dump_output(UniqueFd(fds[0]), std::move(*file), false, CancellationToken(), progress);
  producer.join();
  ASSERT_TRUE(outcome.ok());
  ASSERT_EQ(seen.size(), lines.size());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LE(seen.back(), 0.99);
}

TEST(DumpCommentTableName, Cases) {
  struct Case {
    std::string line;
    // The length of the fixed text up to and including the opening backtick, so the name starts at
    // this index.
    std::size_t prefix;
    std::optional<std::string> name;
  };
  // A doubled backtick becomes one, and a single one inside the name does not end it. Without a
  // closing backtick there is no name. The byte 0xff is not valid UTF-8 and turns into U+FFFD,
  // while the two bytes of the accented letter stay.
  const std::vector<Case> cases = {
      {"-- Table structure for table `t1`\n", 30, "t1"},
      {"-- Dumping data for table `t``x`\n", 27, "t`x"},
      {"-- Table structure for table `\n", 30, std::nullopt},
      {"-- Table structure for table `no close\n", 30, std::nullopt},
      {"-- Dumping data for table `caf\xc3\xa9 \xff`\n", 27, "caf\xc3\xa9 \xef\xbf\xbd"},
      {"-- Dumping data for table `a`b`\n", 27, "a`b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_comment_table_name(c.line, c.prefix), c.name) << c.line;
  }
}

TEST(VerifyExportChecksum, MatchesAndDetectsOneChangedByte) {
  TempDir dir;
  const std::string path = dir.file("e.sql");
  std::string body(3 << 20, 'q');
  {
    auto fd = create_private_file(path);
    ASSERT_TRUE(fd.ok());
    write_all(fd->get(), body.data(), body.size());
  }
  RecordingReporter reporter;
  auto digest = verify_export_checksum(path, reporter, CancellationToken(), body.size());
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, sha256_hex(body));

  UniqueFd rw(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  // Changes the last byte in place and keeps the size, so only a digest that reads to the very end
  // can tell the difference.
  ASSERT_EQ(::pwrite(rw.get(), "r", 1, static_cast<off_t>(body.size() - 1)), 1);
  auto changed = verify_export_checksum(path, reporter, CancellationToken(), body.size());
  // A changed file is no error for this function: it returns the digest it found, and comparing is
  // left to the caller.
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(*changed, *digest);
}

TEST(VerifyExportChecksum, Errors) {
  TempDir dir;
  RecordingReporter reporter;
  auto missing = verify_export_checksum(dir.file("gone.sql"), reporter, CancellationToken(), 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::io);
  EXPECT_EQ(missing.error().message, "Could not open export: No such file or directory");

  const std::string path = dir.file("e.sql");
  {
    auto fd = create_private_file(path);
    ASSERT_TRUE(fd.ok());
    std::string body(2 << 20, 'z');
    write_all(fd->get(), body.data(), body.size());
  }
  CancellationToken token;
  token.cancel();
  auto cancelled = verify_export_checksum(path, reporter, token, 2 << 20);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);

  auto empty_path = dir.file("empty.sql");
  { auto fd = create_private_file(empty_path); }
  // A fresh reporter, so that reports from the calls above cannot hide one made for the empty
  // file.
  RecordingReporter quiet;
  auto empty = verify_export_checksum(empty_path, quiet, CancellationToken(), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, sha256_hex(""));
  EXPECT_TRUE(quiet.progress().empty());
}

}  // namespace
}  // namespace tarnwell
