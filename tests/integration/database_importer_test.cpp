/*
 * Imports dumps into databases on a live server and checks what arrives, what is refused and how a
 * cancel ends the work. The dumps come either from the real tool through export_database or from
 * write_dump, which puts a header and a completion marker around hand-written SQL.
 * Destination::import carries one through in a fixed order: open a session bound to the database,
 * take the import lock, configure the session, run the import, release the lock and disconnect.
 * The tests then compare the run's own account of its work with what other sessions see on the
 * server.
 */
#include "services/import/database_importer.h"

#include "clone_rig.h"
#include "endless_feed.h"
#include "mysql_fixture.h"
#include "recording_reporter.h"
#include "services/dump/database_exporter.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace tarnwell {
namespace {

using testing::RecordingReporter;
using testing::ScratchDatabase;
using testing::TempDir;

constexpr const char* kDumpTool = "/usr/bin/mariadb-dump";

// Lists tables, views, routines, triggers and events as pairs of kind and name. The kinds are
// spelled as the import spells them in its outcome, so the two lists can be compared directly.
std::vector<NamedObject> inventory(MysqlSession& s, const std::string& db) {
  auto rows = s.query_prepared(
      "SELECT 'table', TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
      "TABLE_TYPE = 'BASE TABLE' UNION ALL SELECT 'view', TABLE_NAME FROM "
      "information_schema.VIEWS WHERE TABLE_SCHEMA = ? UNION ALL SELECT LOWER(ROUTINE_TYPE), "
      "ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ? UNION ALL SELECT "
      "'trigger', TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ? UNION "
      "ALL SELECT 'event', EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = ?",
      {db, db, db, db, db});
  // The name is bound five times, once for each SELECT of the union.
  EXPECT_TRUE(rows.ok());
  std::vector<NamedObject> out;
  if (rows) {
    for (auto& row : *rows) out.emplace_back(row[0].value_or(""), row[1].value_or(""));
  }
  // The server promises no order for a union, and the callers compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the first value as text. A failed query and an SQL NULL both come back as an empty
// string, but only the failure is recorded against the test.
std::string scalar(MysqlSession& s, const std::string& sql) {
  auto v = s.query_value(sql);
  EXPECT_TRUE(v.ok()) << sql << ": " << (v ? "" : v.error().message);
  return v && *v ? **v : "";
}

std::string table_checksum(MysqlSession& s, const std::string& db, const std::string& table) {
  auto rows = s.query(fmt::format("CHECKSUM TABLE `{}`.`{}`", db, table));
  EXPECT_TRUE(rows.ok() && !rows->empty());
  // Column 0 is the table's name and column 1 its checksum. A NULL checksum becomes the word NULL,
  // which keeps it apart from the empty string of a failed query.
  return rows && !rows->empty() ? (*rows)[0][1].value_or("NULL") : "";
}

// Exports with the installed tool, using one folder for both work and output. On failure it
// records the error and still returns a blank result, so callers have to check that before they
// use the path.
DumpResult export_database(const std::string& db, const TempDir& work, bool compress) {
  ProfileEndpoint endpoint;
  endpoint.target = testing::mariadb_tcp_target();
  DumpRequest r;
  r.mysqldump_path = kDumpTool;
  r.database = db;
  r.output_dir = work.path();
  r.work_dir = work.path();
  // Different stems let a plain and a gzip export of the same database lie in one folder.
  r.file_stem = compress ? "export-gz" : "export";
  r.capabilities = capabilities_from_help(run_tool(kDumpTool, "--help").output.value_or(""));
  r.target = &endpoint;
  r.server_version = 101100;
  r.compress = compress;
  r.is_mariadb = true;
  RecordingReporter reporter;
  CancellationToken token;
  auto result = run_dump(r, DumpKind::export_, reporter, token);
  EXPECT_TRUE(result.ok()) << (result ? "" : result.error().message);
  return result ? *result : DumpResult{};
}

// One destination database with its import session set up, the lock released at the end.
// What the clone run does on its import session before run_import, on one already bound.
Status lock_and_configure(MysqlSession& session, const std::string& database,
                          std::optional<std::uint32_t> lower_case_table_names = std::nullopt) {
  // The lock comes first, so the settings go onto a session that already holds it. Both calls must
  // get the same folding setting, since it decides how names are compared.
  TW_CHECK(take_import_lock(session, database, lower_case_table_names));
  return configure_import_session(session, database, lower_case_table_names);
}

// A scratch database with all that is needed to import into it. The endpoint for the import
// session and the one for stopping a statement are separate, so a test can redirect the second
// without touching the first.
struct Destination {
  explicit Destination(std::string_view prefix) : db(prefix) {}
  ScratchDatabase db;
  ProfileEndpoint endpoint{{}, testing::mariadb_tcp_target(), nullptr};
  // It points at this object's own member, so a copied Destination would still aim at the endpoint
  // of the first.
  const ProfileEndpoint* kill_endpoint = &endpoint;  // where a cancel sends KILL QUERY

  // The database is named when connecting because configure_import_session refuses a session that
  // is not bound to it.
  Result<MysqlSession> open_session() { return connect_mysql(endpoint.target, db.name()); }

  // Runs one import from connecting to disconnecting. A failure of the import is returned for the
  // test to judge, while trouble in the steps around it is recorded as a test failure here.
  ImportRun import(const std::string& path, bool gzip, const CancellationToken& token,
                   RecordingReporter* reporter = nullptr, const std::string& source = "src") {
    auto session = open_session();
    EXPECT_TRUE(session.ok());
    if (!session) return {};
    auto setup = lock_and_configure(*session, db.name());
    EXPECT_TRUE(setup.ok()) << (setup ? "" : setup.error().message);
    ImportRequest request;
    // The policy is filled by position: destination, source, SQL mode, server version and two
    // flags. The two names are both strings, so swapping them would still compile and the import
    // would work with the wrong source.
    request.policy = {db.name(),
                      source,
                      "NO_AUTO_VALUE_ON_ZERO",
                      static_cast<std::uint32_t>(std::stoul(server_version())),
                      true,
                      true};
    request.export_path = path;
    request.gzip = gzip;
    request.destination = kill_endpoint;
    request.reporter = reporter;
    auto run = run_import(request, *session, token);
    // Reached whether or not the import failed, so an import that stopped halfway does not keep
    // the next one out.
    EXPECT_TRUE(release_import_lock(*session, db.name()).ok());
    disconnect_mysql(*session);
    return run;
  }

  static std::string server_version() {
    auto s = testing::admin_session();
    // Builds the numeric version out of the text. For "10.11.6-MariaDB" the parts are 10 * 10000,
    // 11 * 100 and 6, which gives 101106; the suffix is cut at the first dash before the last part
    // is read.
    auto v = scalar(s,
                    "SELECT CAST(SUBSTRING_INDEX(VERSION(), '.', 1) AS UNSIGNED) * 10000 + "
                    "CAST(SUBSTRING_INDEX(SUBSTRING_INDEX(VERSION(), '.', 2), '.', -1) AS "
                    "UNSIGNED) * 100 + CAST(SUBSTRING_INDEX(SUBSTRING_INDEX(VERSION(), '-', 1), "
                    "'.', -1) AS UNSIGNED)");
    return v.empty() ? "101100" : v;
  }
};

std::string write_dump(const TempDir& dir, const std::string& body, bool with_marker = true) {
  std::string path = dir.file("hand.sql");
  std::ofstream out(path, std::ios::binary);
  out << "-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)\n"
      << "/*!40101 SET NAMES utf8mb4 */;\n"
      << body;
  // Leaving out this line makes the file look like a dump that was cut short.
  if (with_marker) out << "-- Dump completed on 2026-12-16  7:00:00\n";
  return path;
}

TEST(ImportLock, NameIsTheHashPrefixOfTheDatabaseName) {
  EXPECT_EQ(import_lock_name("shop"), "tarnwell:8d9001d32c6a703d95921a77115050f33dd823d3");
  // Without a folding setting the case of the name counts, so the two spellings get different
  // locks. Servers that fold names are covered by the two-spellings test below.
  EXPECT_NE(import_lock_name("Shop"), import_lock_name("shop"));
  EXPECT_EQ(import_sql_mode_literal(), "'NO_AUTO_VALUE_ON_ZERO'");
}

TEST(GroupThousands, Table) {
  // The cases sit on either side of the first comma, and the last is the largest 64-bit value,
  // whose 20 digits leave a leading group of only two.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {12345, "12,345"},
      {1000000, "1,000,000"},
      {1234567, "1,234,567"},
      {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (auto [n, text] : cases) EXPECT_EQ(group_thousands(n), text);
}

TEST(RunImport, FixtureArrivesWholeFromPlainAndGzipExports) {
  TW_REQUIRE_MARIADB();
  ScratchDatabase source("imp_src");
  testing::create_clone_fixture(source.name());
  TempDir work;
  auto admin = testing::admin_session();
  // Taken once before the loop. Both imports are held against this one list.
  const auto source_objects = inventory(admin, source.name());
  ASSERT_FALSE(source_objects.empty());

  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    auto dump = export_database(source.name(), work, gzip);
    ASSERT_TRUE(dump.completion_marker_seen);
    Destination destination(gzip ? "imp_dst_gz" : "imp_dst");
    RecordingReporter reporter;
    CancellationToken token;
    // The source's real name goes along, since objects in the dump may refer to it.
    auto run = destination.import(dump.path, gzip, token, &reporter, source.name());
    ASSERT_FALSE(run.failure) << run.failure->message;
    EXPECT_TRUE(run.executed_any);

    const std::string& dst = destination.db.name();
    // First the server is asked what exists, then the import is asked what it believes it created.
    // An object that was made but not recorded, or recorded but not made, fails one of the two.
    EXPECT_EQ(inventory(admin, dst), source_objects);
    EXPECT_EQ(run.outcome.objects, source_objects);
    // Only the number is compared, because this list is in the order of creation while
    // source_objects is sorted.
    EXPECT_EQ(run.outcome.created_in_order.size(), source_objects.size());
    // Row counts and checksums apply to tables alone, so the other kinds are passed over. The
    // count is checked against the import's own tally as well as the new table, and the checksum
    // then catches rows that arrived with altered values.
    for (const auto& [kind, name] : source_objects) {
      if (kind != "table") continue;
      auto count =
          scalar(admin, fmt::format("SELECT COUNT(*) FROM `{}`.`{}`", source.name(), name));
      EXPECT_EQ(std::to_string(run.outcome.rows_by_table[name]), count) << name;
      EXPECT_EQ(scalar(admin, fmt::format("SELECT COUNT(*) FROM `{}`.`{}`", dst, name)), count);
      EXPECT_EQ(table_checksum(admin, dst, name), table_checksum(admin, source.name(), name))
          << name;
    }
    EXPECT_EQ(scalar(admin, fmt::format("SELECT t FROM `{}`.utf8_text WHERE id = 1", dst)),
              "emoji \xF0\x9F\x98\x80 clef \xF0\x9D\x84\x9E");

    auto progress = reporter.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().stage, ReportStage::importing);
    // Progress is measured in bytes of the export file, so for gzip the last report must equal the
    // compressed size and not the size of the SQL text.
    EXPECT_EQ(progress.back().bytes_done, dump.bytes_on_disk);
    EXPECT_EQ(
        progress.back().message,
        "Importing \u00b7 " + group_thousands(run.outcome.statements_run) + " statements run");
  }
}

TEST(RunImport, SecondImportIntoALockedDatabaseIsAConflict) {
  TW_REQUIRE_MARIADB();
  Destination destination("imp_lock");
  auto first = destination.open_session();
  ASSERT_TRUE(first.ok());
  // The lock belongs to the session that took it, so two sessions in one process are enough to
  // play two instances.
  ASSERT_TRUE(take_import_lock(*first, destination.db.name()).ok());
  auto second = destination.open_session();
  ASSERT_TRUE(second.ok());
  auto refused = take_import_lock(*second, destination.db.name());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::conflict);
  EXPECT_EQ(refused.error().message,
            fmt::format("Another Tarnwell instance is currently importing into `{}` on this server",
                        destination.db.name()));
  // Once the holder lets go, the session that was refused can take the lock without reconnecting.
  ASSERT_TRUE(release_import_lock(*first, destination.db.name()).ok());
  EXPECT_TRUE(take_import_lock(*second, destination.db.name()).ok());
}

