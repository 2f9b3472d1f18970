// Clones through tarnwell-harness that stop part-way: a cancel, a signal asking the harness to
// end, or the harness killed with SIGKILL and started again on its data folder. Each run is held at
// a real point of its stage by a table lock of another session, the way a busy server holds it: the
// dump tool waiting to read a locked source table (exporting), or the import waiting to create a
// view over a locked table of a third database after every table was imported (importing).
#include "clone_harness.h"
#include "harness_client.h"
#include "interrupted_summaries.h"
#include "mysql_fixture.h"
#include "operation_rows.h"
#include "test_env.h"
#include "util/uuid.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::steady_clock;

bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto deadline = steady_clock::now() + timeout;
  while (!condition()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Live processes (not zombies) whose command line mentions text.
std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(text) == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Watches one process that is not ours to wait for, from before anything can end it.
class ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessWatch() {
    if (fd_ >= 0) close(fd_);
  }
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  // True once the process has ended (a zombie has ended).
  bool ends_within(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_;
};

// The dump tool's option files directly in folder.
std::vector<fs::path> option_files(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("client-") && name.ends_with(".cnf")) found.push_back(entry.path());
  }
  return found;
}

bool database_exists(MysqlSession& session, const std::string& name) {
  auto found = session.query_prepared(
      "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {name});
  return found.ok() && (*found)[0][0] == SqlValue("1");
}

// Where the run is held.
enum class Hold { exporting, importing };

class CloneInterruptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_MARIADB();
    TW_REQUIRE_SERVICES("the lower-case MariaDB", "MARIADB_LOWER_PORT", "MARIADB_LOWER_SOCKET");
    home_.emplace("tw_clone_i_");
    home_->add_profile("p-direct", CloneServer::plain);
    home_->add_profile("p-local", CloneServer::plain, ConnectionType::local);
    store_ = home_->store();
    ASSERT_NE(store_, nullptr);
  }

  void TearDown() override {
    if (!home_) return;
    holder_.reset();
    auto admin = admin_session();
    for (const auto& name : destinations_) {
      (void)admin.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", name));
    }
  }

  std::string destination(const std::string& source) {
    destinations_.push_back(source + "_copy");
    return destinations_.back();
  }

  // A source with rows and a view over a table of a third database; the lock
  // session takes the lock that holds the run where `hold` says.
  void prepare(Hold hold, const std::string& source, const std::string& third) {
    auto admin = admin_session();
    run_sql(
        admin,
        {fmt::format("CREATE TABLE `{}`.x (id INT PRIMARY KEY)", third),
         fmt::format("CREATE TABLE `{}`.held (id INT PRIMARY KEY, v VARCHAR(20))", source),
         fmt::format("INSERT INTO `{0}`.held SELECT seq, 'row' FROM `{0}`.seq_1_to_500", source),
         fmt::format("CREATE TABLE `{}`.other (id INT PRIMARY KEY)", source),
         fmt::format("INSERT INTO `{}`.other VALUES (1), (2)", source),
         fmt::format("CREATE VIEW `{}`.outside AS SELECT id FROM `{}`.x", source, third)});
    hold_ = hold;
    hold_table_ =
        hold == Hold::exporting ? fmt::format("`{}`.held", source) : fmt::format("`{}`.x", third);
  }

  // Taken after validation, which reads the locked table's definition.
  void lock() {
    holder_.emplace(admin_session());
    run_sql(*holder_, {fmt::format("LOCK TABLES {} WRITE", hold_table_)});
  }

  // The server thread of the held statement, once it waits for the lock.
  std::optional<std::string> held_statement() {
    auto admin = admin_session();
    auto rows = admin.query_prepared(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = ? AND STATE = 'Waiting for "
        "table metadata lock' AND INFO LIKE ?",
        {home_->user, hold_ == Hold::exporting ? "SELECT %held%" : "%outside%"});
    if (!rows.ok() || rows->empty()) return std::nullopt;
    return (*rows)[0][0];
  }

  // Starts the clone and waits until it is held: stage stored, statement waiting.
  std::string start_held(HarnessProcess& harness, const std::string& source,
                         const std::string& destination_profile,
                         const std::string& destination_db) {
    json plan = validated_plan(
        harness, clone_request("p-direct", source, destination_profile, destination_db));
    if (plan.is_null()) return {};
    lock();
    json started = harness.call("start_clone", {{"planId", plan["planId"]}});
    EXPECT_TRUE(started["ok"].get<bool>()) << started.dump();
    if (!started["ok"].get<bool>()) return {};
    const std::string id = started["value"];
    const std::string stage = hold_ == Hold::exporting ? "exporting" : "importing";
    // The dump tool's id reaches the row after the tool has started, so the tool can wait for
    // the lock before the row names it.
    EXPECT_TRUE(eventually([&] {
      return column_text(*store_, id, "stage") == stage && held_statement().has_value() &&
             (hold_ != Hold::exporting || column_text(*store_, id, "child_pid") != "NULL");
    })) << "never held in "
        << stage << "; stage " << column_text(*store_, id, "stage") << "\n"
        << harness.error_output();
    return id;
  }

  void release() { holder_.reset(); }
  struct Releaser {
    CloneInterruptionTest& test;
    ~Releaser() { test.release(); }
  };

  std::optional<HarnessCloneHome> home_;
  std::shared_ptr<Database> store_;
  std::optional<MysqlSession> holder_;
  Hold hold_ = Hold::exporting;
  std::string hold_table_;
  std::vector<std::string> destinations_;
};

