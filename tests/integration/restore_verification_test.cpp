// The restore verdict on a real destination: per table, the rows counted there against the rows
// the export carries and the rows the server reported inserting; the object differences before
// them; and the failures that end the check with their own error.
#include "services/clone/verification.h"

#include "services/clone/clone_engine.h"
#include "services/clone/run.h"
#include "util/format.h"

#include "clone_rig.h"
#include "mysql_fixture.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

namespace tarnwell {
namespace {

using Names = std::vector<std::string>;
using Rows = std::map<std::string, std::uint64_t>;

struct Verdict {
  Status status;
  SharedRunState state;
};

class RestoreVerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_MARIADB();
    rig_.emplace();
  }

  Verdict verify(const std::string& database, const ObjectInventory& expected,
                 const Rows& export_rows, const Rows& reported_rows,
                 const std::function<void(MysqlSession&)>& before = {}) {
    Verdict verdict;
    auto session = connect_mysql(testing::mariadb_tcp_target(), database);
    EXPECT_TRUE(session.ok()) << session.error().message;
    if (!session) return verdict;
    if (before) before(*session);
    const OperationContext context("op-verify", rig_->engine);
    const RestoreExpectation expectation{database, expected, export_rows, reported_rows,
                                         std::nullopt};
    verdict.status = verify_restore(context, std::move(*session), expectation, verdict.state);
    return verdict;
  }

  Names counting_messages() const {
    Names messages;
    for (const auto& event : rig_->sink->events()) {
      if (event.stage == OperationStage::verifying_restore) messages.push_back(event.message);
    }
    return messages;
  }

  std::optional<testing::CloneRig> rig_;
};

TEST_F(RestoreVerificationTest, EveryDifferenceIsListedObjectsFirstThenRowsByTable) {
  testing::ScratchDatabase db("tw_verify_rows");
  struct Table {
    std::string name;
    int on_destination;
    std::optional<std::uint64_t> in_export;
    std::optional<std::uint64_t> reported;
    std::optional<std::string> line;
  };
  // In table-name order: the order the export's inventory gives and the lines come in.
  const std::vector<Table> tables = {
      {"a_match", 3, 3, 3, std::nullopt},
      {"b_short", 2, 3, 2, "Table `b_short`: 2 rows on destination, but the export contains 3"},
      {"c_reported", 2, 2, 1,
       "Table `c_reported`: the server reported 1 inserted rows, expected 2"},
      {"d_both_wrong", 2, 3, 5,
       "Table `d_both_wrong`: 2 rows on destination, but the export contains 3"},
      {"e_empty", 0, std::nullopt, std::nullopt, std::nullopt},
      {"f_rows_not_exported", 1, std::nullopt, 1,
       "Table `f_rows_not_exported`: 1 rows on destination, but the export contains 0"},
      {"g_tick`name", 1, 1, 1, std::nullopt},
  };
  auto admin = testing::admin_session();
  ObjectInventory expected;
  Rows export_rows;
  Rows reported_rows;
  for (const auto& table : tables) {
    const std::string quoted = quote_identifier(table.name);
    testing::run_sql(admin, {fmt::format("CREATE TABLE `{}`.{} (id INT)", db.name(), quoted)});
    for (int i = 0; i < table.on_destination; ++i) {
      testing::run_sql(admin,
                       {fmt::format("INSERT INTO `{}`.{} VALUES ({})", db.name(), quoted, i)});
    }
    expected.tables.push_back(table.name);
    if (table.in_export) export_rows[table.name] = *table.in_export;
    if (table.reported) reported_rows[table.name] = *table.reported;
  }
  // A table of the export that never arrived gets its missing line and no row line.
  expected.tables.push_back("h_gone");
  testing::run_sql(admin, {fmt::format("CREATE TABLE `{}`.i_late (id INT)", db.name()),
                           fmt::format("CREATE VIEW `{0}`.v_late AS SELECT 1 AS one", db.name())});

  auto verdict = verify(db.name(), expected, export_rows, reported_rows);
  ASSERT_FALSE(verdict.status.ok());
  EXPECT_EQ(verdict.status.error().kind, ErrorKind::import);
  EXPECT_EQ(verdict.status.error().message,
            "Restore verification failed; the restore is NOT complete");
  std::string details =
      "Missing table `h_gone` on the destination\n"
      "Unexpected table `i_late` appeared on the destination during the import\n"
      "Unexpected view `v_late` appeared on the destination during the import";
  for (const auto& table : tables) {
    if (table.line) details += "\n" + *table.line;
  }
  EXPECT_EQ(verdict.status.error().details, details);
  EXPECT_TRUE(verdict.state.destination_modified);
  EXPECT_FALSE(rig_->sink->logged("Verified "));
  // One event per expected table, the missing one too, then the last one.
  Names counted;
  for (int i = 0; i <= 8; ++i) counted.push_back(fmt::format("Counting rows ({}/8 tables)", i));
  EXPECT_EQ(counting_messages(), counted);
}

