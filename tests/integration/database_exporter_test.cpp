/*
 * Runs database exports from request to finished file and checks the file, the result and what is
 * left behind. The first group of tests sends the installed dump tool against a live MariaDB
 * server: request_for builds the request, run_dump does the export, and the file is then read back
 * and compared with the result's sizes and checksum. The second group goes through run_fake, which
 * puts a shell script in the tool's place and returns what the script recorded, so failures, hangs
 * and leaks can be staged without a server. Both groups look for leftover option files once the
 * run has returned.
 */
#include "services/dump/database_exporter.h"

#include "file_bytes.h"
#include "mysql_fixture.h"
#include "recording_reporter.h"
#include "services/clone/clone_inspection.h"
#include "test_env.h"
#include "util/redact.h"
#include "util/sha256.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tarnwell {
namespace {

using testing::gunzip;
using testing::read_file_bytes;
using testing::RecordingReporter;
using testing::TempDir;

constexpr const char* kDumpTool = "/usr/bin/mariadb-dump";

// Returns the file names that start with "client-", the names under which these tests expect the
// tool's option files. After a run an empty list means that the option file is gone.
std::vector<std::string> option_files_in(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    auto name = e.path().filename().string();
    // Searching backwards from position 0 can match only at the start, so a name such as
    // "my-client-1" is not counted.
    if (name.rfind("client-", 0) == 0) found.push_back(name);
  }
  return found;
}

// Runs the command through the shell and returns its standard output alone. The exit status is
// dropped, so callers that need it append "&& echo ok" and compare the text. If the pipe cannot be
// opened the result is an empty string, which those comparisons then reject.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Reads the options off the help text of the installed tool, so the request matches the version on
// this machine. If the tool gives no output, the parser gets an empty text.
DumpCapabilities real_capabilities() {
  return capabilities_from_help(run_tool(kDumpTool, "--help").output.value_or(""));
}

// Work and output folders are kept apart so that a test can tell in which of them a file was
// written.
struct Folders {
  TempDir work;
  TempDir out;
};

// The request stores a pointer to the endpoint, not a copy, so the endpoint must outlive the
// request and the run that uses it.
DumpRequest request_for(const ProfileEndpoint& endpoint, const std::string& database,
                        const Folders& folders, bool compress) {
  DumpRequest r;
  r.mysqldump_path = kDumpTool;
  r.database = database;
  r.output_dir = folders.out.path();
  r.work_dir = folders.work.path();
  r.file_stem = "fixture-export";
  r.capabilities = real_capabilities();
  r.target = &endpoint;
  // The number packs a version as major * 10000 + minor * 100 + patch: 101100 is 10.11.0, and the
  // 80400 further down is 8.4.0.
  r.server_version = 101100;
  r.compress = compress;
  r.is_mariadb = true;
  return r;
}

ProfileEndpoint tcp_endpoint() {
  ProfileEndpoint endpoint;
  endpoint.target = testing::mariadb_tcp_target();
  return endpoint;
}

