// Clones of system-versioned tables, run for real (planner, dump tool, policy scan, importer,
// MariaDB): the history arrives with its row times when the dump tool and the destination allow
// it, and the restore check counts every version; otherwise the plan warns before anything
// starts and the current rows arrive. The destination account holds privileges on the
// destination database only, as a user's own account would.
#include "models/operation.h"
#include "services/clone/plan_store.h"
#include "services/clone/planner.h"
#include "services/mysql/connection_manager.h"
#include "storage/operations.h"
#include "storage/profiles.h"
#include "util/time.h"

#include "clone_rig.h"
#include "mysql_fixture.h"
#include "private_mariadb.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

using Server = testing::CloneServer;
using testing::error_text;
using testing::find_check;
using testing::rows_of;

// Each versioned table of the fixture with the columns that show a version whole: its values,
// its row start and its row end (implicit ones by their hidden names).
struct VersionedTable {
  std::string name;
  // The order matters: `id` first, the two row time columns last. `versions` breaks ties by
  // positions 2 and 3, and `current_values` cuts the list where the row start begins. Implicit row
  // times are hidden from SELECT *, so they have to be spelled out here.
  std::string columns;
  // Has to match the name used in `columns`, after a comma and a space; if it were not found
  // there, `current_values` would keep the whole list and compare row times as if they were
  // values.
  std::string row_start;
};
// The fixture leaves 4 versions in sv_implicit, 7 in sv_explicit, 4 in sv_partitioned, 3 in
// sv_column and 4 in sv_bitemporal, 22 in all. sv_column gains one version and not two, since
// `note` is not versioned. sv_bitemporal's single row is split into three by the portion update,
// and the row as it was stays as history. A change here or in `kFixture` also changes the table
// lists and row counts that the tests expect.
const std::vector<VersionedTable> kVersioned = {
    {"sv_bitemporal", "id, v, valid_from, valid_to, row_start, row_end", "row_start"},
    {"sv_column", "id, v, note, row_start, row_end", "row_start"},
    {"sv_explicit", "id, v, rs, re", "rs"},
    {"sv_implicit", "id, v, row_start, row_end", "row_start"},
    {"sv_partitioned", "id, v, row_start, row_end", "row_start"},
};

// Each change is its own transaction, so that versions get row times of their own.
const std::vector<std::string> kFixture = {
    "CREATE TABLE sv_implicit (id INT PRIMARY KEY, v VARCHAR(20)) WITH SYSTEM VERSIONING",
    "CREATE TABLE sv_explicit (id INT PRIMARY KEY, v VARCHAR(20), rs TIMESTAMP(6) GENERATED "
    "ALWAYS AS ROW START, re TIMESTAMP(6) GENERATED ALWAYS AS ROW END, PERIOD FOR "
    "SYSTEM_TIME(rs, re)) WITH SYSTEM VERSIONING",
    "CREATE TABLE sv_partitioned (id INT PRIMARY KEY, v INT) WITH SYSTEM VERSIONING PARTITION "
    "BY SYSTEM_TIME (PARTITION p_history HISTORY, PARTITION p_current CURRENT)",
    "CREATE TABLE sv_column (id INT PRIMARY KEY, v INT, note VARCHAR(20) WITHOUT SYSTEM "
    "VERSIONING) WITH SYSTEM VERSIONING",
    "CREATE TABLE sv_bitemporal (id INT, v INT, valid_from DATE, valid_to DATE, PERIOD FOR "
    "valid(valid_from, valid_to)) WITH SYSTEM VERSIONING",
    "CREATE TABLE plain_rows (id INT PRIMARY KEY)",
    "INSERT INTO sv_implicit VALUES (1, 'a'), (2, 'b'), (3, 'c')",
    "INSERT INTO sv_explicit (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')",
    "INSERT INTO sv_partitioned VALUES (1, 1), (2, 2)",
    "INSERT INTO sv_column VALUES (1, 1, 'x'), (2, 2, 'y')",
    "INSERT INTO sv_bitemporal VALUES (1, 1, '2020-01-01', '2021-01-01')",
    "INSERT INTO plain_rows VALUES (1), (2)",
    "UPDATE sv_implicit SET v = 'a2' WHERE id = 1",
    "DELETE FROM sv_implicit WHERE id = 3",
    "UPDATE sv_explicit SET v = 'x' WHERE id IN (1, 2)",
    "UPDATE sv_explicit SET v = 'y' WHERE id = 1",
    "DELETE FROM sv_explicit WHERE id = 4",
    "UPDATE sv_partitioned SET v = v + 10",
    "UPDATE sv_column SET note = 'z' WHERE id = 1",
    "UPDATE sv_column SET v = 5 WHERE id = 2",
    "UPDATE sv_bitemporal FOR PORTION OF valid FROM '2020-03-01' TO '2020-04-01' SET v = 2",
};

