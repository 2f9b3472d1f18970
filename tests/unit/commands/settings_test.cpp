/*
 * Checks how the application settings move between a JSON document, the settings table and the
 * published in-memory copy. The first fixture plants raw documents under the key 'app' and reads
 * them back through load_settings, which falls back to the defaults when the text cannot be read.
 * The second fixture adds a set of folders and files and goes through update_settings, which
 * validates, stores and then publishes. After a refused or failed update the tests compare both
 * the store and the published copy with the earlier value, since the two must stay alike.
 */
#include "commands/settings.h"
#include "test_store.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

// Compared with dump() as plain text, so the key order, the explicit nulls and the number formats
// are part of what is checked. A new setting has to be added here in its written position.
constexpr const char* kDefaultDocument =
    R"({"theme":"system","mysqlPath":null,"mysqldumpPath":null,"exportDir":null,)"
    R"("compressExports":true,"operationTimeoutMinutes":0,"sshTimeoutSecs":20,)"
    R"("maxConcurrentOperations":2,"autoCleanupTempFiles":true,"historyRetentionDays":90,)"
    R"("backupDir":null,"disableImportedEvents":true,"notificationsEnabled":true,)"
    R"("checkForUpdates":true})";

class SettingsStoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a store for
  // which shared() is false.
  void SetUp() override { ASSERT_TRUE(store_.shared()); }
  void exec(const std::string& sql) { store_.exec(sql); }

  // Writes the text straight into the row, past save_settings, so that tests can plant documents
  // the writer would not produce. OR REPLACE lets a loop call this again and again for the same
  // key. The connection lives only inside this helper and is gone before loaded() asks for its
  // own.
  void store_document(const std::string& text) {
    auto connection = db_->lock();
    auto stmt =
        prepare(connection, "INSERT OR REPLACE INTO settings (key, value) VALUES ('app', ?1)");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind(1, text).ok());
    ASSERT_TRUE(stmt->execute().ok());
  }

  // Expects the load to succeed even for an unreadable document. On an error it records a failure
  // and carries on with the defaults; the streamed message is evaluated only in that case, so
  // error() is not called on a good result.
  AppSettings loaded() {
    auto settings = load_settings(*db_);
    EXPECT_TRUE(settings.ok()) << settings.error().message;
    return settings.value_or(AppSettings{});
  }

  // Must stay the first member: members are initialised in order of declaration, and db_ and dir_
  // are both taken from store_.
  testing::TestStore store_;
  Database* db_ = &store_.db();
  const testing::TempDir& dir_ = store_.dir();
};

// No row has been written yet, so this covers the path where load_settings finds nothing. The
// second check pins the same defaults as text.
TEST_F(SettingsStoreTest, NewStoreGivesTheDefaults) {
  EXPECT_EQ(loaded(), AppSettings{});
  EXPECT_EQ(settings_to_json(loaded()).dump(), kDefaultDocument);
}

// Saves twice because the first save creates the row and the second has to overwrite it. The paths
// need not exist: save_settings is expected to store them without the folder and tool checks that
// update_settings makes.
TEST_F(SettingsStoreTest, SavedSettingsReadBackAndAreStoredAsTheDocument) {
  AppSettings s;
  s.theme = Theme::dark;
  s.mysql_path = "/opt/bin/mysql";
  s.backup_dir = "/srv/backups";
  s.compress_exports = false;
  s.history_retention_days = 0;
  s.max_concurrent_operations = 8;
  ASSERT_TRUE(save_settings(*db_, s).ok());
  EXPECT_EQ(loaded(), s);
  s.theme = Theme::light;
  ASSERT_TRUE(save_settings(*db_, s).ok());
  EXPECT_EQ(loaded(), s);

  auto connection = db_->lock();
  // An aggregate query without GROUP BY gives exactly one row, so a single step is enough. With a
  // count of 1, max(value) is simply the stored document.
  auto stmt = prepare(connection, "SELECT count(*) AS n, max(value) AS v FROM settings");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->integer("n"), 1);
  EXPECT_EQ(*stmt->text("v"), settings_to_json(s).dump());
}

