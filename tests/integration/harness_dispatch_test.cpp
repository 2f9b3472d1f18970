// The real start-up and dispatcher, driven through tarnwell-harness.
#include "descriptors.h"
#include "harness_client.h"
#include "storage/sqlite.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tarnwell::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ordered_json keeps keys in the order they were inserted, so for an answer parsed from text this
// list is the order of the text. A plain json parameter would hand back sorted keys and hide a
// wrong order.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class HarnessTest : public ::testing::Test {
 protected:
  // Data and config both lie below home_, so harnesses started one after another in the same test
  // share one store and one set of settings.
  std::map<std::string, std::string> env() const {
    // Without a test bus the credential store is simply unavailable; never a bus of the desktop.
    std::string bus = service("DBUS_SESSION_BUS_ADDRESS");
    return {{"HOME", home_.path()},
            {"XDG_DATA_HOME", home_.file("data")},
            {"XDG_CONFIG_HOME", home_.file("config")},
            {"DBUS_SESSION_BUS_ADDRESS", bus.empty() ? "unix:path=/nonexistent" : bus},
            {"DISPLAY", ""}};
  }
  // Must follow XDG_DATA_HOME in env(), since tests plant, move and open files here that the
  // harness has to find. The path is only computed; a test that needs the folder before the first
  // start creates it itself.
  std::filesystem::path data_dir() const {
    return std::filesystem::path(home_.file("data")) / "com.brenmoor.tarnwell";
  }

  // The test framework builds a new fixture for each test, so state carries over between the
  // processes of one test but not between tests.
  TempDir home_;
};

