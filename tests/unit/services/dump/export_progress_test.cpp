/*
 * Checks how the share of a running dump is worked out and how the rows that feed it are counted.
 * Scripted steps drive one ExportFraction per case: starts carry an offset, row counts add to the
 * current table, and questions compare the share with a known answer. The order of steps matters,
 * since starting a table also finishes the one before it. InsertRowCounter is tested on its own,
 * with statements fed whole and in two pieces.
 */
#include "services/dump/export_progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {
namespace {

TableStats stats(std::string name, std::uint64_t rows, std::uint64_t data_bytes) {
  TableStats t;
  t.name = std::move(name);
  t.approx_rows = rows;
  t.data_bytes = data_bytes;
  t.index_bytes = 4 * data_bytes;  // never dumped, so never weighed
  return t;
}

// One event of the dump as the writer sees it, or a question with its answer.
struct Step {
  enum Kind { start, rows, at } kind;
  // Empty in a start stands for a table without a name, which adds no share of its own.
  std::optional<std::string> name;
  std::uint64_t n = 0;  // the offset of start and at, the count of rows
  // Read only for at, where an empty value means that no share is given at all, which is not the
  // same as a share of 0.
  std::optional<double> expected;
};
Step start(std::optional<std::string> name, std::uint64_t offset = 0) {
  return {Step::start, std::move(name), offset, std::nullopt};
}
Step rows(std::uint64_t n) {
  return {Step::rows, std::nullopt, n, std::nullopt};
}
Step at(std::uint64_t offset, std::optional<double> expected) {
  return {Step::at, std::nullopt, offset, expected};
}

// A share past the knee: the estimate ran out, the table is not finished.
double past_knee(double x) {
  // At x = 0.8 this gives 0.8 with a slope of 1, so it joins the straight line without a jump or a
  // bend. Beyond that it nears 1: x = 1.0 gives about 0.926 and x = 2.0 about 0.9995.
  return 1.0 - 0.2 * std::exp(-(x - 0.8) / 0.2);
}

TEST(ExportFraction, FollowsTheDataNotTheTablesStarted) {
  struct Case {
    const char* what;
    ExportEstimate estimate;
    std::vector<Step> steps;
  };
  // 90 % of the data in `big`, 10 % in `small`.
  const std::vector<TableStats> two = {stats("big", 90, 900), stats("small", 10, 100)};
  // A table adds its weight times its rows done: 5 of 10 rows of `small` give 0.1 * 0.5 = 0.05.
  // Once `big` starts, `small` counts its full 0.1, so 45 of 90 rows make 0.1 + 0.9 * 0.5 = 0.55.
  // Without a row estimate, bytes since the start stand in: 1000 to 1450 is half of 900, hence
  // 0.45, and the earlier offset 1200 does not lower it.
  const std::vector<Case> cases = {
      {"small first, then half of big",
       {2, 5000, two},
       {at(0, 0.0), start("small"), rows(5), at(50, 0.05), rows(5), at(100, 0.1 * past_knee(1.0)),
        start("big", 120), rows(45), at(600, 0.55)}},
      {"big first, then small",
       {2, 5000, two},
       {start("big"), rows(45), at(500, 0.45), start("small", 1000), at(1000, 0.9), rows(5),
        at(1050, 0.95)}},
      {"rows past the estimate stay short of the next table",
       {2, 5000, two},
       {start("big"), rows(180), at(2000, 0.9 * past_knee(2.0)), start("small", 2000),
        at(2000, 0.9)}},
      {"never above 0.99 before the end",
       {1, 100, {stats("only", 10, 100)}},
       {start("only"), rows(1000), at(9000, 0.99)}},
      {"a table without a row estimate: its bytes against its data bytes",
       {2, 5000, {stats("big", 0, 900), stats("small", 10, 100)}},
       {start("big", 1000), at(1000, 0.0), at(1450, 0.45), at(1200, 0.45), start("small", 1900),
        at(1900, 0.9)}},
      {"no data bytes to weigh by: finished tables over those expected",
       {4, 0, {stats("a", 0, 0), stats("b", 0, 0)}},
       {at(0, 0.0), start("a"), rows(100), at(10, 0.0), start("b", 10), at(20, 0.25),
        start("view_or_new_table", 20), at(30, 0.5)}},
      {"no statistics at all: finished tables over those expected",
       {3, 0, {}},
       {start("a"), at(10, 0.0), start("b", 10), at(20, 1.0 / 3.0)}},
      {"no estimate", {0, 0, {}}, {start("a"), rows(10), at(10, std::nullopt)}},
      {"unknown, unnamed and repeated tables add nothing",
       {2, 5000, two},
       {start("big"), rows(45), at(500, 0.45), start("created_since", 1000), rows(500),
        at(1500, 0.9), start(std::nullopt, 1500), at(1600, 0.9), start("big", 1600), rows(90),
        at(2000, 0.9)}},
      {"a table listed twice counts once",
       {2, 5000, {stats("big", 90, 900), stats("big", 90, 900), stats("small", 10, 100)}},
       {start("big"), rows(45), at(500, 0.45)}},
      {"a table of no size moves nothing",
       {3, 5000, {stats("empty", 0, 0), stats("big", 90, 900), stats("small", 10, 100)}},
       {start("empty"), at(10, 0.0), start("big", 10), rows(45), at(500, 0.45)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExportFraction fraction(c.estimate);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      if (s.kind == Step::start) fraction.table_started(s.name, s.n);
      if (s.kind == Step::rows) fraction.add_rows(s.n);
      if (s.kind != Step::at) continue;
      auto got = fraction.at(s.n);
      // Ends the test on a mismatch, so when got holds a value on the next line, the expected one
      // does too.
      ASSERT_EQ(got.has_value(), s.expected.has_value()) << "step " << i;
      if (got) EXPECT_NEAR(*got, *s.expected, 1e-9) << "step " << i;
    }
  }
}

TEST(ExportFraction, EstimateOfASourceCountsItsTablesAndViews) {
  SourceInspection source;
  source.table_count = 2;
  source.view_count = 1;
  source.approx_size_bytes = 5000;
  source.tables = {stats("big", 90, 900), stats("small", 10, 100)};
  auto estimate = export_estimate(source);
  // Two tables and one view: the view is counted but has no entry in table_stats.
  EXPECT_EQ(estimate.tables, 3u);
  EXPECT_EQ(estimate.bytes, 5000u);
  ASSERT_EQ(estimate.table_stats.size(), 2u);
  EXPECT_EQ(estimate.table_stats[0].name, "big");
}

TEST(InsertRowCounter, CountsRowsOutsideQuotedText) {
  struct Case {
    std::string statement;
    std::uint64_t rows;
  };
  // An escaped quote, as in 'c\'),(d', leaves the text open, while in 'e\\' the backslash is
  // itself escaped and the next quote closes it. Doubled quotes and backticks stay inside as well.
  // The column list before VALUES is not a row.
  const std::vector<Case> cases = {
      {"INSERT INTO `t` VALUES (1),(2),(3);\n", 3},
      {"INSERT INTO `t` VALUES\n(1,'one'),\n(2,'two'),\n(3,'three');\n", 3},
      {"INSERT INTO `t` VALUES (1,'one');\n", 1},
      {"INSERT INTO `t` VALUES (1,'a),(b'),(2,'c\\'),(d'),(3,'e\\\\'),(4,'');\n", 4},
      {"INSERT INTO `t` VALUES\n(1,'it''s),\n(x'),\n(2,'y');\n", 2},
      {"INSERT INTO `a),(b` VALUES (1),(2);\n", 2},
      {"INSERT INTO `a``),(``b` VALUES (1);\n", 1},
      {"INSERT INTO `t` (`id`, `v`) VALUES (1,2),(3,4);\n", 2},
      {"INSERT INTO `t` VALUES (0x29,0x2C28),(NULL,b'101'),(-1.5e3,_binary 'x),(');\n", 3},
      // The statement ends at its ";": what follows is not its rows.
      {"INSERT INTO `t` VALUES (1);\n/*!40000 ALTER TABLE `t` ENABLE KEYS */;\n(2),(3)\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // Whole, and cut at every byte: the tool's output arrives in pieces of any size.
    InsertRowCounter whole;
    std::uint64_t counted = whole.begin_statement() + whole.feed(c.statement);
    EXPECT_EQ(counted, c.rows);
    EXPECT_FALSE(whole.in_statement());
    // The cuts at 0 and at the full size leave one piece empty, so an empty feed must change
    // nothing. Other cuts fall between a backslash and its quote or between doubled quotes, so the
    // state has to carry over from one feed to the next.
    for (std::size_t cut = 0; cut <= c.statement.size(); ++cut) {
      InsertRowCounter split;
      std::uint64_t n = split.begin_statement();
      n += split.feed(std::string_view(c.statement).substr(0, cut));
      n += split.feed(std::string_view(c.statement).substr(cut));
      EXPECT_EQ(n, c.rows) << "cut at " << cut;
    }
  }
  // A new statement starts outside any quote, whatever the last one left open.
  InsertRowCounter counter;
  counter.begin_statement();
  counter.feed("INSERT INTO `t` VALUES ('never closed");
  EXPECT_TRUE(counter.in_statement());
  EXPECT_EQ(counter.begin_statement() + counter.feed("INSERT INTO `t` VALUES (1),(2);\n"), 2u);
}

}  // namespace
}  // namespace tarnwell
