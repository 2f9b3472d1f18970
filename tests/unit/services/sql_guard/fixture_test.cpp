// The checked-in dumps were made by the Debian mariadb-dump from tests/fixtures/sql_guard/
// schema.sql; every statement in them must pass the policy.
#include "services/sql_guard/sql_guard.h"

#include "file_bytes.h"

#include <gtest/gtest.h>

namespace tarnwell::sql_guard {
namespace {

// The path is built from TARNWELL_SOURCE_DIR, so the macro must be defined when this test is
// compiled. Wrapping it in std::string makes the plus signs join strings, not add pointers.
std::string fixture(const std::string& name) {
  return testing::read_file_bytes(std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/sql_guard/" +
                                  name);
}

// Holds what is left after a whole dump has been judged. The context comes first because
// check_dump initialises that member alone and lets the others take their defaults.
struct Checked {
  PolicyContext context;
  std::vector<std::string> rejections;
  bool marker = false;
};

// Runs split, judge and record for one statement at a time. A rejection is collected and the loop
// goes on, so a failing dump is still read to its end.
Checked check_dump(const std::string& dump, PolicyOptions options) {
  Checked checked{new_policy_context(std::move(options))};
  auto splitter = new_statement_splitter(std::make_unique<MemorySource>(dump), MAX_STATEMENT_BYTES);
  DumpStatement statement;
  SplitStatus status;
  // The two quoting flags and the lex table are read from the context again on each turn. A SET of
  // sql_mode or of the character set that was just allowed therefore governs how the next
  // statement is split, which is why effects must be applied inside the loop.
  while ((status = splitter.next_statement(checked.context.no_backslash_escapes,
                                           checked.context.ansi_quotes, *checked.context.lex,
                                           statement)) == SplitStatus::statement) {
    Verdict verdict = check_statement_in_place(checked.context, statement.text, statement.line);
    if (auto* allow = std::get_if<Allow>(&verdict)) apply_effect(checked.context, allow->effect);
    if (auto* skip = std::get_if<Skip>(&verdict)) count_skipped(checked.context, skip->reason);
    if (auto* reject = std::get_if<Rejection>(&verdict)) {
      checked.rejections.push_back(reject->display());
    }
  }
  // Whatever status is not a statement ends the loop, so this tells a dump read to its end from
  // one the splitter gave up on.
  EXPECT_EQ(status, SplitStatus::end) << splitter.error().display();
  // Asked after the loop because mariadb-dump writes its completion line last.
  checked.marker = splitter.completion_marker_seen();
  return checked;
}

// The target name comes first and the source second. Both tests share these values and differ in
// the event switch.
PolicyOptions options(bool disable_events) {
  return PolicyOptions{"fixture_dst", "fixture_src", "NO_AUTO_VALUE_ON_ZERO",
                       101119,        true,          disable_events};
}

// Objects in the order they were created. v_plain stands twice because mariadb-dump first writes a
// placeholder view and replaces it once the tables and routines exist.
const std::vector<ObjectRef> kCreated = {
    {ObjectKind::table, "audit"},
    {ObjectKind::table, "blobs"},
    {ObjectKind::table, "odd `name` ; -- table"},
    {ObjectKind::table, "plain"},
    {ObjectKind::trigger, "trg_plain"},
    {ObjectKind::view, "v_plain"},
    {ObjectKind::event, "ev_cleanup"},
    {ObjectKind::function, "f_double"},
    {ObjectKind::procedure, "p_count"},
    {ObjectKind::view, "v_plain"},
};

TEST(DumpFixtureTest, ImporterLayoutPassesThePolicy) {
  Checked checked = check_dump(fixture("dump.sql"), options(true));
  // The streamed part is evaluated when the check fails, so front() is not called on the empty
  // vector of a passing run.
  EXPECT_TRUE(checked.rejections.empty()) << checked.rejections.front();
  EXPECT_TRUE(checked.marker);
  EXPECT_EQ(checked.context.created_objects, kCreated);
  // Keys are the names themselves, without the quoting the SQL text needs around a backquote, a
  // semicolon or two dashes.
  EXPECT_EQ(checked.context.rows_by_table,
            (std::map<std::string, uint64_t>{
                {"audit", 2}, {"blobs", 2}, {"odd `name` ; -- table", 2}, {"plain", 3}}));
  EXPECT_TRUE(checked.context.skipped_by_reason.empty());
  // There are six creations that are not tables but five definers, since the placeholder for
  // v_plain carries none.
  EXPECT_EQ(checked.context.definers_rewritten, 5u);
  EXPECT_EQ(checked.context.events_disabled, 1u);
  // This is the mode options() started with, so the tracking has followed the dump's changes back
  // to the beginning.
  EXPECT_EQ(checked.context.current_sql_mode, "NO_AUTO_VALUE_ON_ZERO");
}

TEST(DumpFixtureTest, DefaultLayoutWithRawBinaryPassesThePolicy) {
  Checked checked = check_dump(fixture("dump-defaults.sql"), options(false));
  EXPECT_TRUE(checked.rejections.empty()) << checked.rejections.front();
  EXPECT_TRUE(checked.marker);
  EXPECT_EQ(checked.context.created_objects, kCreated);
  // A DROP ... IF EXISTS ahead of its CREATE finds nothing registered and is skipped, not
  // rejected. The eight lock statements are a LOCK and an UNLOCK for each of four tables.
  EXPECT_EQ(checked.context.skipped_by_reason,
            (std::map<std::string, uint64_t>{
                {"DROP event IF EXISTS of an object not created by this import", 1},
                {"DROP function IF EXISTS of an object not created by this import", 1},
                {"DROP procedure IF EXISTS of an object not created by this import", 1},
                {"DROP table IF EXISTS of an object not created by this import", 5},
                {"DROP view IF EXISTS of an object not created by this import", 1},
                {"table locks are not needed for import", 8}}));
  EXPECT_EQ(checked.context.definers_rewritten, 5u);
  EXPECT_EQ(checked.context.events_disabled, 0u);
}

}  // namespace
}  // namespace tarnwell::sql_guard