// Every version of the table, row times included, in key and time order.
std::vector<std::string> versions(MysqlSession& session, const std::string& db,
                                  const VersionedTable& table) {
  // Key and row start do not always tell two rows apart: the three pieces of sv_bitemporal's split
  // row share both. Columns 2 and 3, there `v` and `valid_from`, settle the order, so that two
  // databases can be compared line by line.
  return rows_of(session,
                 fmt::format("SELECT {} FROM `{}`.`{}` FOR SYSTEM_TIME ALL ORDER BY {}",
                             table.columns, db, table.name, "id, " + table.row_start + ", 2, 3"));
}

// The values of the current rows, without row times.
std::vector<std::string> current_values(MysqlSession& session, const std::string& db,
                                        const VersionedTable& table) {
  // Cuts the column list just before the row start: "id, v, rs, re" with "rs" gives "id, v", and
  // sv_bitemporal keeps `valid_from` and `valid_to`, which are ordinary data. The same list serves
  // as the sort order, so rows with equal ids still come in a fixed order.
  const std::string values = table.columns.substr(0, table.columns.find(", " + table.row_start));
  return rows_of(session,
                 fmt::format("SELECT {0} FROM `{1}`.`{2}` ORDER BY {0}", values, db, table.name));
}

// A dump tool that knows no --dump-history: its help leaves the option out and it refuses it,
// as the dump tool of a MariaDB before 10.11 does; otherwise it is the real one.
std::string tool_without_history(const testing::TempDir& dir) {
  // The script lives in the caller's directory, so `dir` has to outlast each validation or run
  // that uses the returned path.
  const auto path = dir.file("mysqldump");
  // The option is looked for among all arguments before anything else, so it is refused wherever
  // it stands. The help is filtered twice: for the option itself, and for the line without dashes
  // in the list of variables. The stream is a temporary, so the file is written and closed before
  // its mode changes and before anything executes it.
  std::ofstream(path) << "#!/bin/sh\n"
                         "for a in \"$@\"; do\n"
                         "  if [ \"$a\" = --dump-history ]; then\n"
                         "    echo \"mysqldump: unknown option '--dump-history'\" >&2; exit 2\n"
                         "  fi\n"
                         "done\n"
                         "if [ \"$1\" = --help ]; then\n"
                         "  /usr/bin/mariadb-dump --help | grep -v -e '--dump-history' -e "
                         "'^dump-history '\n"
                         "  exit 0\n"
                         "fi\n"
                         "exec /usr/bin/mariadb-dump \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Most tests follow one path: `database` reserves a destination name, `limited_account` grants
// rights on it, `validate` returns the plan and its stored form, and the rig runs the stored form.
// `source_db_` ties them together: `SetUp` fills it with `kFixture`, and `validate` reads it at
// the time of the call, so a test may point it at another source first.
class CloneVersioningTest : public ::testing::Test {
 public:
  // Accounts are per test process: CTest runs tests in parallel processes.
  const std::string kUser = "tw_ver_" + std::to_string(::getpid());
  // Not created in `SetUp`: a test that needs it calls `limited_account` with the destination's
  // name, on whichever server holds the destination.
  const std::string kLimited = "tw_verlim_" + std::to_string(::getpid());

  void SetUp() override {
    TW_REQUIRE_MARIADB();
    auto session = testing::clone_server_admin(Server::plain);
    testing::create_full_account(session, kUser);
    rig_.emplace();
    source_db_ = database("tw_ver_src");
    testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", source_db_)});
    // The fixture's statements name their tables without a database, so they need a session bound
    // to the source.
    auto bound = connect_mysql(testing::clone_server_target(Server::plain), source_db_);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    testing::run_sql(*bound, kFixture);
  }

  void TearDown() override {
    // GoogleTest calls `TearDown` even when `SetUp` was skipped or failed. An empty rig means that
    // no database name has been registered yet.
    if (!rig_) return;
    auto session = testing::clone_server_admin(Server::plain);
    if (!session.is_open()) return;
    // The list holds reserved names, not proven databases: a refused clone never creates its
    // destination, and some names are used on a private server instead of this one. IF EXISTS
    // covers both.
    for (const auto& name : databases_) {
      (void)session.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", name));
    }
    testing::drop_account(session, kUser);
    testing::drop_account(session, kLimited);
  }

  // Reserves a name and registers it for `TearDown`, but creates nothing; that is left to the test
  // or to the clone. The process id separates parallel processes, and the static counter separates
  // tests that run in one process, where the fixture object is rebuilt for each test.
  std::string database(std::string_view prefix) {
    static std::atomic<int> counter{0};
    std::string name = fmt::format("{}_{}_{}", prefix, ::getpid(), counter++);
    databases_.push_back(name);
    return name;
  }

  // An account of its own on `admin`'s server that holds ALL on db and nothing else (no SUPER),
  // plus `extra` on every database.
  static void limited_account(MysqlSession& admin, const std::string& user, const std::string& db,
                              const std::string& extra = {}) {
    // MariaDB treats the same user at two hosts as two accounts, so both get the same rights,
    // whichever of them a connection is matched to. The grant may come before the database exists,
    // which lets the clone create it with this account.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      testing::run_sql(admin, {fmt::format("DROP USER IF EXISTS '{}'@'{}'", user, host),
                               fmt::format("CREATE USER '{}'@'{}'", user, host),
                               fmt::format("GRANT ALL ON `{}`.* TO '{}'@'{}'", db, user, host)});
      // Used for BINLOG REPLAY, a global privilege that cannot be granted on a single database and
      // so needs *.* here.
      if (!extra.empty()) {
        testing::run_sql(admin, {fmt::format("GRANT {} ON *.* TO '{}'@'{}'", extra, user, host)});
      }
    }
  }

  ConnectionProfile source_profile() {
    return rig_->add_profile("src", Server::plain, ConnectionType::direct_tcp, kUser);
  }

  // A destination profile of user on the plain server, or on a server of the test's own.
  ConnectionProfile destination_profile(const std::string& id, const std::string& user,
                                        const testing::PrivateMariadb* server = nullptr) {
    // Without a server of its own the rig's helper is enough; the rest of the method is for a
    // server whose port is known only once it runs.
    if (!server) return rig_->add_profile(id, Server::plain, ConnectionType::direct_tcp, user);
    // Starts from the plain server's fields, so that login and connection type stay the same, and
    // replaces just the name and the address.
    ProfileFields fields =
        testing::clone_profile_fields(Server::plain, ConnectionType::direct_tcp, user);
    fields.name = "Profile " + id;
    fields.mysql_host = "127.0.0.1";
    fields.mysql_port = server->port();
    EXPECT_TRUE(upsert_profile(rig_->store.db(), id, fields, {}, now_timestamp()).ok());
    // Read back from the store, so that the caller holds the profile as it was saved. If that
    // fails, the test is already marked as failed and an empty profile is returned.
    auto profile = load_profile(rig_->store.db(), id);
    EXPECT_TRUE(profile.ok());
    return profile.ok() ? *profile : ConnectionProfile{};
  }

  // Validates as validate_clone does; the plan as the planner stored it.
  std::pair<ClonePlan, StoredPlan> validate(const ConnectionProfile& destination,
                                            const std::string& destination_db,
                                            bool backup = false) {
    // `source_profile` is set up under the same id "src" on each call, so a test can validate
    // several times against different destinations or dump tools.
    auto plan = plan_clone(*rig_->engine, CloneRequest{source_profile().id, source_db_,
                                                       destination.id, destination_db, backup});
    EXPECT_TRUE(plan.ok()) << plan.error().message;
    // ASSERT macros work only in functions that return void, so a failure is recorded by EXPECT
    // and an empty pair goes back to the caller.
    if (!plan) return {};
    // Holds for plans with a warning too: losing history is something the user is told about, not
    // something that blocks the clone.
    EXPECT_TRUE(plan->can_proceed);
    // The two halves of the result serve different ends: the plan carries the checks that a test
    // inspects, the stored plan is what the rig runs.
    auto stored = copy_fresh_plan(rig_->engine->plans, plan->plan_id);
    EXPECT_TRUE(stored.ok());
    if (!stored) return {};
    return {std::move(*plan), std::move(*stored)};
  }

  std::optional<testing::CloneRig> rig_;
  std::vector<std::string> databases_;
  std::string source_db_;
};

