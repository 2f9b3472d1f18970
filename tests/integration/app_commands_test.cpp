// The application commands, the menu, the guarded quit and the clone events through
// tarnwell-harness and its headless shell.
#include "commands/settings.h"
#include "harness_client.h"
#include "harness_home.h"
#include "ssh_fixture.h"
#include "storage/sqlite.h"
#include "test_env.h"
#include "test_store.h"
#include "util/paths.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace tarnwell::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class AppCommandsTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return harness_env(home_); }
  fs::path data_dir() const { return harness_data_dir(home_); }

  // Recent enough that the start-up purge by retention keeps the rows.
  static const std::string& started_at() {
    static const std::string text =
        format_timestamp(std::chrono::system_clock::now() - std::chrono::hours(1));
    return text;
  }

  // One finished operation row, written before the harness starts.
  void insert_operation(const std::string& id, const std::optional<std::string>& export_path,
                        const std::string& error_summary) {
    ASSERT_TRUE(create_private_dir(data_dir()));
    auto db = open_store((data_dir() / "tarnwell.db").string());
    ASSERT_TRUE(db) << db.error().message;
    auto connection = (*db)->lock();
    auto statement = prepare(
        connection,
        "INSERT INTO clone_operations (id, source_profile_id, source_profile_name, "
        "source_database, source_endpoint, destination_profile_id, destination_profile_name, "
        "destination_database, destination_endpoint, destination_is_remote, destination_mode, "
        "status, stage, started_at, error_summary, export_path, request_json) VALUES (?1, 'p1', "
        "'Prod', 'sales', 'h:3306', 'p2', 'Local', 'sales_copy', 'localhost:3306', 0, 'create', "
        "'failed', 'failed', ?4, ?2, ?3, '{}')");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind(1, id));
    ASSERT_TRUE(statement->bind(2, error_summary));
    ASSERT_TRUE(statement->bind_optional(3, export_path));
    ASSERT_TRUE(statement->bind(4, started_at()));
    ASSERT_TRUE(statement->execute());
  }

  // The records with `key` equal to `value` that arrived up to now, after one more round trip
  // through the loop.
  static std::vector<json> records(HarnessProcess& harness, const std::string& key,
                                   const std::string& value) {
    harness.call("get_settings");
    std::vector<json> found;
    for (const auto& record : harness.records()) {
      if (record.value(key, "") == value) found.push_back(record);
    }
    return found;
  }
  static std::vector<json> shell_records(HarnessProcess& harness, const std::string& kind) {
    return records(harness, "shell", kind);
  }
  static std::vector<json> events(HarnessProcess& harness, const std::string& name) {
    return records(harness, "event", name);
  }

  TempDir home_;
};