// On a server that folds names, two imports into one database spelled two ways exclude each
// other like two imports spelled alike.
TEST(RunImport, ImportsUnderTwoSpellingsOfAFoldedNameAreAConflict) {
  TW_REQUIRE_MARIADB();
  TW_REQUIRE_SERVICES("the lower-case MariaDB", "MARIADB_LOWER_PORT");
  // The process id keeps test programs that run at the same time from using one database. The
  // other spelling differs only in its capitals.
  const std::string name = "tw_imp_fold_" + std::to_string(::getpid());
  const std::string spelled = "Tw_Imp_Fold_" + std::to_string(::getpid());
  auto admin = testing::clone_server_admin(testing::CloneServer::lower);
  testing::run_sql(admin, {fmt::format("CREATE DATABASE `{}`", name)});
  const auto target = testing::clone_server_target(testing::CloneServer::lower);
  auto first = connect_mysql(target, spelled);
  auto second = connect_mysql(target, name);
  ASSERT_TRUE(first.ok() && second.ok());
  // The 1 is the server's lower_case_table_names, under which names are stored in lower case and
  // compared without regard to case. Given that setting, both spellings must lead to the same
  // lock.
  ASSERT_TRUE(take_import_lock(*first, spelled, 1).ok());
  auto refused = take_import_lock(*second, name, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::conflict);
  // Released under the spelling it was taken with. The second session's success below shows that
  // taking and releasing folded the name alike.
  ASSERT_TRUE(release_import_lock(*first, spelled, 1).ok());
  EXPECT_TRUE(take_import_lock(*second, name, 1).ok()) << "the release used the same name";
  (void)admin.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", name));
}