// Keys are judged one by one here: an absent key keeps its default and an unknown one is skipped,
// whereas a known key with a bad value spoils the whole document, as the next test shows.
TEST_F(SettingsStoreTest, MissingKeysTakeTheirDefaultsAndUnknownKeysAreIgnored) {
  store_document(R"({"theme":"light","sshTimeoutSecs":45,"somethingElse":[1,2],"backupDir":"/b"})");
  AppSettings expected;
  expected.theme = Theme::light;
  expected.ssh_timeout_secs = 45;
  expected.backup_dir = "/b";
  EXPECT_EQ(loaded(), expected);
}

// One bad value discards the whole document: the valid 45 or "dark" beside it must not survive.
// The texts cover wrong types, null for a setting that is not optional, and a variant in the wrong
// case. 45.0 and 4e1 are refused although they are whole numbers, because they are written as
// floating point. 4294967296 is 2^32, one more than a u32 holds. A repeated key, trailing text, a
// top-level array and an empty text are refused as well.
TEST_F(SettingsStoreTest, UnreadableDocumentGivesTheDefaultsForEveryKey) {
  for (const char* text : {
           R"({"theme":"dark","sshTimeoutSecs":"45"})",
           R"({"sshTimeoutSecs":45,"theme":"Dark"})",
           R"({"sshTimeoutSecs":45,"theme":null})",
           R"({"sshTimeoutSecs":45,"compressExports":null})",
           R"({"sshTimeoutSecs":45,"compressExports":1})",
           R"({"sshTimeoutSecs":-1})",
           R"({"sshTimeoutSecs":45.0})",
           R"({"sshTimeoutSecs":4e1})",
           R"({"historyRetentionDays":4294967296})",
           R"({"sshTimeoutSecs":null})",
           R"({"mysqlPath":5,"sshTimeoutSecs":45})",
           R"({"sshTimeoutSecs":45,"sshTimeoutSecs":46})",
           R"({"sshTimeoutSecs":45} trailing)",
           R"([{"sshTimeoutSecs":45}])",
           "not json",
           "",
       }) {
    store_document(text);
    EXPECT_EQ(loaded(), AppSettings{}) << text;
  }
}

// 4294967295 is 2^32 - 1, the largest u32 and the neighbour of the value refused above.
TEST_F(SettingsStoreTest, LargestNumberIsAccepted) {
  store_document(R"({"historyRetentionDays":4294967295})");
  EXPECT_EQ(loaded().history_retention_days, 4294967295u);
}

// The x'...' literal stores a blob. Unlike unreadable text, which quietly gives the defaults, a
// value of the wrong column type is reported as an error that names the column.
TEST_F(SettingsStoreTest, StoredValueThatIsNotTextIsAStorageError) {
  exec("INSERT INTO settings (key, value) VALUES ('app', x'7b7d')");
  auto settings = load_settings(*db_);
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error().kind, ErrorKind::storage);
  EXPECT_EQ(settings.error().message,
            "Local database error: column `value` holds a blob where text belongs");
}

// Calls the decoder directly, where the reason for a refusal is returned to the caller instead of
// being replaced by the defaults.
TEST(SettingsDecoderTest, ArgumentErrorsCarryTheReaderText) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const auto& c : {
           // The messages quote a refused number, boolean or variant name, but for a string in the
           // wrong place they give only its type: "20" is reported as "string" without its text.
           Case{R"({"theme":"Dark"})",
                "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
           Case{R"({"sshTimeoutSecs":"20"})", "invalid type: string, expected u32"},
           Case{R"({"sshTimeoutSecs":-3})", "invalid value: integer `-3`, expected u32"},
           Case{R"({"sshTimeoutSecs":2.5})", "invalid type: floating point `2.5`, expected u32"},
           Case{R"({"checkForUpdates":null})", "invalid type: null, expected a boolean"},
           Case{R"({"exportDir":false})", "invalid type: boolean `false`, expected a string"},
           Case{"[]", "invalid type: sequence, expected struct AppSettings"},
       }) {
    // The text must parse, so that the error checked below comes from the decoder and not from the
    // JSON parser.
    auto document = parse_json_strict(c.text);
    ASSERT_TRUE(document.ok());
    auto settings = settings_from_json(*document);
    ASSERT_FALSE(settings.ok()) << c.text;
    EXPECT_EQ(settings.error().message, c.message);
  }
}