TEST_F(HarnessTest, NamesMatchExactly) {
  HarnessProcess harness(env());
  // The names miss a real command by case, a plural, a trailing space or a hyphen, and the last is
  // empty. An accepted near miss would mean the lookup folds or trims names.
  for (const char* name : {"App_Info", "APP_INFO", "app_infos", "app_info ", "get-settings", ""}) {
    json answer = harness.call(name);
    // The id is copied from the answer, so comparing whole objects pins ok, the exact text and the
    // absence of further keys. For the empty name the expected text is "Command  not found", with
    // two spaces.
    EXPECT_EQ(answer, json({{"id", answer["id"]},
                            {"ok", false},
                            {"error", std::string("Command ") + name + " not found"}}))
        << name;
  }
  // A known name answers its own error object, never a made-up result.
  json info = harness.call("start_clone", {{"planId", "unknown"}});
  // A refusal by a command is an object with code and message, while the unknown names above gave
  // a plain string.
  EXPECT_EQ(info["error"],
            json({{"code", "validation"},
                  {"message",
                   "This validation has expired or was already used. Please validate again."}}));
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(HarnessTest, ArgumentErrorsUseTheShellTexts) {
  HarnessProcess harness(env());
  // A braced pair whose first element is a string becomes an object member in nlohmann::json, so
  // {{"settings", 7}} is {"settings":7}. An empty array counts as a missing key, just like an
  // empty object. 4294967296 is 2^32, one past the largest u32: it has the right type but not the
  // right range, hence "invalid value" where the string "twenty" gives "invalid type".
  struct Case {
    json args;
    std::string expected;
  } cases[] = {
      {json::object(), "command update_settings missing required key settings"},
      {json::array(), "command update_settings missing required key settings"},
      {{{"settings", 7}},
       "invalid args `settings` for command `update_settings`: invalid type: integer, expected "
       "struct AppSettings"},
      {{{"settings", {{"sshTimeoutSecs", "twenty"}}}},
       "invalid args `settings` for command `update_settings`: invalid type: string, expected "
       "u32"},
      // The rejected value itself never comes back (arguments carry passwords).
      {{{"settings", {{"theme", "Sup3r-Secret-Value"}}}},
       "invalid args `settings` for command `update_settings`: unknown variant, expected one of "
       "`system`, `light`, `dark`"},
      {{{"settings", {{"maxConcurrentOperations", 4294967296}}}},
       "invalid args `settings` for command `update_settings`: invalid value: integer, expected "
       "u32"},
  };
  for (const auto& c : cases) {
    json answer = harness.call("update_settings", c.args);
    EXPECT_FALSE(answer["ok"].get<bool>()) << c.args;
    EXPECT_EQ(answer["error"], c.expected) << c.args;
  }
  // Nothing was stored by the refused calls.
  EXPECT_EQ(harness.call("get_settings")["value"]["theme"], "system");
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(HarnessTest, SettingsRoundTripAndSurviveARestart) {
  // Declared outside the block so that what the first process stored can be compared with what the
  // second one reads.
  json saved;
  {
    // The block ends this process before the next one starts. A start while it still ran would
    // hand over to it and exit, and nothing would be read back from disk.
    HarnessProcess harness(env());
    json defaults = harness.call("get_settings");
    ASSERT_TRUE(defaults["ok"].get<bool>()) << defaults;
    for (const char* path : {"mysqlPath", "mysqldumpPath", "exportDir", "backupDir"}) {
      EXPECT_TRUE(defaults["value"][path].is_null()) << path;
    }
    // Starts from the complete defaults and changes three fields, so the update sends a full
    // settings object.
    json settings = defaults["value"];
    settings["sshTimeoutSecs"] = 45;
    settings["theme"] = "dark";
    // A path of blanks counts as unset: these three spaces come back as null below.
    settings["exportDir"] = "   ";
    json updated = harness.call("update_settings", {{"settings", settings}});
    ASSERT_TRUE(updated["ok"].get<bool>()) << updated;
    // Later comparisons use the answer, not what was sent, because the two differ: exportDir went
    // in as blanks and came out as null.
    saved = updated["value"];
    EXPECT_EQ(saved["sshTimeoutSecs"], 45);
    EXPECT_TRUE(saved["exportDir"].is_null());
    EXPECT_EQ(harness.call("get_settings")["value"], saved);

    // Zero fits a u32, so it passes the argument check and is refused by the settings' own
    // validation. That is why the error has a code here instead of being a plain "invalid args"
    // string.
    settings["sshTimeoutSecs"] = 0;
    json refused = harness.call("update_settings", {{"settings", settings}});
    EXPECT_EQ(refused["error"]["code"], "validation") << refused;
    // A refused update must leave the whole record as it was, not just the field that was wrong.
    EXPECT_EQ(harness.call("get_settings")["value"], saved);
    EXPECT_EQ(harness.finish(), 0);
  }
  HarnessProcess again(env());
  EXPECT_EQ(again.call("get_settings")["value"], saved);
  EXPECT_EQ(again.finish(), 0);
}

// Compared as a list, so position counts as well as presence: a field added to the profile record
// must be added here at the same place. Secrets show up only as the three has... flags.
const std::vector<std::string> kProfileKeys = {"id",
                                               "name",
                                               "description",
                                               "environment",
                                               "connectionType",
                                               "mysqlHost",
                                               "mysqlPort",
                                               "mysqlUsername",
                                               "defaultDatabase",
                                               "socketPath",
                                               "tlsMode",
                                               "tlsCaPath",
                                               "connectTimeoutSecs",
                                               "ssh",
                                               "hasMysqlPassword",
                                               "hasSshPassword",
                                               "hasSshPassphrase",
                                               "createdAt",
                                               "updatedAt",
                                               "lastTestedAt",
                                               "lastTestOk",
                                               "serverVersion"};

// The records reach the page with their keys in the order their writers give them: read from
// the answer text, not from a parsed (sorted) value.
TEST_F(HarnessTest, RecordsKeepTheirWritersKeyOrder) {
  HarnessProcess harness(env());
  json profile = {{"name", "Ordered"},
                  {"environment", "development"},
                  {"connectionType", "direct_tcp"},
                  {"mysqlHost", "127.0.0.1"},
                  {"mysqlPort", 3306},
                  {"mysqlUsername", "tester"},
                  {"connectTimeoutSecs", 5}};
  struct Case {
    std::string command;
    json args;
    std::vector<std::string> keys;
  };
  // The expected lists are complete, so a new, missing or moved key fails the comparison. The
  // save_profile case passes a null id together with its input.
  const std::vector<Case> cases = {
      {"app_info",
       json::object(),
       {"version", "platform", "arch", "dataDir", "credentialBackend", "credentialStoreAvailable",
        "workDir", "backupDir"}},
      {"get_settings",
       json::object(),
       {"theme", "mysqlPath", "mysqldumpPath", "exportDir", "compressExports",
        "operationTimeoutMinutes", "sshTimeoutSecs", "maxConcurrentOperations",
        "autoCleanupTempFiles", "historyRetentionDays", "backupDir", "disableImportedEvents",
        "notificationsEnabled", "checkForUpdates"}},
      {"save_profile", {{"id", nullptr}, {"input", profile}}, kProfileKeys},
  };
  for (const auto& c : cases) {
    // send() returns the id that ordered_answer() looks up. Going through call() would give a json
    // value, whose keys are already sorted.
    ordered_json answer = *harness.ordered_answer(harness.send(c.command, c.args));
    // Stops here on a refusal, because an error answer has no record whose keys could be compared.
    ASSERT_EQ(answer.value("ok", false), true) << c.command << ": " << answer.dump();
    EXPECT_EQ(keys_of(answer["value"]), c.keys) << c.command;
  }
  // An error object: its own keys alphabetical, its data in the record's order.
  ordered_json missing = *harness.ordered_answer(harness.send("get_profile", {{"id", "nope"}}));
  EXPECT_EQ(keys_of(missing["error"]), (std::vector<std::string>{"code", "message"}));
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(HarnessTest, CallsRunAtTheSameTime) {
  // The tests that use harness_ commands start the process with this flag.
  HarnessProcess harness(env(), {"--test-commands"});
  // Each call answers only once both are inside at once: run one after the other, the first
  // would never be answered.
  int first = harness.send("harness_rendezvous", {{"parties", 2}});
  // Both requests must be out before either answer is awaited. Using call() for the first would
  // wait for an answer that depends on the second.
  int second = harness.send("harness_rendezvous", {{"parties", 2}});
  auto a = harness.answer(first);
  auto b = harness.answer(second);
  // An answer that never came tests false, so both are checked before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["value"], json({{"met", true}}));
  EXPECT_EQ((*b)["value"], json({{"met", true}}));
  EXPECT_EQ(harness.finish(), 0);
}

// A line the harness cannot take is answered with what is wrong, never with what it held, and
// a value nested past the limit is refused before it is built (copying it would overflow the
// stack).
TEST_F(HarnessTest, UnreadableLinesAreAnsweredWithoutTheirText) {
  HarnessProcess harness(env());
  std::string deep_objects;
  // The nesting is built as text, 100000 objects here and 200000 arrays below, both far beyond the
  // limit of 64. Two shapes are used so that objects and arrays are both shown to count towards
  // the depth.
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(100000, '}');
  const std::string deep_arrays = std::string(200000, '[') + std::string(200000, ']');
  // In the third line the unquoted h of the password is character 63: 62 characters, up to the
  // colon after mysqlPassword, come before it. The expected text gives that position and stops at
  // "invalid literal", without quoting the input.
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"get_settings","args":)" + deep_objects + "}",
       "nested deeper than 64 levels"},
      {R"({"id":2,"cmd":"get_settings","args":)" + deep_arrays + "}",
       "nested deeper than 64 levels"},
      {R"({"id":3,"cmd":"save_profile","args":{"input":{"mysqlPassword":hunter2-Secret}}})",
       "parse error at line 1, column 63: syntax error while parsing value - invalid literal"},
  };
  for (const auto& c : cases) harness.send_line(c.line);
  // A normal call after the three bad lines shows that the harness still serves. The test also
  // relies on their error records having arrived by the time this answer does.
  EXPECT_TRUE(harness.call("get_settings")["ok"].get<bool>()) << harness.error_output();
  std::vector<std::string> seen;
  for (const auto& record : harness.records()) {
    if (record.contains("harness_error")) seen.push_back(record["harness_error"]);
  }
  // The count must match before the loop, which uses the same index for both lists. The errors are
  // expected in the order the lines were sent.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].error);
  EXPECT_EQ(harness.finish(), 0);
  // Searched after the process has ended, so output written while shutting down is covered too.
  EXPECT_EQ(harness.error_output().find("hunter2"), std::string::npos);
}