// The harness dies with the run held, and its dump tool with it; its next start marks the
// operation interrupted and removes the working folder.
TEST_F(CloneInterruptionTest, AKilledHarnessLeavesAnInterruptedOperationAtItsNextStart) {
  struct Case {
    Hold hold;
    std::string destination_profile;
    bool remote;
    const char* summary;
    bool partial;
  };
  for (const Case& c : {Case{Hold::exporting, "p-direct", true, kUnchanged, false},
                        Case{Hold::importing, "p-local", false, kLocalPartial, true}}) {
    SCOPED_TRACE(c.hold == Hold::exporting ? "exporting" : "importing");
    ScratchDatabase source("tw_clone_ik");
    ScratchDatabase third("tw_clone_ikx");
    prepare(c.hold, source.name(), third.name());
    // Before the databases are dropped: a held lock would hold their DROP.
    Releaser releaser{*this};
    const std::string destination_db = destination(source.name());

    std::string id;
    std::string work_dir;
    std::vector<pid_t> dump_tools;
    {
      HarnessProcess harness(home_->env());
      id = start_held(harness, source.name(), c.destination_profile, destination_db);
      ASSERT_FALSE(id.empty());
      work_dir = column_text(*store_, id, "work_dir");
      ASSERT_TRUE(fs::is_directory(work_dir)) << work_dir;
      dump_tools = processes_mentioning(work_dir);
      // Only the exporting run has a dump tool.
      ASSERT_EQ(dump_tools.size(), c.hold == Hold::exporting ? 1u : 0u);
      std::optional<ProcessWatch> tool;
      if (!dump_tools.empty()) {
        EXPECT_EQ(column_text(*store_, id, "child_pid"), std::to_string(dump_tools[0]));
        tool.emplace(dump_tools[0]);
      }
      harness.signal(SIGKILL);
      harness.finish();
      if (tool) {
        EXPECT_TRUE(tool->ends_within(std::chrono::seconds(30)))
            << "the dump tool outlived the harness";
      }
    }

    HarnessProcess restarted(home_->env());
    json detail = restarted.call("get_operation", {{"operationId", id}});
    ASSERT_TRUE(detail["ok"].get<bool>()) << detail.dump();
    const json& operation = detail["value"]["operation"];
    EXPECT_EQ(operation["status"], "interrupted");
    EXPECT_EQ(operation["stage"], c.hold == Hold::exporting ? "exporting" : "importing");
    EXPECT_EQ(operation["destinationIsRemote"], c.remote);
    EXPECT_EQ(operation["errorSummary"], c.summary);
    EXPECT_EQ(operation["partialImport"], c.partial);
    EXPECT_TRUE(operation["completedAt"].is_string());
    EXPECT_EQ(detail["value"]["logs"].back()["level"], "error");
    EXPECT_EQ(detail["value"]["logs"].back()["message"], c.summary);
    EXPECT_EQ(column_text(*store_, id, "child_pid"), "NULL");
    EXPECT_FALSE(fs::exists(work_dir));
    EXPECT_TRUE(eventually([&] { return processes_mentioning(work_dir).empty(); },
                           std::chrono::seconds(10)));
    EXPECT_EQ(restarted.finish(), 0);
    const std::string log = restarted.error_output();
    EXPECT_NE(log.find("marked 1 interrupted operation"), std::string::npos) << log;
    EXPECT_EQ(log.find("killed orphaned"), std::string::npos) << log;

    release();
    auto admin = admin_session();
    EXPECT_EQ(database_exists(admin, destination_db), c.hold == Hold::importing);
  }
}