TEST(RunDump, ExportsTheFixtureToPlainAndGzip) {
  TW_REQUIRE_MARIADB();
  testing::ScratchDatabase db("tw_export");
  testing::create_clone_fixture(db.name());
  auto endpoint = tcp_endpoint();
  std::string plain_bytes;
  // The plain run has to come first: it fills plain_bytes, which the gzip run then compares its
  // unpacked text with.
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "gzip" : "plain");
    Folders folders;
    RecordingReporter reporter;
    CancellationToken token;
    auto result = run_dump(request_for(endpoint, db.name(), folders, compress), DumpKind::export_,
                           reporter, token, {4, 0, {}});
    ASSERT_TRUE(result.ok()) << result.error().message << "\n"
                             << result.error().details.value_or("");
    EXPECT_TRUE(result->completion_marker_seen);
    EXPECT_EQ(result->tables_seen, 4u);
    EXPECT_EQ(result->compressed, compress);
    EXPECT_EQ(result->path,
              folders.out.file(compress ? "fixture-export.sql.gz" : "fixture-export.sql"));
    struct stat st {};
    ASSERT_EQ(::stat(result->path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. 0600 lets the owner read and
    // write and gives group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(result->bytes_on_disk, static_cast<std::uint64_t>(st.st_size));
    // sha256sum prints 64 hex digits, 4 bits each for 256 bits, and then the file name, so the
    // first 64 characters are the digest. For a gzip export this is the digest of the compressed
    // file, not of the SQL text.
    EXPECT_EQ(command_output("sha256sum " + result->path).substr(0, 64), result->sha256);
    ASSERT_EQ(reporter.pids().size(), 1u);
    EXPECT_TRUE(option_files_in(folders.work.path()).empty());
    EXPECT_TRUE(option_files_in(folders.out.path()).empty());

    // Reads the finished file again and must arrive at the digest that the export itself reported.
    auto verified = verify_export_checksum(result->path, reporter, token, result->bytes_on_disk);
    ASSERT_TRUE(verified.ok());
    EXPECT_EQ(*verified, result->sha256);

    auto bytes = read_file_bytes(result->path);
    std::string text = compress ? gunzip(bytes).value_or("") : bytes;
    // Counts the SQL text in both modes: for a plain export that is the file's own size, for gzip
    // the size after unpacking.
    EXPECT_EQ(result->bytes_uncompressed, text.size());
    if (compress) {
      EXPECT_EQ(text, plain_bytes);  // --skip-dump-date makes both runs byte for byte equal
      EXPECT_EQ(command_output("gzip -t " + result->path + " && echo ok"), "ok\n");
    } else {
      plain_bytes = text;
    }
    // The needles cover each kind of object in the fixture plus the data that is easily damaged: a
    // binary value that must appear as a hex literal, and two characters that take four bytes in
    // UTF-8 and would not survive a three-byte character set.
    for (const char* needle :
         {"CREATE TABLE `binary_data`", "0x00FF0A0D275C22E29C93", "\xF0\x9F\x98\x80",
          "\xF0\x9D\x84\x9E", "VIEW `v_rows`", "PROCEDURE `p_count`", "FUNCTION `f_twice`",
          "t_upper", "EVENT `e_tick`", "-- Dump completed"}) {
      EXPECT_NE(text.find(needle), std::string::npos) << needle;
    }

    UniqueFd rw(::open(result->path.c_str(), O_WRONLY | O_CLOEXEC));
    // The new byte must differ from the old one, or the file would stay the same and the last
    // check would fail: a file that ends in 'x' gets 'y', every other file gets 'x'.
    char last = bytes.back() == 'x' ? 'y' : 'x';
    // Overwrites the last byte in place, so the size stays as recorded and only the digest can
    // show the change. The verification call itself still succeeds; it returns a different digest
    // and leaves the comparison to the caller.
    ASSERT_EQ(::pwrite(rw.get(), &last, 1, static_cast<off_t>(bytes.size() - 1)), 1);
    auto changed = verify_export_checksum(result->path, reporter, token, result->bytes_on_disk);
    ASSERT_TRUE(changed.ok());
    EXPECT_NE(*changed, result->sha256);
  }
}

// One plain export is the reference for both worker counts. Splitting the compression among
// workers must change neither the order nor the content of the text.
TEST(RunDump, CompressedExportIsTheSameWithOneOrEightWorkers) {
  TW_REQUIRE_MARIADB();
  testing::ScratchDatabase db("tw_export_par");
  testing::create_clone_fixture(db.name());
  auto endpoint = tcp_endpoint();
  Folders plain_folders;
  RecordingReporter reporter;
  auto plain = run_dump(request_for(endpoint, db.name(), plain_folders, false), DumpKind::export_,
                        reporter, CancellationToken());
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  const auto plain_bytes = read_file_bytes(plain->path);
  // 2u << 20 is 2,097,152, so the dump must exceed 2 MiB. Without this check a shrunken fixture
  // could leave eight workers with next to nothing to share.
  ASSERT_GT(plain_bytes.size(), 2u << 20);
  for (unsigned workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    Folders folders;
    auto request = request_for(endpoint, db.name(), folders, true);
    request.compress_workers = workers;
    auto gz = run_dump(request, DumpKind::export_, reporter, CancellationToken());
    ASSERT_TRUE(gz.ok()) << gz.error().message;
    const auto bytes = read_file_bytes(gz->path);
    // In a gzip header bytes 4 to 7 hold the modification time and byte 9 the operating system.
    // With both fixed, neither the clock nor the platform enters the file or its checksum.
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));   // mtime 0
    EXPECT_EQ(static_cast<unsigned char>(bytes[9]), 255);  // OS unknown
    EXPECT_EQ(gunzip(bytes), plain_bytes);
    // The gzip program checks the stored CRC and length by itself, so the file is known to be
    // readable by more than the gunzip helper of these tests.
    EXPECT_EQ(command_output("gzip -t " + gz->path + " && echo ok"), "ok\n");
    EXPECT_EQ(command_output("zcat " + gz->path), plain_bytes);
    EXPECT_EQ(command_output("sha256sum " + gz->path).substr(0, 64), gz->sha256);
    EXPECT_EQ(gz->bytes_uncompressed, plain_bytes.size());
  }
}

