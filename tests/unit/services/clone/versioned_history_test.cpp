#include "services/clone/versioned_history.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

TEST(VersionedHistory, CarriedUnlessTheToolTheDestinationOrATableStandsInTheWay) {
  SourceInspection source;
  source.versioned_tables = {"a", "b"};
  DestinationInspection destination;
  DumpCapabilities tool;
  tool.dump_history = true;
  EXPECT_EQ(history_left_behind(source, destination, tool), std::nullopt);

  SourceInspection plain;
  DumpCapabilities old_tool;
  EXPECT_EQ(history_left_behind(plain, destination, old_tool), std::nullopt);

  EXPECT_EQ(history_left_behind(source, destination, old_tool),
            "the dump tool does not offer --dump-history");
  SourceInspection precise = source;
  precise.transaction_precise_tables = {"b"};
  EXPECT_EQ(history_left_behind(precise, destination, tool),
            "the dump tool cannot export transaction-precise history (`b`)");
  DestinationInspection refusing;
  refusing.history_insert_refusal =
      "the destination's secure_timestamp=YES lets no account set "
      "row times";
  EXPECT_EQ(history_left_behind(precise, refusing, tool), refusing.history_insert_refusal);
}

TEST(VersionedHistory, TheWarningNamesTheTablesAndTheRunFindsThemAnnounced) {
  SourceInspection source;
  for (int i = 0; i < 12; ++i) source.versioned_tables.push_back("t" + std::to_string(i));
  auto check = versioned_history_check(source, "the dump tool does not offer --dump-history");
  EXPECT_EQ(check.id, "versioned_history");
  EXPECT_EQ(check.status, CheckStatus::warning);
  EXPECT_FALSE(check.mandatory);
  EXPECT_EQ(check.message,
            "The history and row times of the system-versioned table(s) `t0`, `t1`, `t2`, `t3`, "
            "`t4`, `t5`, `t6`, `t7`, `t8`, `t9` and 2 more will not be copied, because the dump "
            "tool does not offer --dump-history. Only their current rows arrive.");
  EXPECT_EQ(check.details, source.versioned_tables);

  ClonePlan plan;
  EXPECT_FALSE(history_loss_announced(plan, {"t0"}));
  plan.checks.push_back(check);
  EXPECT_TRUE(history_loss_announced(plan, {"t11", "t0"}));
  EXPECT_FALSE(history_loss_announced(plan, {"t0", "t12"}));
}

}  // namespace
}  // namespace tarnwell
