/*
 * Checks with made-up time points, without sleeping, when a progress report is due.
 */
#include "runtime/throttle.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(ProgressThrottle, StrictlyMoreThanTheInterval) {
  using namespace std::chrono_literals;
  const auto t0 = ProgressThrottle::Clock::time_point{} + 1h;
  ProgressThrottle throttle(200ms, t0);
  EXPECT_FALSE(throttle.due(t0 + 100ms));
  EXPECT_FALSE(throttle.due(t0 + 200ms));
  EXPECT_TRUE(throttle.due(t0 + 201ms));
  EXPECT_FALSE(throttle.due(t0 + 400ms));  // the interval restarts at the last report
  // Counted from the report at 201 ms: 400 is 199 ms later, 402 is 201.
  EXPECT_TRUE(throttle.due(t0 + 402ms));
}

}  // namespace
}  // namespace tarnwell