TEST_F(CloneVersioningTest, HistoryArrivesWithItsRowTimesAndIsVerified) {
  const auto destination_db = database("tw_ver_dst");
  auto admin = testing::clone_server_admin(Server::plain);
  limited_account(admin, kLimited, destination_db);
  auto [plan, stored] = validate(destination_profile("dst", kLimited), destination_db);
  // No such check means that the plan promises the history; the run below has to keep that
  // promise.
  EXPECT_EQ(find_check(plan, "versioned_history"), nullptr);

  auto outcome = rig_->run(stored);
  ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
  EXPECT_TRUE(rig_->sink->logged("5 system-versioned tables are exported with their history"))
      << rig_->sink->all_logs();
  // 22 versions in the five tables, 2 plain rows.
  EXPECT_TRUE(rig_->sink->logged("Verified 6 tables and 24 rows on the destination"))
      << rig_->sink->all_logs();
  for (const auto& table : kVersioned) {
    SCOPED_TRACE(table.name);
    const auto source = versions(admin, source_db_, table);
    // Guards the comparison that follows: if the source had no history, a clone of the current
    // rows alone would pass as equal.
    EXPECT_GT(source.size(), current_values(admin, source_db_, table).size());
    EXPECT_EQ(versions(admin, destination_db, table), source);
  }
  EXPECT_EQ(
      rows_of(admin, fmt::format("SELECT id FROM `{}`.plain_rows ORDER BY id", destination_db)),
      (std::vector<std::string>{"1|", "2|"}));
}