// Whatever the process holds after start-up, a program it execs (the relaunch) inherits none.
TEST_F(HarnessTest, StartUpLeavesNoDescriptorAChildWouldInherit) {
  HarnessProcess harness(env());
  // The answer proves that start-up is over. Descriptors read earlier could miss some that are
  // opened later, and they must be read while the process still runs.
  ASSERT_TRUE(harness.call("app_info")["ok"].get<bool>());
  EXPECT_EQ(inheritable_descriptors(harness.pid()), std::vector<int>{});
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(HarnessTest, ASecondStartPresentsTheFirstWindowAndNeverOpensTheStore) {
  HarnessProcess first(env());
  // Waiting for an answer makes sure this process is up, with its store open, before the file is
  // moved away and the second one starts.
  ASSERT_TRUE(first.call("get_settings")["ok"].get<bool>());
  // A store no one can open stands at the store's path: a second start that opened it would
  // fail its setup. The first keeps the real one open.
  const std::filesystem::path store = data_dir() / "tarnwell.db";
  const std::filesystem::path kept = data_dir() / "kept.db";
  // Renaming does not disturb a file that is already open: the first process keeps working on the
  // same database under its new name.
  std::filesystem::rename(store, kept);
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the second process starts.
  std::ofstream(store) << "not a database, not even close to one";

  HarnessProcess second(env());
  EXPECT_EQ(second.finish(), 0) << second.error_output();
  EXPECT_EQ(second.error_output().find("Failed to setup app"), std::string::npos);
  // The first process learns of the second start through another process, so the record may arrive
  // late and has to be waited for.
  auto presented = first.wait_for_records("shell", "focus_window", 1);
  ASSERT_EQ(presented.size(), 1u) << first.error_output();
  EXPECT_EQ(presented[0]["label"], "main");

  // The decoy goes and the real database returns to its path before the first process is asked for
  // anything again.
  std::filesystem::remove(store);
  std::filesystem::rename(kept, store);
  EXPECT_TRUE(first.call("get_settings")["ok"].get<bool>());
  EXPECT_EQ(first.finish(), 0);
}

TEST_F(HarnessTest, StartUpRecoversThenPurgesByRetention) {
  {
    // This run lets the application create its own store, so the rows below go into the real
    // schema. It has ended before the test opens the file.
    HarnessProcess harness(env());
    ASSERT_TRUE(harness.call("get_settings")["ok"].get<bool>());
    EXPECT_EQ(harness.finish(), 0);
  }
  {
    auto db = open_store((data_dir() / "tarnwell.db").string());
    ASSERT_TRUE(db.ok()) << db.error().message;
    // The lock and the database both end with this block, before the next harness opens the same
    // file.
    auto conn = (*db)->lock();
    // Both rows are left at importing, as if a process had died in the middle. Only the start
    // dates differ: 2020 is long past the retention, 2999 cannot reach it.
    for (auto [id, started] : {std::pair{"old-op", "2020-01-01T00:00:00.000Z"},
                               std::pair{"new-op", "2999-01-01T00:00:00.000Z"}}) {
      auto stmt =
          prepare(conn,
                  "INSERT INTO clone_operations (id, source_profile_id, "
                  "source_profile_name, source_database, source_endpoint, "
                  "destination_profile_id, destination_profile_name, destination_database, "
                  "destination_endpoint, destination_is_remote, destination_mode, status, "
                  "stage, started_at, request_json) VALUES (?1, 'sp', 'S', 'a', 'se', 'dp', "
                  "'D', 'b', 'de', 0, 'create_new', 'importing', 'importing', ?2, '{}')");
      ASSERT_TRUE(stmt.ok()) << stmt.error().message;
      ASSERT_TRUE(stmt->bind(1, std::string_view(id)));
      ASSERT_TRUE(stmt->bind(2, std::string_view(started)));
      ASSERT_TRUE(stmt->execute().ok());
    }
  }
  HarnessProcess harness(env());
  ASSERT_TRUE(harness.call("get_settings")["ok"].get<bool>());
  EXPECT_EQ(harness.finish(), 0);
  // Together with the rows read below, the count of 2 fixes the order. Had the purge gone first,
  // old-op would either be missing from the count or still be in the table.
  EXPECT_NE(harness.error_output().find("marked 2 interrupted operations"), std::string::npos)
      << harness.error_output();
  auto db = open_store((data_dir() / "tarnwell.db").string());
  ASSERT_TRUE(db.ok());
  auto conn = (*db)->lock();
  auto rows = prepare(conn, "SELECT id, status FROM clone_operations ORDER BY id");
  ASSERT_TRUE(rows.ok());
  std::vector<std::pair<std::string, std::string>> left;
  while (true) {
    // An error and the end of the rows are told apart: a failed step stops the test, while a good
    // step holding false ends the loop.
    auto more = rows->step();
    ASSERT_TRUE(more.ok());
    if (!*more) break;
    left.emplace_back(*rows->text("id"), *rows->text("status"));
  }
  // The old one was marked interrupted first, then fell out of the 90-day retention.
  EXPECT_EQ(left, (std::vector<std::pair<std::string, std::string>>{{"new-op", "interrupted"}}));
}

TEST_F(HarnessTest, StartUpFailuresEndTheProcess) {
  {
    // A file stands where the data folder belongs.
    std::filesystem::create_directories(home_.file("data"));
    std::ofstream(data_dir()) << "not a folder";
    HarnessProcess harness(env());
    // No command is sent: the process ends with status 1 on its own, and its error output has to
    // name the path in the way.
    EXPECT_EQ(harness.finish(), 1);
    std::string err = harness.error_output();
    EXPECT_NE(err.find("Failed to setup app: "), std::string::npos) << err;
    EXPECT_NE(err.find(data_dir().string()), std::string::npos) << err;
    // The file must go, or the next block could not create a folder at the same path.
    std::filesystem::remove(data_dir());
  }
  {
    std::filesystem::create_directories(data_dir());
    std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all);
    // The content must not be empty: SQLite takes a zero-length file for a new database. A page of
    // x has no SQLite header and is refused.
    std::ofstream(data_dir() / "tarnwell.db") << std::string(4096, 'x');
    HarnessProcess harness(env());
    EXPECT_EQ(harness.finish(), 1);
    std::string err = harness.error_output();
    EXPECT_NE(err.find("Failed to setup app: Local database error: file is not a database"),
              std::string::npos)
        << err;
  }
}

}  // namespace
}  // namespace tarnwell::testing