// Adds the folders and files that the path rules are tried on, and the published copy that
// update_settings replaces after a successful store.
class UpdateSettingsTest : public SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    fs::create_directory(dir_.file("exports"));
    fs::create_directory(dir_.file("backups"));
    fs::create_directory(dir_.file("gw"));
    // Permissions are set in a separate call because the mode given to a new directory is reduced
    // by the umask, which could remove the group write bit this case needs.
    fs::permissions(dir_.file("gw"), fs::perms::group_write, fs::perm_options::add);
    fs::create_directory(dir_.file("shared"));
    // World-writable with the sticky bit, like a system temp folder. The sticky bit does not make
    // the folder acceptable: both the backup and the export rule refuse it.
    fs::permissions(dir_.file("shared"), fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory(dir_.file("planted"));
    // The link leads to a folder that would be acceptable in itself, so a check that followed it
    // would pass. The refusal has to come from looking at the link.
    fs::create_directory_symlink(dir_.file("exports"), dir_.file("planted/tarnwell-work"));
    // Each temporary stream closes at the end of its statement. The files get no execute
    // permission, and the accepting test below uses "mysql" as it is, so that check does not
    // depend on the execute bit.
    std::ofstream(dir_.file("plain")) << "x";
    std::ofstream(dir_.file("mysqldump")) << "x";
    std::ofstream(dir_.file("mysql")) << "x";
  }
  SharedSettings shared_{AppSettings{}};
};

