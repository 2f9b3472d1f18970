// What the plan says ahead of a run that would fail late, against the real servers: a source
// with sequences, names that a lower-casing destination folds together or changes, grants that
// a server under ANSI_QUOTES prints in double quotes, and a working root that is not ours. Each
// refusal comes from the plan, before anything is exported or created; the accepted plans run.
#include "models/operation.h"
#include "services/clone/plan_store.h"
#include "services/clone/planner.h"
#include "services/clone/start.h"
#include "services/mysql/mysql_inspector.h"
#include "storage/profiles.h"
#include "util/time.h"

#include "clone_rig.h"
#include "clone_servers_fixture.h"
#include "mysql_fixture.h"
#include "private_mariadb.h"
#include "test_env.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

using Server = testing::CloneServer;
using testing::error_text;
using testing::find_check;
using testing::rows_of;

std::string check_ids(const ClonePlan& plan) {
  std::string ids;
  for (const auto& check : plan.checks) ids += check.id + " ";
  return ids;
}

bool database_exists(MysqlSession& admin, const std::string& db) {
  auto count = admin.query_value(
      fmt::format("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '{}'", db));
  EXPECT_TRUE(count.ok());
  return count.ok() && *count == SqlValue("1");
}

class PlanGuardsTest : public testing::CloneServersFixture {
 public:
  PlanGuardsTest() : CloneServersFixture("tw_pg_") {}

  // Validates as validate_clone does.
  ClonePlan validate(const ConnectionProfile& source, const std::string& source_db,
                     const ConnectionProfile& destination, const std::string& destination_db) {
    auto plan = plan_clone(
        *rig_->engine, CloneRequest{source.id, source_db, destination.id, destination_db, false});
    EXPECT_TRUE(plan.ok()) << plan.error().message;
    return plan.ok() ? std::move(*plan) : ClonePlan{};
  }

  // The plan's check with that id and status, mandatory when failed and not as a warning.
  static const ValidationCheck* expect_check(const ClonePlan& plan, std::string_view id,
                                             CheckStatus status) {
    const ValidationCheck* found = find_check(plan, id);
    if (!found) {
      ADD_FAILURE() << "no " << id << " among " << check_ids(plan);
      return nullptr;
    }
    EXPECT_EQ(found->status, status) << found->message;
    if (status != CheckStatus::passed) EXPECT_EQ(found->mandatory, status == CheckStatus::failed);
    return found;
  }

  // A refused plan is not kept: no clone can start from it, so nothing is exported.
  void expect_refused(const ClonePlan& plan) {
    EXPECT_FALSE(plan.can_proceed);
    auto started = start_clone(rig_->engine, plan.plan_id, std::nullopt);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message,
              "This validation has expired or was already used. Please validate again.");
  }

  // Runs the plan as the planner stored it.
  Status run(const ClonePlan& plan) {
    EXPECT_TRUE(plan.can_proceed) << check_ids(plan);
    auto stored = copy_fresh_plan(rig_->engine->plans, plan.plan_id);
    if (!stored) return std::move(stored).error();
    return rig_->run(*stored).status;
  }
};

// The import refuses CREATE SEQUENCE, so a source with one could only fail after the whole
// export. The sequence is listed first among the tables, and reading it is no problem.
TEST_F(PlanGuardsTest, ASourceWithASequenceCannotProceedAndNamesIt) {
  const auto source_db = source_database(
      "tw_pg_seq", {"CREATE SEQUENCE order_ids",
                    "CREATE TABLE orders (id BIGINT NOT NULL DEFAULT NEXTVAL(order_ids) PRIMARY "
                    "KEY, v INT)",
                    "INSERT INTO orders (v) VALUES (1), (2)"});
  const auto plan = validate(profile("src", Server::plain), source_db,
                             profile("dst", Server::plain), database("tw_pg_seqd"));
  const ValidationCheck* sequences = expect_check(plan, "source_sequences", CheckStatus::failed);
  ASSERT_NE(sequences, nullptr);
  EXPECT_EQ(sequences->message,
            "The source holds the sequence `order_ids`. Sequences cannot be cloned: the import "
            "does not permit CREATE SEQUENCE.");
  EXPECT_EQ(sequences->details, std::vector<std::string>{"order_ids"});
  ASSERT_NE(find_check(plan, "source_readable"), nullptr);
  EXPECT_EQ(find_check(plan, "source_readable")->status, CheckStatus::passed);
  expect_refused(plan);
}