// With clean-up off, the export folder is moved while a run is held in its export and the
// harness is killed: the next start wipes the dump tool's option file where the run wrote it,
// not only under the folder the settings name now.
TEST_F(CloneInterruptionTest, AKilledRunLeavesNoOptionFileAfterItsExportFolderMoved) {
  ScratchDatabase source("tw_clone_im");
  ScratchDatabase third("tw_clone_imx");
  prepare(Hold::exporting, source.name(), third.name());
  Releaser releaser{*this};
  const fs::path first = fs::path(home_->home.path()) / "exports-first";
  const fs::path second = fs::path(home_->home.path()) / "exports-second";
  for (const fs::path& folder : {first, second}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
  }

  std::string id;
  fs::path work_dir;
  {
    HarnessProcess harness(home_->env());
    json settings = harness.call("get_settings")["value"];
    settings["autoCleanupTempFiles"] = false;
    settings["exportDir"] = first.string();
    ASSERT_EQ(harness.call("update_settings", {{"settings", settings}})["ok"], true);
    id = start_held(harness, source.name(), "p-direct", destination(source.name()));
    ASSERT_FALSE(id.empty());
    work_dir = column_text(*store_, id, "work_dir");
    ASSERT_EQ(work_dir, first / "tarnwell-work" / id);
    ASSERT_EQ(option_files(work_dir).size(), 1u) << "the held run has no option file";
    settings["exportDir"] = second.string();
    ASSERT_EQ(harness.call("update_settings", {{"settings", settings}})["ok"], true);
    harness.signal(SIGKILL);
    harness.finish();
  }
  const fs::path option_file = option_files(work_dir).at(0);

  HarnessProcess restarted(home_->env());
  json detail = restarted.call("get_operation", {{"operationId", id}});
  ASSERT_TRUE(detail["ok"].get<bool>()) << detail.dump();
  EXPECT_EQ(detail["value"]["operation"]["status"], "interrupted");
  EXPECT_FALSE(fs::exists(option_file)) << option_file;
  EXPECT_TRUE(option_files(work_dir).empty());
  EXPECT_TRUE(fs::exists(work_dir)) << "clean-up is off, so the export stays";
  EXPECT_EQ(restarted.finish(), 0);
  EXPECT_NE(restarted.error_output().find("Removed a stale credentials file"), std::string::npos)
      << restarted.error_output();
}

