// The clone run end to end against the MariaDB servers of scripts/test-services: a plan is
// validated the way the planner records it (profiles from the store, both sides inspected),
// then run_clone walks every stage on the real servers and the real dump tool. A recording
// sink stands in for the window; its hook lets a test act at a chosen stage or progress event.
#include "services/clone/run.h"

#include "models/settings.h"
#include "services/clone/backup.h"
#include "services/clone/clone_engine.h"
#include "services/clone/clone_inspection.h"
#include "services/clone/plans.h"
#include "services/credential_store.h"
#include "services/import/database_importer.h"
#include "services/mysql/connection_manager.h"
#include "services/mysql/mysql_inspector.h"
#include "services/ssh/ssh_manager.h"
#include "storage/operations.h"
#include "storage/profiles.h"
#include "storage/sqlite.h"
#include "util/fd.h"
#include "util/time.h"

#include "clone_rig.h"
#include "file_bytes.h"
#include "harness_client.h"
#include "mysql_fixture.h"
#include "mysql_proxy.h"
#include "private_mariadb.h"
#include "test_env.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

using Server = testing::CloneServer;
using testing::error_text;
using testing::RunOutcome;

// Hands the caller a session of its own on each call. Tests depend on that when one session holds
// a lock and another must look past it, and when a changed global setting has to apply to a newly
// opened session.
MysqlSession admin(Server server) {
  return testing::clone_server_admin(server);
}

// Shared ground for the tests: accounts on three servers, one rig with the store, sink and token,
// and a list of databases to drop. A test registers its names with database(), stores profiles,
// validates with plan() and executes with run(); row() and column() then read what the run left in
// the store, so a test can compare the returned outcome with the stored one.
class CloneRunTest : public ::testing::Test {
 public:
  // Accounts are per test process: CTest runs tests in parallel processes.
  const std::string kUser = "tw_run_" + std::to_string(::getpid());

  // Creates the test account on the plain, TLS and lower-case servers and builds the rig last.
  // TearDown takes an empty rig_ to mean that set up did not get to its end, so nothing that needs
  // cleaning on the servers should be added after the emplace.
  void SetUp() override {
    TW_REQUIRE_MARIADB();
    TW_REQUIRE_SERVICES("the lower-case MariaDB", "MARIADB_LOWER_PORT", "MARIADB_LOWER_SOCKET");
    for (Server server : {Server::plain, Server::tls, Server::lower}) {
      auto session = admin(server);
      for (const char* host : {"127.0.0.1", "localhost"}) {
        // Process ids come round again. An account left by a process that ended before its
        // TearDown would make CREATE USER fail, so a leftover of the same name goes first.
        testing::run_sql(session, {fmt::format("DROP USER IF EXISTS '{}'@'{}'", kUser, host),
                                   fmt::format("CREATE USER '{}'@'{}'", kUser, host),
                                   fmt::format("GRANT ALL ON *.* TO '{}'@'{}'", kUser, host)});
      }
    }
    // Built here instead of with the fixture object, so that the required servers have been
    // checked for and the accounts exist before any profile can refer to them.
    rig_.emplace();
  }

  // Cleans up as far as it can: results are thrown away, because a failed drop must not hide the
  // result of the test. Databases and accounts are removed through admin sessions, so it does not
  // matter which account created them or what rights a test took away.
  void TearDown() override {
    if (!rig_) return;
    // The list holds names that were handed out, not databases known to exist. Many are made only
    // by the run, and a refused run makes none, hence IF EXISTS.
    for (const auto& [server, name] : databases_) {
      auto session = admin(server);
      // A test may have left the server unreachable; a session that did not open is passed over
      // and the remaining entries are still handled.
      if (session.is_open()) {
        (void)session.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", name));
      }
    }
    for (Server server : {Server::plain, Server::tls, Server::lower}) {
      auto session = admin(server);
      for (const char* host : {"127.0.0.1", "localhost"}) {
        (void)session.execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", kUser, host));
      }
    }
  }

  // A unique database name, dropped at the end of the test wherever it was created.
  std::string database(std::string_view prefix, Server server) {
    // The counter is shared by the tests of this process and the process id separates parallel
    // processes. With process id 4321, the first call with the prefix tw_run_src gives
    // tw_run_src_4321_0 and the next call of any test ends in _1.
    static std::atomic<int> counter{0};
    std::string name = fmt::format("{}_{}_{}", prefix, ::getpid(), counter++);
    // Registered before anything creates it, so that a database made by the run itself is dropped
    // even when the test stops early. A test that uses the same name on a second server has to add
    // that pair to the list on its own.
    databases_.emplace_back(server, name);
    return name;
  }

  // An empty user stands for kUser, which holds all rights on the three servers. Tests about
  // missing rights or connection limits pass the name of a narrower account that they create and
  // drop themselves.
  ConnectionProfile add_profile(const std::string& id, Server server,
                                ConnectionType type = ConnectionType::direct_tcp,
                                const std::string& user = {}) {
    return rig_->add_profile(id, server, type, user.empty() ? kUser : user);
  }

  // A failed validation is recorded but does not stop the test: the caller gets a default
  // StoredPlan and goes on. That is why callers usually assert the destination mode before they
  // run the plan, and why a test that expects validation to fail calls rig_->plan directly.
  StoredPlan plan(const ConnectionProfile& source, const std::string& source_db,
                  const ConnectionProfile& destination, const std::string& destination_db,
                  bool backup = false) {
    auto stored = rig_->plan(source, source_db, destination, destination_db, backup);
    EXPECT_TRUE(stored.ok()) << stored.error().message;
    return stored.ok() ? *stored : StoredPlan{};
  }

  // The second argument is the database name the user typed to confirm a replacement. Tests that
  // plan replace_local pass the destination name as it was planned; the other modes go without
  // one.
  RunOutcome run(const StoredPlan& stored, std::optional<std::string> confirmed = std::nullopt) {
    return rig_->run(stored, std::move(confirmed));
  }

  // Loads the operation from the store by its id, so an expectation on it covers what was saved
  // and not merely what run() returned. A row that cannot be loaded fails the test and gives an
  // empty operation, which keeps the caller's later expectations readable.
  CloneOperation row(const RunOutcome& outcome) {
    auto operation = load_operation(rig_->store.db(), outcome.operation_id);
    EXPECT_TRUE(operation.ok());
    return operation.ok() ? *operation : CloneOperation{};
  }

  // Reads a single column by name, for values such as child_pid and work_dir that tests look at on
  // their own. It needs only the id inside the outcome, so a thread can poll a row while the run
  // is still going.
  std::optional<std::string> column(const RunOutcome& outcome, const std::string& name) {
    return rig_->column(outcome.operation_id, name);
  }

  // A change stays in force for later runs of the same test. Loops that swap the dump tool
  // therefore set or reset the path at the start of each round.
  void set_settings(const std::function<void(AppSettings&)>& change) { rig_->set_settings(change); }

  // Empty until SetUp has finished its work on the servers; TearDown reads that state.
  std::optional<testing::CloneRig> rig_;
  // Pairs of server and name, because one name may exist on two servers and must then be dropped
  // on both.
  std::vector<std::pair<Server, std::string>> databases_;
};

// Per table: rows and CHECKSUM TABLE; plus the object names of every kind.
struct Snapshot {
  // Names only, grouped by kind. The definitions behind the names are not part of a snapshot.
  ObjectInventory objects;
  std::vector<std::string> tables;  // "name rows checksum"
};

// Describes a database so that two of them can be compared whatever they are called: the database
// name appears in none of the entries. The sessions are admin ones, so objects hidden from the
// test account still show. If the listing fails, the test fails and the snapshot stays empty.
Snapshot snapshot(Server server, const std::string& db) {
  Snapshot out;
  auto session = admin(server);
  auto objects = list_schema_objects(session, db, true);
  EXPECT_TRUE(objects.ok()) << objects.error().message;
  if (!objects) return out;
  out.objects = *objects;
  for (const auto& table : objects->tables) {
    auto count = session.query_value(fmt::format("SELECT COUNT(*) FROM `{}`.`{}`", db, table));
    // CHECKSUM TABLE answers with one row: the qualified table name, then the sum. Only the second
    // column is kept, since the first contains the database name and would make every copy look
    // different from its source.
    auto sum = session.query(fmt::format("CHECKSUM TABLE `{}`.`{}`", db, table));
    EXPECT_TRUE(count.ok() && sum.ok());
    // A table that could not be read has already failed the test; leaving it out avoids reading a
    // result that is not there and lets the remaining tables be described.
    if (!count.ok() || !sum.ok()) continue;
    out.tables.push_back(
        fmt::format("{} {} {}", table, count->value_or("?"), (*sum)[0][1].value_or("NULL")));
  }
  return out;
}

// Compares the names of each kind in order, and for tables also the row count and checksum. Bodies
// of views, routines, triggers and events are outside this comparison, so the test about
// references to the source database reads those bodies itself.
void expect_same(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(a.objects.tables, b.objects.tables);
  EXPECT_EQ(a.objects.views, b.objects.views);
  EXPECT_EQ(a.objects.procedures, b.objects.procedures);
  EXPECT_EQ(a.objects.functions, b.objects.functions);
  EXPECT_EQ(a.objects.triggers, b.objects.triggers);
  EXPECT_EQ(a.objects.events, b.objects.events);
  EXPECT_EQ(a.tables, b.tables);
}

// A destination database that holds one table, mine, with the rows given (SQL values).
void fill_destination(MysqlSession& session, const std::string& db, const std::string& rows,
                      const std::string& column = "v TEXT") {
  // The database is created here, so the name must not exist yet on that server. Rows and column
  // go into the statements as written: the rows "(1), (2)" with the column "id INT" give a table
  // mine holding two rows.
  testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", db),
                             fmt::format("CREATE TABLE `{}`.mine ({})", db, column),
                             fmt::format("INSERT INTO `{}`.mine VALUES {}", db, rows)});
}

// Fills an already registered name on the plain server with the common fixture. Tests rely on its
// contents: 4 tables with 40005 rows in all, 2 of them in binary_data, a trigger t_upper, and the
// routines p_count and f_twice.
std::string fixture_database(CloneRunTest& test, const std::string& name) {
  (void)test;
  auto session = admin(Server::plain);
  testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", name)});
  testing::create_clone_fixture(name);
  return name;
}

// What the result and the dashboard say of the export file comes from the row: it records
// whether the file the run wrote is gzip, which follows the setting the run read.
TEST_F(CloneRunTest, TheRowRecordsWhetherTheExportFileIsCompressed) {
  auto source = add_profile("src", Server::plain);
  auto destination = add_profile("dst", Server::plain);
  // Each round takes new databases, because the destination cloned in the first round would no
  // longer count as a new database in the second.
  for (const bool compress : {true, false}) {
    set_settings([&](AppSettings& s) { s.compress_exports = compress; });
    const auto source_db = database("tw_run_gz_src", Server::plain);
    auto session = admin(Server::plain);
    testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", source_db),
                               fmt::format("CREATE TABLE `{}`.t (id INT PRIMARY KEY)", source_db),
                               fmt::format("INSERT INTO `{}`.t VALUES (1), (2)", source_db)});
    auto outcome =
        run(plan(source, source_db, destination, database("tw_run_gz_dst", Server::plain)));
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;
    ASSERT_TRUE(outcome.state.export_path.has_value());
    std::ifstream file(*outcome.state.export_path, std::ios::binary);
    // Starts as zeros, so an export shorter than two bytes reads as not compressed instead of
    // comparing undefined bytes.
    char magic[2] = {};
    file.read(magic, 2);
    // A gzip file begins with the bytes 1f 8b. The casts matter where char is signed: the byte 8b
    // would be read as -117 and would not equal 0x8b, which is 139, so a compressed file would be
    // taken for a plain one.
    const bool gzip = static_cast<unsigned char>(magic[0]) == 0x1f &&
                      static_cast<unsigned char>(magic[1]) == 0x8b;
    EXPECT_EQ(gzip, compress);
    // The row holds an optional value. Comparing with a filled optional makes a missing record
    // fail even in the round where the answer is false.
    EXPECT_EQ(row(outcome).export_compressed, std::optional<bool>(compress));
  }
}