// A destination with lower_case_table_names=1: names that differ only by letter case would
// collide in the import after the database was made, and mixed-case names change.
TEST_F(PlanGuardsTest, NamesThatALowerCaseDestinationFoldsTogetherAreRefused) {
  const auto source_db =
      source_database("tw_pg_clash", {"CREATE TABLE `T` (id INT PRIMARY KEY)",
                                      "CREATE TABLE `t` (id INT)", "CREATE TABLE `orders` (id INT)",
                                      "CREATE VIEW `Orders` AS SELECT id FROM `orders`",
                                      "CREATE TABLE `Customer` (id INT)"});
  const auto destination_db = database("tw_pg_clashd", Server::lower);
  const auto plan = validate(profile("src", Server::plain), source_db,
                             profile("dst", Server::lower), destination_db);
  const ValidationCheck* clash = expect_check(plan, "name_case_clash", CheckStatus::failed);
  ASSERT_NE(clash, nullptr);
  EXPECT_EQ(clash->message,
            "Table and view names that differ only by letter case cannot be cloned onto this "
            "destination, which stores names in lower case: `Orders` and `orders`; `T` and `t`. "
            "Rename them on the source so that no two differ only by letter case.");
  const ValidationCheck* changed = expect_check(plan, "name_case", CheckStatus::warning);
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed->message.find("`Customer` arrives lower-cased on the destination"),
            std::string::npos)
      << changed->message;
  expect_refused(plan);
  auto lower = testing::clone_server_admin(Server::lower);
  EXPECT_FALSE(database_exists(lower, destination_db));
}

TEST_F(PlanGuardsTest, MixedCaseNamesAreWarnedOfAndClone) {
  const auto source_db =
      source_database("tw_pg_mixed", {"CREATE TABLE `Customer` (id INT PRIMARY KEY)",
                                      "INSERT INTO `Customer` VALUES (1), (2)",
                                      "CREATE VIEW `ShowAll` AS SELECT id FROM `Customer`"});
  const auto source = profile("src", Server::plain);

  // A destination that keeps letter case: the plan looks as it always did.
  const auto same_case = validate(source, source_db, source, database("tw_pg_mixp"));
  EXPECT_EQ(find_check(same_case, "name_case"), nullptr) << check_ids(same_case);
  EXPECT_EQ(find_check(same_case, "name_case_clash"), nullptr);
  EXPECT_TRUE(same_case.can_proceed);

  const auto destination_db = database("tw_pg_mixd", Server::lower);
  const auto plan = validate(source, source_db, profile("dst", Server::lower), destination_db);
  const ValidationCheck* changed = expect_check(plan, "name_case", CheckStatus::warning);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->message,
            "The table and view names `Customer`, `ShowAll` arrive lower-cased on the "
            "destination, which stores names in lower case.");
  EXPECT_EQ(changed->details,
            (std::vector<std::string>{"`Customer` → `customer`", "`ShowAll` → `showall`"}));
  EXPECT_EQ(find_check(plan, "name_case_clash"), nullptr);
  ASSERT_TRUE(plan.can_proceed) << check_ids(plan);

  Status outcome = run(plan);
  ASSERT_TRUE(outcome.ok()) << error_text(outcome) << rig_->sink->all_logs();
  auto lower = testing::clone_server_admin(Server::lower);
  EXPECT_EQ(rows_of(lower, fmt::format("SELECT id FROM `{}`.customer ORDER BY id", destination_db)),
            (std::vector<std::string>{"1|", "2|"}));
  EXPECT_EQ(rows_of(lower, fmt::format("SELECT COUNT(*) FROM `{}`.showall", destination_db)),
            std::vector<std::string>{"2|"});
}