// Another data folder shares the working root of a run held in its export, through the same
// TMPDIR or the same export folder. Its start-up wipes what a crash left in that root, but the
// running operation's folder and option file stay.
TEST_F(CloneInterruptionTest, AnotherDataFoldersStartUpLeavesARunningOperationsFolderAlone) {
  const fs::path shared_exports = fs::path(home_->home.path()) / "shared-exports";
  fs::create_directories(shared_exports);
  fs::permissions(shared_exports, fs::perms::owner_all);
  for (const bool through_export_folder : {false, true}) {
    SCOPED_TRACE(through_export_folder ? "same export folder" : "same TMPDIR");
    ScratchDatabase source("tw_clone_is");
    ScratchDatabase third("tw_clone_isx");
    prepare(Hold::exporting, source.name(), third.name());
    Releaser releaser{*this};
    TempDir other_home;
    auto other_env = harness_env(other_home);
    fs::create_directories(other_home.file("tmp"));

    HarnessProcess harness(home_->env());
    json settings = harness.call("get_settings")["value"];
    settings["exportDir"] = through_export_folder ? json(shared_exports.string()) : json();
    ASSERT_EQ(harness.call("update_settings", {{"settings", settings}})["ok"], true);
    if (through_export_folder) {
      HarnessProcess other(other_env);
      ASSERT_EQ(other.call("update_settings", {{"settings", settings}})["ok"], true);
      EXPECT_EQ(other.finish(), 0);
    } else {
      other_env["TMPDIR"] = home_->home.file("tmp");
    }
    const std::string id =
        start_held(harness, source.name(), "p-direct", destination(source.name()));
    ASSERT_FALSE(id.empty());
    const fs::path work_dir = column_text(*store_, id, "work_dir");
    const auto held_files = option_files(work_dir);
    ASSERT_EQ(held_files.size(), 1u) << work_dir;
    // What a crash of some earlier run left beside it.
    const fs::path left_behind =
        work_dir.parent_path() / new_uuid_v4() / ("client-" + new_uuid_simple() + ".cnf");
    fs::create_directories(left_behind.parent_path());
    fs::permissions(left_behind.parent_path(), fs::perms::owner_all);
    std::ofstream(left_behind) << "[client]\npassword=\"left-behind\"\n";

    HarnessProcess other(other_env);
    EXPECT_TRUE(other.call("get_settings")["ok"].get<bool>());
    EXPECT_EQ(other.finish(), 0);
    EXPECT_FALSE(fs::exists(left_behind)) << "the other start-up swept nothing";
    EXPECT_TRUE(fs::is_directory(work_dir));
    EXPECT_EQ(option_files(work_dir), held_files) << other.error_output();

    json cancel = harness.call("cancel_clone", {{"operationId", id}});
    ASSERT_TRUE(cancel["ok"].get<bool>()) << cancel.dump();
    json finished = finished_operation(harness, id);
    ASSERT_TRUE(finished.is_object()) << harness.error_output();
    EXPECT_EQ(finished["status"], "cancelled");
    EXPECT_FALSE(fs::exists(work_dir));
    EXPECT_EQ(harness.finish(), 0);
  }
}

// The system asks the harness to end while a run is held (a log-out, a closed terminal,
// Ctrl+C): the run is cancelled as a confirmed quit cancels it, so the dump tool is stopped and
// its option file wiped, the outcome is recorded, and then the harness exits by itself. Clean-up
// is off, so the working folder stays to be looked into.
TEST_F(CloneInterruptionTest, AnExitSignalCancelsAHeldRunBeforeTheProgramExits) {
  struct Case {
    int signal;
    Hold hold;
    std::string destination_profile;
    std::string summary;
  };
  const std::string cancelled = "The operation was cancelled";
  const std::vector<Case> cases = {
      {SIGTERM, Hold::exporting, "p-direct", cancelled + ". The destination was not modified."},
      {SIGINT, Hold::exporting, "p-direct", cancelled + ". The destination was not modified."},
      {SIGHUP, Hold::exporting, "p-direct", cancelled + ". The destination was not modified."},
      {SIGTERM, Hold::importing, "p-local",
       cancelled + ". The local destination may contain partially imported data."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} while {}", sigabbrev_np(c.signal),
                             c.hold == Hold::exporting ? "exporting" : "importing"));
    ScratchDatabase source("tw_clone_is");
    ScratchDatabase third("tw_clone_isx");
    prepare(c.hold, source.name(), third.name());
    Releaser releaser{*this};
    HarnessProcess harness(home_->env());
    json settings = harness.call("get_settings")["value"];
    settings["autoCleanupTempFiles"] = false;
    ASSERT_EQ(harness.call("update_settings", {{"settings", settings}})["ok"], true);
    const std::string id =
        start_held(harness, source.name(), c.destination_profile, destination(source.name()));
    ASSERT_FALSE(id.empty());
    const fs::path work_dir = column_text(*store_, id, "work_dir");
    const std::vector<pid_t> dump_tools = processes_mentioning(work_dir);
    ASSERT_EQ(dump_tools.size(), c.hold == Hold::exporting ? 1u : 0u);
    ASSERT_EQ(option_files(work_dir).size(), c.hold == Hold::exporting ? 1u : 0u);

    harness.signal(c.signal);
    // Standard input stays open: the harness must end by the signal alone.
    EXPECT_EQ(harness.wait_for_exit(std::chrono::seconds(60)), 0) << harness.error_output();
    if (c.hold == Hold::importing) {
      const bool stopped = eventually([&] { return !held_statement(); }, std::chrono::seconds(10));
      EXPECT_TRUE(stopped) << "the held statement still runs on the server";
      if (!stopped) release();
    }
    EXPECT_EQ(column_text(*store_, id, "status"), "cancelled");
    EXPECT_EQ(column_text(*store_, id, "error_summary"), c.summary);
    EXPECT_EQ(column_text(*store_, id, "child_pid"), "NULL");
    EXPECT_TRUE(processes_mentioning(work_dir).empty()) << "the dump tool outlived the harness";
    EXPECT_TRUE(option_files(work_dir).empty()) << "the option file outlived the harness";
  }
}