TEST_F(AppCommandsTest, AppInfoHasEveryKeyWithLinuxValues) {
  HarnessProcess harness(env());
  json info = harness.call("app_info");
  ASSERT_TRUE(info["ok"]) << info.dump();
  json value = info["value"];
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_FALSE(value["version"].get<std::string>().empty());
  EXPECT_EQ(value["platform"], "linux");
#if defined(__x86_64__)
  EXPECT_EQ(value["arch"], "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(value["arch"], "aarch64");
#endif
  EXPECT_EQ(value["dataDir"], data_dir().string());
  // No session bus: the store is unavailable, and says so.
  EXPECT_EQ(value["credentialBackend"], "unavailable");
  EXPECT_EQ(value["credentialStoreAvailable"], false);
  EXPECT_EQ(value["workDir"], (fs::path(home_.file("tmp")) / "tarnwell").string());
  EXPECT_EQ(value["backupDir"], (data_dir() / "backups").string());
  // app_info creates no folder.
  EXPECT_FALSE(fs::exists(data_dir() / "backups"));
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(AppCommandsTest, StartUpWipesOptionFilesACrashLeftBehind) {
  const std::string name = "client-0123456789abcdef0123456789abcdef.cnf";
  const auto in_work = fs::path(home_.file("tmp")) / "tarnwell" / "op-1" / name;
  const auto in_backups = data_dir() / "backups" / name;
  const auto notes = fs::path(home_.file("tmp")) / "tarnwell" / "op-1" / "client-notes.cnf";
  for (const auto& path : {in_work, in_backups, notes}) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "[client]\npassword=left-behind\n";
  }
  HarnessProcess harness(env());
  EXPECT_TRUE(harness.call("app_info")["ok"]);
  EXPECT_FALSE(fs::exists(in_work));
  EXPECT_FALSE(fs::exists(in_backups));
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_EQ(harness.finish(), 0);
}

// Whoever backs up tarnwell.db alone holds every commit: after a clean exit, and after a start
// that follows a run killed with its commits still in the write-ahead log.
TEST_F(AppCommandsTest, TheStoreFileAloneHoldsEveryCommit) {
  const std::string store = (data_dir() / "tarnwell.db").string();
  const std::string count =
      "SELECT (SELECT count(*) FROM settings WHERE value LIKE '%\"dark\"%') * 100 + "
      "(SELECT count(*) FROM clone_operations WHERE status = 'completed') * 10 + "
      "(SELECT count(*) > 0 FROM operation_logs)";
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed, then started again" : "clean exit");
    fs::remove_all(data_dir());
    HarnessProcess harness(env(), {"--test-commands"});
    json settings = harness.call("get_settings")["value"];
    settings["theme"] = "dark";
    ASSERT_EQ(harness.call("update_settings", {{"settings", settings}})["ok"], true);
    const json played = harness.call(
        "harness_report",
        {{"operationId", "op-kept"},
         {"insert", {{"sourceDatabase", "sales"}, {"destinationDatabase", "sales_copy"}}},
         {"steps", {{{"log", "info"}, {"message", "one line"}}, {{"finish", "completed"}}}}});
    ASSERT_EQ(played["ok"], true) << played.dump();
    if (killed) {
      harness.signal(SIGKILL);
      harness.finish();
      ASSERT_GT(fs::file_size(store + "-wal"), 0u) << "nothing was left in the log";
      HarnessProcess restarted(env());
      EXPECT_TRUE(restarted.call("get_settings")["ok"].get<bool>());
      EXPECT_EQ(query_main_file_alone(store, count), 111) << restarted.error_output();
      EXPECT_EQ(restarted.finish(), 0);
    } else {
      EXPECT_EQ(harness.finish(), 0);
      EXPECT_EQ(query_main_file_alone(store, count), 111) << harness.error_output();
    }
  }
}

TEST_F(AppCommandsTest, DiagnosticsReportIsRedactedWhole) {
  insert_operation("op-1", std::nullopt,
                   "Access denied: mysql://root:hunter2secret@db.example failed");
  HarnessProcess harness(env());
  json answer = harness.call("get_diagnostics");
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  std::string report = answer["value"];
  EXPECT_EQ(report.rfind("Tarnwell diagnostics\n====================\nVersion: ", 0), 0u) << report;
  EXPECT_NE(report.find("\nPlatform: linux "), std::string::npos);
  EXPECT_NE(report.find("\nCredential store: unavailable\n"), std::string::npos);
  EXPECT_NE(report.find("\nProfiles (0):\n\nRecent operations:\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  - " + started_at() + " Failed Prod.sales -> Local.sales_copy "),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("hunter2secret"), std::string::npos) << report;
  EXPECT_NE(report.find("mysql: "), std::string::npos);
  EXPECT_NE(report.find("mysqldump capabilities: DumpCapabilities { set_gtid_purged: "),
            std::string::npos);
  EXPECT_EQ(harness.finish(), 0);
}