TEST_F(RestoreVerificationTest, AMatchingDestinationIsVerifiedWithItsCounts) {
  testing::ScratchDatabase filled("tw_verify_ok");
  testing::ScratchDatabase empty("tw_verify_none");
  auto admin = testing::admin_session();
  testing::run_sql(admin, {fmt::format("CREATE TABLE `{}`.t (id INT)", filled.name()),
                           fmt::format("INSERT INTO `{}`.t VALUES (1), (2)", filled.name())});
  ObjectInventory one;
  one.tables = {"t"};
  auto verified = verify(filled.name(), one, {{"t", 2}}, {{"t", 2}});
  EXPECT_TRUE(verified.status.ok()) << verified.status.error().details.value_or("");
  EXPECT_FALSE(verified.state.destination_modified);
  EXPECT_TRUE(rig_->sink->logged("Verified 1 table and 2 rows on the destination"));

  // No tables: no count, one event without a fraction.
  auto nothing = verify(empty.name(), {}, {}, {});
  EXPECT_TRUE(nothing.status.ok());
  EXPECT_TRUE(rig_->sink->logged("Verified 0 tables and 0 rows on the destination"));
  const auto events = rig_->sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "Counting rows (0/0 tables)");
  EXPECT_FALSE(events.back().fraction.has_value());
  EXPECT_EQ(events.back().items_total, 0u);
}

// A count or a listing that fails ends the check with the server's error, not a verdict: the
// lines found so far are dropped and the destination is not declared changed by the check.
TEST_F(RestoreVerificationTest, ACountOrAListingThatFailsEndsTheCheckWithItsOwnError) {
  testing::ScratchDatabase db("tw_verify_fail");
  auto admin = testing::admin_session();
  // A MERGE table whose underlying table is gone: listed as a table, but it cannot be counted.
  testing::run_sql(
      admin,
      {fmt::format("CREATE TABLE `{}`.part (id INT) ENGINE=MyISAM", db.name()),
       fmt::format("CREATE TABLE `{0}`.merged (id INT) ENGINE=MERGE UNION=(`{0}`.part)", db.name()),
       fmt::format("DROP TABLE `{}`.part", db.name())});
  ObjectInventory expected;
  expected.tables = {"a_gone", "merged"};
  auto count_failed = verify(db.name(), expected, {{"merged", 1}}, {{"merged", 1}});
  ASSERT_FALSE(count_failed.status.ok());
  EXPECT_EQ(count_failed.status.error().kind, ErrorKind::mysql_query);
  EXPECT_NE(count_failed.status.error().message.find("Unable to open underlying table"),
            std::string::npos)
      << count_failed.status.error().message;
  EXPECT_EQ(count_failed.status.error().details.value_or("").find("a_gone"), std::string::npos);
  EXPECT_FALSE(count_failed.state.destination_modified);
  EXPECT_FALSE(rig_->sink->logged("Verified "));

  const std::size_t events_before = rig_->sink->events().size();
  auto listing_failed = verify(db.name(), expected, {}, {}, [&admin](MysqlSession& session) {
    testing::run_sql(admin, {fmt::format("KILL CONNECTION {}", session.connection_id())});
  });
  ASSERT_FALSE(listing_failed.status.ok());
  EXPECT_NE(listing_failed.status.error().message,
            "Restore verification failed; the restore is NOT complete");
  EXPECT_FALSE(listing_failed.state.destination_modified);
  EXPECT_EQ(rig_->sink->events().size(), events_before) << "no rows were counted";
}

}  // namespace
}  // namespace tarnwell
