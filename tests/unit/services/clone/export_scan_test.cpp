// The policy scan over an export that never ends inside one statement: a cancel must end it
// without waiting for the statement to reach the size limit, many seconds later.
#include "services/clone/export_scan.h"

#include "endless_feed.h"
#include "recording_reporter.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnwell {
namespace {

TEST(PrecheckExport, CancelInsideAHugeStatementEndsThePassPromptly) {
  testing::TempDir dir;
  testing::EndlessStatementFeed feed(
      dir.file("export.sql"),
      "CREATE TABLE `t` (\n  `id` int(11) NOT NULL,\n  `s` longtext\n);\n"
      "INSERT INTO `t` VALUES (1, '");
  ASSERT_TRUE(feed.made());
  CancellationToken token;
  testing::DelayedCancel canceller(token, std::chrono::milliseconds(500));
  testing::RecordingReporter reporter;
  auto report = precheck_export(feed.path(), false,
                                {"dst", "src", "NO_AUTO_VALUE_ON_ZERO", 101100, true, true},
                                reporter, token, 1);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind, ErrorKind::cancelled) << report.error().message;
  EXPECT_LT(ended - canceller.cancelled_at(), std::chrono::seconds(5));
}

}  // namespace
}  // namespace tarnwell