// The reference case: a clone into a name the server does not have yet. It checks the copy, the
// returned state, the stored row, the order of the stages and the release of the import lock, so
// the later tests can concentrate on what differs from it.
TEST_F(CloneRunTest, ClonesTheFixtureIntoANewDatabase) {
  const auto source_db = fixture_database(*this, database("tw_run_src", Server::plain));
  const auto destination_db = database("tw_run_dst", Server::plain);
  auto source = add_profile("src", Server::plain);
  auto destination = add_profile("dst", Server::plain);
  auto stored = plan(source, source_db, destination, destination_db);
  // The destination name was handed out but not created, which is what makes validation choose
  // create_new.
  ASSERT_EQ(stored.plan.destination_mode, DestinationMode::create_new);

  auto outcome = run(stored);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message << "\n"
                                   << outcome.status.error().details.value_or("") << "\n"
                                   << rig_->sink->all_logs();
  expect_same(snapshot(Server::plain, source_db), snapshot(Server::plain, destination_db));
  EXPECT_TRUE(rig_->sink->logged("Export verified: ")) << rig_->sink->all_logs();
  EXPECT_TRUE(rig_->sink->logged("Verified 4 tables and 40005 rows on the destination"))
      << rig_->sink->all_logs();
  EXPECT_TRUE(outcome.state.database_created);
  EXPECT_TRUE(outcome.state.summary_suppressed);
  // False although the run created and filled the database. In the tests below the flag is true
  // when a run stops after the import began or the restore check fails, so it tells of a changed
  // destination without a successful end, not of writing as such.
  EXPECT_FALSE(outcome.state.destination_modified);
  ASSERT_TRUE(outcome.state.export_path.has_value());
  EXPECT_TRUE(fs::exists(*outcome.state.export_path));
  EXPECT_FALSE(outcome.state.created_objects.empty());

  auto operation = row(outcome);
  EXPECT_EQ(operation.stage, OperationStage::verifying_restore);
  EXPECT_EQ(operation.table_count, 4);
  EXPECT_EQ(operation.rows_imported, 40005);
  // While the dump tool works its process id is on the row, which the cancel test waits for. After
  // a normal end the column must be empty again, or a later reader could take an unrelated process
  // with the same id for the tool.
  EXPECT_EQ(column(outcome, "child_pid"), std::nullopt);
  EXPECT_EQ(column(outcome, "work_dir"),
            (fs::path(rig_->work_root.path()) / outcome.operation_id).string());
  EXPECT_TRUE(operation.checksum.has_value());
  // Stages in order, each entered once.
  std::vector<OperationStage> entered;
  // A stage can send further progress events besides its title, so entries are picked by message
  // and not by stage. A title sent twice would put its stage in the list twice, and the comparison
  // below would fail just as it does for a wrong order.
  for (const auto& e : rig_->sink->events()) {
    if (e.message == "Connecting to source and destination" ||
        e.message == "Re-inspecting source and destination" ||
        e.message == "Exporting source database with mysqldump" ||
        e.message == "Verifying export integrity and safety" ||
        e.message == "Preparing destination" || e.message == "Importing into destination" ||
        e.message == "Verifying restored database") {
      entered.push_back(e.stage);
    }
  }
  EXPECT_EQ(entered,
            (std::vector<OperationStage>{
                OperationStage::connecting, OperationStage::inspecting, OperationStage::exporting,
                OperationStage::verifying_export, OperationStage::preparing_destination,
                OperationStage::importing, OperationStage::verifying_restore}));
  // The named lock is released: another session can take it at once.
  auto other = admin(Server::plain);
  // Asked from a second session, because the session that holds a named lock can take it again and
  // would prove nothing. The timeout of 0 makes the server answer at once: 1 when the lock was
  // free, 0 when another session has it.
  auto lock = other.query_prepared("SELECT GET_LOCK(?, 0)", {import_lock_name(destination_db)});
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ((*lock)[0][0], SqlValue("1"));
}

// What appears on the destination besides the export, or a row more than it carries, fails
// the clone after a complete import.
TEST_F(CloneRunTest, ADestinationThatDiffersFromTheExportFailsTheRestoreCheck) {
  const auto source_db = fixture_database(*this, database("tw_run_dsrc", Server::plain));
  const auto destination_db = database("tw_run_ddst", Server::plain);
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain), destination_db);
  // The hook acts when the restore check is announced, after the import and before the check has
  // looked at the destination. The test changes the copy in two ways: a third row in binary_data,
  // of which the export carries 2, and a table late that the export does not contain.
  rig_->sink->set_hook([&](const ProgressEvent& e) {
    if (e.message != "Verifying restored database") return;
    auto session = admin(Server::plain);
    testing::run_sql(session, {fmt::format("INSERT INTO `{}`.binary_data VALUES (3, NULL, NULL)",
                                           destination_db),
                               fmt::format("CREATE TABLE `{}`.late (id INT)", destination_db)});
  });
  auto outcome = run(stored);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().kind, ErrorKind::import);
  EXPECT_EQ(outcome.status.error().message,
            "Restore verification failed; the restore is NOT complete");
  // Both findings are reported together, one per line, with the unexpected table ahead of the row
  // count. A check that stopped at its first finding would fail here.
  EXPECT_EQ(outcome.status.error().details,
            "Unexpected table `late` appeared on the destination during the import\n"
            "Table `binary_data`: 3 rows on destination, but the export contains 2");
  // The import had gone through, so the destination differs from its state before the run even
  // though the clone is reported as failed.
  EXPECT_TRUE(outcome.state.destination_modified);
}

// Other routes to the servers: TLS required with the CA, and an SSH tunnel on either side.
TEST_F(CloneRunTest, ClonesOverTlsAndThroughSshTunnels) {
  TW_REQUIRE_SERVICES("sshd", "SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_AUTH_SOCK",
                      "SSH_KNOWN_HOSTS");
  ::setenv("SSH_AUTH_SOCK", testing::service("SSH_AUTH_SOCK").c_str(), 1);
  // One source serves the three cases, as a clone only reads from it. Each case gets a destination
  // of its own.
  const auto source_db = fixture_database(*this, database("tw_run_tsrc", Server::plain));
  struct Case {
    std::string name;
    Server destination;
    ConnectionType source_type;
    ConnectionType destination_type;
    // Whether the test creates the destination, still empty, before validation. This is what turns
    // the expected mode from create_new into import_into_empty.
    bool destination_exists;
    DestinationMode mode;
  };
  const std::vector<Case> cases = {
      {"plain to TLS", Server::tls, ConnectionType::direct_tcp, ConnectionType::direct_tcp, false,
       DestinationMode::create_new},
      {"source through SSH", Server::tls, ConnectionType::ssh_tunnel, ConnectionType::direct_tcp,
       false, DestinationMode::create_new},
      {"destination through SSH into an empty database", Server::plain, ConnectionType::direct_tcp,
       ConnectionType::ssh_tunnel, true, DestinationMode::import_into_empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto destination_db = database("tw_run_tdst", c.destination);
    if (c.destination_exists) {
      auto session = admin(c.destination);
      testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", destination_db)});
    }
    auto stored = plan(add_profile("src", Server::plain, c.source_type), source_db,
                       add_profile("dst", c.destination, c.destination_type), destination_db);
    ASSERT_EQ(stored.plan.destination_mode, c.mode);
    auto outcome = run(stored);
    ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
    // Both snapshots use admin sessions instead of the route under test, so a tunnel or TLS fault
    // in the run cannot affect how the result is judged.
    expect_same(snapshot(Server::plain, source_db), snapshot(c.destination, destination_db));
  }
}

// A server that stores table names lower-cased gives back other names than the export used;
// the restore check must compare them as that server stores them.
TEST_F(CloneRunTest, MixedCaseNamesCloneOntoALowerCaseServer) {
  const auto source_db = database("tw_run_msrc", Server::plain);
  const auto destination_db = database("tw_run_mdst", Server::lower);
  {
    auto session = admin(Server::plain);
    testing::run_sql(session,
                     {fmt::format("CREATE DATABASE `{}`", source_db),
                      fmt::format("CREATE TABLE `{}`.`MixedCase` (id INT PRIMARY KEY)", source_db),
                      fmt::format("INSERT INTO `{}`.`MixedCase` VALUES (1), (2), (3)", source_db),
                      fmt::format("CREATE VIEW `{0}`.`ShowAll` AS SELECT id FROM `{0}`.`MixedCase`",
                                  source_db)});
    auto lower = admin(Server::lower);
    testing::run_sql(lower, {fmt::format("CREATE DATABASE `{}`", destination_db)});
  }
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::lower), destination_db);
  auto outcome = run(stored);
  ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
  // A single table is announced in the singular, so the expected text differs from the plural form
  // used for the fixture.
  EXPECT_TRUE(rig_->sink->logged("Verified 1 table and 3 rows on the destination"))
      << rig_->sink->all_logs();
  auto copy = snapshot(Server::lower, destination_db);
  // MixedCase and ShowAll are stored as mixedcase and showall by this server. A restore check that
  // compared exact spellings would report the exported names as missing and the stored ones as
  // unexpected.
  EXPECT_EQ(copy.objects.tables, std::vector<std::string>{"mixedcase"});
  EXPECT_EQ(copy.objects.views, std::vector<std::string>{"showall"});
}

// Follows a replacement to its last use: the old database is backed up, dropped and cloned over,
// and then the backup is loaded elsewhere to show that it brings back the old data. It also checks
// the name, place and permissions of the backup file.
TEST_F(CloneRunTest, ReplacesALocalDatabaseAfterABackupThatRestoresTheOldData) {
  const auto source_db = fixture_database(*this, database("tw_run_rsrc", Server::plain));
  const auto destination_db = database("tw_run_rdst", Server::plain);
  {
    auto session = admin(Server::plain);
    testing::run_sql(
        session,
        {fmt::format("CREATE DATABASE `{}`", destination_db),
         fmt::format("CREATE TABLE `{}`.old_data (id INT PRIMARY KEY, v TEXT)", destination_db),
         fmt::format("INSERT INTO `{}`.old_data VALUES (1, 'kept'), (2, 'safe')", destination_db)});
  }
  // Has to be taken now, since the run replaces this database. The restored backup is compared
  // with it at the end.
  const auto before = snapshot(Server::plain, destination_db);
  // The local connection type matters: a destination with content is planned as replace_local only
  // where the server is found to be on this machine.
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain, ConnectionType::local), destination_db,
                     /*backup=*/true);
  ASSERT_EQ(stored.plan.destination_mode, DestinationMode::replace_local)
      << stored.plan.destination->locality.summary;
  // The destination name is passed as the typed confirmation that the replacement needs.
  auto outcome = run(stored, destination_db);
  ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
  expect_same(snapshot(Server::plain, source_db), snapshot(Server::plain, destination_db));
  EXPECT_TRUE(rig_->sink->logged("Backup written: ")) << rig_->sink->all_logs();

  auto backup = row(outcome).backup_path;
  ASSERT_TRUE(backup.has_value());
  const auto folder = fs::path(rig_->data.path()) / "backups";
  EXPECT_EQ(fs::path(*backup).parent_path(), folder);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the file name begins with the database name followed by -backup-.
  EXPECT_EQ(fs::path(*backup).filename().string().rfind(destination_db + "-backup-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(backup->c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. A regular file with mode 0100600
  // gives 0600: its owner may read and write, others nothing. The backup holds the full content of
  // a database, so wider rights would expose it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The folder needs the execute bit for its owner to be entered, hence 0700 where the file has
  // 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No option file stays beside the backup or in the working folder.
  for (const auto& dir : {folder, fs::path(rig_->work_root.path()) / outcome.operation_id}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_NE(entry.path().extension(), ".cnf") << entry.path();
    }
  }

  // A third database is used for the restore. Neither the clone now at the destination nor the
  // source can then stand in for data that the backup fails to bring back.
  const auto restored = database("tw_run_rold", Server::plain);
  {
    auto session = admin(Server::plain);
    testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", restored)});
  }
  // The option to ignore defaults has to come first, and it keeps option files of the host from
  // changing the login. The shell returns the status of mariadb, the last program in the pipe; a
  // file that zcat could read only in part shows up in the snapshot comparison instead.
  const auto command =
      fmt::format("zcat '{}' | mariadb --no-defaults --protocol=SOCKET --socket='{}' -u'{}' '{}'",
                  *backup, testing::service("MARIADB_SOCKET"), kUser, restored);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  expect_same(before, snapshot(Server::plain, restored));
}

// Names of backups already made in the hour ahead: the run's backup, whenever in that hour it
// starts, meets a taken name and gets the next number, leaving the other file as it was.
TEST_F(CloneRunTest, ABackupWhoseNameIsTakenIsNumbered) {
  // A replacement with a backup where the wanted file name is taken in advance. The moment at
  // which the run makes its backup is not known beforehand, so names for a whole range of times
  // are occupied.
  const auto source_db = fixture_database(*this, database("tw_run_usrc", Server::plain));
  const auto destination_db = database("tw_run_udst", Server::plain);
  auto session = admin(Server::plain);
  fill_destination(session, destination_db, "(1)", "id INT");
  const auto folder = fs::path(rig_->data.path()) / "backups";
  // The folder has to exist before the run for the taken names to be put in it. It gets owner-only
  // rights, the same 0700 that the replacement test expects of the folder made by a run.
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  const auto start = std::chrono::system_clock::now();
  // One file for each second from now on, 3600 in all. The count at the end can come out right
  // only if the stems differ from second to second, so this loop depends on the time in
  // backup_file_stem being that fine.
  for (int second = 0; second < 3600; ++second) {
    std::ofstream(folder / (backup_file_stem(destination_db, start + std::chrono::seconds(second)) +
                            ".sql.gz"))
        << "taken";
  }
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain, ConnectionType::local), destination_db,
                     /*backup=*/true);
  auto outcome = run(stored, destination_db);
  ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
  auto backup = row(outcome).backup_path;
  ASSERT_TRUE(backup.has_value());
  const std::string name = fs::path(*backup).filename().string();
  EXPECT_TRUE(name.starts_with(destination_db + "-backup-")) << name;
  // The plain name counts as the first, so the next free one ends in -2 and not in -1.
  EXPECT_TRUE(name.ends_with("-2.sql.gz")) << name;
  // Unpacks the numbered file to see that it is a whole gzip file with the old table in it.
  // Finding the name alone would also pass for an empty or broken backup.
  const auto held = testing::gunzip(testing::read_file_bytes(*backup));
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(held->find("CREATE TABLE `mine`"), std::string::npos);
  // Adds 1 for each file other than the new backup that still holds exactly the word taken. A run
  // that overwrote one of them, or wrote into it, would bring the sum below 3600.
  std::size_t taken = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path() != fs::path(*backup))
      taken += testing::read_file_bytes(entry.path()) == "taken";
  }
  EXPECT_EQ(taken, 3600u);
}