// The values that the dump changes are counted in the history too where the export carries
// it, and in the current rows alone where it does not.
TEST_F(CloneVersioningTest, ChangedValuesAreCountedInTheHistoryThatIsCopied) {
  auto bound = connect_mysql(testing::clone_server_target(Server::plain), source_db_);
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  // Row 1 is inserted with values that a dump changes and then updated to harmless ones, so the
  // changing values are left in its history version alone. Strict mode would refuse enum index 0,
  // hence the empty mode for the INSERT.
  testing::run_sql(
      *bound,
      {"CREATE TABLE sv_values (id INT PRIMARY KEY, f FLOAT, e ENUM('', "
       "'a')) WITH SYSTEM VERSIONING",
       "SET SESSION sql_mode = ''", "INSERT INTO sv_values VALUES (1, 1234567, 0), (2, 0.5, 'a')",
       "SET SESSION sql_mode = DEFAULT", "UPDATE sv_values SET f = 0.25, e = 'a' WHERE id = 1"});
  auto admin = testing::clone_server_admin(Server::plain);
  const auto read = [&](const std::string& db) {
    // The cast shows the number that is stored, since a FLOAT read as text is rounded to six
    // significant digits and would hide the difference. Adding 0 gives the enum's index instead of
    // its text.
    return rows_of(admin, fmt::format("SELECT id, CAST(f AS DOUBLE), e + 0 FROM `{}`.sv_values "
                                      "FOR SYSTEM_TIME ALL ORDER BY id, row_start",
                                      db));
  };
  const auto warned = [](const ClonePlan& plan) {
    std::map<std::string, std::vector<std::string>> out;
    // Collects just the checks that the plan contains, so an empty map stands for a plan with
    // neither warning.
    for (const char* id : {"dump_float", "dump_enum_set"}) {
      if (const ValidationCheck* check = find_check(plan, id)) out[id] = check->details;
    }
    return out;
  };

  const auto destination_db = database("tw_ver_values");
  limited_account(admin, kLimited, destination_db);
  auto destination = destination_profile("dst", kLimited);
  auto [plan, stored] = validate(destination, destination_db);
  // One value per column, both from the old version of row 1; 0.25, 0.5 and 'a' survive the dump
  // as they are.
  EXPECT_EQ(warned(plan), (std::map<std::string, std::vector<std::string>>{
                              {"dump_float", {"`sv_values`.`f`: 1 value changes"}},
                              {"dump_enum_set", {"`sv_values`.`e`: 1 value changes"}}}));
  auto outcome = rig_->run(stored);
  ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
  // The source keeps 1234567 and index 0, while the destination gets 1234570 and index 1: exactly
  // the two changes that the plan announced.
  EXPECT_EQ(read(source_db_), (std::vector<std::string>{"1|1234567|0|", "1|0.25|2|", "2|0.5|2|"}));
  EXPECT_EQ(read(destination_db),
            (std::vector<std::string>{"1|1234570|1|", "1|0.25|2|", "2|0.5|2|"}));

  // Without the history nothing that arrives changes.
  testing::TempDir tools;
  const auto tool = tool_without_history(tools);
  // The script replaces the dump tool for the next validation; `tools` stays alive until the test
  // ends.
  rig_->set_settings([&](AppSettings& s) { s.mysqldump_path = tool; });
  const auto current_db = database("tw_ver_values_cur");
  limited_account(admin, kLimited, current_db);
  // Validation is all that is needed here, so the stored half is left unused. A fresh database
  // name and its own grant keep this plan apart from the destination filled above.
  auto [current_only, unused] = validate(destination, current_db);
  ASSERT_NE(find_check(current_only, "versioned_history"), nullptr);
  EXPECT_EQ(warned(current_only), (std::map<std::string, std::vector<std::string>>{}));
}