// The endpoint is good and only the database is missing, so the tool starts and fails by itself.
// Its exit status goes into the message and the server's own text into the details.
TEST(RunDump, MissingDatabaseFailsWithTheServersError) {
  TW_REQUIRE_MARIADB();
  auto endpoint = tcp_endpoint();
  Folders folders;
  RecordingReporter reporter;
  auto result = run_dump(request_for(endpoint, "tw_no_such_database", folders, false),
                         DumpKind::export_, reporter, CancellationToken());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::export_);
  EXPECT_EQ(result.error().message,
            "mysqldump failed with exit status: 2. The destination was not modified.");
  EXPECT_NE(result.error().details.value_or("").find("Unknown database"), std::string::npos)
      << result.error().details.value_or("");
  EXPECT_TRUE(option_files_in(folders.work.path()).empty());
}

TEST(RunDump, AwkwardPasswordLogsInThroughTheOptionFile) {
  TW_REQUIRE_MARIADB();
  testing::ScratchDatabase db("tw_export_pw");
  // The password holds a double quote, a backslash, a single quote, a hash sign, spaces and a line
  // break. Unless they are quoted and escaped, an option file would read several of these as
  // syntax: a hash can begin a comment and a line break ends the option.
  const std::string password = "a\"b\\c'd#e f\ng h";
  auto admin = testing::admin_session();
  // The password in the CREATE USER statement is escaped twice, once for C++ and once for SQL. For
  // example \\\" in the source reaches the server as \" and is stored as a plain double quote, and
  // \\n arrives as \n and becomes a line break, so the account ends up with exactly the string in
  // password.
  testing::run_sql(
      admin, {"DROP USER IF EXISTS 'tw_awkward'@'127.0.0.1'",
              "CREATE USER 'tw_awkward'@'127.0.0.1' IDENTIFIED BY 'a\\\"b\\\\c\\'d#e f\\ng h'",
              "GRANT ALL ON `" + db.name() + "`.* TO 'tw_awkward'@'127.0.0.1'",
              "CREATE TABLE `" + db.name() + "`.t (id INT)"});
  register_secret(password);
  auto endpoint = tcp_endpoint();
  endpoint.target.user = "tw_awkward";
  endpoint.target.password = password;
  Folders folders;
  RecordingReporter reporter;
  auto result = run_dump(request_for(endpoint, db.name(), folders, false), DumpKind::export_,
                         reporter, CancellationToken());
  // The account is dropped before the first ASSERT after the run, because a failing ASSERT leaves
  // the test at once and the account would stay on the server.
  testing::run_sql(admin, {"DROP USER 'tw_awkward'@'127.0.0.1'"});
  ASSERT_TRUE(result.ok()) << result.error().message << " " << result.error().details.value_or("");
  EXPECT_TRUE(result->completion_marker_seen);
}

// Where the rows of one table lie in a plain dump: from its first INSERT to the end of its last.
struct RowSpan {
  std::uint64_t begin = 0;
  // One past the last byte, so end - begin is the length of the span.
  std::uint64_t end = 0;
};
RowSpan rows_of(const std::string& dump, const std::string& table) {
  const std::string insert = "INSERT INTO `" + table + "`";
  const auto first = dump.find(insert);
  const auto last = dump.rfind(insert);
  // A table without an INSERT gives an empty span, which adds nothing to either sum in
  // share_of_rows.
  if (first == std::string::npos) return {};
  return {first, dump.find('\n', last) + 1};
}