// A dump tool named mysqldump in a folder of its own: it answers --version and --help as the
// real one does and otherwise runs body.
std::string fake_dump_tool(const testing::TempDir& dir, const std::string& body) {
  // The script is written to a fixed name in the given folder, so a second call with the same
  // folder replaces the earlier tool. In the body, "$@" stands for the arguments of the run, and
  // the exit status of the body is what the run sees.
  const auto path = dir.file("mysqldump");
  // The stream is a temporary that closes at the end of this statement. That matters on Linux,
  // where a program file still open for writing cannot be executed.
  std::ofstream(path) << "#!/bin/sh\n"
                      << "case \"$1\" in --version|--help) exec /usr/bin/mariadb-dump \"$1\";; "
                         "esac\n"
                      << body << "\n";
  // Gives the file its execute bit; a newly written file has none.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Asks the schema list through an admin session, so the rights of the test account play no part.
// COUNT returns one row in any case, which makes the index valid after a successful query; a query
// that fails gives false as well.
bool database_exists(Server server, const std::string& name) {
  auto session = admin(server);
  auto found = session.query_prepared(
      "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {name});
  return found.ok() && (*found)[0][0] == SqlValue("1");
}

// Each case breaks one thing the run must notice before it changes the destination, or in
// the one place it may; the message says which.
TEST_F(CloneRunTest, RefusesWhatChangedOrCannotBeTrusted) {
  // The cases share one source and differ in what goes wrong between validation and the end of the
  // run. Each one states the error kind, the start of the message and whether the destination
  // exists afterwards.
  const auto source_db = fixture_database(*this, database("tw_run_fsrc", Server::plain));
  struct Case {
    std::string name;
    // Before the run, after validation; may change the plan.
    std::function<void(CloneRunTest&, StoredPlan&, const std::string& destination_db)> before;
    ErrorKind kind;
    // Only the start is compared, because the message of the lock case goes on with a database
    // name that is not known until the loop runs.
    std::string message_start;
    bool destination_exists_after;
    bool replace = false;
  };
  // Has to outlive the loop, since the settings refer to the script by its path. Cases with a fake
  // tool write to the same file in turn, each just before its own run.
  testing::TempDir tools;
  std::vector<Case> cases = {
      {"profile edited",
       [](CloneRunTest& t, StoredPlan& plan, const std::string&) {
         // The edit reaches the store only, while the plan keeps the profile as it was validated.
         // Even a field that does not affect the connection must stop the run, because the plan no
         // longer describes what is stored.
         ProfileFields fields = plan.source_profile;
         fields.description = "edited";
         ASSERT_TRUE(upsert_profile(t.rig_->store.db(), plan.source_profile.id, fields, {},
                                    "2031-01-01T00:00:00.000Z")
                         .ok());
       },
       ErrorKind::safety,
       "A connection profile was edited after validation. Please validate again.", false},
      {"destination created since",
       [](CloneRunTest&, StoredPlan&, const std::string& db) {
         // An empty database is enough: the plan says create_new, and the second look at the
         // destination now finds import_into_empty.
         auto session = admin(Server::plain);
         testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", db)});
       },
       ErrorKind::safety,
       "The destination changed since validation (now: ImportIntoEmpty). Nothing was modified; "
       "please validate again.",
       true},
      {"export without the completion marker",
       [&tools](CloneRunTest& t, StoredPlan&, const std::string&) {
         // grep removes just the closing line of the dump and the script then reports success.
         // Neither the exit status nor the statements show a fault, so the run can find it only by
         // looking for the marker.
         auto tool = fake_dump_tool(
             tools, "/usr/bin/mariadb-dump \"$@\" | grep -v '^-- Dump completed'\nexit 0");
         t.set_settings([&](AppSettings& s) { s.mysqldump_path = tool; });
       },
       ErrorKind::export_, "The export is incomplete (missing the mysqldump completion marker)",
       false},
      {"export without a trigger the source shows",
       [&tools](CloneRunTest& t, StoredPlan&, const std::string&) {
         // The loop turns the argument list round once and swaps one word on the way. From --x
         // --triggers db it makes --triggers db --x, then db --x --skip-triggers, then --x
         // --skip-triggers db. Order and quoting survive, and the dump is complete with its
         // marker, lacking only the triggers.
         auto tool = fake_dump_tool(tools,
                                    "for a in \"$@\"; do shift; [ \"$a\" = --triggers ] && "
                                    "a=--skip-triggers; set -- \"$@\" \"$a\"; done\n"
                                    "exec /usr/bin/mariadb-dump \"$@\"");
         t.set_settings([&](AppSettings& s) { s.mysqldump_path = tool; });
       },
       ErrorKind::export_,
       "The export is missing objects of the source database (trigger t_upper). The source "
       "account may lack the privileges to read them (SHOW VIEW, TRIGGER, EVENT, or the "
       "routines' bodies).",
       false},
      {"lock held by another session", nullptr, ErrorKind::conflict,
       "Another Tarnwell instance is currently importing into `", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tool set by one case would otherwise serve the next. The reset also lets each plan be
    // validated with the normal tool, so that a fault first shows during the run.
    set_settings([](AppSettings& s) { s.mysqldump_path.reset(); });
    const auto destination_db = database("tw_run_fdst", Server::plain);
    auto stored = plan(add_profile("src", Server::plain), source_db,
                       add_profile("dst", Server::plain), destination_db);
    // Declared outside the branch because the server frees a named lock when its session ends. The
    // holder has to stay open until the run has been refused.
    std::optional<MysqlSession> holder;
    if (c.before) {
      c.before(*this, stored, destination_db);
    } else {
      // A case without a before function is the lock case. Another session takes the import lock
      // of this destination, as an import by a second instance would.
      holder.emplace(admin(Server::plain));
      auto lock =
          holder->query_prepared("SELECT GET_LOCK(?, 0)", {import_lock_name(destination_db)});
      ASSERT_TRUE(lock.ok());
    }
    auto outcome = run(stored);
    ASSERT_FALSE(outcome.status.ok());
    EXPECT_EQ(outcome.status.error().kind, c.kind) << outcome.status.error().message;
    EXPECT_EQ(outcome.status.error().message.rfind(c.message_start, 0), 0u)
        << outcome.status.error().message;
    // Apart from the case that creates the database itself, nothing may exist at the destination:
    // the refusal has to come before CREATE DATABASE.
    EXPECT_EQ(database_exists(Server::plain, destination_db), c.destination_exists_after);
  }
}

// Another instance importing into the database holds its import lock. A confirmed replacement,
// with or without a backup, is refused before anything is dropped and says the destination was
// not modified; a backup written before the refusal stays. A server that folds names holds one
// lock for every spelling, by its own fold (`ΑΣ` is `ασ` there).
TEST_F(CloneRunTest, AHeldImportLockRefusesAReplacementBeforeAnythingIsDropped) {
  // The cases vary the backup and the spelling of the name while another session holds the import
  // lock. The old table must survive each time, and the stored operation must say that the
  // destination was left alone.
  const auto source_db = fixture_database(*this, database("tw_run_lsrc", Server::plain));
  auto source = add_profile("src", Server::plain);
  struct Case {
    std::string name;
    Server server;
    bool backup;
    // Asks for the name in capitals in the plan, while the database and the held lock use the name
    // as the server stores it.
    bool spelled_upper;
    // The name begins with the first as the server keeps it, the second as the request spells it.
    std::pair<std::string, std::string> prefix;
  };
  const std::vector<Case> cases = {
      {"without a backup", Server::plain, false, false, {}},
      {"with a backup", Server::plain, true, false, {}},
      {"another spelling on a server that folds names", Server::lower, false, true, {}},
      {"a Greek spelling on a server that folds names", Server::lower, false, true, {"ασ_", "ΑΣ_"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored name takes the first prefix. With the Greek pair it begins ασ_tw_run_ldst and
    // goes on with the process id and counter; with an empty pair it is the plain name.
    const auto stored_name = database(c.prefix.first + "tw_run_ldst", c.server);
    std::string spelled = stored_name;
    if (c.spelled_upper) {
      // Works byte by byte. The cast to unsigned char is required, as toupper is undefined for the
      // negative values that the bytes of Greek letters have where char is signed.
      std::transform(spelled.begin(), spelled.end(), spelled.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    }
    // Replaces the prefix by its byte length, since Greek letters are not left to toupper: ασ_
    // takes 5 bytes in UTF-8, those are cut off, and ΑΣ_ is put in front of the capitals that
    // follow. With an empty pair nothing is cut and nothing added.
    spelled = c.prefix.second + spelled.substr(c.prefix.first.size());
    auto session = admin(c.server);
    testing::run_sql(
        session,
        {fmt::format("CREATE DATABASE `{}`", stored_name),
         fmt::format("CREATE TABLE `{}`.theirs (id INT PRIMARY KEY, v TEXT)", stored_name),
         fmt::format("INSERT INTO `{}`.theirs VALUES (1, 'one'), (2, 'two')", stored_name)});
    const auto before = snapshot(c.server, stored_name);
    // The request uses the other spelling. Planning still has to find the stored database and its
    // table, or the mode would not be replace_local.
    auto stored = plan(source, source_db, add_profile("dst", c.server, ConnectionType::local),
                       spelled, c.backup);
    ASSERT_EQ(stored.plan.destination_mode, DestinationMode::replace_local)
        << stored.plan.destination->locality.summary;
    auto holder = admin(c.server);
    // The lock name is built from the stored spelling, while the run builds its own from the
    // requested one. The run is refused only if both spellings lead to the same lock on this
    // server.
    auto lock = holder.query_prepared("SELECT GET_LOCK(?, 0)", {import_lock_name(stored_name)});
    ASSERT_TRUE(lock.ok());
    ASSERT_EQ((*lock)[0][0], SqlValue("1"));

    // Runs the clone as a whole task and returns its id, so the final status, the summary and the
    // partial import flag can be read from the stored row, where the user would find them.
    const std::string id = rig_->run_task(stored, spelled);
    auto operation = load_operation(rig_->store.db(), id);
    ASSERT_TRUE(operation.ok());
    EXPECT_EQ(operation->status, OperationStatus::failed);
    // The message repeats the name as the request spelled it, not as the server stores it.
    EXPECT_EQ(operation->error_summary,
              fmt::format("Another Tarnwell instance is currently importing into `{}` on this "
                          "server. The destination was not modified.",
                          spelled));
    EXPECT_FALSE(operation->partial_import);
    expect_same(before, snapshot(c.server, stored_name));
    // The backup comes before the lock is refused, so a case with a backup keeps both the file and
    // its path on the row.
    EXPECT_EQ(operation->backup_path.has_value(), c.backup);
    if (operation->backup_path) EXPECT_TRUE(fs::exists(*operation->backup_path));
  }
  EXPECT_FALSE(rig_->sink->logged("Dropping and recreating local database"))
      << rig_->sink->all_logs();
}

// An account the server lets hold one connection at a time: the run never has two open on the
// destination, nor one beside the backup's dump tool, in any destination mode.
TEST_F(CloneRunTest, AnAccountLimitedToOneConnectionClonesInEveryMode) {
  // The destination account may have one connection at a time, so a second one opened by the run,
  // even for a moment, is refused by the server and fails the clone. The cases go through the
  // modes, once more with a backup, where the dump tool needs the connection for itself.
  const auto source_db = fixture_database(*this, database("tw_run_1src", Server::plain));
  const std::string one = "tw_one_" + std::to_string(::getpid());
  auto session = admin(Server::plain);
  // In a grant an unescaped underscore matches any character, so it is escaped here, while the
  // percent sign stays a wildcard. The pattern covers names such as fdst_4321_17, which database()
  // makes from the prefix fdst. Only localhost is needed, as the destination profile is a local
  // one.
  testing::run_sql(session,
                   {fmt::format("DROP USER IF EXISTS '{}'@'localhost'", one),
                    fmt::format("CREATE USER '{}'@'localhost' WITH MAX_USER_CONNECTIONS 1", one),
                    fmt::format("GRANT ALL ON `fdst\\_%`.* TO '{}'@'localhost'", one)});
  struct Case {
    std::string name;
    DestinationMode mode;
    // What the destination holds before validation; nothing at all without a statement.
    std::vector<std::string> before;
    bool backup = false;
  };
  const std::vector<Case> cases = {
      {"a new database", DestinationMode::create_new, {}},
      {"an existing empty database", DestinationMode::import_into_empty, {"CREATE DATABASE `{}`"}},
      {"a confirmed replacement",
       DestinationMode::replace_local,
       {"CREATE DATABASE `{}`", "CREATE TABLE `{}`.mine (id INT)"}},
      {"a confirmed replacement after a backup",
       DestinationMode::replace_local,
       {"CREATE DATABASE `{}`", "CREATE TABLE `{}`.mine (id INT)"},
       true},
  };
  // The source uses kUser, which has no limit. The single connection is therefore counted for the
  // destination alone, although both databases are on the same server.
  auto source = add_profile("src", Server::plain);
  auto destination = add_profile("dst", Server::plain, ConnectionType::local, one);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto destination_db = database("fdst", Server::plain);
    for (const auto& sql : c.before) {
      // The statement is chosen at run time, so fmt has to be told that its format string is not a
      // constant. The braces take the database name.
      testing::run_sql(session, {fmt::format(fmt::runtime(sql), destination_db)});
    }
    auto stored = plan(source, source_db, destination, destination_db, c.backup);
    ASSERT_EQ(stored.plan.destination_mode, c.mode)
        << stored.plan.destination->blocked_reason.value_or("");
    std::optional<std::string> confirmed;
    // Only a replacement needs the typed name; the other modes run without a confirmation.
    if (c.mode == DestinationMode::replace_local) confirmed = destination_db;
    auto outcome = run(stored, confirmed);
    ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
    expect_same(snapshot(Server::plain, source_db), snapshot(Server::plain, destination_db));
    EXPECT_EQ(row(outcome).backup_path.has_value(), c.backup);
  }
  (void)session.execute(fmt::format("DROP USER IF EXISTS '{}'@'localhost'", one));
}

std::optional<fs::path> find_export(const std::string& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find("-export.sql") != std::string::npos) {
      return entry.path();
    }
  }
  return std::nullopt;
}

// Shows that the checksum taken while exporting is compared with the file again before the
// destination is touched. The change keeps the size of the file, so only the content can give it
// away.
TEST_F(CloneRunTest, AChangedExportByteFailsTheChecksum) {
  const auto source_db = fixture_database(*this, database("tw_run_csrc", Server::plain));
  const auto destination_db = database("tw_run_cdst", Server::plain);
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain), destination_db);
  // At this event the export is finished and the check has not begun. The stream closes when the
  // hook returns, so the changed byte is in the file before the run reads it.
  rig_->sink->set_hook([&](const ProgressEvent& e) {
    if (e.message != "Verifying export integrity and safety") return;
    auto path = find_export(rig_->work_root.path());
    ASSERT_TRUE(path.has_value());
    std::fstream file(*path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(100);
    char byte = 0;
    file.read(&byte, 1);
    // Flipping one bit makes the byte differ whatever it was; writing a fixed value might happen
    // to match the old one.
    byte = static_cast<char>(byte ^ 0x01);
    // Reading moved the position on to 101, so it is set back to 100. A file stream also needs a
    // new position between a read and a write.
    file.seekp(100);
    file.write(&byte, 1);
  });
  auto outcome = run(stored);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().kind, ErrorKind::export_);
  EXPECT_EQ(outcome.status.error().message,
            "The export checksum does not match; the file was modified or corrupted");
  EXPECT_FALSE(database_exists(Server::plain, destination_db));
}

// A table appears in an empty destination after the second inspection has passed. The run has to
// look once more just before importing, or it would mix its tables with someone else's.
TEST_F(CloneRunTest, AnObjectCreatedBeforeTheImportStopsIt) {
  const auto source_db = fixture_database(*this, database("tw_run_osrc", Server::plain));
  const auto destination_db = database("tw_run_odst", Server::plain);
  {
    auto session = admin(Server::plain);
    testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", destination_db)});
  }
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain), destination_db);
  ASSERT_EQ(stored.plan.destination_mode, DestinationMode::import_into_empty);
  // The earlier stages have seen an empty database by now; the table is created as preparation is
  // announced.
  rig_->sink->set_hook([&](const ProgressEvent& e) {
    if (e.message != "Preparing destination") return;
    auto session = admin(Server::plain);
    testing::run_sql(session, {fmt::format("CREATE TABLE `{}`.intruder (id INT)", destination_db)});
  });
  auto outcome = run(stored);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().kind, ErrorKind::safety);
  EXPECT_EQ(outcome.status.error().message,
            "The destination database is no longer empty (table intruder). The import was not "
            "started and nothing was changed.");
  // The foreign table is still there and nothing has been added beside it.
  EXPECT_EQ(snapshot(Server::plain, destination_db).objects.tables,
            std::vector<std::string>{"intruder"});
  EXPECT_FALSE(outcome.state.destination_modified);
}