TEST_F(CloneVersioningTest, AHistoryRowLostOnTheDestinationFailsTheRestoreCheck) {
  const auto destination_db = database("tw_ver_lost");
  auto admin = testing::clone_server_admin(Server::plain);
  limited_account(admin, kLimited, destination_db);
  auto [plan, stored] = validate(destination_profile("dst", kLimited), destination_db);
  std::string expected;
  // The hook acts between the import and the count: the event with this message comes when the
  // import has finished and the restore check is about to read the tables. Other events pass
  // through untouched.
  rig_->sink->set_hook([&](const ProgressEvent& e) {
    if (e.message != "Verifying restored database") return;
    auto session = testing::clone_server_admin(Server::plain);
    // The oldest history row of one table goes, as if the import had dropped it.
    const std::string table = fmt::format("`{}`.sv_explicit", destination_db);
    auto all =
        session.query_value(fmt::format("SELECT COUNT(*) FROM {} FOR SYSTEM_TIME ALL", table));
    // A current row carries the highest timestamp as its row end, which lies beyond the date given
    // here, so the condition leaves history rows and MIN picks the one that ended first.
    auto oldest = session.query_value(
        fmt::format("SELECT MIN(re) FROM {} FOR SYSTEM_TIME ALL WHERE re < '2038-01-01'", table));
    ASSERT_TRUE(all.ok() && oldest.ok() && *oldest);
    // DELETE HISTORY removes versions that ended before the given time, not at it. One microsecond
    // more, the smallest step of TIMESTAMP(6), takes in the version whose row end was just read.
    testing::run_sql(session,
                     {fmt::format("DELETE HISTORY FROM {} BEFORE SYSTEM_TIME (TIMESTAMP'{}' + "
                                  "INTERVAL 1 MICROSECOND)",
                                  table, **oldest)});
    // Counted again instead of assuming one row less, because versions ended by the same statement
    // can share a row end and then go together.
    auto left =
        session.query_value(fmt::format("SELECT COUNT(*) FROM {} FOR SYSTEM_TIME ALL", table));
    ASSERT_TRUE(left.ok());
    ASSERT_LT(std::stoi(left->value_or("0")), std::stoi(all->value_or("0")));
    // Built inside the hook, where both counts are known, and compared after the run. The count
    // left on the destination comes first, then the one that the export contained.
    expected = fmt::format(
        "Table `sv_explicit`: {} rows on destination counting its history, but the export "
        "contains {}",
        left->value_or(""), all->value_or(""));
  });
  auto outcome = rig_->run(stored);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().kind, ErrorKind::import);
  EXPECT_EQ(outcome.status.error().message,
            "Restore verification failed; the restore is NOT complete");
  EXPECT_EQ(outcome.status.error().details, expected);
  // The check fails after the import, so the outcome has to admit that the destination was
  // changed, unlike the refusals in other tests, which come before any write.
  EXPECT_TRUE(outcome.state.destination_modified);
}

