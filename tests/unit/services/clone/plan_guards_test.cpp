// The plan's checks for what a run would meet only late, on inspections made up here.
#include "services/clone/plan_guards.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

using Strings = std::vector<std::string>;

TEST(SequencesCheckTest, NamesTheSequencesOrIsAbsent) {
  SourceInspection source;
  EXPECT_FALSE(sequences_check(source));
  source.sequences = {"a", "b"};
  auto check = sequences_check(source);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->id, "source_sequences");
  EXPECT_EQ(check->status, CheckStatus::failed);
  EXPECT_TRUE(check->mandatory);
  EXPECT_EQ(check->message,
            "The source holds the sequence(s) `a`, `b`. Sequences cannot be cloned: the import "
            "does not permit CREATE SEQUENCE.");
  EXPECT_EQ(check->details, (Strings{"a", "b"}));
}

}  // namespace
}  // namespace tarnwell