// The user confirmed the loss of one table, and another is added after that. The confirmation
// covers only what was shown, so the run has to refuse although the name typed is right. No hook
// is needed, as the change falls between validation and the run.
TEST_F(CloneRunTest, AnObjectAddedToAConfirmedReplacementStopsTheRun) {
  const auto source_db = fixture_database(*this, database("tw_run_asrc", Server::plain));
  const auto destination_db = database("tw_run_adst", Server::plain);
  auto session = admin(Server::plain);
  testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", destination_db),
                             fmt::format("CREATE TABLE `{}`.mine (id INT)", destination_db)});
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain, ConnectionType::local), destination_db);
  ASSERT_EQ(stored.plan.destination_mode, DestinationMode::replace_local);
  testing::run_sql(session, {fmt::format("CREATE TABLE `{}`.added (id INT)", destination_db)});
  auto outcome = run(stored, destination_db);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().message,
            "The local destination changed since you confirmed the replacement. Nothing was "
            "deleted; please validate and confirm again.");
  EXPECT_EQ(snapshot(Server::plain, destination_db).objects.tables,
            (std::vector<std::string>{"added", "mine"}));
}

// The socket a local profile names may lead elsewhere by the time of the drop (the server's
// socket replaced by a forward to another machine): the check right before the drop finds that
// a relay serves the session that would drop, and nothing is dropped. That holds also when the
// path leads back to the server by the time the check runs: the session is judged, not the path.
// The profile's socket path is a link to the local server, re-pointed at a relay to another
// server at one stage of a confirmed replacement with a backup. Every connection of the run
// goes to the socket file the path led to when the run began, and a path that leads elsewhere
// by the drop stops the run: whatever the stage, the other server is never reached after the
// run's start, and no run drops a database that its backup does not hold.
TEST_F(CloneRunTest, ALinkRepointedAtAnyStageNeverDropsWhatTheBackupDoesNotHold) {
  // Each round sets up the same database name on two servers with different rows, a link to the
  // local socket, and a relay to the other server. The link is moved at one stage, and afterwards
  // the rows on both sides and the text of the backup tell which server was reached.
  const auto source_db = fixture_database(*this, database("tw_run_wsrc", Server::plain));
  auto source = add_profile("src", Server::plain);
  // The moments at which the link moves, in the order a run meets them. The last one is used by
  // the case without a backup.
  enum class Stage { validation, run_start, before_dump, during_dump, after_dump, before_drop };
  struct Case {
    std::string name;
    Stage stage;
    // The link leads back to the local server once the backup's dump tool has ended.
    bool back_after_dump = false;
    bool backup = true;
    // Holds the expected message, where braces stand for the path of the link. For the validation
    // case no run takes place and the text is not compared.
    std::string refusal;  // empty: the run completes
  };
  const std::string moved =
      "The destination socket {} no longer leads to the socket file that was validated. Nothing "
      "was deleted; please validate again.";
  const std::vector<Case> cases = {
      {"while the plan is validated", Stage::validation, false, true, "not planned"},
      {"after validation, before the run", Stage::run_start, false, true,
       "The destination server identity changed since validation"},
      {"before the backup's dump", Stage::before_dump, false, true, moved},
      {"while the backup's dump runs, and back", Stage::during_dump, true, true, ""},
      {"while the backup's dump runs", Stage::during_dump, false, true, moved},
      {"once the backup's dump has ended", Stage::after_dump, false, true, moved},
      {"before the drop, with no backup", Stage::before_drop, false, false, moved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto destination_db = database("tw_run_wdst", Server::plain);
    // database() registers the name for the plain server only. The same name is created on the
    // other server too, so it is added by hand and dropped there as well.
    databases_.emplace_back(Server::lower, destination_db);
    auto ours = admin(Server::plain);
    // The two texts mark the servers: a backup containing ours-here came from the local one, and
    // theirs-elsewhere would show that the dump went to the other.
    fill_destination(ours, destination_db, "('ours-here')");
    auto theirs = admin(Server::lower);
    fill_destination(theirs, destination_db, "('theirs-elsewhere')");
    const auto before = snapshot(Server::plain, destination_db);
    const auto other_before = snapshot(Server::lower, destination_db);

    testing::TempDir folder;
    const auto link = folder.file("mysql.sock");
    const auto local_socket = testing::service("MARIADB_SOCKET");
    const auto relay_path = folder.file("relay.sock");
    // Listens on its own socket file and passes connections on to the TCP port of the lower-case
    // server. It counts them, which shows later whether the run followed the moved link.
    testing::MysqlProxy relay(relay_path, testing::clone_server_target(Server::lower).port);
    // A link cannot be created over an existing one, so the old link is removed first. Removing a
    // link leaves the socket it points to untouched.
    const auto point_at = [&](const std::string& path) {
      fs::remove(link);
      fs::create_symlink(path, link);
    };
    // In the validation case the link leads to the relay from the start; in the others the plan is
    // made against the local server.
    point_at(c.stage == Stage::validation ? relay_path : local_socket);

    // The backup's dump tool, with the link moved around it as the case says.
    testing::TempDir tools;
    // Does from within the script what point_at does from the test, so that the move falls exactly
    // before or after the dump. The options make ln replace the link itself.
    const auto flip = [&](const std::string& to) {
      return fmt::format("ln -sfn '{}' '{}'", to, link);
    };
    std::string around;
    if (c.stage == Stage::during_dump) around = flip(relay_path) + "\n";
    // The status is kept right after the dump, because the ln commands that may follow would
    // overwrite it. For the case that goes there and back the order is: link to the relay, dump,
    // save the status, link to the local socket.
    around += "/usr/bin/mariadb-dump \"$@\"; status=$?\n";
    if (c.stage == Stage::after_dump) around += flip(relay_path) + "\n";
    if (c.back_after_dump) around += flip(local_socket) + "\n";
    // The script sees both dumps of a run, the export of the source and the backup. Only the
    // backup names the destination in its arguments, so only there is the link moved; the export
    // goes straight to the normal tool.
    const auto tool = fake_dump_tool(
        tools,
        fmt::format("case \"$*\" in *{}*) {} exit $status;; esac\nexec /usr/bin/mariadb-dump "
                    "\"$@\"",
                    destination_db, around));
    set_settings([&](AppSettings& s) { s.mysqldump_path = tool; });

    ProfileFields fields =
        testing::clone_profile_fields(Server::plain, ConnectionType::local, kUser);
    fields.socket_path = link;
    ASSERT_TRUE(upsert_profile(rig_->store.db(), "dst", fields, {}, now_timestamp()).ok());
    auto destination = load_profile(rig_->store.db(), "dst");
    ASSERT_TRUE(destination.ok());
    auto stored = plan(source, source_db, *destination, destination_db, c.backup);
    // Here the relay is already in place when the plan is made. The answering server reports
    // another socket, so the destination is judged remote and not offered for replacement. There
    // is nothing to run, and both databases must be as before.
    if (c.stage == Stage::validation) {
      // The other server does not claim the relay's socket as its own.
      EXPECT_NE(stored.plan.destination_mode, DestinationMode::replace_local);
      EXPECT_TRUE(stored.plan.destination->is_remote);
      expect_same(before, snapshot(Server::plain, destination_db));
      expect_same(other_before, snapshot(Server::lower, destination_db));
      continue;
    }
    ASSERT_EQ(stored.plan.destination_mode, DestinationMode::replace_local)
        << stored.plan.destination->locality.summary;
    // Moved before run() starts, so the run opens its connections through the relay and has to
    // notice that another server identity answers.
    if (c.stage == Stage::run_start) point_at(relay_path);
    rig_->sink->set_hook([&](const ProgressEvent& e) {
      if (e.message != "Preparing destination") return;
      // Both stages act at the same event. What separates them is the case's backup flag: with a
      // backup the next step is the dump, without one it is the check before the drop.
      if (c.stage == Stage::before_dump || c.stage == Stage::before_drop) point_at(relay_path);
    });
    auto outcome = run(stored, destination_db);
    // The hook refers to variables of this round, so it is removed before they go out of scope.
    rig_->sink->set_hook(nullptr);

    expect_same(other_before, snapshot(Server::lower, destination_db));
    if (c.stage != Stage::run_start) {
      // The run that starts with a moved link does connect through the relay, so it is left out.
      // In the other cases a single forwarded connection would mean that the path was looked up
      // again after the start.
      EXPECT_EQ(relay.forwarded(), 0u) << "a connection followed the path after the run began";
    }
    auto backup = row(outcome).backup_path;
    // A backup is recorded whenever one was asked for and the run got as far as preparing the
    // destination. The run that starts with a moved link is refused before that.
    EXPECT_EQ(backup.has_value(), c.backup && c.stage != Stage::run_start);
    if (backup) {
      // A file that cannot be unpacked is replaced by a text without either marker, so the search
      // for ours-here fails with a readable result.
      const std::string held =
          testing::gunzip(testing::read_file_bytes(*backup)).value_or("(damaged)");
      EXPECT_NE(held.find("ours-here"), std::string::npos);
      EXPECT_EQ(held.find("theirs-elsewhere"), std::string::npos);
    }
    // Only the case in which the link is back by the time of the drop completes: the path again
    // leads to the validated socket file, and the dump had gone to the right server as well.
    if (c.refusal.empty()) {
      ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
      expect_same(snapshot(Server::plain, source_db), snapshot(Server::plain, destination_db));
      continue;
    }
    ASSERT_FALSE(outcome.status.ok());
    EXPECT_EQ(outcome.status.error().kind, ErrorKind::safety);
    // Fills the link path into the braces of the expected text. The message about the server
    // identity has no braces, and fmt ignores the argument there.
    EXPECT_EQ(outcome.status.error().message, fmt::format(fmt::runtime(c.refusal), link));
    expect_same(before, snapshot(Server::plain, destination_db));
    EXPECT_FALSE(outcome.state.destination_modified);
  }
}

// Finds a line by its exact label. The pointer leads into the inspection that was passed in, so it
// can be used only as long as that object lives; a label that is absent gives a null pointer,
// which callers assert against.
const LocalityEvidence* evidence_line(const DestinationInspection& destination,
                                      std::string_view label) {
  for (const auto& line : destination.locality.evidence) {
    if (line.label == label) return &line;
  }
  return nullptr;
}

// The login name for the test's own server over its socket. With user id 0 it is root whatever
// USER says; otherwise it is USER, or an empty name if that is not set.
std::string os_user() {
  const char* name = std::getenv("USER");
  return ::getuid() == 0 ? "root" : (name ? name : "");
}

// Whether a child may give itself a host name of its own, as the TCP relay's server needs.
bool can_take_a_host_name() {
  const pid_t child = ::fork();
  // The attempt is made in a child, so a host namespace gained here ends with it and the test
  // process keeps its own. _exit leaves at once without running the exit handlers or flushing the
  // buffers copied from the parent.
  if (child == 0) _exit(::unshare(CLONE_NEWUTS) == 0 ? 0 : 1);
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process that listens, forks a child that relays every connection to another server and
// then execs a real mariadbd: the kernel names that mariadbd as the listener, while the other
// server answers. The answering server's own facts show it is not the one that listens there,
// so its database is never planned for replacement, over a socket or over TCP.
TEST_F(CloneRunTest, AListenerThatExecsAServerWhileARelayAnswersIsNotLocal) {
  // Runs the same deception over a socket and over TCP. In both, the process check finds a
  // mariadbd that listens here, so the verdict has to rest on what the answering server says about
  // itself.
  const auto source_db = fixture_database(*this, database("tw_run_hsrc", Server::plain));
  auto source = add_profile("src", Server::plain);
  // A helper program started in front of a server. It is used in two ways: to listen, relay and
  // then become the server, and to start a server under another host name.
  const std::string handed = testing::built_program("tarnwell-handed-listener");
  struct Case {
    std::string name;
    bool tcp;
  };
  for (const Case& c : {Case{"over a socket", false}, Case{"over TCP", true}}) {
    SCOPED_TRACE(c.name);
    const std::string destination_db = database("tw_run_hdst", Server::plain);
    testing::TempDir folder;
    // The server the relay leads to: the shared one over a socket; over TCP one of the test's
    // own that listens on the same port number on another loopback address and has a host
    // name of its own, as a server on another machine would.
    std::optional<testing::PrivateMariadb> elsewhere;
    // For the socket case the relay leads to the shared plain server over its TCP port. The TCP
    // case replaces both values with those of its own server.
    std::uint16_t relayed_port = testing::clone_server_target(Server::plain).port;
    std::string relayed_address = "127.0.0.1";
    std::optional<MysqlSession> other;
    // Checked inside the loop, so the socket case has already run by the time a machine without
    // the needed right skips the rest.
    if (c.tcp && !can_take_a_host_name()) {
      GTEST_SKIP() << "the TCP case needs a UTS namespace of its own (CAP_SYS_ADMIN) for a "
                      "server with another host name; the socket case ran";
    }
    if (c.tcp) {
      elsewhere.emplace("tw_el_" + std::to_string(::getpid()),
                        std::vector<std::string>{"--bind-address=127.0.0.2"},
                        std::vector<std::string>{handed, "--hostname", "elsewhere", "--"});
      ASSERT_TRUE(elsewhere->running()) << elsewhere->failure();
      relayed_port = elsewhere->port();
      relayed_address = "127.0.0.2";
      MysqlTarget root;
      root.user = os_user();
      root.socket = elsewhere->socket();
      auto session = connect_mysql(root);
      ASSERT_TRUE(session.ok()) << session.error().message;
      // The account is made for any host, since this server is private to the test and did not go
      // through SetUp. The session that creates it is kept in other for filling and later reading
      // the database.
      testing::run_sql(*session, {fmt::format("CREATE USER '{}'@'%'", kUser),
                                  fmt::format("GRANT ALL ON *.* TO '{}'@'%'", kUser)});
      other.emplace(std::move(*session));
    } else {
      other.emplace(admin(Server::plain));
    }
    // The table is put on the server that answers, not on the one that listens, because that is
    // the database a wrong verdict would put at risk.
    fill_destination(*other, destination_db, "(1)", "id INT");

    const std::string path = folder.file("handed.sock");
    const std::string relay_to = fmt::format("{}:{}", relayed_address, relayed_port);
    std::vector<std::string> launcher = {handed, "--to-tcp", relay_to};
    if (c.tcp) {
      launcher.insert(launcher.end(), {"--tcp", fmt::format("127.0.0.1:{}", relayed_port)});
    } else {
      launcher.insert(launcher.end(), {"--unix", path});
    }
    launcher.push_back("--");
    testing::PrivateMariadb listener("tw_hl_" + std::to_string(::getpid()), {}, launcher);
    ASSERT_TRUE(listener.running()) << listener.failure();

    ProfileFields fields =
        testing::clone_profile_fields(Server::plain, ConnectionType::local, kUser);
    if (c.tcp) {
      // Without a socket path the profile goes over TCP, to the address where the listener waits.
      fields.socket_path.reset();
      fields.mysql_host = "127.0.0.1";
      fields.mysql_port = relayed_port;
    } else {
      fields.socket_path = path;
    }
    ASSERT_TRUE(upsert_profile(rig_->store.db(), "dst", fields, {}, now_timestamp()).ok());
    auto destination = load_profile(rig_->store.db(), "dst");
    ASSERT_TRUE(destination.ok());
    auto stored = plan(source, source_db, *destination, destination_db);
    ASSERT_TRUE(stored.plan.destination.has_value());
    const auto& inspection = *stored.plan.destination;
    // What the kernel reports is the exec'd server, as the attack intends.
    const auto* listening =
        evidence_line(inspection, c.tcp ? "Port is served by a local MySQL server process"
                                        : "Socket is served by a local MySQL server process");
    ASSERT_NE(listening, nullptr);
    // This line of evidence is positive and names mariadbd, as intended. It shows that the refusal
    // below does not come from the process check but from the server's own answer.
    EXPECT_TRUE(listening->ok) << listening->detail;
    EXPECT_NE(listening->detail.find("mariadbd"), std::string::npos) << listening->detail;
    if (c.tcp) {
      // Over TCP the host name is what gives the relay away: the answering server calls itself
      // elsewhere.
      const auto* host = evidence_line(inspection, "Server reports this machine's host name");
      ASSERT_NE(host, nullptr);
      EXPECT_FALSE(host->ok);
      EXPECT_EQ(host->detail, fmt::format("This machine: {}; server @@hostname: elsewhere",
                                          local_hostname().value_or("unknown")));
    } else {
      // Over a socket the answering server names its own socket file, which is not the one the
      // connection went to.
      const auto* own =
          evidence_line(inspection, "Server reports the socket this connection reached");
      ASSERT_NE(own, nullptr);
      EXPECT_FALSE(own->ok);
      EXPECT_EQ(own->detail,
                fmt::format("Server reports @@socket = {}, which is not the socket file this "
                            "connection reached. A relay may stand in front of another server.",
                            testing::service("MARIADB_SOCKET")));
    }
    EXPECT_FALSE(inspection.locality.verified_local);
    EXPECT_NE(stored.plan.destination_mode, DestinationMode::replace_local);
    // rows_of writes a bar after each value, so a single row with the id 1 reads as 1 and a bar.
    // The table in front of which the relay stood is unchanged.
    auto left = testing::rows_of(*other, fmt::format("SELECT id FROM `{}`.mine", destination_db));
    EXPECT_EQ(left, std::vector<std::string>{"1|"});
  }
}

// The run's session is killed while its DROP DATABASE waits for a lock another session holds:
// the database was never dropped, and a fresh look tells the run so, instead of a summary that
// the destination may hold a partial import.
TEST_F(CloneRunTest, ADropKilledWhileItWaitsLeavesADestinationKnownUnchanged) {
  // Two more sessions take part: holder keeps the DROP waiting, and a watcher in a second thread
  // finds the waiting session and kills it. Afterwards the run has to look at the server again to
  // learn that the database is still whole.
  const auto source_db = fixture_database(*this, database("tw_run_dsrc", Server::plain));
  const auto destination_db = database("tw_run_ddst", Server::plain);
  auto session = admin(Server::plain);
  fill_destination(session, destination_db, "(1), (2)", "id INT");
  const auto before = snapshot(Server::plain, destination_db);
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain, ConnectionType::local), destination_db);
  ASSERT_EQ(stored.plan.destination_mode, DestinationMode::replace_local);
  // An open transaction that read the table holds its metadata lock, so the DROP waits.
  auto holder = admin(Server::plain);
  // Reading inside a transaction keeps a shared lock on the table definition until COMMIT. The
  // DROP needs it exclusively and therefore waits, which gives the watcher time to find it.
  testing::run_sql(holder,
                   {"START TRANSACTION", fmt::format("SELECT * FROM `{}`.mine", destination_db)});
  // The watch ends with the run: a run that failed before its DROP leaves nothing to wait for.
  std::atomic<bool> run_ended{false};
  // Set beforehand to the reason that applies if the loop ends without finding a DROP. Only the
  // thread writes to it while the thread runs, and the test reads it after the join, so it needs
  // no lock.
  std::string watch_failure = "the run ended before its DROP DATABASE waited for the lock";
  std::thread killer([&] {
    auto watcher = admin(Server::plain);
    while (!run_ended) {
      // Matches a DROP DATABASE for this database that is waiting for the lock. The watcher's own
      // query contains the same words but begins with SELECT, so it does not match, and the name
      // keeps apart the drops of tests running in parallel.
      auto waiting = watcher.query_prepared(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DROP DATABASE%' AND "
          "STATE = 'Waiting for table metadata lock' AND INFO LIKE CONCAT('%', ?, '%')",
          {destination_db});
      if (!waiting.ok()) {
        watch_failure = "the process list could not be read: " + waiting.error().message;
        break;
      }
      if (!waiting->empty() && (*waiting)[0][0]) {
        auto killed = watcher.execute("KILL CONNECTION " + *(*waiting)[0][0]);
        watch_failure = killed.ok() ? "" : "the KILL failed: " + killed.error().message;
        // Returns without the COMMIT below. The lock is thus held until the run has ended, and a
        // DROP that was already told to stop cannot get it and go through after all.
        if (killed.ok()) return;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Nothing was killed: a DROP still to come must not wait on the lock for ever.
    (void)holder.execute("COMMIT");
  });
  auto outcome = run(stored, destination_db);
  // Has to come before the join: a thread that found no DROP leaves its loop only on this flag.
  run_ended = true;
  killer.join();
  (void)holder.execute("COMMIT");
  // Asserted first, since without a kill at the right moment the expectations below would describe
  // a different situation.
  ASSERT_EQ(watch_failure, "") << error_text(outcome.status);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_FALSE(outcome.state.destination_modified) << error_text(outcome.status);
  EXPECT_FALSE(outcome.state.summary_suppressed);
  expect_same(before, snapshot(Server::plain, destination_db));
}

// A run that failed with the server's error number before the import, its summary saying what
// became of the database.
void expect_nothing_imported(const RunOutcome& outcome, int error_number, const std::string& db,
                             std::string_view fate) {
  // An ASSERT in a helper leaves only the helper, so the calling test goes on with its own checks.
  // The message is tested at both ends: the server's error comes first and the fate of the
  // database last, with the server's wording in between left open.
  ASSERT_FALSE(outcome.status.ok());
  const std::string& message = outcome.status.error().message;
  EXPECT_TRUE(message.starts_with(fmt::format("MySQL error {} ", error_number))) << message;
  EXPECT_TRUE(message.ends_with(
      fmt::format(" The local database `{}` {} and nothing was imported.", db, fate)))
      << message;
  EXPECT_FALSE(outcome.state.destination_modified);
}

// The account loses CREATE once the run has checked it: the DROP goes through and the CREATE is
// refused, and the summary says the database is gone with nothing imported.
TEST_F(CloneRunTest, ACreateRefusedAfterTheDropSaysTheDatabaseIsGoneAndNothingWasImported) {
  const auto source_db = fixture_database(*this, database("tw_run_esrc", Server::plain));
  const auto destination_db = database("tw_run_edst", Server::plain);
  auto session = admin(Server::plain);
  fill_destination(session, destination_db, "(1)", "id INT");
  const std::string account = "tw_run_e_" + std::to_string(::getpid());
  // The rights are granted on this one schema only, so taking CREATE away there leaves the account
  // without it. With a grant on all schemas the REVOKE would not stop the CREATE.
  testing::run_sql(
      session, {fmt::format("DROP USER IF EXISTS '{}'@'localhost'", account),
                fmt::format("CREATE USER '{}'@'localhost'", account),
                fmt::format("GRANT ALL ON `{}`.* TO '{}'@'localhost'", destination_db, account)});
  auto stored =
      plan(add_profile("src", Server::plain), source_db,
           add_profile("dst", Server::plain, ConnectionType::local, account), destination_db);
  ASSERT_EQ(stored.plan.destination_mode, DestinationMode::replace_local)
      << stored.plan.destination->blocked_reason.value_or("");
  // The plan and the checks of the earlier stages have seen the full rights. After this point DROP
  // is still allowed and CREATE is not.
  rig_->sink->set_hook([&](const ProgressEvent& e) {
    if (e.message != "Preparing destination") return;
    testing::run_sql(session, {fmt::format("REVOKE CREATE ON `{}`.* FROM '{}'@'localhost'",
                                           destination_db, account)});
  });
  auto outcome = run(stored, destination_db);
  rig_->sink->set_hook(nullptr);
  (void)session.execute(fmt::format("DROP USER IF EXISTS '{}'@'localhost'", account));
  // 1044 is the server's error for access denied to a database. The database is gone, but no
  // import began, so the state must not claim a partly imported destination.
  expect_nothing_imported(outcome, 1044, destination_db, "was dropped");
  EXPECT_FALSE(database_exists(Server::plain, destination_db));
}

// A file of no table in the database's folder: the DROP removes the tables, then fails to
// remove the folder, and the summary says the database was partly dropped with nothing imported.
TEST_F(CloneRunTest, ADropThatFailsHalfWaySaysTheDatabaseWasPartlyDropped) {
  const auto source_db = fixture_database(*this, database("tw_run_hsrc", Server::plain));
  const auto destination_db = database("tw_run_hdst", Server::plain);
  auto session = admin(Server::plain);
  fill_destination(session, destination_db, "(1)", "id INT");
  // The test puts a file into the server's own data folder, so it needs to run where that folder
  // is reachable and writable.
  auto datadir = session.query_value("SELECT @@datadir");
  ASSERT_TRUE(datadir.ok() && datadir->has_value());
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain, ConnectionType::local), destination_db);
  ASSERT_EQ(stored.plan.destination_mode, DestinationMode::replace_local);
  const auto stray = fs::path(**datadir) / destination_db / "notes.txt";
  // Placed after validation and closed at the end of the statement. The server removes the files
  // it knows and then cannot remove a folder that is not empty.
  std::ofstream(stray) << "not a table";
  auto outcome = run(stored, destination_db);
  // Removed as soon as the run has ended: the DROP in TearDown would otherwise fail on the same
  // file and leave the folder behind.
  fs::remove(stray);
  // 1010 is the server's error for a database folder that it could not remove.
  expect_nothing_imported(outcome, 1010, destination_db, "was partly dropped");
}