// A dump tool without --dump-history: the plan says which tables lose their history, and the
// clone brings their current rows; a run the plan did not warn about is refused.
TEST_F(CloneVersioningTest, WithoutTheToolsOptionThePlanWarnsAndTheCurrentRowsArrive) {
  testing::TempDir tools;
  const auto tool = tool_without_history(tools);
  rig_->set_settings([&](AppSettings& s) { s.mysqldump_path = tool; });
  const auto destination_db = database("tw_ver_cur");
  auto admin = testing::clone_server_admin(Server::plain);
  limited_account(admin, kLimited, destination_db);
  auto destination = destination_profile("dst", kLimited);

  // Validated before the tool was changed: nothing was said, so nothing may be lost.
  auto unwarned = rig_->plan(source_profile(), source_db_, destination, destination_db);
  ASSERT_TRUE(unwarned.ok()) << unwarned.error().message;
  auto refused = rig_->run(*unwarned);
  ASSERT_FALSE(refused.status.ok());
  EXPECT_EQ(refused.status.error().kind, ErrorKind::safety);
  EXPECT_EQ(refused.status.error().message,
            "The history of the system-versioned tables can no longer be copied as validated. "
            "Nothing was modified; please validate again.");
  // The refusal has to come before the destination is created, so its name must still be unknown
  // to the server.
  EXPECT_EQ(*admin.query_value(fmt::format(
                "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '{}'",
                destination_db)),
            SqlValue("0"));

  auto [plan, stored] = validate(destination, destination_db);
  const ValidationCheck* warning = find_check(plan, "versioned_history");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->status, CheckStatus::warning);
  EXPECT_FALSE(warning->mandatory);
  EXPECT_EQ(warning->message,
            "The history and row times of the system-versioned tables `sv_bitemporal`, "
            "`sv_column`, `sv_explicit`, `sv_implicit`, `sv_partitioned` will not be copied, "
            "because the dump tool does not offer --dump-history. Only their current rows "
            "arrive.");

  auto outcome = rig_->run(stored);
  ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
  EXPECT_TRUE(
      rig_->sink->logged("The history of 5 system-versioned tables is not copied, "
                         "because the dump tool does not offer --dump-history"))
      << rig_->sink->all_logs();
  // The current rows are 2 in sv_implicit, 3 in sv_explicit, 2 in sv_partitioned, 2 in sv_column
  // and 3 in sv_bitemporal, which makes 12, and plain_rows adds 2.
  EXPECT_TRUE(rig_->sink->logged("Verified 6 tables and 14 rows on the destination"))
      << rig_->sink->all_logs();
  for (const auto& table : kVersioned) {
    SCOPED_TRACE(table.name);
    const auto current = current_values(admin, source_db_, table);
    EXPECT_EQ(current_values(admin, destination_db, table), current);
    // Reading all versions has to give no more rows than reading the current ones: the destination
    // starts without history. Row times are not compared, since they are not carried over.
    EXPECT_EQ(versions(admin, destination_db, table).size(), current.size());
  }
}

