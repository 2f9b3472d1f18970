/*
 * Checks the shape of both UUID spellings, with and without hyphens, and that repeated calls give
 * different values.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

namespace tarnwell {
namespace {

TEST(UuidTest, VersionFourInLowerCase) {
  const RE2 hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const RE2 simple("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(RE2::FullMatch(id, hyphenated)) << id;
    EXPECT_TRUE(RE2::FullMatch(new_uuid_simple(), simple));
    seen.insert(id);
  }
  // A set drops duplicates, so one repeated hyphenated id would leave fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tarnwell