// A password typed for a connection test is registered with the redactor; where it stands in an
// operation's error (and its log), the report shows "****".
TEST_F(AppCommandsTest, DiagnosticsReportHidesARegisteredSecret) {
  const std::string secret = "Zq7-typed-Passw0rd";
  insert_operation("op-2", std::nullopt, "Import failed: the server answered " + secret);
  {
    auto db = open_store((data_dir() / "tarnwell.db").string());
    ASSERT_TRUE(db) << db.error().message;
    auto connection = (*db)->lock();
    auto statement = prepare(connection,
                             "INSERT INTO operation_logs (operation_id, ts, level, message) "
                             "VALUES ('op-2', ?1, 'error', ?2)");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind(1, started_at()));
    ASSERT_TRUE(statement->bind(2, "the server answered " + secret));
    ASSERT_TRUE(statement->execute());
  }
  HarnessProcess harness(env());
  json profile = {{"name", "Draft"},
                  {"environment", "development"},
                  {"connectionType", "direct_tcp"},
                  {"mysqlHost", "127.0.0.1"},
                  {"mysqlPort", unused_loopback_port()},
                  {"mysqlUsername", "tester"},
                  {"connectTimeoutSecs", 1},
                  {"mysqlPassword", {{"action", "set"}, {"value", secret}}}};
  harness.call("test_mysql_connection",
               {{"input", {{"profileId", nullptr}, {"profile", profile}}}});

  json answer = harness.call("get_diagnostics");
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  std::string report = answer["value"];
  EXPECT_EQ(report.find(secret), std::string::npos) << report;
  EXPECT_NE(report.find("Import failed: the server answered ****"), std::string::npos) << report;
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(AppCommandsTest, DetectCliToolsAnswersTheReport) {
  HarnessProcess harness(env());
  json answer = harness.call("detect_cli_tools");
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  EXPECT_EQ(answer["value"]["mysql"]["name"], "mysql");
  EXPECT_EQ(answer["value"]["mysqldump"]["name"], "mysqldump");
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(AppCommandsTest, OpenFolderCreatesItOwnerOnlyAndHandsItToTheOpener) {
  HarnessProcess harness(env());
  struct Case {
    std::string kind;
    fs::path folder;
  } cases[] = {{"exports", fs::path(home_.file("tmp")) / "tarnwell"},
               {"backups", data_dir() / "backups"},
               {"data", data_dir()}};
  fs::create_directories(home_.file("tmp"));
  for (const auto& c : cases) {
    json answer = harness.call("open_folder", {{"kind", c.kind}});
    ASSERT_EQ(answer["value"], nullptr) << c.kind << answer.dump();
    struct stat info {};
    ASSERT_EQ(stat(c.folder.c_str(), &info), 0) << c.kind;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << c.kind;
    auto opened = shell_records(harness, "open_path");
    ASSERT_FALSE(opened.empty()) << c.kind;
    EXPECT_EQ(opened.back()["path"], c.folder.string()) << c.kind;
  }
  json bad = harness.call("open_folder", {{"kind", "Exports"}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(shell_records(harness, "open_path").size(), 3u);
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(AppCommandsTest, RevealOperationFileErrorsAndReveal) {
  fs::create_directories(home_.file("exports"));
  std::string kept = home_.file("exports") + "/kept.sql";
  std::ofstream(kept) << "--\n";
  insert_operation("op-kept", kept, "x");
  insert_operation("op-gone", home_.file("exports") + "/gone.sql", "x");
  insert_operation("op-none", std::nullopt, "x");
  HarnessProcess harness(env());
  struct Case {
    std::string id;
    std::string which;
    std::string message;
  } cases[] = {
      {"op-missing", "export", "Clone operation not found"},
      {"op-none", "export", "No such file for this operation"},
      {"op-kept", "Export", "No such file for this operation"},
      {"op-kept", "backup", "No such file for this operation"},
      {"op-gone", "export", home_.file("exports") + "/gone.sql no longer exists"},
  };
  for (const auto& c : cases) {
    json answer =
        harness.call("reveal_operation_file", {{"operationId", c.id}, {"which", c.which}});
    EXPECT_EQ(answer["error"], json({{"code", "not_found"}, {"message", c.message}}))
        << c.id << " " << c.which;
  }
  json revealed =
      harness.call("reveal_operation_file", {{"operationId", "op-kept"}, {"which", "export"}});
  EXPECT_EQ(revealed["value"], nullptr) << revealed.dump();
  auto records = shell_records(harness, "reveal_path");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["path"], fs::canonical(kept).string());
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(AppCommandsTest, SetupInstallsTheMenuWithItsOwnItems) {
  HarnessProcess harness(env());
  auto menus = shell_records(harness, "install_menu");
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0]["items"], json({"check_updates", "settings", "new_connection", "new_clone",
                                     "nav_dashboard", "nav_connections", "nav_clone", "nav_history",
                                     "copy_diagnostics", "open_data_dir"}));
  EXPECT_EQ(harness.finish(), 0);
}

// Close and quit while an operation runs, through the harness's test seams.
TEST_F(AppCommandsTest, CloseIsHeldWhileRunningAndConfirmQuitCancelsAndExits) {
  HarnessProcess harness(env(), {"--test-commands"});
  ASSERT_EQ(harness.call("harness_fake_running", {{"id", "op-1"}, {"leaveAfterMs", 300}})["ok"],
            true);
  harness.call("harness_close_main");
  auto held = harness.wait_for_records("event", "app://close-requested", 1);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["payload"], 1);
  EXPECT_TRUE(shell_records(harness, "window_closed").empty());

  harness.call("harness_request_exit", {{"code", 3}});
  EXPECT_EQ(harness.wait_for_records("event", "app://close-requested", 2).size(), 2u);

  int quit = harness.send("confirm_quit");
  // The application may leave before the answer is written.
  harness.answer(quit, std::chrono::seconds(10));
  EXPECT_EQ(harness.finish(), 0);
  bool left = false, closed = false;
  for (const auto& record : harness.records()) {
    if (record.value("event", "") == "harness://left") left = true;
    if (record.value("shell", "") == "window_closed") closed = true;
  }
  EXPECT_TRUE(left) << "the running operation's token was never cancelled";
  EXPECT_TRUE(closed);
}

// Every way the program is asked to end closes the store, which folds its write-ahead log into
// the main file: a copy of tarnwell.db alone, as a backup of it keeps, holds what was saved.
TEST_F(AppCommandsTest, EveryRequestedExitLeavesTheSavedSettingsInTheMainFile) {
  struct Case {
    std::string name;
    std::function<int(HarnessProcess&)> end;
  };
  auto by_signal = [](int signal) {
    return [signal](HarnessProcess& harness) {
      harness.signal(signal);
      return harness.wait_for_exit();
    };
  };
  const std::vector<Case> cases = {
      {"end of input", [](HarnessProcess& harness) { return harness.finish(); }},
      {"confirm_quit",
       [](HarnessProcess& harness) {
         harness.send("confirm_quit");
         return harness.wait_for_exit();
       }},
      {"SIGTERM", by_signal(SIGTERM)},
      {"SIGHUP", by_signal(SIGHUP)},
      {"SIGINT", by_signal(SIGINT)},
  };
  const fs::path main_only = home_.file("main-only.db");
  std::uint32_t days = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++days;
    {
      HarnessProcess harness(env());
      json settings = harness.call("get_settings")["value"];
      settings["historyRetentionDays"] = days;
      ASSERT_EQ(harness.call("update_settings", {{"settings", settings}})["ok"], true);
      EXPECT_EQ(c.end(harness), 0) << harness.error_output();
    }
    fs::copy_file(data_dir() / "tarnwell.db", main_only, fs::copy_options::overwrite_existing);
    auto store = open_store(main_only.string());
    ASSERT_TRUE(store) << store.error().message;
    auto saved = load_settings(**store);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->history_retention_days, days);
  }
}