// The share of both tables' rows that lies before offset, by their bytes in the dump.
double share_of_rows(const std::vector<RowSpan>& spans, std::uint64_t offset) {
  double read = 0;
  double total = 0;
  for (const auto& s : spans) {
    total += static_cast<double>(s.end - s.begin);
    // Clamping makes a span that is still ahead count 0 and one already passed count in full. With
    // spans 100-200 and 300-400 and offset 350 the parts are 100 and 50, and the share is 150 /
    // 200 = 0.75.
    read += static_cast<double>(std::clamp(offset, s.begin, s.end) - s.begin);
  }
  // At least one span must hold bytes, or this divides zero by zero. The test asserts that the big
  // table's span is not empty before it calls this.
  return read / total;
}

// One table holds 54,000 rows and the other 6,000. Counting tables would put the share at one half
// as soon as the first of two is done, though with the small table first only a tenth of the rows
// has been read. Both orders are run, so an error in either direction shows.
TEST(RunDump, TheExportShareFollowsTheDataReadNotTheTablesStarted) {
  TW_REQUIRE_MARIADB();
  struct Case {
    const char* big;
    const char* small;
  };
  // The tool dumps the tables by name, so the names set which comes first.
  for (const auto& c : {Case{"b_big", "a_small"}, Case{"a_big", "b_small"}}) {
    SCOPED_TRACE(c.big);
    testing::ScratchDatabase db("tw_share");
    auto admin = testing::admin_session();
    // The rows come from MariaDB's sequence tables, which yield the numbers in their name. MD5
    // gives 32 hex digits and six of them make 192 characters, which fits the VARCHAR(200) and
    // makes rows of the two tables nearly equal in length.
    testing::run_sql(
        admin,
        {fmt::format("CREATE TABLE `{0}`.`{1}` (id INT PRIMARY KEY, v VARCHAR(200)) ENGINE=InnoDB",
                     db.name(), c.big),
         fmt::format("INSERT INTO `{0}`.`{1}` SELECT seq, REPEAT(MD5(seq), 6) FROM "
                     "`{0}`.seq_1_to_54000",
                     db.name(), c.big),
         fmt::format("CREATE TABLE `{0}`.`{1}` (id INT PRIMARY KEY, v VARCHAR(200)) ENGINE=InnoDB",
                     db.name(), c.small),
         fmt::format("INSERT INTO `{0}`.`{1}` SELECT seq, REPEAT(MD5(seq), 6) FROM "
                     "`{0}`.seq_1_to_6000",
                     db.name(), c.small)});
    // The estimates the inspection reads, as fresh as a settled server keeps them.
    ASSERT_TRUE(
        admin
            .query(fmt::format("ANALYZE TABLE `{0}`.`{1}`, `{0}`.`{2}`", db.name(), c.big, c.small))
            .ok());
    auto endpoint = tcp_endpoint();
    auto source = inspect_source(endpoint, db.name());
    ASSERT_TRUE(source.ok()) << source.error().message;

    Folders folders;
    RecordingReporter reporter;
    auto request = request_for(endpoint, db.name(), folders, false);
    request.progress_interval = std::chrono::nanoseconds(0);  // a report for every piece read
    // The estimate taken from the inspection supplies the totals that the reports must repeat
    // below: two tables and the approximate size in bytes.
    auto result = run_dump(request, DumpKind::export_, reporter, CancellationToken(),
                           export_estimate(*source));
    ASSERT_TRUE(result.ok()) << result.error().message;
    const auto dump = read_file_bytes(result->path);
    const auto big = rows_of(dump, c.big);
    const std::vector<RowSpan> spans = {big, rows_of(dump, c.small)};
    ASSERT_GT(big.end, big.begin);

    const auto reports = reporter.progress();
    double previous = 0;
    // Each report must carry a fraction that never falls and stays at or below 0.99. It may differ
    // from the true share by 0.15, since the run knows only estimates while share_of_rows measures
    // the finished dump.
    for (const auto& r : reports) {
      ASSERT_TRUE(r.fraction.has_value());
      EXPECT_GE(*r.fraction, previous);
      EXPECT_LE(*r.fraction, 0.99);
      previous = *r.fraction;
      EXPECT_NEAR(*r.fraction, share_of_rows(spans, *r.bytes_done), 0.15) << *r.bytes_done;
      EXPECT_EQ(r.items_total, 2u);
      EXPECT_EQ(r.bytes_total, source->approx_size_bytes);
    }
    // The report nearest to the point where half of the big table's rows has been read.
    const auto middle = big.begin + (big.end - big.begin) / 2;
    // The offsets are unsigned, so the smaller is taken from the larger; a plain difference would
    // wrap to a huge number for reports before the middle.
    const auto distance = [&](const ProgressReport& r) {
      return *r.bytes_done > middle ? *r.bytes_done - middle : middle - *r.bytes_done;
    };
    auto half = std::min_element(reports.begin(), reports.end(),
                                 [&](const ProgressReport& a, const ProgressReport& b) {
                                   return distance(a) < distance(b);
                                 });
    // With no reports min_element returns the end iterator, which must not be dereferenced in the
    // lines below.
    ASSERT_NE(half, reports.end());
    // The nearest report must lie within a twentieth of the big table's rows, 5 percent, or the
    // bounds below would be judging some other point of the run.
    ASSERT_LT(distance(*half), (big.end - big.begin) / 20) << "no report near the middle";
    // Halfway through the big table 27,000 of 60,000 rows are read if it comes first, 0.45, and
    // 33,000 if it comes second, 0.55. The bounds admit both.
    EXPECT_GE(*half->fraction, 0.3);
    EXPECT_LE(*half->fraction, 0.6);
    // The table being read is already counted: 1 while the first table is under way, 2 during the
    // second. Wrapping one name in std::string makes this compare the text and not two pointers.
    EXPECT_EQ(half->items_done, std::string(c.big) < c.small ? 1u : 2u);
    EXPECT_EQ(half->message.rfind(fmt::format("Exporting `{}` (", c.big), 0), 0u) << half->message;
  }
}