// Judging the destination's socket opens no connection of its own, so validation and a
// confirmed replacement leave the server's count of aborted logins as it was (a server of the
// test's own: other tests' failed logins would move a shared one's).
TEST_F(CloneRunTest, ValidatingAndReplacingLeaveNoAbortedConnection) {
  const auto source_db = fixture_database(*this, database("tw_run_nsrc", Server::plain));
  testing::PrivateMariadb server("tw_abadm_" + std::to_string(::getpid()));
  ASSERT_TRUE(server.running()) << server.failure();
  auto admin_session = connect_mysql(server.target());
  ASSERT_TRUE(admin_session.ok()) << admin_session.error().message;
  // A fixed name is enough on a server that belongs to this test alone. It is not registered for
  // dropping either, as the list is for the shared servers.
  const std::string destination_db = "tw_run_ndst";
  testing::run_sql(*admin_session,
                   {fmt::format("CREATE USER '{}'@'localhost'", kUser),
                    fmt::format("GRANT ALL ON *.* TO '{}'@'localhost'", kUser),
                    fmt::format("CREATE DATABASE `{}`", destination_db),
                    fmt::format("CREATE TABLE `{}`.mine (id INT)", destination_db)});
  // The counter grows when a connection attempt fails or is dropped before the login is complete,
  // which a bare probe of the socket would cause.
  const auto aborted_connects = [&] {
    return testing::rows_of(*admin_session, "SHOW GLOBAL STATUS LIKE 'Aborted_connects'");
  };
  ProfileFields fields = testing::clone_profile_fields(Server::plain, ConnectionType::local, kUser);
  fields.socket_path = server.socket();
  ASSERT_TRUE(upsert_profile(rig_->store.db(), "dst", fields, {}, now_timestamp()).ok());
  auto destination = load_profile(rig_->store.db(), "dst");
  ASSERT_TRUE(destination.ok());

  // Read after the preparation and just before validation, so that only validation and the run lie
  // between the two readings.
  const auto before = aborted_connects();
  auto stored =
      plan(add_profile("src", Server::plain), source_db, *destination, destination_db, true);
  ASSERT_EQ(stored.plan.destination_mode, DestinationMode::replace_local)
      << stored.plan.destination->locality.summary;
  auto outcome = run(stored, destination_db);
  ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
  EXPECT_TRUE(rig_->sink->logged("Verified 4 tables and 40005 rows on the destination"));
  EXPECT_EQ(aborted_connects(), before);
}