// A replacement's backup is the last copy of the destination's history: with the dump tool's
// --dump-history it holds every version with its row times; without the option the plan says
// so first, and a run the plan did not warn about is refused before anything is touched.
TEST_F(CloneVersioningTest, TheBackupBeforeAReplacementKeepsTheDestinationsHistory) {
  auto admin = testing::clone_server_admin(Server::plain);
  // A source without versioned tables: only the backup has history to keep.
  source_db_ = database("tw_ver_bsrc");
  // Here the destination exists beforehand and is filled with the fixture, the reverse of the
  // other tests. The source made in `SetUp` is no longer used but is still registered for removal.
  const auto destination_db = database("tw_ver_bdst");
  testing::run_sql(admin,
                   {fmt::format("CREATE DATABASE `{}`", source_db_),
                    fmt::format("CREATE TABLE `{}`.plain_rows (id INT PRIMARY KEY)", source_db_),
                    fmt::format("INSERT INTO `{}`.plain_rows VALUES (7)", source_db_),
                    fmt::format("CREATE DATABASE `{}`", destination_db)});
  {
    auto bound = connect_mysql(testing::clone_server_target(Server::plain), destination_db);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    testing::run_sql(*bound, kFixture);
  }
  // Taken before any run, as the replacement destroys the original; both the refused run and the
  // restored backup are measured against it.
  std::map<std::string, std::vector<std::string>> before;
  for (const auto& table : kVersioned) before[table.name] = versions(admin, destination_db, table);
  const auto destination = rig_->add_profile("dst", Server::plain, ConnectionType::local, kUser);

  testing::TempDir tools;
  const auto tool = tool_without_history(tools);
  {
    SCOPED_TRACE("a dump tool without --dump-history");
    // Validated while the real dump tool is still set, so the plan carries no warning. The tool is
    // swapped only afterwards, and the run has to notice the difference by itself.
    auto unwarned = validate(destination, destination_db, /*backup=*/true).second;
    ASSERT_EQ(unwarned.plan.destination_mode, DestinationMode::replace_local);
    rig_->set_settings([&](AppSettings& s) { s.mysqldump_path = tool; });
    auto refused = rig_->run(unwarned, destination_db);
    ASSERT_FALSE(refused.status.ok());
    EXPECT_EQ(refused.status.error().message,
              "The backup can no longer keep the history of the system-versioned tables as "
              "validated. Nothing was modified; please validate again.");
    EXPECT_FALSE(refused.state.destination_modified);
    // Validating again with the limited tool turns the refusal into a warning that can be
    // accepted. This plan is not run, so the destination still has its history for the second
    // half.
    auto [plan, stored] = validate(destination, destination_db, /*backup=*/true);
    const ValidationCheck* warning = find_check(plan, "backup_history");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->status, CheckStatus::warning);
    EXPECT_FALSE(warning->mandatory);
    EXPECT_EQ(warning->message,
              fmt::format("The backup of `{}` will hold only the current rows of the "
                          "system-versioned tables `sv_bitemporal`, `sv_column`, "
                          "`sv_explicit`, `sv_implicit`, `sv_partitioned`, because the dump tool "
                          "does not offer --dump-history. Their history and row times are lost "
                          "with the replacement.",
                          destination_db));
    for (const auto& table : kVersioned) {
      EXPECT_EQ(versions(admin, destination_db, table), before[table.name]) << table.name;
    }
    // Back to the default tool; otherwise the validation below would warn again and the backup
    // would hold current rows alone.
    rig_->set_settings([](AppSettings& s) { s.mysqldump_path.reset(); });
  }

  auto [plan, stored] = validate(destination, destination_db, /*backup=*/true);
  EXPECT_EQ(find_check(plan, "backup_history"), nullptr);
  auto outcome = rig_->run(stored, destination_db);
  ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
  auto operation = load_operation(rig_->store.db(), outcome.operation_id);
  ASSERT_TRUE(operation.ok() && operation->backup_path) << rig_->sink->all_logs();

  // The backup goes into a database of its own, because the destination now holds the cloned
  // source.
  const auto restored = database("tw_ver_bold");
  testing::run_sql(admin, {fmt::format("CREATE DATABASE `{}`", restored)});
  // The session variable lets INSERT statements set row start and row end themselves. It is given
  // as an init command, so that it is in force before the first statement of the backup is read.
  const auto command = fmt::format(
      "zcat '{}' | mariadb --no-defaults --protocol=SOCKET --socket='{}' -u'{}' "
      "--init-command='SET SESSION system_versioning_insert_history = 1' '{}'",
      *operation->backup_path, testing::service("MARIADB_SOCKET"), kUser, restored);
  // The pipeline's exit status is that of the client, its last command; whether the content is
  // complete is shown by the comparisons below.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const auto& table : kVersioned) {
    SCOPED_TRACE(table.name);
    EXPECT_GT(before[table.name].size(), current_values(admin, restored, table).size());
    EXPECT_EQ(versions(admin, restored, table), before[table.name]);
  }
}