// A fake dump tool: a shell script that records its arguments, its environment and its option
// file where the test can read them, then does what the test's body says.
std::string fake_tool(const TempDir& dir, const std::string& body) {
  // The script strips the prefix from its first argument to find the option file, so it relies on
  // --defaults-file coming first. It copies the file before the body runs, because the exporter
  // has removed it by the time a test can look.
  const auto path = dir.file("mysqldump");
  std::ofstream out(path);
  out << "#!/bin/sh\n"
      << "rec=" << dir.path() << "\n"
      << "printf '%s\\n' \"$@\" > \"$rec/args\"\n"
      << "env > \"$rec/env\"\n"
      << "optfile=${1#--defaults-file=}\n"
      << "cat \"$optfile\" > \"$rec/optfile\"\n"
      << body << "\n";
  // Closing writes out the buffered text, so the script is complete before anything executes it.
  out.close();
  ::chmod(path.c_str(), 0700);
  return path;
}

// The smallest dump that passes as finished: one table heading and the completion marker. The "--"
// after printf keeps it from taking the leading dashes of the text as an option. Bodies append
// further commands after a semicolon.
const std::string kTinyDump =
    "printf -- '-- Table structure for table `t`\\nCREATE TABLE t (id int);\\n-- Dump "
    "completed\\n'";

struct FakeRun {
  // A Result needs a value or an error from the start; run_fake replaces this one with the outcome
  // of the run.
  Result<DumpResult> result = cancelled_error();
  std::string args;
  std::string env;
  std::string optfile;
  RecordingReporter reporter;
};