// The destination must accept the export's largest statement, or the import would fail late.
TEST_F(CloneRunTest, ARowOverTheDestinationPacketLimitFailsBeforeTheDestinationExists) {
  const auto source_db = database("tw_run_psrc", Server::plain);
  const auto destination_db = database("tw_run_pdst", Server::lower);
  auto plain = admin(Server::plain);
  auto lower = admin(Server::lower);
  // The limit is a setting of the whole server, and these servers are shared with other tests. The
  // old values are kept so that they can be put back.
  auto old_plain = plain.query_value("SELECT @@GLOBAL.max_allowed_packet");
  auto old_lower = lower.query_value("SELECT @@GLOBAL.max_allowed_packet");
  ASSERT_TRUE(old_plain.ok() && old_lower.ok());
  // In bytes: the source accepts 64 MiB and the destination 16 MiB, while the row below has 20
  // MiB. It can be stored and exported at the source but does not fit through the destination.
  testing::run_sql(plain, {"SET GLOBAL max_allowed_packet = 67108864"});
  testing::run_sql(lower, {"SET GLOBAL max_allowed_packet = 16777216"});
  // Puts the limits back in its destructor, so that they return even when an ASSERT leaves the
  // test early. It refers to the two sessions, which are declared before it and therefore outlive
  // it.
  struct Restore {
    MysqlSession& plain;
    MysqlSession& lower;
    std::string plain_value, lower_value;
    ~Restore() {
      (void)plain.execute("SET GLOBAL max_allowed_packet = " + plain_value);
      (void)lower.execute("SET GLOBAL max_allowed_packet = " + lower_value);
    }
  } restore{plain, lower, old_plain->value_or("16777216"), old_lower->value_or("16777216")};
  {
    // The raised limit applies to sessions opened after it.
    auto session = admin(Server::plain);
    // The server builds the 20971520 bytes itself with REPEAT, so the statement sent from here
    // stays short.
    testing::run_sql(
        session,
        {fmt::format("CREATE DATABASE `{}`", source_db),
         fmt::format("CREATE TABLE `{}`.big (id INT PRIMARY KEY, b LONGBLOB)", source_db),
         fmt::format("INSERT INTO `{}`.big VALUES (1, REPEAT('x', 20971520))", source_db)});
  }
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::lower), destination_db);
  auto outcome = run(stored);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().kind, ErrorKind::import);
  EXPECT_EQ(outcome.status.error().message.rfind("The export holds a statement of ", 0), 0u)
      << outcome.status.error().message;
  EXPECT_NE(outcome.status.error().message.find(
                "but the destination accepts at most 16.0 MB (max_allowed_packet). Raise it on "
                "the destination server, then validate again."),
            std::string::npos)
      << outcome.status.error().message;
  // The limit is compared before the database is created, so the failed attempt leaves nothing to
  // clean up.
  EXPECT_FALSE(database_exists(Server::lower, destination_db));

  // With the limit raised the same export goes through: the import session sets no lower
  // limit of its own.
  testing::run_sql(lower, {"SET GLOBAL max_allowed_packet = 67108864"});
  // The profiles and the plan are made anew. The same name can be used again, because the first
  // attempt did not create the database.
  auto again = run(plan(add_profile("src", Server::plain), source_db,
                        add_profile("dst", Server::lower), destination_db));
  EXPECT_TRUE(again.status.ok()) << error_text(again.status);
}

// Reads the state letter from the process's stat file. The program name stands in brackets and may
// itself contain spaces or brackets, so the last closing one is taken. In "77 (sh) Z 1" it is at 6
// and the letter at 8: Z, a process that has ended and waits to be collected, counts as not alive.
// A missing file gives empty text and so false.
bool process_alive(std::int64_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A cancel in any stage before the import ends the run as cancelled, long before a dump tool
// that hangs would have ended, and leaves no destination behind.
TEST_F(CloneRunTest, ACancelInEachStageEndsTheRunAtOnce) {
  const auto source_db = fixture_database(*this, database("tw_run_xsrc", Server::plain));
  testing::TempDir tools;
  // Writes a whole dump and then hangs. exec lets sleep take over the shell's process id, so the
  // id on the row is that of the process that has to be ended.
  const auto slow_tool = fake_dump_tool(tools, "/usr/bin/mariadb-dump \"$@\"\nexec sleep 120");
  struct Case {
    std::string stage_title;
    bool slow_dump;
  };
  for (const auto& c : std::vector<Case>{{"Re-inspecting source and destination", false},
                                         {"Exporting source database with mysqldump", true},
                                         {"Verifying export integrity and safety", false}}) {
    SCOPED_TRACE(c.stage_title);
    // A cancelled token stays cancelled, so without a new one the next round would end before its
    // own stage.
    rig_->token = CancellationToken();
    set_settings([&](AppSettings& s) {
      s.mysqldump_path = c.slow_dump ? std::optional<std::string>(slow_tool) : std::nullopt;
    });
    const auto destination_db = database("tw_run_xdst", Server::plain);
    auto stored = plan(add_profile("src", Server::plain), source_db,
                       add_profile("dst", Server::plain), destination_db);
    std::string operation_id;
    std::jthread canceller;
    // Zero means that no cancel took place, which is asserted after the run. The value is shared
    // with a thread, hence atomic, and held by a shared pointer that the copied function keeps
    // alive.
    auto cancelled_at = std::make_shared<std::atomic<std::int64_t>>(0);
    auto cancel = [this, cancelled_at] {
      cancelled_at->store(std::chrono::steady_clock::now().time_since_epoch().count());
      rig_->token.cancel();
    };
    rig_->sink->set_hook([&](const ProgressEvent& e) {
      if (e.message != c.stage_title) return;
      // In the stages without a slow tool the hook cancels directly, so the token is set before
      // the run does any work of that stage.
      if (!c.slow_dump) return cancel();
      // Cancel once the dump tool runs: its id is on the row.
      canceller = std::jthread([this, cancel, id = e.operation_id](std::stop_token stop) {
        while (!stop.stop_requested()) {
          // column() takes an outcome and uses only its id, so one is made up here to ask for the
          // row of the run in progress.
          RunOutcome probe{ok_status(), {}, id};
          if (column(probe, "child_pid")) return cancel();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    });
    auto outcome = run(stored);
    const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
    // Assigning an empty thread asks the old one to stop and waits for it. This also ends a
    // watcher that never saw a process id because the run failed earlier.
    canceller = std::jthread();
    rig_->sink->set_hook(nullptr);
    ASSERT_FALSE(outcome.status.ok());
    EXPECT_EQ(outcome.status.error().kind, ErrorKind::cancelled) << outcome.status.error().message;
    EXPECT_EQ(outcome.status.error().message, "The operation was cancelled");
    ASSERT_NE(cancelled_at->load(), 0);
    // The limit of 10 seconds is far below the 120 for which the tool would sleep, so the run can
    // keep it only by ending the tool.
    EXPECT_LT(std::chrono::steady_clock::duration(ended - cancelled_at->load()),
              std::chrono::seconds(10));
    EXPECT_FALSE(database_exists(Server::plain, destination_db));
    EXPECT_FALSE(outcome.state.destination_modified);
    // Option files carry login data, so none may remain after a cancel. The folder itself may be
    // missing, and then there is nothing to look at.
    const auto work_dir = fs::path(rig_->work_root.path()) / outcome.operation_id;
    if (fs::exists(work_dir)) {
      for (const auto& entry : fs::directory_iterator(work_dir)) {
        EXPECT_NE(entry.path().extension(), ".cnf") << entry.path();
      }
    }
    // The row may still hold the process id after a cancelled run. If it does, that process must
    // be gone.
    if (auto pid = column(outcome, "child_pid")) {
      EXPECT_FALSE(process_alive(std::stoll(*pid))) << "dump tool " << *pid << " still runs";
    }
  }
}

// The counterpart to the earlier cancels: once rows are going in, a cancel still ends the run, but
// the database stays in its unfinished state and the outcome has to say so.
TEST_F(CloneRunTest, ACancelDuringTheImportLeavesAChangedDestination) {
  const auto source_db = fixture_database(*this, database("tw_run_isrc", Server::plain));
  const auto destination_db = database("tw_run_idst", Server::plain);
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain), destination_db);
  rig_->sink->set_hook([&](const ProgressEvent& e) {
    // The title is sent when the stage begins, and a later event of the same stage shows that the
    // import is under way. Cancelling at the title could stop the run before anything was changed.
    if (e.stage == OperationStage::importing && e.message != "Importing into destination") {
      rig_->token.cancel();
    }
  });
  auto outcome = run(stored);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().kind, ErrorKind::cancelled);
  EXPECT_TRUE(outcome.state.destination_modified);
  EXPECT_TRUE(outcome.state.summary_suppressed);
  EXPECT_TRUE(database_exists(Server::plain, destination_db));
}

// Once the restore is being verified a cancel changes nothing: the verdict stands.
TEST_F(CloneRunTest, ACancelWhileVerifyingTheRestoreLetsTheRunComplete) {
  const auto source_db = fixture_database(*this, database("tw_run_vsrc", Server::plain));
  const auto destination_db = database("tw_run_vdst", Server::plain);
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain), destination_db);
  // Records that the hook was reached. Without it, a run that never came to the restore check and
  // still succeeded would look like a cancel that was correctly ignored.
  std::atomic<bool> cancelled{false};
  rig_->sink->set_hook([&](const ProgressEvent& e) {
    if (e.message != "Verifying restored database") return;
    rig_->token.cancel();
    cancelled = true;
  });
  auto outcome = run(stored);
  ASSERT_TRUE(cancelled) << "the run never reached the restore check";
  EXPECT_TRUE(rig_->token.is_cancelled());
  EXPECT_TRUE(outcome.status.ok()) << error_text(outcome.status);
  EXPECT_TRUE(rig_->sink->logged("Verified 4 tables and 40005 rows on the destination"))
      << rig_->sink->all_logs();
}