// secure_timestamp=SUPER on the destination: an account without SUPER or BINLOG REPLAY may not
// set row times, so the plan warns and the current rows arrive; one with BINLOG REPLAY gets the
// history.
TEST_F(CloneVersioningTest, ADestinationWhoseSecureTimestampRefusesTheAccountGetsTheCurrentRows) {
  // secure_timestamp can be set only when a server starts, so the shared one cannot be switched
  // for this test.
  testing::PrivateMariadb server("tw_veradm_" + std::to_string(::getpid()),
                                 {"--secure-timestamp=SUPER"});
  ASSERT_TRUE(server.running()) << server.failure();
  auto admin_result = connect_mysql(server.target());
  ASSERT_TRUE(admin_result.ok()) << admin_result.error().message;
  MysqlSession& private_admin = *admin_result;
  // Source and destination are on different servers here, so each side is read through its own
  // administrator session.
  auto source_admin = testing::clone_server_admin(Server::plain);

  const auto refused_db = database("tw_ver_st");
  // The account is created on the private server, where the destination will be; ALL on one
  // database includes neither SUPER nor BINLOG REPLAY.
  limited_account(private_admin, kLimited, refused_db);
  auto [plan, stored] = validate(destination_profile("dst", kLimited, &server), refused_db);
  const ValidationCheck* warning = find_check(plan, "versioned_history");
  ASSERT_NE(warning, nullptr);
  EXPECT_NE(warning->message.find(
                "because the destination's secure_timestamp=SUPER lets only accounts with SUPER "
                "or BINLOG REPLAY set row times, and this account has neither"),
            std::string::npos)
      << warning->message;
  auto outcome = rig_->run(stored);
  ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
  for (const auto& table : kVersioned) {
    SCOPED_TRACE(table.name);
    const auto current = current_values(source_admin, source_db_, table);
    EXPECT_EQ(current_values(private_admin, refused_db, table), current);
    EXPECT_EQ(versions(private_admin, refused_db, table).size(), current.size());
  }

  // A second account, so that the two cases differ in the one global privilege while the server
  // and its setting stay the same.
  const std::string replayer = "tw_verrep_" + std::to_string(::getpid());
  const auto allowed_db = database("tw_ver_rep");
  limited_account(private_admin, replayer, allowed_db, "BINLOG REPLAY");
  auto [history_plan, history_stored] =
      validate(destination_profile("rep", replayer, &server), allowed_db);
  EXPECT_EQ(find_check(history_plan, "versioned_history"), nullptr);
  auto history = rig_->run(history_stored);
  ASSERT_TRUE(history.status.ok()) << error_text(history.status) << rig_->sink->all_logs();
  for (const auto& table : kVersioned) {
    SCOPED_TRACE(table.name);
    // Compares across the two servers, row times included, which shows that they were set from the
    // export and not by the time of the import.
    EXPECT_EQ(versions(private_admin, allowed_db, table),
              versions(source_admin, source_db_, table));
  }
}

}  // namespace
}  // namespace tarnwell