// Runs the export with a script as the tool and gathers what the script recorded. Pass keep to
// look into the folders afterwards; otherwise they end with this call. The host and port need not
// lead to a server, since the script opens no connection.
std::unique_ptr<FakeRun> run_fake(const std::string& body, DumpKind kind = DumpKind::export_,
                                  const CancellationToken& token = CancellationToken(),
                                  std::function<void(DumpRequest&)> adjust = {},
                                  Folders* keep = nullptr) {
  TempDir tool_dir;
  Folders local;
  Folders& folders = keep ? *keep : local;
  ProfileEndpoint endpoint;
  endpoint.target.host = "127.0.0.1";
  endpoint.target.port = 1;
  endpoint.target.user = "u";
  endpoint.target.password = "fake-tool-Secret-9";
  register_secret(*endpoint.target.password);
  DumpRequest request;
  request.mysqldump_path = fake_tool(tool_dir, body);
  request.database = "db";
  request.output_dir = folders.out.path();
  request.work_dir = folders.work.path();
  request.file_stem = "f";
  request.target = &endpoint;
  // Comes after the defaults, so a test can override any of them, even the path of the tool.
  if (adjust) adjust(request);
  auto run = std::make_unique<FakeRun>();
  run->result = run_dump(request, kind, run->reporter, token);
  // The records lie in tool_dir, which ends with this function, so they are read into strings
  // here. They stay empty when the tool never ran.
  run->args = read_file_bytes(tool_dir.file("args"));
  run->env = read_file_bytes(tool_dir.file("env"));
  run->optfile = read_file_bytes(tool_dir.file("optfile"));
  // Checked on every run made this way, so failures and cancellations must clean up as well as
  // successes do.
  EXPECT_TRUE(option_files_in(folders.work.path()).empty());
  EXPECT_TRUE(option_files_in(folders.out.path()).empty());
  return run;
}

TEST(RunDumpFakeTool, PasswordStaysInTheOptionFile) {
  ::setenv("MYSQL_PWD", "leaked-from-env", 1);
  // The variable is in the environment only during the run, so a child that simply inherited it
  // would show it in the recorded environment. The script also prints the password to standard
  // error, to see whether it is masked there.
  auto run = run_fake(kTinyDump + "; echo 'fake-tool-Secret-9 [Warning] said' >&2");
  ::unsetenv("MYSQL_PWD");
  ASSERT_TRUE(run->result.ok()) << run->result.error().message;
  EXPECT_NE(run->optfile.find("password=\"fake-tool-Secret-9\""), std::string::npos);
  EXPECT_EQ(run->args.find("fake-tool-Secret-9"), std::string::npos);
  EXPECT_EQ(run->env.find("fake-tool-Secret-9"), std::string::npos);
  EXPECT_EQ(run->env.find("MYSQL_PWD"), std::string::npos);
  EXPECT_EQ(run->args.rfind("--defaults-file=", 0), 0u);
  // The registered secret has been replaced by asterisks in the text the result carries, so the
  // log lines built from it below are masked too.
  EXPECT_EQ(run->result->stderr_text, "**** [Warning] said\n");
  log_dump_summary(run->reporter, DumpKind::export_, *run->result);
  auto logs = run->reporter.logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].first, ReportLevel::info);
  EXPECT_EQ(logs[0].second.rfind("Export finished in ", 0), 0u) << logs[0].second;
  EXPECT_EQ(logs[1],
            std::make_pair(ReportLevel::warn, std::string("mysqldump: **** [Warning] said")));
  for (const auto& [level, line] : logs)
    EXPECT_EQ(line.find("fake-tool-Secret-9"), std::string::npos);
}

TEST(RunDumpFakeTool, WarningLinesAreLoggedAsTheToolWroteThem) {
  // The tool writes four lines: an indented one, an empty one, one of three spaces and one ending
  // in a carriage return. The two blank ones are dropped, the spaces around the first are kept and
  // the carriage return goes, which leaves two lines after the summary.
  auto run =
      run_fake(kTinyDump + "; printf '  Warning: indented  \\n\\n   \\nWarning two\\r\\n' >&2");
  ASSERT_TRUE(run->result.ok()) << run->result.error().message;
  log_dump_summary(run->reporter, DumpKind::export_, *run->result);
  auto logs = run->reporter.logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[1].second, "mysqldump:   Warning: indented  ");
  EXPECT_EQ(logs[2].second, "mysqldump: Warning two");
}