// A signal that comes while the quit waits for a running operation ends the program at once;
// the next start repairs whatever it leaves.
TEST_F(AppCommandsTest, ASecondSignalWhileQuittingEndsTheProgramAtOnce) {
  HarnessProcess harness(env(), {"--test-commands"});
  // Once cancelled it stays in the running map far longer than the quit waits.
  ASSERT_EQ(harness.call("harness_fake_running", {{"id", "op-1"}, {"leaveAfterMs", 600000}})["ok"],
            true);
  harness.signal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (harness.error_output().find("SIGTERM: cancelling") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(harness.error_output().find("SIGTERM: cancelling"), std::string::npos)
      << harness.error_output();
  harness.signal(SIGTERM);
  EXPECT_EQ(harness.wait_for_exit(), 128 + SIGTERM) << harness.error_output();
}

TEST_F(AppCommandsTest, NothingIsHeldWithoutARunningOperation) {
  HarnessProcess harness(env(), {"--test-commands"});
  harness.call("harness_close_main");
  EXPECT_EQ(harness.finish(), 0);
  for (const auto& record : harness.records()) {
    EXPECT_NE(record.value("event", ""), "app://close-requested");
  }
}

TEST_F(AppCommandsTest, TheRestartCodePassesWhileHeld) {
  HarnessProcess harness(env(), {"--test-commands"});
  ASSERT_EQ(harness.call("harness_fake_running", {{"id", "op-1"}})["ok"], true);
  harness.send("harness_request_exit", {{"code", 2147483647}});
  // The harness ends with the loop's code; the shell reports its low byte.
  // The event is queued behind the exit, so the headless loop ends before writing it.
  EXPECT_EQ(harness.finish(), 2147483647 & 0xff);
}

// Clone reports played through the application's own engine and event sink (harness_report):
// what reaches the store, the log on standard error and the page, in order, and the
// notification of an operation that finishes while notifications are on.
TEST_F(AppCommandsTest, ReportsReachTheStoreTheLogAndThePageInOrderAndNotifyWhenEnabled) {
  HarnessProcess harness(env(), {"--test-commands"});
  const json played = harness.call(
      "harness_report",
      {{"operationId", "op-a"},
       {"insert", {{"sourceDatabase", "sales"}, {"destinationDatabase", "sales_copy"}}},
       {"steps",
        {{{"secret", "Zq9-hidden-Pass"}},
         {{"enterStage", "exporting"}, {"title", "Exporting the source database"}},
         {{"log", "warn"}, {"message", "mysqldump: login Zq9-hidden-Pass refused"}},
         {{"progress", "exporting"},
          {"fraction", 0.5},
          {"bytesDone", 5},
          {"bytesTotal", 10},
          {"message", "Exporting (5 B written)"}},
         {{"finish", "failed"}}}}});
  ASSERT_EQ(played["ok"], true) << played.dump();
  json settings = harness.call("get_settings")["value"];
  settings["notificationsEnabled"] = false;
  ASSERT_EQ(harness.call("update_settings", {{"settings", settings}})["ok"], true);
  ASSERT_EQ(harness.call("harness_report",
                         {{"operationId", "op-b"},
                          {"insert", {{"sourceDatabase", "crm"}, {"destinationDatabase", "crm_2"}}},
                          {"steps", {{{"finish", "completed"}}}}})["ok"],
            true);

  // One more round trip: its call is queued behind every record the reports wrote.
  harness.call("get_settings");
  std::vector<json> seen;
  for (const auto& r : harness.records()) {
    if (r.contains("event") || r.value("shell", "") == "notify") seen.push_back(r);
  }
  std::vector<std::string> order;
  for (const auto& r : seen) {
    if (!r.contains("event")) {
      order.push_back("notify " + r["body"].get<std::string>());
      continue;
    }
    // A finished event carries the operation record, whose id is "id".
    const json& payload = r["payload"];
    order.push_back(r["event"].get<std::string>() + " " +
                    payload.value("operationId", payload.value("id", "")));
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "clone://log op-a", "clone://progress op-a", "clone://log op-a",
                       "clone://progress op-a", "clone://finished op-a",
                       "notify sales \u2192 sales_copy", "clone://finished op-b"}));
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[1]["payload"]["stage"], "exporting");
  EXPECT_EQ(seen[1]["payload"]["status"], "exporting");
  EXPECT_EQ(seen[1]["payload"]["fraction"], nullptr);
  EXPECT_EQ(seen[3]["payload"]["fraction"], 0.5);
  EXPECT_EQ(seen[3]["payload"]["bytesTotal"], 10);
  EXPECT_EQ(seen[4]["payload"]["status"], "failed");
  EXPECT_EQ(seen[4]["payload"]["stage"], "exporting");
  EXPECT_EQ(seen[5]["title"], "Clone failed");
  EXPECT_EQ(seen[6]["payload"]["status"], "completed");
  EXPECT_EQ(seen[6]["payload"]["stage"], "completed");
  const std::string masked = "mysqldump: login **** refused";
  EXPECT_EQ(seen[2]["payload"]["message"], masked);
  EXPECT_EQ(seen[2]["payload"]["level"], "warn");
  ASSERT_EQ(harness.finish(), 0);

  const std::string log = harness.error_output();
  EXPECT_EQ(log.find("Zq9-hidden"), std::string::npos) << log;
  EXPECT_NE(log.find(masked + " op=op-a"), std::string::npos) << log;

  auto db = open_store((data_dir() / "tarnwell.db").string());
  ASSERT_TRUE(db) << db.error().message;
  auto connection = (*db)->lock();
  auto lines = prepare(connection,
                       "SELECT ts, level, message FROM operation_logs WHERE operation_id = 'op-a' "
                       "ORDER BY id");
  ASSERT_TRUE(lines);
  std::vector<json> stored;
  while (lines->step().value_or(false)) {
    stored.push_back({{"timestamp", *lines->text("ts")},
                      {"level", *lines->text("level")},
                      {"message", *lines->text("message")}});
  }
  ASSERT_EQ(stored.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const json& sent = seen[i == 0 ? 0 : 2]["payload"];
    EXPECT_EQ(stored[i]["timestamp"], sent["timestamp"]) << i;
    EXPECT_EQ(stored[i]["level"], sent["level"]) << i;
    EXPECT_EQ(stored[i]["message"], sent["message"]) << i;
  }
}

}  // namespace
}  // namespace tarnwell::testing