// What the import session executes comes from the dump: it can neither read a local file nor
// smuggle a second statement past the policy.
TEST(RunImport, ImportSessionRefusesLocalFilesAndMultipleStatements) {
  TW_REQUIRE_MARIADB();
  Destination destination("imp_session");
  auto session = destination.open_session();
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(lock_and_configure(*session, destination.db.name()).ok());
  ASSERT_TRUE(session->execute("CREATE TABLE t (line TEXT)").ok());
  TempDir dir;
  const std::string file = dir.file("rows.txt");
  // The temporary stream is closed at the end of this statement, so the rows are in the file
  // before the server is asked to load it.
  std::ofstream(file) << "a\nb\n";

  // The server would take the file; the refusal is the session's own.
  ASSERT_EQ(scalar(*session, "SELECT @@GLOBAL.local_infile"), "1");
  auto load = session->execute(fmt::format("LOAD DATA LOCAL INFILE '{}' INTO TABLE t", file));
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(session->last_error().number, 4166u) << load.error().message;  // capability disabled
  // The server reads the whole text as one statement and reports a syntax error, 1064, at the
  // second INSERT. The first INSERT must not have run either.
  auto two = session->execute("INSERT INTO t VALUES ('x'); INSERT INTO t VALUES ('y')");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(session->last_error().number, 1064u) << two.error().message;
  EXPECT_NE(session->last_error().message.find("near 'INSERT INTO t VALUES ('y')'"),
            std::string::npos)
      << session->last_error().message;
  // Each statement alone is fine: the refusals are for what they are, not for the table.
  ASSERT_TRUE(session->execute("INSERT INTO t VALUES ('x')").ok());
  // One row in all: neither the refused file nor the refused pair left anything behind.
  EXPECT_EQ(scalar(*session, "SELECT COUNT(*) FROM t"), "1");
  EXPECT_TRUE(release_import_lock(*session, destination.db.name()).ok());
}

TEST(RunImport, SessionBoundElsewhereIsRefused) {
  TW_REQUIRE_MARIADB();
  // No database is named here, so the session has none selected. That must be refused before any
  // statement runs, since unqualified names in a dump go to whatever database the session is bound
  // to.
  auto unbound = connect_mysql(testing::mariadb_tcp_target());
  ASSERT_TRUE(unbound.ok());
  auto refused = configure_import_session(*unbound, "shop");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::safety);
  EXPECT_EQ(refused.error().message,
            "The import connection is not bound to `shop` (got None); refusing to import");
}

// Takes up five lines of a dump. The DROP in front is skipped by the import, because at that point
// the import has not created the table.
constexpr const char* kTable =
    "DROP TABLE IF EXISTS `t`;\n"
    "CREATE TABLE `t` (\n  `id` int(11) NOT NULL,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB;\n";

TEST(RunImport, FailuresStopWithTheirTextsAndKeepWhatRan) {
  TW_REQUIRE_MARIADB();
  struct Case {
    const char* name;
    std::string body;
    bool marker;
    ErrorKind kind;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"server error",
       std::string(kTable) + "INSERT INTO `t` VALUES (1);\nINSERT INTO `t` VALUES (1);\n", true,
       ErrorKind::import, "Import failed at dump line 9: "},
      {"rejected", std::string(kTable) + "INSERT INTO `t` VALUES (1);\nDROP DATABASE `mysql`;\n",
       true, ErrorKind::safety, "statement rejected by the import safety policy: line 9: "},
      {"no marker", std::string(kTable) + "INSERT INTO `t` VALUES (1),(2);\n", false,
       ErrorKind::safety, "the export is missing the mysqldump completion marker (truncated?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Destination destination("imp_fail");
    CancellationToken token;
    auto run = destination.import(write_dump(dir, c.body, c.marker), false, token);
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(run.failure->kind, c.kind);
    EXPECT_EQ(run.failure->message.rfind(c.message_prefix, 0), 0u) << run.failure->message;
    EXPECT_TRUE(run.executed_any);
    // A failure stops the import but undoes nothing, so the table and the rows from before it are
    // still reported. Depending on the case one or two rows went in, hence the lower bound below.
    EXPECT_EQ(run.outcome.objects, (std::vector<NamedObject>{{"table", "t"}}));
    EXPECT_GE(run.outcome.rows_by_table["t"], 1u);
  }
}

TEST(RunImport, TableCreatedFilledAndDroppedKeepsItsRowsButNotTheObject) {
  TW_REQUIRE_MARIADB();
  TempDir dir;
  Destination destination("imp_drop");
  CancellationToken token;
  auto run = destination.import(
      write_dump(dir, std::string(kTable) +
                          "LOCK TABLES `t` WRITE;\nINSERT INTO `t` VALUES (1),(2),(3);\n"
                          "UNLOCK TABLES;\nDROP TABLE IF EXISTS `t`;\n"),
      false, token);
  // The last DROP is carried out, unlike the first, because by then the import has created the
  // table. It takes the table off both object lists, while the count of rows inserted stays.
  ASSERT_FALSE(run.failure) << run.failure->message;
  EXPECT_TRUE(run.outcome.objects.empty());
  EXPECT_TRUE(run.outcome.created_in_order.empty());
  EXPECT_EQ(run.outcome.rows_by_table["t"], 3u);
  // The leading DROP TABLE IF EXISTS of a table the import has not created is skipped too.
  EXPECT_EQ(run.outcome.statements_skipped, 3u);
  EXPECT_EQ(run.outcome.skipped_notes,
            (std::vector<std::string>{
                "Skipped 1 statement: DROP table IF EXISTS of an object not created by this "
                "import",
                "Skipped 2 statements: table locks are not needed for import"}));
}

// Exports `source` with the dump tool and imports it into the destination.
::testing::AssertionResult clone_into(Destination& destination, const std::string& source) {
  TempDir work;
  auto dump = export_database(source, work, false);
  CancellationToken token;
  // The source name is what lets the import recognise references to the old database inside bodies
  // and point them at the new one.
  auto run = destination.import(dump.path, false, token, nullptr, source);
  if (run.failure) return ::testing::AssertionFailure() << run.failure->message;
  return ::testing::AssertionSuccess();
}

// The dump tool writes a trigger inside executable comments, so a comment in its body is nested in
// one; the clone's trigger is the source's without the comment.
TEST(RunImport, TriggerWithACommentInItsBodyClones) {
  TW_REQUIRE_MARIADB();
  ScratchDatabase source("imp_cmt_src");
  auto admin = testing::admin_session();
  const std::string& src = source.name();
  // USE selects the source database for the admin session, so the unqualified table and trigger
  // that follow are created there.
  testing::run_sql(
      admin, {fmt::format("USE `{}`", src), "CREATE TABLE t (a INT, b INT)",
              "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN /* block; comment */ SET "
              "NEW.b = NEW.a * 2; END"});
  Destination destination("imp_cmt_dst");
  ASSERT_TRUE(clone_into(destination, src));
  const std::string& dst = destination.db.name();
  // Reads the trigger body as the server stored it, with a marker text for a missing trigger, so a
  // failed comparison says which of the two happened.
  auto body = [&](const std::string& db) {
    auto v = admin.query_value(fmt::format(
        "SELECT ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '{}' "
        "AND TRIGGER_NAME = 'tr'",
        db));
    return v && *v ? **v : std::string("<none>");
  };
  EXPECT_EQ(body(src), "BEGIN /* block; comment */ SET NEW.b = NEW.a * 2; END");
  // The comment gives way to a single space, which joins the spaces on either side of it, hence
  // three after BEGIN. Left in place, its closing mark would also end the executable comment
  // around the trigger.
  EXPECT_EQ(body(dst), "BEGIN   SET NEW.b = NEW.a * 2; END");
  // Firing the trigger shows that the altered body still works: 21 * 2 = 42.
  testing::run_sql(admin, {fmt::format("INSERT INTO `{}`.t (a) VALUES (21)", dst)});
  EXPECT_EQ(scalar(admin, fmt::format("SELECT b FROM `{}`.t", dst)), "42");
}

// Bodies that name the source database are pointed at the clone: its trigger fills its own audit
// table, its view and procedure read its own tables.
TEST(RunImport, ReferencesToTheSourceDatabaseNameTheDestination) {
  TW_REQUIRE_MARIADB();
  ScratchDatabase source("imp_ref_src");
  auto admin = testing::admin_session();
  const std::string& src = source.name();
  // The source name appears both with and without backticks, and in the bodies of a function, a
  // trigger, a view and a procedure, so each form has to be redirected.
  testing::run_sql(
      admin,
      {fmt::format("USE `{}`", src), fmt::format("CREATE TABLE `{}`.t (a INT)", src),
       fmt::format("CREATE TABLE `{}`.audit (a INT)", src),
       fmt::format("CREATE FUNCTION `{0}`.f() RETURNS INT DETERMINISTIC RETURN (SELECT COUNT(*) "
                   "FROM `{0}`.audit)",
                   src),
       fmt::format("CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW INSERT INTO "
                   "`{0}`.audit VALUES (NEW.a)",
                   src),
       fmt::format("CREATE VIEW `{0}`.v AS SELECT {0}.f() AS n", src),
       fmt::format("CREATE PROCEDURE `{0}`.p() SELECT COUNT(*) FROM {0}.t", src)});
  Destination destination("imp_ref_dst");
  ASSERT_TRUE(clone_into(destination, src));
  const std::string& dst = destination.db.name();

  auto definitions = admin.query_prepared(
      "SELECT ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ? UNION "
      "ALL SELECT VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ? UNION ALL "
      "SELECT ROUTINE_DEFINITION FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ?",
      {dst, dst, dst});
  ASSERT_TRUE(definitions.ok());
  // One trigger, one view and two routines, the function and the procedure.
  ASSERT_EQ(definitions->size(), 4u);
  for (const auto& row : *definitions) {
    const std::string text = row[0].value_or("");
    // The old name must be gone and the new one present. Checking only the first would also pass
    // for a body whose qualifier had simply been removed.
    EXPECT_EQ(text.find(src), std::string::npos) << text;
    EXPECT_NE(text.find(dst), std::string::npos) << text;
  }
  // A single insert tests the chain: the clone's trigger writes one row to the clone's audit
  // table, the source's audit stays empty, and the clone's view reads 1 through the function.
  testing::run_sql(admin, {fmt::format("INSERT INTO `{}`.t VALUES (7)", dst)});
  EXPECT_EQ(scalar(admin, fmt::format("SELECT COUNT(*) FROM `{}`.audit", dst)), "1");
  EXPECT_EQ(scalar(admin, fmt::format("SELECT COUNT(*) FROM `{}`.audit", src)), "0");
  EXPECT_EQ(scalar(admin, fmt::format("SELECT n FROM `{}`.v", dst)), "1");
}

TEST(RunImport, CancelWhileAStatementWaitsKillsItFromASecondSession) {
  TW_REQUIRE_MARIADB();
  TempDir dir;
  Destination destination("imp_cancel");
  const std::string& db = destination.db.name();
  // Two sessions, because one is used to hold the lock while the canceller thread asks questions
  // on the other. No session is used by two threads at once: the main thread returns to them only
  // after the joins.
  auto locker = testing::admin_session();
  auto watcher = testing::admin_session();
  // The dump's first statement waits for the table lock this session holds until it is killed.
  testing::run_sql(locker, {fmt::format("CREATE TABLE `{}`.t (id INT PRIMARY KEY)", db),
                            fmt::format("LOCK TABLES `{}`.t WRITE", db)});
  std::string path = write_dump(dir,
                                "CREATE TABLE IF NOT EXISTS `t` (\n  `id` int(11) NOT NULL\n);\n"
                                "INSERT INTO `t` VALUES (1);\n");
  CancellationToken token;
  std::thread canceller([&] {
    // Polls up to 400 times with 50 ms between tries, about 20 seconds, until the server shows one
    // statement of this database waiting for a lock. Cancelling earlier could hit the import
    // between statements and test something else. After the last try it cancels anyway, so the
    // import is not left waiting.
    for (int i = 0; i < 400; ++i) {
      auto waiting =
          scalar(watcher, fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                      "WHERE DB = '{}' AND STATE LIKE 'Waiting%lock%'",
                                      db));
      if (waiting == "1") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    token.cancel();
  });
  // A cancel that does not reach the waiting statement would leave the import waiting for the
  // lock for good: past the bound the lock is given up, so the test ends and fails.
  std::mutex mutex;
  std::condition_variable ended;
  bool returned = false;
  bool hung = false;
  std::thread bound([&] {
    std::unique_lock lock(mutex);
    // Returns at once when the import ends in time. The condition is checked under the mutex, so
    // an import that has finished before this thread starts waiting is noticed too.
    if (ended.wait_for(lock, std::chrono::seconds(120), [&] { return returned; })) return;
    hung = true;
    testing::run_sql(locker, {"UNLOCK TABLES"});
  });
  auto run = destination.import(path, false, token);
  {
    // The flag is set under the mutex the waiter uses; otherwise the notification could fall
    // between its check and its sleep and be lost.
    std::lock_guard lock(mutex);
    returned = true;
  }
  ended.notify_all();
  // hung is written by that thread, so it may be read only after this join.
  bound.join();
  canceller.join();
  EXPECT_FALSE(hung) << "the cancel did not stop the statement that waited for the lock";
  // The lock must go before the count below, or the watcher's own query would wait for it. If the
  // other thread has already released it, this changes nothing.
  testing::run_sql(locker, {"UNLOCK TABLES"});
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->kind, ErrorKind::cancelled);
  EXPECT_EQ(run.failure->message, "The operation was cancelled");
  // No rows: the INSERT behind the killed statement was never run.
  EXPECT_EQ(scalar(watcher, fmt::format("SELECT COUNT(*) FROM `{}`.t", db)), "0");
  // The killed statement was the import's only one in flight; nothing waits any more.
  EXPECT_EQ(scalar(watcher, fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                        "WHERE DB = '{}' AND STATE LIKE 'Waiting%lock%'",
                                        db)),
            "0");
}

// A statement that never ends, fed slowly through a pipe: without a look at the token inside the
// statement the reader would go on until the statement limit, many seconds later.
TEST(RunImport, CancelInsideAHugeStatementEndsTheImportPromptly) {
  TW_REQUIRE_MARIADB();
  TempDir dir;
  // The INSERT opens a quote that is never closed, so the reader stays inside one statement as
  // long as the feed goes on.
  testing::EndlessStatementFeed feed(dir.file("export.sql"),
                                     std::string(kTable) + "INSERT INTO `t` VALUES (1, '");
  ASSERT_TRUE(feed.made());
  Destination destination("imp_hugecancel");
  CancellationToken token;
  testing::DelayedCancel canceller(token, std::chrono::milliseconds(500));
  auto run = destination.import(feed.path(), false, token);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->kind, ErrorKind::cancelled);
  // Measured from the moment of the cancel, not from the start of the import, so the delay of 500
  // ms before it does not count.
  EXPECT_LT(ended - canceller.cancelled_at(), std::chrono::seconds(5));
}

// Cancelled between two statements nothing runs on the server, so no second session is opened to
// stop anything: the endpoint for that session is a listener that counts who comes.
TEST(RunImport, CancelBetweenStatementsSendsNoKill) {
  TW_REQUIRE_MARIADB();
  // The listener does not block, so the accept at the end returns an error at once when nobody has
  // connected; a blocking one would hang the test in the very case it hopes for.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one. getsockname then reads back which, for
  // the endpoint below.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  // Cancels from inside a progress report. The token lives in the reporter and is handed to the
  // import too, so the cancel arrives on the importing thread itself, at a point where it has no
  // statement running.
  struct CancelOnProgress : RecordingReporter {
    CancellationToken token;
    void report_progress(const ProgressReport& report) override {
      RecordingReporter::report_progress(report);
      token.cancel();
    }
  } reporter;
  TempDir dir;
  Destination destination("imp_nokill");
  // Only the copy gets the listener's port. The import session still connects through the original
  // endpoint and works on the real server.
  ProfileEndpoint kill_endpoint = destination.endpoint;
  kill_endpoint.target.port = ntohs(address.sin_port);
  destination.kill_endpoint = &kill_endpoint;
  auto run =
      destination.import(write_dump(dir, std::string(kTable) + "INSERT INTO `t` VALUES (1);\n"),
                         false, reporter.token, &reporter);
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->kind, ErrorKind::cancelled);
  EXPECT_TRUE(run.executed_any);
  // Gives a late connection time to arrive. The system completes connections into the listener's
  // queue by itself, so accept would still find one that came earlier.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);  // nobody came
  ::close(listener);
}

TEST(RunImport, CancelledBeforeTheFirstStatementRunsNothing) {
  TW_REQUIRE_MARIADB();
  TempDir dir;
  Destination destination("imp_precancel");
  CancellationToken token;
  // The token is cancelled before import is called. Session, lock and settings are still set up,
  // but run_import must notice the token before it sends the first statement.
  token.cancel();
  auto run = destination.import(write_dump(dir, kTable), false, token);
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->kind, ErrorKind::cancelled);
  EXPECT_FALSE(run.executed_any);
}

TEST(RunImport, MissingExportIsAnIoError) {
  TW_REQUIRE_MARIADB();
  Destination destination("imp_missing");
  CancellationToken token;
  // The file is opened only after the session has been set up, so this also passes through the
  // release of the lock. The text after the colon is the system's own message for a missing file.
  auto run = destination.import("/nonexistent/export.sql", false, token);
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->kind, ErrorKind::io);
  EXPECT_EQ(run.failure->message, "Could not open the export: No such file or directory");
}

}  // namespace
}  // namespace tarnwell
