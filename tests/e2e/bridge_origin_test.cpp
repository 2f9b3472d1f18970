// The bridge answers only the application's own content, in the real window under Xvfb: content
// of another origin (a scheme of the probe's own stands for one) can neither open, nor be
// navigated to, nor reach the bridge from a frame or as the top document.
#include "harness_client.h"
#include "test_env.h"

#include <gtest/gtest.h>

namespace tarnwell::testing {
namespace {

using nlohmann::json;

TEST(BridgeOriginTest, OnlyTheApplicationsOwnPageReachesTheBridge) {
  TW_REQUIRE_SERVICES("Xvfb display and session bus", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  TempDir home;
  HarnessProcess probe({{"HOME", home.path()},
                        {"XDG_DATA_HOME", home.file("data")},
                        {"XDG_CONFIG_HOME", home.file("config")},
                        {"XDG_CACHE_HOME", home.file("cache")},
                        {"DISPLAY", service("DISPLAY")},
                        {"XAUTHORITY", service("XAUTHORITY")},
                        {"DBUS_SESSION_BUS_ADDRESS", service("DBUS_SESSION_BUS_ADDRESS")},
                        {"NO_AT_BRIDGE", "1"}},
                       {}, built_program("tarnwell-e2e-origin-probe"));
  ASSERT_EQ(probe.finish(std::chrono::seconds(120)), 0) << probe.error_output();
  auto finding = [&](const char* name) {
    for (const auto& r : probe.records()) {
      if (r.value("probe", "") == name) return r;
    }
    ADD_FAILURE() << "no finding " << name << "\n" << probe.error_output();
    return json::object();
  };

  // A link to a new window and window.open, each clicked by the user: both refused by the shell.
  const json windows = finding("new_windows");
  EXPECT_EQ(windows["refused"], 2);
  EXPECT_EQ(windows["opened"], "null");
  EXPECT_EQ(windows["windows"], 1);
  const std::string log = probe.error_output();
  EXPECT_NE(log.find("new window refused uri=elsewhere://other/linked.html"), std::string::npos);
  EXPECT_NE(log.find("new window refused uri=elsewhere://other/opened.html"), std::string::npos);

  const json navigation = finding("navigation");
  EXPECT_EQ(navigation["outcome"], "refused");
  EXPECT_EQ(navigation["uri"], "tarnwell://localhost/index.html");

  // With the navigation rules set aside, a frame of the other origin inside our page, and that
  // origin's page as the top document, find neither the handler nor the page's bridge.
  const json nothing = {{"handler", "undefined"}, {"ipc", "undefined"}};
  json frame = finding("foreign_frame")["found"];
  EXPECT_EQ(frame["top"], "out of reach");
  frame.erase("top");
  EXPECT_EQ(frame, nothing);
  const json top = finding("foreign_top");
  EXPECT_EQ(top["uri"], "elsewhere://other/top.html");
  EXPECT_EQ(top["found"], nothing);

  // Nor is the bridge's own script there; a call made from its world on that page is dropped
  // by the shell unanswered.
  const json world = finding("bridge_world");
  EXPECT_EQ(world["carrier"], "undefined");
  EXPECT_EQ(world["outcome"], "dropped");
  EXPECT_EQ(world["answer"].get<std::string>().find("\"ok\""), std::string::npos) << world;
}

}  // namespace
}  // namespace tarnwell::testing