// Cancels while the old database is being saved. The database must stay as it was, the unfinished
// file is left in the folder, and the row must not present it as a backup.
TEST_F(CloneRunTest, ACancelDuringTheBackupKeepsTheDestinationAndThePartialFile) {
  const auto source_db = fixture_database(*this, database("tw_run_bsrc", Server::plain));
  const auto destination_db = database("tw_run_bdst", Server::plain);
  auto session = admin(Server::plain);
  testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", destination_db),
                             fmt::format("CREATE TABLE `{}`.old (id INT)", destination_db),
                             fmt::format("INSERT INTO `{}`.old VALUES (7)", destination_db)});
  const auto before = snapshot(Server::plain, destination_db);
  testing::TempDir tools;
  // Slow only for the backup: the export of the source runs normally.
  const auto tool = fake_dump_tool(
      tools, fmt::format("/usr/bin/mariadb-dump \"$@\"\ncase \"$*\" in *{}*) exec sleep 120;; esac",
                         destination_db));
  set_settings([&](AppSettings& s) { s.mysqldump_path = tool; });
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain, ConnectionType::local), destination_db,
                     /*backup=*/true);
  // Only a replacement makes a backup, so without this mode the test would not reach the point it
  // is about.
  ASSERT_EQ(stored.plan.destination_mode, DestinationMode::replace_local);
  const auto folder = fs::path(rig_->data.path()) / "backups";
  auto cancelled_at = std::make_shared<std::chrono::steady_clock::time_point>();
  std::jthread canceller;
  // The thread is started when preparation begins, because the backup is made in that stage while
  // run() still holds the test's own thread.
  rig_->sink->set_hook([&](const ProgressEvent& e) {
    if (e.message != "Preparing destination") return;
    canceller = std::jthread([this, folder, cancelled_at](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The run creates the folder, so it may not exist at the first look. With an error code
        // the iterator is then simply empty, and the loop tries again after a short sleep.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
          // A backup ends in .sql.gz, and its extension is the last part, .gz. Its appearance
          // shows that the backup has begun, and the tool's sleep then leaves plenty of time for
          // the cancel.
          if (entry.path().extension() == ".gz") {
            *cancelled_at = std::chrono::steady_clock::now();
            rig_->token.cancel();
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  });
  auto outcome = run(stored, destination_db);
  const auto ended = std::chrono::steady_clock::now();
  // Joins the thread before its time stamp is read. If it never cancelled, the stamp is still the
  // clock's origin and the time limit below would normally be missed.
  canceller = std::jthread();
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_LT(ended - *cancelled_at, std::chrono::seconds(10));
  EXPECT_EQ(outcome.status.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(
      outcome.status.error().message,
      "Backup of the destination failed, so nothing was deleted: The operation was cancelled");
  EXPECT_FALSE(outcome.state.destination_modified);
  expect_same(before, snapshot(Server::plain, destination_db));
  EXPECT_EQ(row(outcome).backup_path, std::nullopt);
  // Exactly one compressed file is expected: the partial one was not deleted and no second one was
  // begun. Option files beside it would be left-over login data.
  std::size_t partial = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_NE(entry.path().extension(), ".cnf") << entry.path();
    partial += entry.path().extension() == ".gz";
  }
  EXPECT_EQ(partial, 1u);
}

// The privileges a clone needs on the source: reading routines it owns, triggers and events.
// Without TRIGGER or EVENT a server hides those objects, so the run must refuse.
TEST_F(CloneRunTest, SourceAccountPrivileges) {
  // One account is used on both sides, with full rights on the destination and varying rights on
  // the source. The last case varies the owner of the routines instead of the grants.
  const auto source_db = fixture_database(*this, database("tw_run_gsrc", Server::plain));
  const std::string account = "tw_run_g_" + std::to_string(::getpid());
  auto session = admin(Server::plain);
  struct Case {
    std::string name;
    std::string source_grants;  // on the source schema
    // Empty where the clone succeeds, and also in the case of the foreign routines, where only the
    // failure and the untouched destination are checked.
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"schema rights only", "ALL", std::nullopt},
      {"without TRIGGER", "SELECT, SHOW VIEW, EVENT, LOCK TABLES",
       "The source account lacks the TRIGGER privilege on `" + source_db +
           "`, so the export would be incomplete."},
      {"without EVENT", "SELECT, SHOW VIEW, TRIGGER, LOCK TABLES",
       "The source account lacks the EVENT privilege on `" + source_db +
           "`, so the export would be incomplete."},
      {"routines of another owner", "ALL", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto destination_db = database("tw_run_gdst", Server::plain);
    for (const char* host : {"127.0.0.1", "localhost"}) {
      // The account is made anew in each round, so grants of the round before cannot add to those
      // under test. The destination does not exist yet; a grant on a schema may be given ahead of
      // it.
      testing::run_sql(session, {fmt::format("DROP USER IF EXISTS '{}'@'{}'", account, host),
                                 fmt::format("CREATE USER '{}'@'{}'", account, host),
                                 fmt::format("GRANT {} ON `{}`.* TO '{}'@'{}'", c.source_grants,
                                             source_db, account, host),
                                 fmt::format("GRANT ALL ON `{}`.* TO '{}'@'{}'", destination_db,
                                             account, host)});
    }
    // Routines the account owns, but in one case another owner's, whose bodies stay hidden.
    const std::string owner =
        c.name == "routines of another owner"
            ? fmt::format("'{}'@'127.0.0.1'", testing::service("MARIADB_USER"))
            : fmt::format("'{}'@'127.0.0.1'", account);
    // Connects with the source as its default database, so the statements can name the routines
    // without a prefix.
    auto bound = connect_mysql(testing::mariadb_tcp_target(), source_db);
    ASSERT_TRUE(bound.ok());
    // The fixture's routines are replaced in each round, because their owner is the variable. A
    // server shows the body of a routine to its definer but not to another account with rights on
    // the schema alone, so a foreign owner leaves the export without it.
    testing::run_sql(*bound, {"DROP PROCEDURE p_count", "DROP FUNCTION f_twice",
                              fmt::format("CREATE DEFINER={} PROCEDURE p_count() "
                                          "SELECT COUNT(*) FROM plain_rows",
                                          owner),
                              fmt::format("CREATE DEFINER={} FUNCTION f_twice(x INT) "
                                          "RETURNS INT DETERMINISTIC RETURN x * 2",
                                          owner)});
    auto stored = plan(
        add_profile("gsrc", Server::plain, ConnectionType::direct_tcp, account), source_db,
        add_profile("gdst", Server::plain, ConnectionType::direct_tcp, account), destination_db);
    auto outcome = run(stored);
    if (c.name == "schema rights only") {
      EXPECT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
      expect_same(snapshot(Server::plain, source_db), snapshot(Server::plain, destination_db));
    } else {
      ASSERT_FALSE(outcome.status.ok());
      EXPECT_FALSE(database_exists(Server::plain, destination_db)) << error_text(outcome.status);
      // The case without an exact message ends here; the remaining checks apply to refusals that
      // are decided from the grants before the export.
      if (!c.message) continue;
      EXPECT_EQ(outcome.status.error().message, *c.message);
      // Refused from the grants, before anything was exported.
      EXPECT_EQ(row(outcome).stage, OperationStage::inspecting);
      EXPECT_FALSE(outcome.state.export_path.has_value());
    }
  }
  for (const char* host : {"127.0.0.1", "localhost"}) {
    (void)session.execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", account, host));
  }
}

// A backup is the last copy of what the replacement deletes: one the dump tool did not finish
// must stop the run before the DROP.
TEST_F(CloneRunTest, ABackupWithoutTheCompletionMarkerKeepsTheDestination) {
  const auto source_db = fixture_database(*this, database("tw_run_ksrc", Server::plain));
  const auto destination_db = database("tw_run_kdst", Server::plain);
  auto session = admin(Server::plain);
  testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", destination_db),
                             fmt::format("CREATE TABLE `{}`.old (id INT)", destination_db),
                             fmt::format("INSERT INTO `{}`.old VALUES (7)", destination_db)});
  const auto before = snapshot(Server::plain, destination_db);
  testing::TempDir tools;
  // Cuts the closing line only from a dump whose arguments name the destination, which is the
  // backup. The export of the source keeps its marker, so the run gets as far as the replacement.
  // The exit status is 0 in both cases.
  const auto tool = fake_dump_tool(
      tools, fmt::format("case \"$*\" in *{}*) /usr/bin/mariadb-dump \"$@\" | grep -v '^-- Dump "
                         "completed'; exit 0;; esac\nexec /usr/bin/mariadb-dump \"$@\"",
                         destination_db));
  set_settings([&](AppSettings& s) { s.mysqldump_path = tool; });
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain, ConnectionType::local), destination_db,
                     /*backup=*/true);
  auto outcome = run(stored, destination_db);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().kind, ErrorKind::export_);
  // The reason is the same as for an incomplete export, with a first part that says which dump
  // failed and that nothing was deleted.
  EXPECT_EQ(outcome.status.error().message,
            "Backup of the destination failed, so nothing was deleted: The export is incomplete "
            "(missing the mysqldump completion marker)");
  expect_same(before, snapshot(Server::plain, destination_db));
  EXPECT_EQ(row(outcome).backup_path, std::nullopt);
}

// Recovery reads "the destination is unchanged" from a row that never reached preparation, so
// a run that cannot record the stage must not touch the destination.
TEST_F(CloneRunTest, APreparationStageThatCannotBeStoredLeavesTheDestinationAlone) {
  const auto source_db = fixture_database(*this, database("tw_run_ssrc", Server::plain));
  const auto destination_db = database("tw_run_sdst", Server::plain);
  // The trigger lets the other stages be stored and aborts only the update to
  // preparing_destination. The run thus gets through the export and meets a storage fault at the
  // one step whose record has to come before any change.
  rig_->store.exec(
      "CREATE TRIGGER refuse_preparation BEFORE UPDATE OF stage ON clone_operations "
      "WHEN NEW.stage = 'preparing_destination' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain), destination_db);
  auto outcome = run(stored);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().kind, ErrorKind::storage);
  EXPECT_NE(outcome.status.error().message.find("disk full"), std::string::npos)
      << outcome.status.error().message;
  EXPECT_FALSE(database_exists(Server::plain, destination_db));
  // The stage has to be stored before the database is created. With the order reversed, a new
  // database would exist while the row still says that preparation was not reached.
  EXPECT_FALSE(outcome.state.database_created);
}

