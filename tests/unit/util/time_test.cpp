/*
 * Pins down the text form of an Instant and the arithmetic between two of them. Parsing accepts
 * several spellings, so its results are checked by formatting them again, which always yields UTC
 * with three fraction digits. Bad text must come back as a validation error in the result.
 */
#include "util/time.h"

#include <date/date.h>
#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono;

TEST(TimestampTest, FormatsUtcWithMillisecondsAndZ) {
  // The 123456us part is cut to .123, since digits below a millisecond are dropped.
  Instant t = date::sys_days{date::year{2026} / 12 / 16} + 5h + 33min + 33s + 123456us;
  EXPECT_EQ(format_timestamp(t), "2026-12-16T05:33:33.123Z");
  EXPECT_EQ(format_timestamp(date::sys_days{date::year{1999} / 1 / 2}), "1999-01-02T00:00:00.000Z");
}

TEST(TimestampTest, RoundTripsAtMillisecondPrecision) {
  // Floored first because formatting loses anything finer, and the equality below would then fail.
  auto now = floor<milliseconds>(system_clock::now());
  auto parsed = parse_timestamp(format_timestamp(now));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, now);
  EXPECT_EQ(format_timestamp(*parse_timestamp(now_timestamp())).size(), 24u);
}

TEST(TimestampTest, ParsesFractionsAndOffsets) {
  struct Case {
    const char* text;
    const char* normalised;
  };
  // An offset is subtracted to reach UTC: 23:03:33-06:30 becomes 05:33:33 on the following day.
  const Case cases[] = {
      {"2026-12-16T05:33:33Z", "2026-12-16T05:33:33.000Z"},
      {"2026-12-16T05:33:33.1Z", "2026-12-16T05:33:33.100Z"},
      {"2026-12-16T05:33:33.123456789123Z", "2026-12-16T05:33:33.123Z"},
      {"2026-12-16T07:33:33.5+02:00", "2026-12-16T05:33:33.500Z"},
      {"2026-12-15T23:03:33-06:30", "2026-12-16T05:33:33.000Z"},
      {"2024-02-29t00:00:00z", "2024-02-29T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_timestamp(c.text);
    // Stops the test here on failure, so the dereference below never touches a result without a
    // value.
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(format_timestamp(*parsed), c.normalised) << c.text;
  }
}

TEST(TimestampTest, RefusesMalformedText) {
  for (const char* text :
       {"", "2026-12-16", "2026-12-16T05:33:33", "2026-12-16 05:33:33Z", "2026-13-01T00:00:00Z",
        "2025-02-29T00:00:00Z", "2026-12-16T24:00:00Z", "2026-12-16T05:33:33.Z",
        "2026-12-16T05:33:33+0200", "2026-12-16T05:33:33Zjunk", "20x6-12-16T05:33:33Z"}) {
    auto parsed = parse_timestamp(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().kind, ErrorKind::validation);
  }
}

TEST(DurationTest, WholeMillisecondsBetweenInstants) {
  Instant a = date::sys_days{date::year{2026} / 1 / 1};
  // 1500.999 ms counts as 1500, and the result is negative when the second instant is earlier.
  EXPECT_EQ(millis_between(a, a + 1500ms + 999us), 1500);
  EXPECT_EQ(millis_between(a + 2s, a), -2000);
}

}  // namespace
}  // namespace tarnwell
