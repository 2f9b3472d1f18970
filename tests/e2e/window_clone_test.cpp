// One clone in the real window: the tarnwell executable under Xvfb, driven through its own page
// by a GTK module (tests/support/e2e_clone_driver) from two new connections to "Clone completed
// and verified"; the destination is then read over SQL.
#include "harness_client.h"
#include "harness_home.h"
#include "keyring_fixture.h"
#include "mysql_fixture.h"
#include "storage/sqlite.h"
#include "test_env.h"
#include "window_journey.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::testing {
namespace {

using nlohmann::json;

// "table:rows" for every base table of the database, in name order.
std::vector<std::string> table_rows(MysqlSession& admin, const std::string& db) {
  std::vector<std::string> found;
  auto tables = admin.query_prepared(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND "
      "table_type = 'BASE TABLE' ORDER BY table_name",
      {db});
  EXPECT_TRUE(tables.ok()) << (tables ? "" : tables.error().message);
  if (!tables) return found;
  for (const auto& row : *tables) {
    const std::string table = row[0].value_or("");
    auto count = admin.query_value(fmt::format("SELECT COUNT(*) FROM `{}`.`{}`", db, table));
    EXPECT_TRUE(count.ok() && *count) << table;
    found.push_back(table + ":" + (count && *count ? **count : std::string("?")));
  }
  return found;
}

// The clone makes this database; it goes when the test ends.
struct MadeDatabase {
  ~MadeDatabase() {
    auto admin = admin_session();
    if (admin.is_open()) (void)admin.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", name));
  }
  std::string name;
};

// The inputs of one journey through the window, and the window it drives.
class WindowClone : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_SERVICES("Xvfb display and keyring", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
    TW_REQUIRE_MARIADB();
    source_.emplace("window_clone");
    ASSERT_NO_FATAL_FAILURE(create_clone_fixture(source_->name()));
    destination_.name = source_->name() + "_clone";
    // The start-up sweeps the secrets of profiles its store does not hold: a keyring of its own.
    keyring_.emplace();
    ASSERT_TRUE(keyring_->ready());
  }

  std::unique_ptr<HarnessProcess> open_window(const json& extra = json::object()) {
    json journey = clone_journey(source_->name(), destination_.name);
    journey.update(extra);
    return open_clone_window(home_, keyring_->bus_address(), journey);
  }

  // The journey's outcome, and its steps so far in `steps`. Each step in the page bounds its own
  // waits; the default bound only stops a window that never answers.
  static std::string outcome(HarnessProcess& window, std::string& steps,
                             std::chrono::milliseconds bound = std::chrono::minutes(15)) {
    auto outcome = window.wait_for_records("probe", "journey", 1, bound);
    for (const auto& r : window.wait_for_records("probe", "step", 100, std::chrono::seconds(0))) {
      steps += r.dump() + "\n";
    }
    return outcome.empty() ? "none" : outcome[0].value("outcome", "");
  }

  // The copy holds every table of the source with its rows.
  void expect_copied() {
    auto admin = admin_session();
    const auto copied = table_rows(admin, destination_.name);
    EXPECT_FALSE(copied.empty());
    EXPECT_EQ(copied, table_rows(admin, source_->name()));
  }

  std::optional<ScratchDatabase> source_;
  MadeDatabase destination_;
  std::optional<PrivateKeyring> keyring_;
  TempDir home_;
};

TEST_F(WindowClone, TwoConnectionsMadeInTheWindowCloneADatabaseToAVerifiedCopy) {
  auto opened = open_window();
  HarnessProcess& window = *opened;
  std::string steps;
  ASSERT_EQ(outcome(window, steps), "completed") << steps << window.error_output();
  window.signal(SIGTERM);
  window.finish(std::chrono::seconds(30));
  expect_copied();
  // The passwords went to the keyring, never into the store or the log.
  EXPECT_EQ(window.error_output().find(service("MARIADB_PASSWORD")), std::string::npos);
}