// A server whose global sql_mode has ANSI_QUOTES prints grants with double-quoted names; an
// account with ALL on a wildcard database, and nothing else, may clone into it.
TEST_F(PlanGuardsTest, GrantsPrintedUnderAnsiQuotesAreRead) {
  testing::PrivateMariadb server("tw_pgadm_" + std::to_string(::getpid()),
                                 {"--sql-mode=ANSI_QUOTES"});
  ASSERT_TRUE(server.running()) << server.failure();
  auto admin = connect_mysql(server.target());
  ASSERT_TRUE(admin.ok()) << admin.error().message;
  const std::string limited = "tw_pglim_" + std::to_string(::getpid());
  testing::run_sql(*admin, {fmt::format("CREATE USER '{}'@'127.0.0.1'", limited),
                            fmt::format("GRANT ALL ON `fdst\\_%`.* TO '{}'@'127.0.0.1'", limited)});
  const auto destination = private_profile("dst", server, limited);
  {
    MysqlTarget target = server.target();
    target.user = limited;
    auto session = connect_mysql(target);
    ASSERT_TRUE(session.ok()) << session.error().message;
    EXPECT_EQ(rows_of(*session, "SHOW GRANTS"),
              (std::vector<std::string>{
                  fmt::format("GRANT USAGE ON *.* TO \"{}\"@\"127.0.0.1\"|", limited),
                  fmt::format("GRANT ALL PRIVILEGES ON \"fdst\\_%\".* TO \"{}\"@\"127.0.0.1\"|",
                              limited)}));
  }
  const auto source_db =
      source_database("tw_pg_ansi", {"CREATE TABLE items (id INT PRIMARY KEY, label TEXT)",
                                     "INSERT INTO items VALUES (1, 'one'), (2, 'two')",
                                     "CREATE VIEW labels AS SELECT label FROM items"});
  const std::string destination_db = "fdst_" + std::to_string(::getpid());

  const auto plan = validate(profile("src", Server::plain), source_db, destination, destination_db);
  ASSERT_NE(expect_check(plan, "dest_privileges", CheckStatus::passed), nullptr);
  ASSERT_TRUE(plan.can_proceed) << check_ids(plan);

  Status outcome = run(plan);
  ASSERT_TRUE(outcome.ok()) << error_text(outcome) << rig_->sink->all_logs();
  EXPECT_EQ(
      rows_of(*admin, fmt::format("SELECT id, label FROM `{}`.items ORDER BY id", destination_db)),
      (std::vector<std::string>{"1|one|", "2|two|"}));
}