// How a held run ends when the user cancels it, or when its dump tool dies: the outcome and
// the sentence the summary adds about the destination. A cancel during the import also stops
// the statement on the server (the lock stays held, so only a KILL QUERY can end it).
TEST_F(CloneInterruptionTest, ACancelledOrFailedRunTellsWhetherTheDestinationChanged) {
  enum class Action { cancel, kill_dump_tool };
  struct Case {
    std::string name;
    Hold hold;
    Action action;
    std::string destination_profile;
    std::string status;
    std::string summary;
  };
  const std::string cancelled = "The operation was cancelled";
  const std::vector<Case> cases = {
      {"cancel while exporting", Hold::exporting, Action::cancel, "p-direct", "cancelled",
       cancelled + ". The destination was not modified."},
      {"dump tool killed", Hold::exporting, Action::kill_dump_tool, "p-direct", "failed",
       "mysqldump failed with signal: 9 (SIGKILL). The destination was not modified."},
      {"cancel while importing locally", Hold::importing, Action::cancel, "p-local", "cancelled",
       cancelled + ". The local destination may contain partially imported data."},
      {"cancel while importing into a remote destination", Hold::importing, Action::cancel,
       "p-direct", "cancelled",
       cancelled + ". The destination may contain partially imported data. It was NOT cleaned up "
                   "automatically; review it before retrying."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase source("tw_clone_ic");
    ScratchDatabase third("tw_clone_icx");
    prepare(c.hold, source.name(), third.name());
    Releaser releaser{*this};
    const std::string destination_db = destination(source.name());
    HarnessProcess harness(home_->env());
    const std::string id =
        start_held(harness, source.name(), c.destination_profile, destination_db);
    ASSERT_FALSE(id.empty());
    const std::string work_dir = column_text(*store_, id, "work_dir");
    const std::vector<pid_t> dump_tools = processes_mentioning(work_dir);
    ASSERT_EQ(dump_tools.size(), c.hold == Hold::exporting ? 1u : 0u);
    if (c.action == Action::kill_dump_tool) {
      ::kill(dump_tools[0], SIGKILL);
    } else {
      json cancel = harness.call("cancel_clone", {{"operationId", id}});
      ASSERT_TRUE(cancel["ok"].get<bool>()) << cancel.dump();
    }
    if (c.hold == Hold::importing) {
      const bool stopped = eventually([&] { return !held_statement(); }, std::chrono::seconds(10));
      EXPECT_TRUE(stopped) << "the held statement still runs on the server";
      if (!stopped) release();
    }
    json finished = finished_operation(harness, id);
    ASSERT_TRUE(finished.is_object()) << harness.error_output();
    EXPECT_EQ(finished["status"], c.status);
    EXPECT_EQ(finished["stage"], c.hold == Hold::exporting ? "exporting" : "importing");
    EXPECT_EQ(finished["errorSummary"], c.summary) << finished.dump(1);
    EXPECT_EQ(finished["partialImport"], c.hold == Hold::importing);
    EXPECT_EQ(column_text(*store_, id, "child_pid"), "NULL");
    EXPECT_FALSE(fs::exists(work_dir));
    EXPECT_TRUE(processes_mentioning(work_dir).empty());
    auto admin = admin_session();
    EXPECT_EQ(database_exists(admin, destination_db), c.hold == Hold::importing);
    if (c.hold == Hold::importing) {
      const std::string details = finished["errorDetails"].get<std::string>();
      EXPECT_NE(details.find("Objects created on the destination before the failure:\n"
                             "  table held\n  table other\n"),
                std::string::npos)
          << details;
      EXPECT_NE(details.find(fmt::format("The database `{}` was created by this operation.",
                                         destination_db)),
                std::string::npos)
          << details;
    }
    EXPECT_EQ(harness.finish(), 0);
  }
}

// Two instances on two data folders: A imports into a database and is held there; B validates
// and confirms a replacement of that database. B is refused before it drops anything, and A's
// import, once let go, completes whole.
TEST_F(CloneInterruptionTest, AReplacementByAnotherInstanceNeverDestroysAnImportInProgress) {
  ScratchDatabase source("tw_clone_ir");
  ScratchDatabase third("tw_clone_irx");
  prepare(Hold::importing, source.name(), third.name());
  Releaser releaser{*this};
  const std::string shared_db = destination(source.name());
  ScratchDatabase other_source("tw_clone_iro");
  auto admin = admin_session();
  run_sql(admin,
          {fmt::format("CREATE TABLE `{}`.replacement (id INT PRIMARY KEY)", other_source.name()),
           fmt::format("INSERT INTO `{}`.replacement VALUES (1)", other_source.name())});
  HarnessCloneHome other("tw_clone_ir_");
  other.add_profile("p-direct", CloneServer::plain);
  other.add_profile("p-local", CloneServer::plain, ConnectionType::local);
  auto other_store = other.store();
  ASSERT_NE(other_store, nullptr);

  HarnessProcess importer(home_->env());
  const std::string import_id = start_held(importer, source.name(), "p-direct", shared_db);
  ASSERT_FALSE(import_id.empty());

  HarnessProcess replacer(other.env());
  json plan = validated_plan(replacer,
                             clone_request("p-direct", other_source.name(), "p-local", shared_db));
  ASSERT_FALSE(plan.is_null());
  ASSERT_EQ(plan["destinationMode"], "replace_local") << plan["destination"].dump(1);
  json started = replacer.call("start_clone", {{"planId", plan["planId"]},
                                               {"confirmation",
                                                {{"token", plan["destructiveToken"]},
                                                 {"typedDatabaseName", shared_db},
                                                 {"acknowledgedDataLoss", true}}}});
  ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
  const std::string replace_id = started["value"];
  // The replacement ends, or its DROP waits behind the held import.
  auto dropping = [&] {
    auto rows = admin.query_prepared(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = ? AND INFO LIKE 'DROP "
        "DATABASE%'",
        {other.user});
    return rows.ok() && !rows->empty();
  };
  const auto replace_status = [&] { return column_text(*other_store, replace_id, "status"); };
  EXPECT_TRUE(eventually([&] {
    return replace_status() == "failed" || replace_status() == "completed" || dropping();
  })) << replacer.error_output();
  release();

  json imported = finished_operation(importer, import_id);
  ASSERT_TRUE(imported.is_object()) << importer.error_output();
  EXPECT_EQ(imported["status"], "completed") << imported.dump(1);
  EXPECT_EQ(imported["rowsImported"], 502);
  json replaced = finished_operation(replacer, replace_id);
  ASSERT_TRUE(replaced.is_object()) << replacer.error_output();
  EXPECT_EQ(replaced["status"], "failed");
  EXPECT_EQ(replaced["stage"], "preparing_destination");
  EXPECT_EQ(replaced["errorSummary"],
            fmt::format("Another Tarnwell instance is currently importing into `{}` on this "
                        "server. The destination was not modified.",
                        shared_db));
  EXPECT_EQ(replaced["partialImport"], false);
  auto held_rows = admin.query_value(fmt::format("SELECT COUNT(*) FROM `{}`.held", shared_db));
  ASSERT_TRUE(held_rows.ok()) << held_rows.error().message;
  EXPECT_EQ(*held_rows, SqlValue("500"));
  EXPECT_EQ(importer.finish(), 0);
  EXPECT_EQ(replacer.finish(), 0);
}

}  // namespace
}  // namespace tarnwell::testing