// Waits for the driver's step `index` (from 0) and whether it went well.
bool step_done(HarnessProcess& window, std::size_t index, const std::string& name) {
  const auto steps = window.wait_for_records("probe", "step", index + 1, std::chrono::minutes(5));
  return steps.size() > index && steps[index].value("step", "") == name &&
         steps[index].value("ok", false);
}

// The web engine takes a SIGSEGV for a fault of its own and goes on, so the end is a SIGKILL.
void kill_web_process(HarnessProcess& window) {
  const auto found = web_processes(window.pid());
  ASSERT_EQ(found.size(), 1u) << "web processes of the window";
  ASSERT_EQ(::kill(found[0], SIGKILL), 0);
}

// Holds the export on a table lock, so the clone still runs whenever the page returns.
MysqlSession hold_export(const std::string& source) {
  auto holder = admin_session();
  EXPECT_TRUE(holder.is_open());
  EXPECT_TRUE(holder.execute(fmt::format("LOCK TABLES `{}`.`bulk_rows` WRITE", source)).ok());
  return holder;
}

// Once the clone has started, ends the page's web process twice: the page comes back on the
// running clone after the first end, and the second, soon after, brings the shell's message.
void end_page_twice(HarnessProcess& window, const std::function<std::string()>& fail) {
  ASSERT_TRUE(step_done(window, 4, "confirm")) << fail();
  ASSERT_NO_FATAL_FAILURE(kill_web_process(window));
  ASSERT_TRUE(step_done(window, 5, "resumed")) << fail();
  ASSERT_NO_FATAL_FAILURE(kill_web_process(window));
  ASSERT_TRUE(step_done(window, 6, "message")) << fail();
}

// The page's process ends during a clone: the page comes back on the running clone, which goes
// on to its end; ended again soon after, the shell asks instead of loading the page in a loop,
// and its Reload brings the page back once more.
TEST_F(WindowClone, APageWhoseProcessEndsComesBackOnTheRunningClone) {
  auto holder = hold_export(source_->name());
  auto opened = open_window({{"viewRestarts", true}});
  HarnessProcess& window = *opened;
  std::string steps;
  auto fail = [&] {
    return outcome(window, steps, std::chrono::seconds(0)) + "\n" + steps + window.error_output();
  };
  ASSERT_NO_FATAL_FAILURE(end_page_twice(window, fail));
  ASSERT_TRUE(step_done(window, 7, "reloaded")) << fail();
  ASSERT_TRUE(holder.execute("UNLOCK TABLES").ok());
  ASSERT_EQ(outcome(window, steps), "completed") << steps << window.error_output();
  EXPECT_NE(steps.find("The window stopped working"), std::string::npos) << steps;
  window.signal(SIGTERM);
  window.finish(std::chrono::seconds(30));
  expect_copied();
}

// Without a page nothing can answer a held-back close: the message's Quit is the quit
// confirmation, so the program ends, the running clone cancelled and recorded so.
TEST_F(WindowClone, AfterTheSecondEndTheMessagesQuitEndsTheProgram) {
  auto holder = hold_export(source_->name());
  auto opened = open_window({{"viewRestarts", true}, {"quitAtMessage", true}});
  HarnessProcess& window = *opened;
  std::string steps;
  auto fail = [&] {
    return outcome(window, steps, std::chrono::seconds(0)) + "\n" + steps + window.error_output();
  };
  ASSERT_NO_FATAL_FAILURE(end_page_twice(window, fail));
  EXPECT_EQ(window.wait_for_exit(std::chrono::minutes(2)), 0) << fail();
  ASSERT_TRUE(holder.execute("UNLOCK TABLES").ok());

  auto store = open_store((harness_data_dir(home_) / "tarnwell.db").string());
  ASSERT_TRUE(store.ok()) << store.error().message;
  auto connection = (*store)->lock();
  auto rows = prepare(connection, "SELECT status FROM clone_operations");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(*rows->step());
  EXPECT_EQ(*rows->text("status"), "cancelled");
  EXPECT_FALSE(*rows->step());
}

}  // namespace
}  // namespace tarnwell::testing