// Another local user made the working root first in a shared sticky TMPDIR: every run would
// refuse it at its start, so the plan does, naming the folder and why.
TEST_F(PlanGuardsTest, AWorkingRootThatIsNotOursIsRefused) {
  testing::TmpdirGuard guard;
  testing::TempDir tmp;
  const std::string shared = tmp.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ::setenv("TMPDIR", shared.c_str(), 1);
  const std::string root = shared + "/tarnwell";
  const std::string elsewhere = tmp.file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);

  const auto source_db = source_database("tw_pg_root", {"CREATE TABLE t (id INT PRIMARY KEY)"});
  const auto source = profile("src", Server::plain);
  const auto destination_db = database("tw_pg_rootd");
  const bool root_user = ::geteuid() == 0;

  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string why;
  };
  std::vector<Case> cases = {
      {"a link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), root.c_str()), 0); },
       "is a symbolic link"},
  };
  if (root_user) {
    cases.push_back({"another user's link",
                     [&] {
                       ASSERT_EQ(::symlink(elsewhere.c_str(), root.c_str()), 0);
                       ASSERT_EQ(::lchown(root.c_str(), 65534, 65534), 0);
                     },
                     "is a symbolic link"});
    cases.push_back({"another user's folder",
                     [&] {
                       ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
                       ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
                     },
                     "is not owned by the current user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const auto plan = validate(source, source_db, source, destination_db);
    const ValidationCheck* work = expect_check(plan, "work_dir", CheckStatus::failed);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->message, fmt::format("Could not create {0}: {0} {1}. Choose an export folder "
                                         "of your own in Settings.",
                                         root, c.why));
    expect_refused(plan);
    std::error_code ec;
    fs::remove(root, ec);
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Nothing there yet: the plan passes as before and makes nothing.
  const auto clean = validate(source, source_db, source, destination_db);
  EXPECT_EQ(find_check(clean, "work_dir"), nullptr) << check_ids(clean);
  EXPECT_TRUE(clean.can_proceed) << check_ids(clean);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
}

// Objects the import policy refuses are refused by the plan, each named with the policy's own
// reason; the run confirms the policy refuses each one. Tables that only look alike (MyISAM,
// partitions without directories, programs under other modes) clone as before.
TEST_F(PlanGuardsTest, ObjectsTheImportRefusesAreNamedByThePlan) {
  testing::TempDir elsewhere;
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0777), 0);
  const std::string dir = elsewhere.path();
  const auto source = profile("src", Server::plain);
  const auto lower_source = profile("lower", Server::lower);
  struct Case {
    std::string name;
    std::vector<std::string> sql;
    std::vector<std::string> named;  // the check's items; empty when nothing is refused
    Server from = Server::plain;
  };
  std::vector<Case> cases = {
      {"a MERGE table",
       {"CREATE TABLE p1 (id INT) ENGINE=MyISAM", "CREATE TABLE p2 (id INT) ENGINE=MyISAM",
        "CREATE TABLE `all``parts` (id INT) ENGINE=MERGE UNION=(p1, p2) INSERT_METHOD=LAST"},
       {"table `all``parts` (MERGE tables are not permitted during import)"}},
      {"DATA and INDEX DIRECTORY",
       {fmt::format("CREATE TABLE far (id INT) ENGINE=MyISAM DATA DIRECTORY='{0}' INDEX "
                    "DIRECTORY='{0}'",
                    dir)},
       {"table `far` (DATA/INDEX DIRECTORY table options are not permitted during import)"}},
      {"INDEX DIRECTORY alone",
       {fmt::format("CREATE TABLE far_index (id INT, KEY (id)) ENGINE=MyISAM INDEX DIRECTORY='{}'",
                    dir)},
       {"table `far_index` (DATA/INDEX DIRECTORY table options are not permitted during import)"}},
      {"a partition's DATA DIRECTORY",
       {fmt::format("CREATE TABLE parts (id INT) ENGINE=InnoDB PARTITION BY RANGE (id) (PARTITION "
                    "p0 VALUES LESS THAN (10) DATA DIRECTORY='{}', PARTITION p1 VALUES LESS THAN "
                    "MAXVALUE)",
                    dir)},
       {"table `parts` (DATA/INDEX DIRECTORY table options are not permitted during import)"}},
      {"a procedure made under ORACLE",
       {"SET sql_mode='ORACLE'", "CREATE PROCEDURE `or``acle` AS BEGIN NULL; END",
        "SET sql_mode=DEFAULT"},
       {"procedure `or``acle` (sql_mode ORACLE is not permitted during import)"}},
      {"a trigger made under ORACLE",
       {"CREATE TABLE t (id INT)", "SET sql_mode='ORACLE'",
        "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN NULL; END",
        "SET sql_mode=DEFAULT"},
       {"trigger `tr` (sql_mode ORACLE is not permitted during import)"}},
      {"an event made under ORACLE",
       {"SET sql_mode='ORACLE'", "CREATE EVENT ev ON SCHEDULE EVERY 1 DAY DO BEGIN NULL; END",
        "SET sql_mode=DEFAULT"},
       {"event `ev` (sql_mode ORACLE is not permitted during import)"}},
      {"an InnoDB table with DATA DIRECTORY",
       {fmt::format("CREATE TABLE far_inno (id INT) ENGINE=InnoDB DATA DIRECTORY='{}'", dir)},
       {"table `far_inno` (DATA/INDEX DIRECTORY table options are not permitted during import)"}},
      {"an InnoDB table with a CONNECTION",
       {"CREATE TABLE ci (a INT) ENGINE=InnoDB CONNECTION='mysql://u:p@h/db/t'"},
       {"table `ci` (tables with a CONNECTION option (federated) are not permitted)"}},
      {"a package and its body made under ORACLE",
       {"SET sql_mode='ORACLE'", "CREATE PACKAGE pk AS PROCEDURE p1; END",
        "CREATE PACKAGE BODY pk AS PROCEDURE p1 AS BEGIN NULL; END; END", "SET sql_mode=DEFAULT"},
       {"package `pk` (sql_mode ORACLE is not permitted during import)",
        "package body `pk` (sql_mode ORACLE is not permitted during import)"}},
      {"a trigger naming its table in another letter case on a server that folds names",
       {"CREATE TABLE Orders (id INT)",
        "CREATE TRIGGER tr BEFORE INSERT ON Orders FOR EACH ROW SET NEW.id = 1"},
       {"trigger `tr` (trigger on table `Orders` that was not created by this import)"},
       Server::lower},
      {"look-alikes",
       {"CREATE TABLE mine (id INT PRIMARY KEY) ENGINE=MyISAM", "INSERT INTO mine VALUES (1)",
        "CREATE TABLE split (id INT) ENGINE=InnoDB PARTITION BY HASH (id) PARTITIONS 2",
        "INSERT INTO split VALUES (1), (2)", "SET sql_mode='ANSI'",
        "CREATE PROCEDURE ansi_proc() SELECT 1", "SET sql_mode=DEFAULT"},
       {}},
  };
  // Character sets whose bytes can hide a quote or a backslash, which the import refuses.
  for (const std::string charset : {"gbk", "big5", "sjis", "cp932", "ujis"}) {
    cases.push_back({"programs made over " + charset,
                     {"SET NAMES " + charset, "CREATE PROCEDURE made_over() SELECT 1",
                      "CREATE VIEW seen_over AS SELECT 1 AS one", "SET NAMES utf8mb4"},
                     {fmt::format("procedure `made_over` (character set `{}` is not permitted "
                                  "during import)",
                                  charset),
                      fmt::format("view `seen_over` (character set `{}` is not permitted during "
                                  "import)",
                                  charset)}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source_db = source_database("tw_pg_pol", c.sql, c.from);
    const auto& from = c.from == Server::plain ? source : lower_source;
    const auto destination_db = database("tw_pg_pold");
    const auto plan = validate(from, source_db, source, destination_db);
    if (c.named.empty()) {
      EXPECT_EQ(find_check(plan, "source_import_policy"), nullptr) << check_ids(plan);
      Status outcome = run(plan);
      EXPECT_TRUE(outcome.ok()) << error_text(outcome) << rig_->sink->all_logs();
      continue;
    }
    const ValidationCheck* refused =
        expect_check(plan, "source_import_policy", CheckStatus::failed);
    if (refused == nullptr) continue;  // reported; the other cases still run
    EXPECT_EQ(refused->message,
              fmt::format("The import would refuse the source's {}. Change or remove them on the "
                          "source before cloning.",
                          fmt::join(c.named, "; ")));
    EXPECT_EQ(refused->details, c.named);
    expect_refused(plan);

    // Past the plan, the policy refuses the same object after the whole export.
    auto unchecked = rig_->plan(from, source_db, source, destination_db);
    ASSERT_TRUE(unchecked.ok()) << unchecked.error().message;
    Status outcome = rig_->run(*unchecked).status;
    ASSERT_FALSE(outcome.ok());
    const std::string reason = c.named.front().substr(c.named.front().find('(') + 1);
    EXPECT_NE(outcome.error().message.find(reason.substr(0, reason.size() - 1)), std::string::npos)
        << outcome.error().message;
    auto admin = testing::clone_server_admin(Server::plain);
    EXPECT_FALSE(database_exists(admin, destination_db));
  }
}

// A destination that writes a binary log with log_bin_trust_function_creators off. Only this
// test changes that setting, and it puts it back.
class BinaryLogPlanTest : public PlanGuardsTest {
 public:
  const std::string kNoSuper = "tw_pgns_" + std::to_string(::getpid());

  void SetUp() override {
    PlanGuardsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TW_REQUIRE_SERVICES("the binary-logging MariaDB", "MARIADB_BINLOG_PORT",
                        "MARIADB_BINLOG_SOCKET");
    auto admin = testing::clone_server_admin(Server::binlog);
    testing::create_full_account(admin, kUser);
    testing::create_full_account(admin, kNoSuper);
    for (std::string_view host : {"127.0.0.1", "localhost"}) {
      testing::run_sql(admin, {fmt::format("REVOKE SUPER ON *.* FROM '{}'@'{}'", kNoSuper, host)});
    }
    binlog_ready_ = true;
  }

  void TearDown() override {
    if (binlog_ready_) {
      auto admin = testing::clone_server_admin(Server::binlog);
      if (admin.is_open()) {
        (void)admin.execute("SET GLOBAL log_bin_trust_function_creators = 0");
        for (const auto& name : binlog_databases_) {
          (void)admin.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", name));
        }
        testing::drop_account(admin, kUser);
        testing::drop_account(admin, kNoSuper);
      }
    }
    PlanGuardsTest::TearDown();
  }

  std::string binlog_database(std::string_view prefix) {
    static std::atomic<int> counter{0};
    std::string name = fmt::format("{}_{}_{}", prefix, ::getpid(), counter++);
    binlog_databases_.push_back(name);
    return name;
  }

  // A session of user on the binary-logging server, bound to the database if one is given.
  MysqlSession binlog_session(const std::string& user, const std::optional<std::string>& db) {
    MysqlTarget target = testing::clone_server_target(Server::binlog);
    target.user = user;
    target.password.reset();
    auto session = connect_mysql(target, db);
    EXPECT_TRUE(session.ok()) << session.error().message;
    return session.ok() ? std::move(*session) : MysqlSession(nullptr);
  }

  bool binlog_ready_ = false;
  std::vector<std::string> binlog_databases_;
};

TEST_F(BinaryLogPlanTest, TriggersAndFunctionsAreJudgedAsTheServerJudgesThem) {
  auto admin = testing::clone_server_admin(Server::binlog);
  EXPECT_EQ(rows_of(admin, "SELECT @@log_bin, @@log_bin_trust_function_creators"),
            std::vector<std::string>{"1|0|"});
  const std::vector<std::string> safe = {
      "CREATE TABLE t (id INT PRIMARY KEY, v INT)",
      "INSERT INTO t VALUES (1, 1)",
      "CREATE TRIGGER `tr``x` BEFORE INSERT ON t FOR EACH ROW SET NEW.v = NEW.v + 1",
      "CREATE FUNCTION f_safe(x INT) RETURNS INT DETERMINISTIC RETURN x * 2",
      "CREATE FUNCTION f_reads() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM t)",
      "CREATE FUNCTION f_nosql() RETURNS INT NO SQL RETURN 1",
      "CREATE PROCEDURE p() SELECT 1",
      "CREATE VIEW v AS SELECT id FROM t",
      "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO SELECT 1"};
  const std::vector<std::string> unsafe = {"CREATE FUNCTION f_any() RETURNS INT RETURN 1",
                                           "CREATE FUNCTION f_mod() RETURNS INT MODIFIES SQL DATA "
                                           "RETURN 1"};
  std::vector<std::string> all = safe;
  all.insert(all.end(), unsafe.begin(), unsafe.end());
  const auto mixed_db = source_database("tw_pg_binm", all);
  const auto safe_db = source_database("tw_pg_bins", safe);
  const auto source = profile("src", Server::plain);
  const auto super =
      rig_->add_profile("dst-super", Server::binlog, ConnectionType::direct_tcp, kUser);
  const auto no_super =
      rig_->add_profile("dst-nosuper", Server::binlog, ConnectionType::direct_tcp, kNoSuper);
  const std::string kPrefix =
      "The destination writes a binary log and does not trust function creators "
      "(log_bin_trust_function_creators is off), so it refuses ";
  const std::string kUnsafe =
      "the functions `f_any`, `f_mod` from any account, as they are declared neither "
      "DETERMINISTIC, NO SQL nor READS SQL DATA";
  const std::string kAllow =
      ". Setting log_bin_trust_function_creators=1 on the destination allows them, as does ";

  // The server's own verdicts, as each account meets them. The account without SUPER holds every
  // other privilege, BINLOG ADMIN among them.
  {
    auto session = binlog_session(kNoSuper, std::nullopt);
    const auto grants = rows_of(session, "SHOW GRANTS");
    ASSERT_FALSE(grants.empty());
    EXPECT_NE(grants.front().find("BINLOG ADMIN"), std::string::npos) << grants.front();
    EXPECT_EQ(grants.front().find("SUPER"), std::string::npos) << grants.front();
  }
  const auto probe_db = binlog_database("tw_pg_binp");
  testing::run_sql(admin, {fmt::format("CREATE DATABASE `{}`", probe_db),
                           fmt::format("CREATE TABLE `{}`.t (id INT)", probe_db)});
  struct Probe {
    std::string user;
    std::string sql;
    std::string error;  // empty: accepted
  };
  const std::vector<Probe> probes = {
      {kNoSuper, "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.id = 1", "1419"},
      {kNoSuper, "CREATE FUNCTION f1() RETURNS INT DETERMINISTIC RETURN 1", "1419"},
      {kNoSuper, "CREATE FUNCTION f2() RETURNS INT RETURN 1", "1418"},
      {kNoSuper, "CREATE PROCEDURE p1() SELECT 1", ""},
      {kNoSuper, "CREATE EVENT e1 ON SCHEDULE EVERY 1 DAY DO SELECT 1", ""},
      {kNoSuper, "CREATE VIEW v1 AS SELECT id FROM t", ""},
      {kUser, "CREATE FUNCTION f3() RETURNS INT RETURN 1", "1418"},
      {kUser, "CREATE FUNCTION f4() RETURNS INT MODIFIES SQL DATA RETURN 1", "1418"},
      {kUser, "CREATE FUNCTION f5() RETURNS INT READS SQL DATA RETURN 1", ""},
      {kUser, "CREATE TRIGGER tr2 BEFORE INSERT ON t FOR EACH ROW SET NEW.id = 2", ""},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.sql);
    auto session = binlog_session(probe.user, probe_db);
    Status created = session.execute(probe.sql);
    if (probe.error.empty()) {
      EXPECT_TRUE(created.ok()) << created.error().message;
    } else {
      ASSERT_FALSE(created.ok());
      EXPECT_EQ(created.error().message.rfind("MySQL error " + probe.error + " ", 0), 0u)
          << created.error().message;
    }
  }

  // The plan says the same before anything is exported or created.
  struct Plan {
    std::string name;
    const ConnectionProfile* destination;
    std::string source_db;
    std::string refusal;  // empty: the clone completes
  };
  const std::vector<Plan> plans = {
      {"no SUPER", &no_super, mixed_db,
       kPrefix +
           "the functions `f_any`, `f_mod`, `f_nosql`, `f_reads`, `f_safe` and the trigger "
           "`tr``x` from this account, which lacks the SUPER privilege, and " +
           kUnsafe + kAllow +
           "granting this account SUPER together with declaring those functions DETERMINISTIC, "
           "NO SQL or READS SQL DATA on the source."},
      {"SUPER", &super, mixed_db,
       kPrefix + kUnsafe + kAllow +
           "declaring those functions DETERMINISTIC, NO SQL or READS SQL DATA on the source."},
      {"no SUPER, safe functions", &no_super, safe_db,
       kPrefix +
           "the functions `f_nosql`, `f_reads`, `f_safe` and the trigger `tr``x` from this "
           "account, which lacks the SUPER privilege" +
           kAllow + "granting this account SUPER."},
      {"SUPER, safe functions", &super, safe_db, ""},
  };
  auto expect_plan = [&](const Plan& p) {
    SCOPED_TRACE(p.name);
    const auto destination_db = binlog_database("tw_pg_bind");
    const auto plan = validate(source, p.source_db, *p.destination, destination_db);
    if (!p.refusal.empty()) {
      const ValidationCheck* binlog = expect_check(plan, "dest_binary_log", CheckStatus::failed);
      ASSERT_NE(binlog, nullptr);
      EXPECT_EQ(binlog->message, p.refusal);
      expect_refused(plan);
      return;
    }
    EXPECT_EQ(find_check(plan, "dest_binary_log"), nullptr) << check_ids(plan);
    Status outcome = run(plan);
    ASSERT_TRUE(outcome.ok()) << error_text(outcome) << rig_->sink->all_logs();
    EXPECT_EQ(rows_of(admin, fmt::format("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE "
                                         "ROUTINE_SCHEMA = '{}'",
                                         destination_db)),
              std::vector<std::string>{p.source_db == mixed_db ? "6|" : "4|"});
    testing::run_sql(admin, {fmt::format("INSERT INTO `{}`.t VALUES (2, 10)", destination_db)});
    EXPECT_EQ(rows_of(admin, fmt::format("SELECT v FROM `{}`.t WHERE id = 2", destination_db)),
              std::vector<std::string>{"11|"});
  };
  for (const auto& p : plans) expect_plan(p);

  const ValidationCheck* detail_check = nullptr;
  const auto detailed = validate(source, mixed_db, no_super, binlog_database("tw_pg_bind"));
  detail_check = find_check(detailed, "dest_binary_log");
  ASSERT_NE(detail_check, nullptr);
  EXPECT_EQ(detail_check->details,
            (std::vector<std::string>{
                "function `f_any`: declared neither DETERMINISTIC, NO SQL nor READS SQL DATA",
                "function `f_any`: needs the SUPER privilege",
                "function `f_mod`: declared neither DETERMINISTIC, NO SQL nor READS SQL DATA",
                "function `f_mod`: needs the SUPER privilege",
                "function `f_nosql`: needs the SUPER privilege",
                "function `f_reads`: needs the SUPER privilege",
                "function `f_safe`: needs the SUPER privilege",
                "trigger `tr``x`: needs the SUPER privilege"}));

  // A server that trusts function creators takes everything from any account.
  testing::run_sql(admin, {"SET GLOBAL log_bin_trust_function_creators = 1"});
  expect_plan({"trusted, no SUPER", &no_super, mixed_db, ""});
  testing::run_sql(admin, {"SET GLOBAL log_bin_trust_function_creators = 0"});

  // Without the binary log nothing changes.
  const auto plain = validate(source, mixed_db, source, database("tw_pg_binx"));
  EXPECT_EQ(find_check(plain, "dest_binary_log"), nullptr) << check_ids(plain);
  EXPECT_TRUE(plain.can_proceed) << check_ids(plain);
}