TEST(RunDumpFakeTool, OptionsTheDebianToolLacks) {
  auto run = run_fake(kTinyDump, DumpKind::export_, CancellationToken(), [](DumpRequest& r) {
    // Switches on every capability and poses as MySQL 8.4, which brings out options that the help
    // text of the installed MariaDB tool would not enable.
    r.capabilities = {true, true, true, true, true, true};
    r.is_mariadb = false;
    r.server_version = 80400;
  });
  ASSERT_TRUE(run->result.ok()) << run->result.error().message;
  // The script records one argument per line, so the line break in each needle makes sure the
  // argument ends there and has no further text.
  for (const char* arg : {"--set-gtid-purged=OFF\n", "--column-statistics=0\n",
                          "--skip-generated-invisible-primary-key\n", "--hex-blob\n"}) {
    EXPECT_NE(run->args.find(arg), std::string::npos) << arg;
  }
  EXPECT_NE(run->optfile.find("ssl-mode=PREFERRED\n"), std::string::npos) << run->optfile;
}

TEST(RunDumpFakeTool, FailuresOfTheTool) {
  struct Case {
    std::string body;
    ErrorKind kind;
    std::string message;
    std::string details;
  };
  // The three ways a run can go bad: an exit status other than zero, death by a signal ($$ is the
  // script's own process), and error text from a tool that wrote a complete dump and exited with
  // 0. The last must fail too, although marker and status look right.
  const std::vector<Case> cases = {
      {kTinyDump + "; echo 'mysqldump: Got error: 1049: Unknown database' >&2; exit 2",
       ErrorKind::export_,
       "mysqldump failed with exit status: 2. The destination was not modified.",
       "mysqldump: Got error: 1049: Unknown database\n"},
      {"echo partial; kill -9 $$", ErrorKind::export_,
       "mysqldump failed with signal: 9 (SIGKILL). The destination was not modified.", ""},
      {kTinyDump + "; echo \"mysqldump: Couldn't find table: missing\" >&2", ErrorKind::export_,
       "mysqldump reported errors; the export is not trusted",
       "mysqldump: Couldn't find table: missing\n"},
  };
  for (const auto& c : cases) {
    auto run = run_fake(c.body);
    ASSERT_FALSE(run->result.ok()) << c.body;
    EXPECT_EQ(run->result.error().kind, c.kind);
    EXPECT_EQ(run->result.error().message, c.message);
    EXPECT_EQ(run->result.error().details.value_or(""), c.details);
  }
}

TEST(RunDumpFakeTool, ToolThatCannotStart) {
  Folders folders;
  // The script is still written, but the request points elsewhere. The checks inside run_fake then
  // show that no option file stays behind when the tool cannot be started.
  auto run = run_fake(
      kTinyDump, DumpKind::export_, CancellationToken(),
      [](DumpRequest& r) { r.mysqldump_path = "/nonexistent/mysqldump"; }, &folders);
  ASSERT_FALSE(run->result.ok());
  EXPECT_EQ(run->result.error().kind, ErrorKind::cli_tool_missing);
  EXPECT_EQ(run->result.error().message,
            "Could not start mysqldump (/nonexistent/mysqldump): No such file or directory");
}

TEST(RunDumpFakeTool, RequestWithoutAWorkingFolderIsRefusedBeforeAnythingIsWritten) {
  // An empty folder would mean the current one: run from a folder of our own to see it stay empty.
  TempDir cwd;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  Folders folders;
  auto run = run_fake(
      kTinyDump, DumpKind::export_, CancellationToken(), [](DumpRequest& r) { r.work_dir = ""; },
      &folders);
  // The current folder belongs to the whole process, so it is put back before an ASSERT can leave
  // the test; later tests would otherwise run from a temporary folder.
  std::filesystem::current_path(previous);
  ASSERT_FALSE(run->result.ok());
  EXPECT_EQ(run->result.error().kind, ErrorKind::internal);
  EXPECT_EQ(run->result.error().message, "The dump request has no working folder");
  EXPECT_TRUE(run->args.empty());  // the tool never ran
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  EXPECT_TRUE(std::filesystem::is_empty(folders.out.path()));
}

