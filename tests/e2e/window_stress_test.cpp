// The real window driven hard while every core is busy: bursts of calls with message boxes and
// the profile editor opening and closing, reloads with calls out, and calls held across the
// web engine's idle spell (tests/support/e2e_stress_probe). The window must come through alive
// with every answer where it belongs.
#include "cpu_load.h"
#include "harness_client.h"
#include "harness_home.h"
#include "test_env.h"

#include <gtest/gtest.h>

namespace tarnwell::testing {
namespace {

using nlohmann::json;

TEST(WindowStressTest, TheWindowComesThroughBurstsReloadsAndQuietSpellsUnderLoad) {
  TW_REQUIRE_SERVICES("Xvfb display and session bus", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  constexpr int kRounds = 3;
  TempDir home;
  CpuBurners burners;
  ASSERT_GT(burners.count(), 0u);
  HarnessProcess probe(window_env(home), {std::to_string(kRounds)},
                       built_program("tarnwell-e2e-stress-probe"));
  // Bounded against hangs: each round holds calls for 12.5 s and a loaded machine is slow.
  const int status = probe.finish(std::chrono::minutes(8));
  ASSERT_EQ(status, 0) << probe.error_output();

  int bursts = 0, reloads = 0, quiets = 0;
  for (const json& r : probe.records()) {
    const std::string part = r.value("probe", "");
    if (part != "burst" && part != "reload" && part != "quiet") continue;
    SCOPED_TRACE(r.dump());
    const json& found = r["found"];
    ASSERT_TRUE(found.is_object());
    EXPECT_EQ(found["wrongCount"], 0);
    if (part == "burst") {
      ++bursts;
      EXPECT_EQ(found["editor"], 2);
    }
    if (part == "reload") ++reloads;
    if (part == "quiet") ++quiets;
  }
  EXPECT_EQ(bursts, kRounds);
  EXPECT_EQ(reloads, kRounds);
  EXPECT_EQ(quiets, kRounds);

  const auto end = probe.wait_for_records("probe", "end", 1);
  ASSERT_EQ(end.size(), 1u) << probe.error_output();
  EXPECT_EQ(end[0]["window"], true);
  EXPECT_EQ(end[0]["uri"], "tarnwell://localhost/index.html");
  EXPECT_EQ(end[0]["bridge"], "object");
  EXPECT_EQ(end[0]["webProcessEnded"], false);
  EXPECT_GE(end[0]["messageBoxes"].get<int>(), kRounds * 4);
}

}  // namespace
}  // namespace tarnwell::testing