// Each case changes a fresh set of defaults, so apart from the cases about order only the named
// setting is wrong. Error kind, message, field name, store and published copy are all checked for
// each case.
TEST_F(UpdateSettingsTest, EachRuleRefusesWithItsMessageAndStoresNothing) {
  struct Case {
    const char* what;
    std::function<void(AppSettings&, const testing::TempDir&)> change;
    std::string message;  // "{dir}" stands for the test folder
    std::string field;    // the refused setting's key, which the error's data names
  };
  const std::vector<Case> cases = {
      {"relative mysql", [](auto& s, auto&) { s.mysql_path = "bin/mysql"; },
       "The mysql path must be an absolute path", "mysqlPath"},
      {"tilde mysqldump", [](auto& s, auto&) { s.mysqldump_path = "~/mysqldump"; },
       "The mysqldump path must be an absolute path", "mysqldumpPath"},
      {"relative export", [](auto& s, auto&) { s.export_dir = " exports "; },
       "The export directory must be an absolute path", "exportDir"},
      {"missing export", [](auto& s, auto& d) { s.export_dir = d.file("nope"); },
       "The export directory does not exist: {dir}/nope", "exportDir"},
      {"export is a file", [](auto& s, auto& d) { s.export_dir = d.file("plain"); },
       "The export directory does not exist: {dir}/plain", "exportDir"},
      {"relative backup", [](auto& s, auto&) { s.backup_dir = "b"; },
       "The backup directory must be an absolute path", "backupDir"},
      {"backup is a file", [](auto& s, auto& d) { s.backup_dir = d.file("plain"); },
       "The backup directory does not exist: {dir}/plain", "backupDir"},
      // The refusals every later use of the folder would give, word for word.
      {"group-writable backup", [](auto& s, auto& d) { s.backup_dir = d.file("gw"); },
       "Could not create {dir}/gw: {dir}/gw is writable by group or others", "backupDir"},
      {"shared backup", [](auto& s, auto& d) { s.backup_dir = d.file("shared"); },
       "Could not create {dir}/shared: {dir}/shared is writable by group or others", "backupDir"},
      {"shared export", [](auto& s, auto& d) { s.export_dir = d.file("shared"); },
       "Could not create {dir}/shared/tarnwell-work: {dir}/shared is writable by group or others",
       "exportDir"},
      {"export's working root a link", [](auto& s, auto& d) { s.export_dir = d.file("planted"); },
       "Could not create {dir}/planted/tarnwell-work: {dir}/planted/tarnwell-work is a symbolic "
       "link",
       "exportDir"},
      {"ssh 0", [](auto& s, auto&) { s.ssh_timeout_secs = 0; },
       "SSH timeout must be between 1 and 300 seconds", "sshTimeoutSecs"},
      {"ssh 301", [](auto& s, auto&) { s.ssh_timeout_secs = 301; },
       "SSH timeout must be between 1 and 300 seconds", "sshTimeoutSecs"},
      {"ssh before concurrency",
       [](auto& s, auto&) {
         // Both numbers are out of range. Expecting the SSH message pins that the SSH timeout is
         // checked before the concurrency limit.
         s.ssh_timeout_secs = 0;
         s.max_concurrent_operations = 9;
       },
       "SSH timeout must be between 1 and 300 seconds", "sshTimeoutSecs"},
      {"concurrency 0", [](auto& s, auto&) { s.max_concurrent_operations = 0; },
       "Maximum concurrent operations must be between 1 and 8", "maxConcurrentOperations"},
      {"concurrency 9", [](auto& s, auto&) { s.max_concurrent_operations = 9; },
       "Maximum concurrent operations must be between 1 and 8", "maxConcurrentOperations"},
      {"timeout 1441", [](auto& s, auto&) { s.operation_timeout_minutes = 1441; },
       "Operation timeout must be at most 1440 minutes", "operationTimeoutMinutes"},
      {"mysql tool name", [](auto& s, auto& d) { s.mysql_path = d.file("plain"); },
       "The mysql path must point to an executable named mysql or mariadb", "mysqlPath"},
      {"mysqldump missing", [](auto& s, auto& d) { s.mysqldump_path = d.file("x/mysqldump"); },
       "{dir}/x/mysqldump does not exist", "mysqldumpPath"},
      {"folders before numbers",
       [](auto& s, auto& d) {
         // Two settings are wrong and the folder is the one reported, so folders are checked
         // before numbers.
         s.operation_timeout_minutes = 5000;
         s.backup_dir = d.file("nope");
       },
       "The backup directory does not exist: {dir}/nope", "backupDir"},
      {"numbers before tools",
       [](auto& s, auto& d) {
         // The file name is not an accepted tool name and the timeout is too large. The number is
         // reported, which puts the tool check last: folders, numbers, tools.
         s.mysql_path = d.file("plain");
         s.operation_timeout_minutes = 5000;
       },
       "Operation timeout must be at most 1440 minutes", "operationTimeoutMinutes"},
  };
  // A non-default theme is stored first. Every case starts from the default theme, so a refused
  // update that stored its value, or reset anything to the defaults, would show up as a difference
  // from previous.
  AppSettings previous;
  previous.theme = Theme::dark;
  ASSERT_TRUE(update_settings(*db_, shared_, previous).ok());
  for (const auto& c : cases) {
    AppSettings s;
    c.change(s, dir_);
    auto result = update_settings(*db_, shared_, s);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().kind, ErrorKind::validation) << c.what;
    std::string expected = c.message;
    // Replaces every placeholder; 5 is the length of "{dir}". The group-writable message holds two
    // of them, so the loop runs twice for it. The path is known only at run time, which is why the
    // table cannot hold it.
    for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}")) {
      expected.replace(at, 5, dir_.path());
    }
    EXPECT_EQ(result.error().message, expected) << c.what;
    // The nested braces build the object {"field": "mysqlPath"}, for example, which is how the
    // page learns which input to mark.
    EXPECT_EQ(result.error().data, nlohmann::ordered_json({{"field", c.field}})) << c.what;
    EXPECT_EQ(loaded(), previous) << c.what;
    EXPECT_EQ(get_settings(shared_), previous) << c.what;
  }
}

TEST_F(UpdateSettingsTest, BoundariesAndTrimmedPathsAreAccepted) {
  AppSettings s;
  s.mysql_path = "  " + dir_.file("mysql") + "\t";
  // U+3000 is the ideographic space, so trimming has to know more than the ASCII spaces. Nothing
  // is left of the text, and the setting becomes unset instead of failing the absolute path rule.
  s.mysqldump_path = " \u3000 ";  // spaces only: unset, not checked
  s.export_dir = dir_.file("exports") + " ";
  s.backup_dir = dir_.file("backups");
  s.operation_timeout_minutes = 1440;
  s.max_concurrent_operations = 8;
  s.ssh_timeout_secs = 300;
  s.history_retention_days = 0;
  // The returned settings are the trimmed ones, and the same value must be both published and
  // stored.
  auto saved = update_settings(*db_, shared_, s);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->mysql_path, dir_.file("mysql"));
  EXPECT_EQ(saved->mysqldump_path, std::nullopt);
  EXPECT_EQ(saved->export_dir, dir_.file("exports"));
  EXPECT_EQ(get_settings(shared_), *saved);
  EXPECT_EQ(loaded(), *saved);

  // The first tuple holds the lower bounds: no operation timeout, one operation and one second for
  // SSH, with the largest u32 for retention, which has no upper rule of its own. The second holds
  // ordinary values.
  for (auto [timeout, concurrency, ssh, retention] :
       {std::tuple{0u, 1u, 1u, 4294967295u}, std::tuple{1u, 2u, 20u, 1u}}) {
    AppSettings t;
    t.operation_timeout_minutes = timeout;
    t.max_concurrent_operations = concurrency;
    t.ssh_timeout_secs = ssh;
    t.history_retention_days = retention;
    auto result = update_settings(*db_, shared_, t);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(get_settings(shared_), t);
  }
}

TEST_F(UpdateSettingsTest, FailedStoreWriteKeepsThePublishedSettings) {
  AppSettings first;
  first.theme = Theme::light;
  ASSERT_TRUE(update_settings(*db_, shared_, first).ok());
  // The first update has already created the row, so the second one has to take the UPDATE path,
  // where the trigger aborts it. A save done with INSERT OR REPLACE would not fire an UPDATE
  // trigger, and this test would then fail.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'disk says no'); "
      "END");
  AppSettings second;
  second.theme = Theme::dark;
  auto result = update_settings(*db_, shared_, second);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::storage);
  EXPECT_EQ(result.error().message, "Local database error: disk says no");
  // Publishing comes after the store write, so a failed write must leave both copies at first.
  EXPECT_EQ(get_settings(shared_), first);
  EXPECT_EQ(loaded(), first);
}

// The first update stops between its store write and its publish until the second has stored
// too (or a second has passed, as it must while the first holds the writer lock). Without the
// lock the second would store and publish in that gap, and the first would then publish a value
// the store no longer holds.
TEST_F(UpdateSettingsTest, ConcurrentUpdatesLeaveStoreAndPublishedAlike) {
  std::mutex mutex;
  std::condition_variable changed;
  bool first_stored = false;
  bool second_stored = false;
  AppSettings first;
  first.history_retention_days = 1;
  AppSettings second;
  second.history_retention_days = 2;

  std::thread one([&] {
    // The last argument is called between the store write and the publish, on the thread that runs
    // the update. first_stored tells the main thread that the gap is open.
    EXPECT_TRUE(update_settings(*db_, shared_, first, [&] {
                  std::unique_lock lock(mutex);
                  first_stored = true;
                  changed.notify_all();
                  // wait_for gives up the mutex while it waits, so the second callback can take
                  // it. Its result is ignored: with the writer lock in place the second callback
                  // cannot run yet, and the wait ends by timing out after one second.
                  changed.wait_for(lock, std::chrono::seconds(1), [&] { return second_stored; });
                }).ok());
  });
  {
    std::unique_lock lock(mutex);
    // Starts the second update only once the first is inside its gap. The predicate also covers a
    // notification sent before this wait began.
    changed.wait(lock, [&] { return first_stored; });
  }
  EXPECT_TRUE(update_settings(*db_, shared_, second, [&] {
                std::lock_guard lock(mutex);
                second_stored = true;
                changed.notify_all();
              }).ok());
  one.join();
  // Equality between store and published copy is the rule under test. The next line also fixes the
  // winner: the second update began last, so its retention of 2 days must remain.
  EXPECT_EQ(loaded(), get_settings(shared_));
  EXPECT_EQ(get_settings(shared_), second);
}

}  // namespace
}  // namespace tarnwell