TEST(RunDumpFakeTool, CancellationEndsARunWhoseToolClosedItsOutputAndHangs) {
  CancellationToken token;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    usleep(300 * 1000);
    cancelled_at = std::chrono::steady_clock::now();
    token.cancel();
  });
  // Closing both streams gives the reader its end of file while the process lives on, so the
  // exporter must watch the token while it waits for the exit too. The second exec replaces the
  // shell, so the sleeper has the very pid that was reported.
  auto run = run_fake(kTinyDump + "; exec >&- 2>&-; exec sleep 300", DumpKind::export_, token);
  const auto ended = std::chrono::steady_clock::now();
  // cancelled_at is written by the other thread; reading it is sound only after this join.
  canceller.join();
  ASSERT_FALSE(run->result.ok());
  EXPECT_EQ(run->result.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(run->result.error().message, "The operation was cancelled");
  EXPECT_LT(ended - cancelled_at, std::chrono::seconds(5));  // the tool would sleep for 300
  ASSERT_EQ(run->reporter.pids().size(), 1u);
  // Signal 0 only asks whether the process exists. A killed process that nobody has waited for
  // still exists as a zombie, so a failure here shows that it was waited for as well.
  EXPECT_NE(::kill(static_cast<pid_t>(*run->reporter.pids()[0]), 0), 0);  // killed and reaped
}

TEST(RunDumpFakeTool, BackupKeepsItsOptionFileInTheWorkingFolder) {
  Folders folders;
  auto run = run_fake(kTinyDump, DumpKind::backup, CancellationToken(), {}, &folders);
  ASSERT_TRUE(run->result.ok());
  // A backup reports no process id, whereas the exports above report exactly one.
  EXPECT_TRUE(run->reporter.pids().empty());
  auto first_arg = run->args.substr(0, run->args.find('\n'));
  // "--defaults-file=" is 16 characters long, so the rest of the argument is the path.
  EXPECT_EQ(std::filesystem::path(first_arg.substr(16)).parent_path(), folders.work.path());
  EXPECT_EQ(std::filesystem::path(run->result->path).parent_path(), folders.out.path());
}

TEST(RunDumpFakeTool, OptionFileIsZeroedBeforeItIsRemoved) {
  // A helper the tool leaves behind keeps the file open, so its last content can be read. The
  // tool opens the file and writes the helper's id itself before it dumps, so however late the
  // helper runs, it holds the file from the start.
  TempDir probe;
  // Descriptor 3 is opened on the option file and inherited by the background sleep; the shell
  // then closes its own copy. The sleeper's standard streams go to /dev/null, or it would hold the
  // tool's output open and the exporter would not see the end of it.
  auto run = run_fake("exec 3<\"$optfile\"; sleep 30 </dev/null >/dev/null 2>&1 & echo $! > '" +
                          probe.file("pid") + "'; exec 3<&-; " + kTinyDump,
                      DumpKind::backup);
  ASSERT_TRUE(run->result.ok());
  auto pid = std::stoi(read_file_bytes(probe.file("pid")));
  // The link under /proc reaches the open file even after its name has been removed from the
  // folder.
  auto seen = read_file_bytes(fmt::format("/proc/{}/fd/3", pid));
  ::kill(pid, SIGKILL);
  // Equal length shows that the file was overwritten and not cut short. The script's own copy,
  // made while the content was still there, gives the expected size.
  ASSERT_EQ(seen.size(), run->optfile.size());
  EXPECT_EQ(seen, std::string(seen.size(), '\0'));
}

TEST(RunDumpFakeTool, HugeErrorOutputStaysBounded) {
  auto run = run_fake(kTinyDump +
                      "; yes 'mysqldump: [Warning] a warning line repeated many times' | head -c "
                      "8000000 >&2; echo; echo 'mysqldump: Got error: 2013: Lost connection' >&2");
  ASSERT_FALSE(run->result.ok());
  EXPECT_EQ(run->result.error().message, "mysqldump reported errors; the export is not trusted");
  const auto& details = run->result.error().details.value();
  // About 8,000,000 bytes were written and fewer than 2,097,152 may be kept. The error comes last,
  // so the end of the output must survive, together with a note that some of it was dropped.
  EXPECT_LT(details.size(), 2u << 20);
  EXPECT_NE(details.find("mysqldump: Got error: 2013: Lost connection"), std::string::npos);
  EXPECT_NE(details.find("bytes of standard error not kept]"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell
