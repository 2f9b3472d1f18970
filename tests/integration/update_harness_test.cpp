// Update checks through the real start-up: the check_for_updates command, the menu's
// check_updates item and the relaunch through the restart code, with tarnwell-harness pointed at
// a loopback update server and at a test program to update.
#include "file_bytes.h"
#include "harness_client.h"
#include "update_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tarnwell::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOld = "#!/bin/sh\nexit 3\n";

class UpdateHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(release_.ok()) << "openssl s_server or minisign did not start";
    std::filesystem::create_directory(home_.file("app"));
    std::ofstream(executable(), std::ios::binary) << kOld;
    ::chmod(executable().c_str(), 0755);
  }

  std::string executable() const { return home_.file("app/tarnwell"); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()},
            {"XDG_DATA_HOME", home_.file("data")},
            {"XDG_CONFIG_HOME", home_.file("config")},
            {"TMPDIR", home_.path()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
            {"DISPLAY", ""}};
  }
  std::vector<std::string> args() const {
    return {"--test-commands", "--update-endpoint=" + release_.endpoint(),
            "--update-pubkey=" + release_.pubkey(), "--update-ca=" + release_.ca_file(),
            "--update-executable=" + executable()};
  }

  static std::vector<json> messages(HarnessProcess& harness, std::size_t count) {
    return harness.wait_for_records("shell", "message", count);
  }

  UpdateRelease release_;
  TempDir home_;
};

TEST_F(UpdateHarnessTest, CommandInstallsAndRelaunchesTheInstalledProgram) {
  // The new program only records how it was started.
  const std::string marker = home_.file("relaunched");
  release_.publish(
      release_.package("0.2.0", "#!/bin/sh\necho \"$@\" > '" + marker + "'\n", "Faster exports."));
  HarnessProcess harness(env(), args());
  ASSERT_EQ(harness.call("harness_answer_dialogs", {{"buttons", {"Install and Relaunch"}}})["ok"],
            true);
  json answer = harness.call("check_for_updates");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["value"], nullptr);

  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(marker)) << harness.error_output();
  EXPECT_EQ(harness.finish(), 0) << "the relaunched program is the installed one";
  std::string started_with = read_file_bytes(marker);
  EXPECT_TRUE(started_with.starts_with("--test-commands --update-endpoint=")) << started_with;

  std::vector<json> shown;
  for (const auto& record : harness.records()) {
    if (record.value("shell", "") == "message") shown.push_back(record);
  }
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["message"],
            "Tarnwell 0.2.0 is available \u2014 you have 0.1.2.\n\nFaster exports.");
  EXPECT_EQ(shown[0]["answer"], "Install and Relaunch");
}

// The relaunched program holds only what a program started with the three standard streams
// holds: nothing of the old process's descriptors passes the exec, not even one opened without
// close-on-exec (as libraries do; here a shell opens it before it execs the harness).
TEST_F(UpdateHarnessTest, TheRelaunchedProgramInheritsNoDescriptor) {
  const std::string marker = home_.file("descriptors");
  const std::string lister = "#!/bin/sh\nls /proc/$$/fd > '" + marker + ".tmp'\nmv '" + marker +
                             ".tmp' '" + marker + "'\n";
  // The same program started plainly shows what the shell itself holds.
  const std::string plain = home_.file("plain");
  std::ofstream(plain, std::ios::binary) << lister;
  ::chmod(plain.c_str(), 0755);
  HarnessProcess baseline({}, {}, plain);
  EXPECT_EQ(baseline.finish(), 0);
  const std::string expected = read_file_bytes(marker);
  std::filesystem::remove(marker);

  release_.publish(release_.package("0.2.0", lister));
  std::vector<std::string> wrapped = {"-c", "exec 7</dev/null; exec \"$0\" \"$@\"",
                                      built_program("tarnwell-harness")};
  for (const auto& arg : args()) wrapped.push_back(arg);
  HarnessProcess harness(env(), wrapped, "/bin/sh");
  harness.call("harness_answer_dialogs", {{"buttons", {"Install and Relaunch"}}});
  harness.call("check_for_updates");
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(marker)) << harness.error_output();
  EXPECT_EQ(harness.finish(), 0);
  EXPECT_EQ(read_file_bytes(marker), expected);
}

TEST_F(UpdateHarnessTest, MenuItemStartsAManualCheckAndIsNotSentToThePage) {
  release_.publish(release_.package("0.1.2", "same version"));
  HarnessProcess harness(env(), args());
  harness.call("harness_choose_menu_item", {{"id", "check_updates"}});
  auto shown = messages(harness, 1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["title"], "You're Up to Date");
  EXPECT_EQ(shown[0]["message"], "Tarnwell 0.1.2 is the latest version.");

  // Whatever check_updates had sent the page would arrive before this item's event.
  harness.call("harness_choose_menu_item", {{"id", "nav_clone"}});
  auto actions = harness.wait_for_records("event", "menu://action", 1);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["payload"], "nav_clone");
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(UpdateHarnessTest, InstallWhileACloneRunsInstallsNothing) {
  release_.publish(release_.package("0.2.0", "#!/bin/sh\nexit 0\n"));
  HarnessProcess harness(env(), args());
  ASSERT_EQ(harness.call("harness_fake_running", {{"id", "op-1"}})["ok"], true);
  harness.call("harness_answer_dialogs", {{"buttons", {"Install and Relaunch"}}});
  harness.call("check_for_updates");
  auto shown = messages(harness, 2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["title"], "A Clone Is Running");
  EXPECT_EQ(read_file_bytes(executable()), kOld);
  // The running clone holds the exit back until quitting is confirmed.
  harness.send("confirm_quit");
  EXPECT_EQ(harness.finish(), 0);
}

}  // namespace
}  // namespace tarnwell::testing
