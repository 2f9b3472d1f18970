// A keyring that stays locked, met in the real window: the tarnwell executable under Xvfb, driven
// through its own page by the GTK module tests/support/e2e_clone_driver.
#include "harness_client.h"
#include "harness_home.h"
#include "keyring_fixture.h"
#include "mysql_fixture.h"
#include "mysql_proxy.h"
#include "test_env.h"
#include "window_journey.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>

namespace tarnwell::testing {
namespace {

using nlohmann::json;

constexpr const char* kLocked =
    "Could not read from the secure credential store: the keyring that holds the secret is "
    "locked and was not unlocked. Secrets are never stored in plaintext; make sure your OS "
    "keychain / Secret Service is available and unlocked.";

// The saved profile's MySQL password is fine and sits in the keyring; once the keyring is locked
// (its prompt is dismissed, as a user's Cancel dismisses it), a Test from the editor or from the
// row's menu, and the wizard's database list, show the store's error and nothing reaches the
// server, where a missing password would be refused as "using password: NO".
TEST(WindowKeyring, ALockedKeyringIsTheStoresErrorWhereverThePageReadsTheSecret) {
  TW_REQUIRE_SERVICES("Xvfb display and keyring", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  TW_REQUIRE_MARIADB();
  // The start-up sweeps the secrets of profiles its store does not hold: a keyring of its own.
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready());
  const MysqlTarget server = mariadb_tcp_target();
  MysqlProxy proxy(server.port, MysqlProxy::Mode::forward);
  std::atomic<int> accepted = 0;
  proxy.on_accept([&] { ++accepted; });

  TempDir home;
  json profile = {{"name", "Locked"},
                  {"environment", "development"},
                  {"connectionType", "direct_tcp"},
                  {"mysqlHost", "127.0.0.1"},
                  {"mysqlPort", proxy.port()},
                  {"mysqlUsername", server.user},
                  {"tlsMode", "disabled"},
                  {"connectTimeoutSecs", 10},
                  {"mysqlPassword", {{"action", "set"}, {"value", server.password.value_or("")}}}};
  {
    auto env = harness_env(home);
    env["DBUS_SESSION_BUS_ADDRESS"] = keyring.bus_address();
    HarnessProcess harness(env);
    auto saved = harness.call("save_profile", {{"id", nullptr}, {"input", profile}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    profile["mysqlPassword"] = {{"action", "keep"}};
    auto tested =
        harness.call("test_mysql_connection",
                     {{"input", {{"profileId", saved["value"]["id"]}, {"profile", profile}}}});
    ASSERT_EQ(tested["ok"], true) << "unlocked, the stored password connects: " << tested.dump();
    ASSERT_EQ(harness.finish(), 0) << harness.error_output();
  }
  ASSERT_GT(accepted.load(), 0) << "the proxy counts what connects through it";
  accepted = 0;
  ASSERT_TRUE(keyring.lock());

  auto opened = open_clone_window(home, keyring.bus_address(),
                                  {{"road", "locked-keyring"}, {"profile", "Locked"}});
  HarnessProcess& window = *opened;
  // Each step in the page bounds its own waits; this bound only stops a window that never answers.
  const auto outcome = window.wait_for_records("probe", "journey", 1, std::chrono::minutes(10));
  const auto steps = window.wait_for_records("probe", "step", 3, std::chrono::seconds(0));
  std::string told;
  for (const auto& step : steps) told += step.dump() + "\n";
  ASSERT_EQ(outcome.size(), 1u) << told << window.error_output();
  EXPECT_EQ(outcome[0].value("outcome", ""), "completed") << told << window.error_output();

  // Where the user pressed Test or chose the source, and the title the page shows it under:
  // the store's, as nothing connected.
  const std::vector<std::pair<std::string, std::string>> places = {
      {"editor", "Credential store error"},
      {"row", "Locked: credential store error"},
      {"databases", "Credential store error"}};
  ASSERT_EQ(steps.size(), places.size()) << told;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const auto& [step, title] = places[i];
    SCOPED_TRACE(step);
    EXPECT_EQ(steps[i].value("step", ""), step) << told;
    const std::string shown = steps[i].value("shown", "");
    EXPECT_EQ(shown.rfind(title, 0), 0u) << shown;
    EXPECT_NE(shown.find(kLocked), std::string::npos) << shown;
  }
  EXPECT_EQ(accepted.load(), 0) << "a connection went out without its secret";
  EXPECT_TRUE(keyring.locked()) << "the prompt was dismissed, not answered";
  window.signal(SIGTERM);
  window.finish(std::chrono::seconds(30));
}

}  // namespace
}  // namespace tarnwell::testing