// A loopback TCP proxy to the test sshd that can hold back everything it carries: before it
// goes silent a login passes; while silent the peer sees a server that never answers.
class SilentProxy {
 public:
  // Binds to port 0, which lets the system choose a free port, and reads the number back for
  // port(). The accepting thread is started last, when the socket is listening and the port is
  // known.
  explicit SilentProxy(std::uint16_t target_port) : target_port_(target_port) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 16);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }
  ~SilentProxy() {
    {
      // Setting both flags and shutting the connections down under one lock keeps the accepting
      // thread from adding a pair in between. The shutdown wakes copies that are blocked in a
      // read, and the notification after it wakes those that hold back a chunk.
      std::lock_guard lock(mutex_);
      closing_ = true;
      silent_ = false;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    resumed_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.request_stop();
    // The order matters: the accepting thread adds to pipes_, so it has to end before that list is
    // cleared. Clearing joins the copying threads, and only then are the descriptors closed, since
    // a number closed earlier could be given to another file while a thread still uses it.
    acceptor_.join();
    pipes_.clear();
    for (int fd : open_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  // While silent, connections are still accepted and stay open, and only their data is held back.
  // The peer therefore sees neither a refusal nor an end. Speaking again releases the chunks that
  // are waiting.
  void set_silent(bool silent) {
    {
      std::lock_guard lock(mutex_);
      silent_ = silent;
    }
    resumed_.notify_all();
  }

 private:
  void accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Blocks until a client comes. The destructor's shutdown of the listener makes the call
      // fail, which is how the loop ends while it is waiting.
      int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(target_port_);
      // If the target does not answer, this client is dropped and the proxy goes on accepting
      // others.
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      // A connection accepted just as the destructor began is not in the list it has shut down. It
      // is closed here, so no copying thread starts that nothing would wake.
      if (closing_) {
        ::close(client);
        ::close(server);
        return;
      }
      open_.push_back(client);
      open_.push_back(server);
      // Two threads for each connection, one per direction, so that a quiet side does not hold up
      // the other.
      pipes_.emplace_back([this, client, server] { copy(client, server); });
      pipes_.emplace_back([this, client, server] { copy(server, client); });
    }
  }
  // One direction; a chunk read while silent waits until the proxy speaks again.
  void copy(int from, int to) {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0) break;
      {
        std::unique_lock lock(mutex_);
        // The chunk has already been read and is sent once the proxy speaks again, so silence
        // delays data without losing it. Each direction holds at most one chunk; what follows
        // stays in the system's buffers.
        resumed_.wait(lock, [this] { return !silent_ || closing_; });
        if (closing_) break;
      }
      // A write that fails or is cut short ends this direction, because the rest of the stream
      // would no longer fit together. Only the sending side is then shut down, so the other
      // direction can finish.
      if (::write(to, buffer, static_cast<std::size_t>(n)) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  // Guards silent_, closing_ and, while the threads are running, the lists open_ and pipes_.
  std::mutex mutex_;
  std::condition_variable resumed_;
  bool silent_ = false;
  bool closing_ = false;
  // Both descriptors of each connection. They are closed only in the destructor, so the numbers
  // stay valid for the copying threads, even after a connection has ended.
  std::vector<int> open_;
  std::vector<std::jthread> pipes_;
  // Declared last, so it starts after the members it uses have been built.
  std::jthread acceptor_;
};

// Listening TCP sockets this process holds (an SSH tunnel's forwarding listens on loopback).
std::size_t listening_sockets() {
  // The links of open sockets read like socket:[12345]. The first 8 characters are cut off and the
  // closing bracket is left out: of 14 characters, 14 - 9 = 5 remain, the inode 12345.
  std::set<std::string> inodes;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  // The table lists the IPv4 sockets of the whole network namespace, including those of other
  // processes. That is why each line is matched against the inodes found above. Its first line is
  // a heading and is skipped.
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line);
  std::size_t count = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // 0A is the kernel's code for a listening socket. The comparison adds 1 or 0, so connected
    // sockets and those of other processes do not count.
    count += state == "0A" && inodes.count(inode) > 0;
  }
  return count;
}

// An SSH server that stops answering after validation: the cancel ends the run at once; the
// open it abandoned finishes later on its own and closes the tunnel it then holds.
TEST_F(CloneRunTest, ACancelWhileConnectingDoesNotWaitForTheSshServer) {
  TW_REQUIRE_SERVICES("sshd", "SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_AUTH_SOCK",
                      "SSH_KNOWN_HOSTS");
  ::setenv("SSH_AUTH_SOCK", testing::service("SSH_AUTH_SOCK").c_str(), 1);
  const auto source_db = fixture_database(*this, database("tw_run_nsrc", Server::plain));
  const auto destination_db = database("tw_run_ndst", Server::plain);
  // Stands between the profile and the test sshd from the first validation on, so the run later
  // uses the same address that was validated.
  SilentProxy proxy(static_cast<std::uint16_t>(std::stoi(testing::service("SSH_PORT"))));
  ProfileFields fields = add_profile("src", Server::plain, ConnectionType::ssh_tunnel);
  // The profile is stored a second time with the proxy's port and loaded again, so that the plan
  // is made from the stored version.
  fields.ssh->port = proxy.port();
  ASSERT_TRUE(upsert_profile(rig_->store.db(), "src", fields, {}, now_timestamp()).ok());
  auto source = load_profile(rig_->store.db(), "src");
  ASSERT_TRUE(source.ok());
  auto destination = add_profile("dst", Server::plain);
  // The proxy's port is a new address for the host key: trust it as the user would.
  auto first = rig_->plan(*source, source_db, destination, destination_db);
  ASSERT_FALSE(first.ok());
  ASSERT_EQ(first.error().kind, ErrorKind::ssh_unknown_host_key) << first.error().message;
  // The error carries the host, port and fingerprint of the unknown key. These are what the user
  // would be shown, and they are passed on to trust it.
  const auto& key = *first.error().data;
  ASSERT_TRUE(trust_host_key(*rig_->ssh, key["host"].get<std::string>(),
                             key["port"].get<std::uint16_t>(),
                             key["fingerprint"].get<std::string>())
                  .ok());
  auto stored = plan(*source, source_db, destination, destination_db);
  ASSERT_EQ(stored.plan.destination_mode, DestinationMode::create_new);

  // Taken after the successful validation, so listeners that exist by then are part of the
  // starting number and only one left by the abandoned open would add to it.
  const std::size_t listeners = listening_sockets();
  proxy.set_silent(true);
  // With a limit of 300 seconds, the SSH timeout cannot be what ends the run within the 5 seconds
  // allowed below.
  set_settings([](AppSettings& s) { s.ssh_timeout_secs = 300; });
  auto cancelled_at = std::make_shared<std::chrono::steady_clock::time_point>();
  std::jthread canceller;
  rig_->sink->set_hook([&](const ProgressEvent& e) {
    if (e.message != "Connecting to source and destination") return;
    canceller = std::jthread([this, cancelled_at] {
      // Gives the run time to enter the SSH login and get stuck there, so the cancel meets a
      // waiting call and not one that has yet to begin.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      *cancelled_at = std::chrono::steady_clock::now();
      rig_->token.cancel();
    });
  });
  auto outcome = run(stored);
  const auto ended = std::chrono::steady_clock::now();
  canceller = std::jthread();
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().kind, ErrorKind::cancelled) << outcome.status.error().message;
  EXPECT_LT(ended - *cancelled_at, std::chrono::seconds(5));
  // Shows that the cancel came while the source was still being opened; otherwise the test would
  // have measured a later stage.
  EXPECT_FALSE(rig_->sink->logged("Connected to source"));

  // Let the abandoned open finish: it holds the only other reference to the connections.
  proxy.set_silent(false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The run has returned, but the abandoned open still keeps the connections alive. The count
  // falls when it ends, and the limit of 60 seconds turns an open that never ends into a failure.
  while (rig_->connections.use_count() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_LE(rig_->connections.use_count(), 2) << "the abandoned open never finished";
  // A tunnel that the late open completed listens on a local port. The number has to be back at
  // its starting value, or that tunnel was left open with no one to close it.
  EXPECT_EQ(listening_sockets(), listeners);
}

// Bodies that name their own database by name would make the clone read from and write into
// the source; the clone's objects must point at the destination instead.
TEST_F(CloneRunTest, ObjectsNamingTheSourceDatabasePointAtTheDestination) {
  const auto source_db = database("tw_run_esrc", Server::plain);
  const auto destination_db = database("tw_run_edst", Server::plain);
  {
    auto session = admin(Server::plain);
    testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", source_db)});
    // Connecting with the source as default lets the tables be created without a prefix, so the
    // database name stands only in the trigger, the procedure and the view, where the test wants
    // it.
    auto bound = connect_mysql(testing::mariadb_tcp_target(), source_db);
    ASSERT_TRUE(bound.ok());
    // The bodies name the database in two spellings, quoted in the trigger and the view, bare in
    // the procedure. Row 1 is inserted before the trigger exists, so the audit table of the source
    // starts empty and has to stay so.
    testing::run_sql(
        *bound, {"CREATE TABLE t (id INT PRIMARY KEY)", "CREATE TABLE audit (id INT)",
                 "INSERT INTO t VALUES (1)",
                 fmt::format("CREATE TRIGGER t_audit AFTER INSERT ON t FOR EACH ROW "
                             "INSERT INTO `{}`.audit VALUES (NEW.id)",
                             source_db),
                 fmt::format("CREATE PROCEDURE p_count() SELECT COUNT(*) FROM {}.t", source_db),
                 fmt::format("CREATE VIEW v AS SELECT id FROM `{}`.t", source_db)});
  }
  auto stored = plan(add_profile("src", Server::plain), source_db,
                     add_profile("dst", Server::plain), destination_db);
  auto outcome = run(stored);
  ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
  // The dump tool itself drops the view's own-database qualifiers; the trigger and the
  // procedure keep theirs.
  EXPECT_TRUE(rig_->sink->logged("Rewrote 2 references to the source database in 2 objects"))
      << rig_->sink->all_logs();

  auto session = admin(Server::plain);
  // The clone's trigger writes into the clone's table, and nothing reaches the source.
  testing::run_sql(session, {fmt::format("INSERT INTO `{}`.t VALUES (2)", destination_db)});
  // Row 2 fires the clone's trigger once. A trigger that still pointed at the source would leave
  // this count at 0 and raise the one below to 1.
  EXPECT_EQ(*session.query_value(fmt::format("SELECT COUNT(*) FROM `{}`.audit", destination_db)),
            SqlValue("1"));
  EXPECT_EQ(*session.query_value(fmt::format("SELECT COUNT(*) FROM `{}`.audit", source_db)),
            SqlValue("0"));
  // Joins the three bodies into one text for the searches below. CONCAT gives NULL if any part is
  // NULL; the text is then empty and the last expectation, which looks for the destination name,
  // fails.
  auto bodies = session.query_prepared(
      "SELECT CONCAT((SELECT ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE "
      "TRIGGER_SCHEMA = ?), (SELECT ROUTINE_DEFINITION FROM information_schema.ROUTINES WHERE "
      "ROUTINE_SCHEMA = ?), (SELECT VIEW_DEFINITION FROM information_schema.VIEWS WHERE "
      "TABLE_SCHEMA = ?))",
      {destination_db, destination_db, destination_db});
  ASSERT_TRUE(bodies.ok()) << bodies.error().message;
  const std::string text = (*bodies)[0][0].value_or("");
  // The name followed by a closing quote covers the quoted spelling and the name followed by a dot
  // the bare one, so both ways of naming the source are ruled out.
  EXPECT_EQ(text.find(source_db + "`"), std::string::npos) << text;
  EXPECT_EQ(text.find(source_db + "."), std::string::npos) << text;
  EXPECT_NE(text.find(destination_db), std::string::npos) << text;
}

// A source database whose collation the destination server does not know: the new database
// gets the character set alone, and the run says so.
TEST_F(CloneRunTest, AnUnknownSourceCollationFallsBackToTheCharacterSet) {
  // The lower-case server has a collation that the plain server lacks, so here it is the source
  // and the plain server the destination, the other way round from the earlier tests.
  const auto source_db = database("tw_run_lsrc", Server::lower);
  const auto destination_db = database("tw_run_ldst", Server::plain);
  {
    auto lower = admin(Server::lower);
    // Only the database default uses the special collation. The table has one that both servers
    // know, so its own definition can be imported and the test is limited to creating the
    // database.
    testing::run_sql(
        lower,
        {fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_tarnwell_test_ci",
                     source_db),
         fmt::format("CREATE TABLE `{}`.t (id INT PRIMARY KEY, v VARCHAR(10)) "
                     "COLLATE utf8mb4_general_ci",
                     source_db),
         fmt::format("INSERT INTO `{}`.t VALUES (1, 'a'), (2, 'b')", source_db)});
  }
  auto stored = plan(add_profile("src", Server::lower), source_db,
                     add_profile("dst", Server::plain), destination_db);
  ASSERT_EQ(stored.plan.destination_mode, DestinationMode::create_new);
  auto outcome = run(stored);
  ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
  const std::string warning =
      "Collation utf8mb4_tarnwell_test_ci is not supported by the destination; using its "
      "default for utf8mb4";
  const auto logs = rig_->sink->logs();
  // Level and text are both compared, since a fallback logged as ordinary information would be
  // easy to miss.
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const LogEvent& e) {
    return e.level == LogLevel::warn && e.message == warning;
  })) << rig_->sink->all_logs();
  auto session = admin(Server::plain);
  auto schema = session.query_prepared(
      "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
      "WHERE SCHEMA_NAME = ?",
      {destination_db});
  ASSERT_TRUE(schema.ok() && schema->size() == 1u);
  EXPECT_EQ((*schema)[0][0], SqlValue("utf8mb4"));
  // The character set was kept, and the collation is the one that the plain server itself uses by
  // default for utf8mb4.
  EXPECT_EQ((*schema)[0][1], SqlValue("utf8mb4_general_ci"));
  EXPECT_EQ(*session.query_value(fmt::format("SELECT COUNT(*) FROM `{}`.t", destination_db)),
            SqlValue("2"));
}

}  // namespace
}  // namespace tarnwell