// The settings are read again by the run: turned off between validation and the run, the clone
// stops before the destination is created, where the server would refuse the trigger only after
// the tables were filled.
TEST_F(BinaryLogPlanTest, SettingsTurnedOffAfterValidationStopTheRunBeforeAnythingIsCreated) {
  auto admin = testing::clone_server_admin(Server::binlog);
  const auto source_db = source_database(
      "tw_pg_binr", {"CREATE TABLE t (id INT PRIMARY KEY, v INT)", "INSERT INTO t VALUES (1, 1)",
                     "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.v = NEW.v + 1"});
  const auto no_super =
      rig_->add_profile("dst-nosuper", Server::binlog, ConnectionType::direct_tcp, kNoSuper);
  testing::run_sql(admin, {"SET GLOBAL log_bin_trust_function_creators = 1"});
  const auto destination_db = binlog_database("tw_pg_binrd");
  const auto plan = validate(profile("src", Server::plain), source_db, no_super, destination_db);
  EXPECT_EQ(find_check(plan, "dest_binary_log"), nullptr) << check_ids(plan);
  ASSERT_TRUE(plan.can_proceed) << check_ids(plan);
  testing::run_sql(admin, {"SET GLOBAL log_bin_trust_function_creators = 0"});

  Status outcome = run(plan);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, ErrorKind::safety) << outcome.error().message;
  EXPECT_EQ(outcome.error().message.rfind(
                "The destination's binary-log settings changed since validation. The destination "
                "writes a binary log and does not trust function creators",
                0),
            0u)
      << outcome.error().message;
  EXPECT_FALSE(database_exists(admin, destination_db));
}

}  // namespace
}  // namespace tarnwell
