/*
 * Checks when the history of system-versioned tables is lost, on the way to the destination and in
 * the backup made before a replacement. One group of functions gives the reason for a loss, or
 * nothing when the history is kept; a second turns that reason into a warning for the plan. A
 * third looks through the plan's warnings to tell whether the loss of given tables was announced.
 * The tests build all inputs by hand and need no server.
 */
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
  // No value means that the history is carried: there are versioned tables, and nothing stands in
  // the way.
  EXPECT_EQ(history_left_behind(source, destination, tool), std::nullopt);

  SourceInspection plain;
  DumpCapabilities old_tool;
  // Without versioned tables there is nothing to lose, so even a tool without the option gives no
  // reason.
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
  // Two things stand in the way here, the precise table and the destination, and the destination's
  // reason is the one given.
  EXPECT_EQ(history_left_behind(precise, refusing, tool), refusing.history_insert_refusal);
}

TEST(VersionedHistory, TheWarningNamesTheTablesAndTheRunFindsThemAnnounced) {
  SourceInspection source;
  // Twelve tables are two more than the message writes out, so it names t0 to t9 and counts the
  // other 2.
  for (int i = 0; i < 12; ++i) source.versioned_tables.push_back("t" + std::to_string(i));
  auto check = versioned_history_check(source, "the dump tool does not offer --dump-history");
  EXPECT_EQ(check.id, "versioned_history");
  EXPECT_EQ(check.status, CheckStatus::warning);
  EXPECT_FALSE(check.mandatory);
  EXPECT_EQ(check.message,
            "The history and row times of the system-versioned tables `t0`, `t1`, `t2`, `t3`, "
            "`t4`, `t5`, `t6`, `t7`, `t8`, `t9` and 2 more will not be copied, because the dump "
            "tool does not offer --dump-history. Only their current rows arrive.");
  // The details keep all twelve names, uncut, because the later lookup needs them.
  EXPECT_EQ(check.details, source.versioned_tables);

  ClonePlan plan;
  EXPECT_FALSE(history_loss_announced(plan, {"t0"}));
  plan.checks.push_back(check);
  // t11 is found although the message only counts it, so the lookup goes by the details. The order
  // of the names does not matter.
  EXPECT_TRUE(history_loss_announced(plan, {"t11", "t0"}));
  // One unknown name is enough for a no, even though t0 was announced.
  EXPECT_FALSE(history_loss_announced(plan, {"t0", "t12"}));
}

// The backup before a replacement is a file: only the dump tool and the tables can stand in the
// way of the destination's history, and the plan warns only for a replacement with a backup.
TEST(VersionedHistory, TheBackupKeepsTheDestinationsHistoryOrThePlanSaysSo) {
  DestinationInspection destination;
  destination.database = "shop";
  destination.mode = DestinationMode::replace_local;
  destination.versioned_tables = {"a", "b"};
  // Set for every case below, yet it never becomes the reason: rows written to a file are not
  // inserted into the destination.
  destination.history_insert_refusal = "the destination's secure_timestamp=YES lets no account";
  DumpCapabilities tool;
  tool.dump_history = true;
  const DumpCapabilities old_tool;
  const CloneRequest backup{"s", "src", "d", "shop", true};
  const CloneRequest no_backup{"s", "src", "d", "shop", false};

  EXPECT_EQ(backup_history_left_behind(destination, tool), std::nullopt);
  EXPECT_EQ(backup_history_check(backup, destination, tool), std::nullopt);
  DestinationInspection plain = destination;
  plain.versioned_tables.clear();
  // A tool without the option is no cause for a warning when the destination has no versioned
  // tables.
  EXPECT_EQ(backup_history_check(backup, plain, old_tool), std::nullopt);

  struct Case {
    const char* name;
    bool precise;
    const DumpCapabilities& tool;
    std::string reason;
  };
  for (const Case& c : {Case{"tool without the option", false, old_tool,
                             "the dump tool does not offer --dump-history"},
                        Case{"transaction-precise table", true, tool,
                             "the dump tool cannot export transaction-precise history (`b`)"}}) {
    SCOPED_TRACE(c.name);
    DestinationInspection side = destination;
    // Only b is precise, so the reason names b alone, while the message and the details still list
    // both tables, whose history is lost together.
    if (c.precise) side.transaction_precise_tables = {"b"};
    EXPECT_EQ(backup_history_left_behind(side, c.tool), c.reason);
    auto check = backup_history_check(backup, side, c.tool);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->id, "backup_history");
    EXPECT_EQ(check->status, CheckStatus::warning);
    EXPECT_FALSE(check->mandatory);
    EXPECT_EQ(check->message,
              "The backup of `shop` will hold only the current rows of the system-versioned "
              "tables `a`, `b`, because " +
                  c.reason + ". Their history and row times are lost with the replacement.");
    EXPECT_EQ(check->details, side.versioned_tables);
    EXPECT_EQ(backup_history_check(no_backup, side, c.tool), std::nullopt);
    // Differs from the warned case only in its mode. Nothing is replaced, so no warning is due
    // even though the request asks for a backup.
    DestinationInspection empty = side;
    empty.mode = DestinationMode::import_into_empty;
    EXPECT_EQ(backup_history_check(backup, empty, c.tool), std::nullopt);

    // The export's warning does not stand for the backup's, nor the backup's for the export's.
    ClonePlan plan;
    SourceInspection source;
    source.versioned_tables = side.versioned_tables;
    // Carries the same tables and the same reason as the backup's warning, so only the sort of
    // check can tell the two apart.
    plan.checks.push_back(versioned_history_check(source, c.reason));
    EXPECT_FALSE(backup_history_loss_announced(plan, side.versioned_tables));
    // Now the backup's warning stands alone in the plan, and the lookups must answer the other way
    // round.
    plan.checks = {*check};
    EXPECT_TRUE(backup_history_loss_announced(plan, side.versioned_tables));
    EXPECT_FALSE(history_loss_announced(plan, side.versioned_tables));
  }
}

}  // namespace
}  // namespace tarnwell
