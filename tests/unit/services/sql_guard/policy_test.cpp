/*
 * Feeds SQL statements to the import policy and compares each verdict, flattened to one string,
 * with the expected text. Most tests go through run(), which judges a statement and then records
 * its effect or its skip in the context, so later statements see the created objects, SQL mode and
 * character set left by earlier ones. run_cases gives each case a fresh context and replays a
 * setup first, while tests about sequences keep one context and depend on statement order. A few
 * tests call the normaliser, the excerpt maker and the in-place check directly.
 */
#include "services/sql_guard/sql_guard.h"

#include "services/sql_guard/normalizer.h"
#include "services/sql_guard/rules.h"

#include "routine_body_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell::sql_guard {
namespace {

// The target schema is `shop` and the source is `shop_src`. The starting mode sets neither
// ANSI_QUOTES nor NO_BACKSLASH_ESCAPES, so double quotes make strings and a backslash escapes
// until a test changes that. Tests that need other names or switches alter their own copy.
PolicyOptions mariadb_options() {
  return PolicyOptions{"shop", "shop_src", "NO_AUTO_VALUE_ON_ZERO", 101119, true, false};
}

// Allowed statements show the text that would run, so every rewrite and each space left by a
// comment is part of the comparison. The row count is added for inserts alone. A rejection shows
// its bare message, without line or excerpt, which RejectionsShowLineAndExcerpt covers.
std::string describe(const Verdict& verdict) {
  if (const auto* allow = std::get_if<Allow>(&verdict)) {
    std::string out = "allow: " + allow->text;
    if (const auto* inserted = std::get_if<Inserted>(&allow->effect)) {
      out += " | rows " + std::to_string(inserted->rows);
    }
    return out;
  }
  if (const auto* skip = std::get_if<Skip>(&verdict)) return "skip: " + skip->reason;
  // With the two other alternatives ruled out the verdict must be a Rejection; std::get would
  // throw on anything else.
  return "reject: " + std::get<Rejection>(verdict).message;
}

// Judges a statement as the importer would: allowed effects and skips are recorded at once.
std::string run(PolicyContext& context, const std::string& text, uint64_t line = 1) {
  // The verdict is reached before anything is recorded, so a statement is judged against the state
  // its predecessors left. A rejection changes neither the objects nor the counters here.
  Verdict verdict = check_statement(context, text, line);
  if (const auto* allow = std::get_if<Allow>(&verdict)) apply_effect(context, allow->effect);
  if (const auto* skip = std::get_if<Skip>(&verdict)) count_skipped(context, skip->reason);
  return describe(verdict);
}

// The expected text is in the form describe() gives: "allow: ", "skip: " or "reject: " and then
// the rest.
struct Case {
  std::string statement;
  std::string expected;
};

// Every case starts from a fresh context in which `setup` has been allowed.
void run_cases(const std::vector<std::string>& setup, const std::vector<Case>& cases,
               PolicyOptions options = mariadb_options()) {
  for (const auto& c : cases) {
    // A new context for each case keeps the cases independent: a table one of them creates or
    // drops is not seen by the next, and the table of cases can be reordered freely.
    PolicyContext context = new_policy_context(options);
    for (const auto& statement : setup) {
      // rfind with position 0 is a prefix test, since it can match at the very start or not at
      // all. ASSERT leaves run_cases at once, because a case judged after a failed setup would say
      // nothing; the calling test still carries on after it.
      ASSERT_EQ(run(context, statement).rfind("allow", 0), 0u) << statement;
    }
    EXPECT_EQ(run(context, c.statement), c.expected) << c.statement;
  }
}

// One table and one view. The view is there for the cases that name `v` where a table is needed,
// and for the one that creates a table under a name a view already holds.
const std::vector<std::string> kTables = {"CREATE TABLE t (id INT, s TEXT)",
                                          "CREATE VIEW v AS SELECT 1"};

// The same statement of about 16 MiB is judged twice in one context. The first pass shows that its
// size alone is no reason to refuse it, so the second verdict can come from the cancel callback
// and nothing else.
TEST(NormalizerTest, CancelStopsALongStatement) {
  PolicyContext context = new_policy_context(mariadb_options());
  for (const auto& statement : kTables) run(context, statement);
  const std::string huge = "INSERT INTO t VALUES (1, '" + std::string(16u << 20, 'x') + "')";
  EXPECT_EQ(run(context, huge).rfind("allow", 0), 0u);
  // The callback answers true from its first call, so the test does not depend on how often or how
  // soon the normaliser asks.
  context.cancelled = [] { return true; };
  const std::string verdict = run(context, huge);
  // Compared inside EXPECT_TRUE and cut to 60 characters, because EXPECT_EQ would print the whole
  // 16 MiB text if the statement were allowed.
  EXPECT_TRUE(verdict == "reject: " + std::string(kCancelledMessage)) << verdict.substr(0, 60);
}

TEST(NormalizerTest, CommentsAndExecutableComments) {
  PolicyOptions mysql{"shop", "shop_src", "", 80035, false, false};
  run_cases({}, {
                    {"/*!40101 SET NAMES utf8mb4 */", "allow:   SET NAMES utf8mb4  "},
                    {"COMMIT -- done", "allow: COMMIT  "},
                    {"COMMIT # done\n", "allow: COMMIT  \n"},
                    {"COMMIT /* a;b */", "allow: COMMIT  "},
                    {"COMMIT /*!*/", "allow: COMMIT   "},
                    {"/*M!100100 COMMIT */", "allow:   COMMIT  "},
                    {"/*!999999 COMMIT */", "skip: empty statement"},
                    {"/*!4010 COMMIT */", "reject: unsupported executable comment version"},
                    {"/*!4010100 COMMIT */", "reject: unsupported executable comment version"},
                    {"COMMIT 'a", "reject: unterminated quoted string"},
                    {"COMMIT /* a", "reject: unterminated comment"},
                    {"/*!40101 COMMIT", "reject: unterminated executable comment"},
                    {"/*!40101 /*!40101 x */ */", "reject: nested executable comment"},
                    // The shapes of comments nested in executable comments are checked
                    // against the server in sql_guard_server_test.
                    {"/*!40101 COMMIT /* x */ */", "allow:   COMMIT    "},
                    {"/*!999999 COMMIT /* x */ */ COMMIT", "allow:    COMMIT"},
                    {"/*!40101 COMMIT /* a /*!40101 b */ */", "allow:   COMMIT    "},
                    {"/*!40101 COMMIT /* x", "reject: unterminated comment"},
                    {"COMMIT 1--1", "reject: COMMIT statements are not permitted during import"},
                    // The server reads two dashes and a space as a line comment.
                    {"SET @a=1--/**/, sql_mode=''",
                     "reject: two dashes right before a comment are not supported"},
                    {"SET @a=1--#\n, @b=2",
                     "reject: two dashes right before a comment are not supported"},
                    {"/*!40101 SET @a=1--*/, @b=2",
                     "reject: two dashes right before a comment are not supported"},
                    {"SET @a=1--/*!99999 x */, @b=2",
                     "reject: two dashes right before a comment are not supported"},
                    {"SET @a=----", "reject: two dashes right before a comment are not supported"},
                    {"SET @a=1-/**/-1, @b=2", "allow: SET @a=1- -1, @b=2"},
                });
  // The number in the comment is compared with the one in the options. With 80035, the body marked
  // 80000 is kept and those marked 100100 are dropped; under mariadb_options, with 101119, the
  // body marked 100100 is kept.
  run_cases({},
            {
                {"/*M!100100 COMMIT */", "skip: empty statement"},
                {"/*!100100 COMMIT */", "skip: empty statement"},
                {"/*!80000 COMMIT */", "allow:   COMMIT  "},
            },
            mysql);
}

// After two dashes, the bytes that open a comment are the spaces and control bytes of the
// client character set in force.
TEST(NormalizerTest, DashesOpenACommentBeforeTheClientSetsSpacesAndControlBytes) {
  // When the dashes open no comment, the bytes after COMMIT stay in the statement, and COMMIT is
  // accepted only when it stands alone. The verdict therefore tells which way the dashes were
  // read.
  const std::string rejected = "reject: COMMIT statements are not permitted during import";
  // No SET NAMES has run here, and 0xA0 does not count as a space. The string with the NUL byte is
  // given its length of 15, since a plain C string would end at the NUL and lose " done".
  run_cases({}, {
                    {"COMMIT --\x7f done", "allow: COMMIT  "},
                    {"COMMIT --\xA0 done", rejected},
                    {std::string("COMMIT --\0 done", 15), rejected},
                });
  // In latin1 0xA0 is the no-break space and opens the comment, while 0xFF is a letter and does
  // not.
  run_cases({"/*!40101 SET NAMES latin1 */"}, {
                                                  {"COMMIT --\x7f done", "allow: COMMIT  "},
                                                  {"COMMIT --\xA0 done", "allow: COMMIT  "},
                                                  {"COMMIT --\xFF done", rejected},
                                              });
  // The same byte can change sides between sets: 0x7F opens a comment under latin1 but not under
  // latin2, and 0xFF is a letter in latin1 but the no-break space in cp852.
  run_cases({"/*!40101 SET NAMES latin2 */"}, {{"COMMIT --\x7f done", rejected}});
  run_cases({"/*!40101 SET NAMES cp852 */"}, {{"COMMIT --\xFF done", "allow: COMMIT  "}});
  // The set in force changes with the dump's own statements.
  PolicyContext context = new_policy_context(mariadb_options());
  // One statement is judged three times in the same context, and the two SET statements between
  // are the only reason its verdict changes. This fails if the byte table is fixed when the
  // context is made, or if one of the two spellings of the setting is not tracked.
  EXPECT_EQ(run(context, "COMMIT --\xA0 x"), rejected);
  EXPECT_EQ(run(context, "SET NAMES latin1"), "allow: SET NAMES latin1");
  EXPECT_EQ(run(context, "COMMIT --\xA0 x"), "allow: COMMIT  ");
  EXPECT_EQ(run(context, "SET character_set_client = utf8mb4"),
            "allow: SET character_set_client = utf8mb4");
  EXPECT_EQ(run(context, "COMMIT --\xA0 x"), rejected);
}

// The first piece of a dump up to a semicolon holds the sandbox comment, the header lines and the
// first SET together. The sandbox comment has a backslash and a dash where other executable
// comments have a space, and it must be dropped without rejecting the SET that shares its
// statement.
TEST(NormalizerTest, SandboxLineOfTheDumpToolIsAccepted) {
  std::string first =
      "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19\n--\n\n"
      "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */";
  // Both server kinds are tried, as a dump made by MariaDB's tool may be loaded into either.
  for (bool mariadb : {true, false}) {
    PolicyOptions options = mariadb_options();
    options.mariadb = mariadb;
    PolicyContext context = new_policy_context(options);
    Verdict verdict = check_statement(context, first, 1);
    ASSERT_TRUE(std::holds_alternative<Allow>(verdict)) << describe(verdict);
    EXPECT_EQ(std::get<Allow>(verdict).text.find("sandbox"), std::string::npos);
  }
}

TEST(NormalizerTest, AStatementIsJudgedAndLeftToRunInItsOwnBlock) {
  // A statement may be a gigabyte long: neither the normalised nor the rewritten text is a copy.
  PolicyContext context = new_policy_context(mariadb_options());
  run(context, "CREATE TABLE t (id INT, s TEXT)");
  // Both statements get shorter, which is what lets them stay in their block. A comment of seven
  // bytes shrinks to one space, and `root`@`localhost` with its quotes takes 18 bytes where
  // CURRENT_USER takes 12.
  const struct {
    std::string raw;
    std::string runs;
  } cases[] = {
      {"INSERT INTO t VALUES /* c */ (1, 'a -- b'), /*!40000 (2, 'c') */",
       "INSERT INTO t VALUES   (1, 'a -- b'),   (2, 'c')  "},
      {"CREATE /* c */ DEFINER=`root`@`localhost` PROCEDURE p() SELECT 1",
       "CREATE   DEFINER=CURRENT_USER PROCEDURE p() SELECT 1"},
  };
  for (const auto& c : cases) {
    StatementText text(c.raw);
    // The address is taken before the check so that it can be compared afterwards. A text rebuilt
    // elsewhere would read the same but start at another address.
    const char* block = text.data();
    Verdict verdict = check_statement_in_place(context, text, 1);
    ASSERT_TRUE(std::holds_alternative<Allow>(verdict)) << describe(verdict);
    // In the in-place form the text to run stays in `text`, and the verdict's own copy is left
    // empty. Callers must take the statement from the StatementText, not from the Allow.
    EXPECT_EQ(std::get<Allow>(verdict).text, "");
    EXPECT_EQ(text.view(), c.runs);
    EXPECT_EQ(text.data(), block) << c.raw;
  }
}

// The line is the one handed in by the caller. The excerpt is trimmed, and each run of whitespace
// or comments becomes one space, so the newline, the tab and the comment in this statement leave
// `SELECT 1`.
TEST(NormalizerTest, RejectionsShowLineAndExcerpt) {
  PolicyContext context = new_policy_context(mariadb_options());
  auto verdict = check_statement(context, "  SELECT\n\t1 /* c */  ", 7);
  ASSERT_TRUE(std::holds_alternative<Rejection>(verdict));
  EXPECT_EQ(std::get<Rejection>(verdict).display(),
            "line 7: SELECT statements are not permitted during import \xE2\x80\x94 `SELECT 1`");
  // Normalising failures show the statement as read, though it is normalised where it lies.
  for (const std::string& text :
       {std::string("SELECT 'x /* c */"), std::string("SELECT /* c */ 1, /* d */ 'x"),
        "SELECT /* c */ 1, '" + std::string(200, 'x')}) {
    // The three texts fail at different stages: with the comment inside the open string, after two
    // comments have already been collapsed, and in a string that makes the text 219 bytes long, so
    // the excerpt is cut as well. The excerpt must equal that of the untouched text in each case.
    auto unterminated = check_statement(context, text, 2);
    EXPECT_EQ(std::get<Rejection>(unterminated).excerpt, make_excerpt(text)) << text;
  }

  // "GRANT " is 6 bytes, so 154 more make exactly 160, the longest text shown whole. One byte more
  // and the excerpt is the first 160 bytes, a space and an ellipsis.
  std::string exact = "GRANT " + std::string(154, 'x');
  EXPECT_EQ(make_excerpt(exact), exact);
  EXPECT_EQ(make_excerpt(exact + "y"), exact + " \xE2\x80\xA6");
  // A character cut at byte 160 and invalid bytes become replacement characters.
  std::string cut = std::string(159, 'a') + "\xC3\xA9";
  // The two bytes of the accented letter are numbers 160 and 161, so the cut leaves its first byte
  // alone. That half is replaced, and the excerpt stays valid UTF-8.
  EXPECT_EQ(make_excerpt(cut), std::string(159, 'a') + "\xEF\xBF\xBD \xE2\x80\xA6");
  EXPECT_EQ(make_excerpt("a\xFF\xC3\xA9 b"), "a\xEF\xBF\xBD\xC3\xA9 b");
}

// Long statements are normalised 64 bytes at a time; a quote, an escape or a comment marker
// must read the same wherever it falls against those blocks.
TEST(NormalizerTest, SameResultWhereverAPieceFallsInTheBlocks) {
  // Each piece has two expected results because a backslash before a quote changes where the
  // string ends. With escapes, `'a\'b'` is one string; without them the string ends after the
  // backslash, and the last quote opens another that never closes. In the second piece the `#` is
  // likewise inside the string in one mode and starts a comment in the other.
  struct Piece {
    std::string text;
    std::string normalised;
    std::string with_no_backslash_escapes;
  };
  const Piece pieces[] = {
      {"'a\\'b'", "'a\\'b'", "error: unterminated quoted string"},
      {"'a\\' #'\n", "'a\\' #'\n", "'a\\'  \n"},
      {"'a''b'", "'a''b'", "'a''b'"},
      {"'x\\\\'", "'x\\\\'", "'x\\\\'"},
      {"-- c\n", " \n", " \n"},
      {"--c", "--c", "--c"},
      {"1-2", "1-2", "1-2"},
      {"#c\n", " \n", " \n"},
      {"/* c */", " ", " "},
      {"2/3*4", "2/3*4", "2/3*4"},
      {"\"a'b\"", "\"a'b\"", "\"a'b\""},
      {"`a'b`", "`a'b`", "`a'b`"},
      {"'a;b'", "'a;b'", "'a;b'"},
  };
  PolicyOptions options = mariadb_options();
  // Works on a copy because normalize_statement rewrites the buffer it is given and lowers `size`
  // to the new length. The bytes past that length are left over from the old text, so the string
  // must be cut before it is compared.
  auto normalised = [&](const std::string& text, bool nbe) {
    std::string out = text;
    size_t size = out.size();
    if (auto error =
            normalize_statement(out.data(), size, options, nbe, false, lex_bytes("utf8mb4"))) {
      return "error: " + *error;
    }
    out.resize(size);
    return out;
  };
  for (const auto& piece : pieces) {
    // 140 consecutive offsets are more than two blocks of 64, so each piece starts at every
    // position within a block at least twice, including those where it straddles a boundary.
    for (size_t offset = 0; offset < 140; ++offset) {
      // The first head is followed by spaces outside any string. The second opens a string that
      // the filler lengthens and then closes, so the blocks before the piece are scanned in the
      // other state and that state must be carried over correctly.
      for (const std::string& head : {std::string("INSERT INTO t VALUES ("), std::string("('")}) {
        // The filler keeps the piece inside or outside a string.
        std::string filler =
            head == "('" ? std::string(offset, 'f') + "'," : std::string(offset, ' ');
        // The 70 trailing spaces put more than a full block behind the piece, so it is not always
        // met in the short remainder at the end of the text.
        std::string text = head + filler + piece.text + "1)" + std::string(70, ' ');
        std::string tail = "1)" + std::string(70, ' ');
        for (bool nbe : {false, true}) {
          const std::string& expected = nbe ? piece.with_no_backslash_escapes : piece.normalised;
          // The whole output is compared, not just the piece, so a byte lost or doubled in the
          // filler or the tail shows too. For a piece that cannot be closed, the error is the
          // whole result.
          EXPECT_EQ(normalised(text, nbe),
                    expected.starts_with("error: ") ? expected : head + filler + expected + tail)
              << "piece [" << piece.text << "] offset " << offset << " nbe " << nbe;
        }
      }
    }
  }
}

// The first word chooses the rule, in either letter case, but the form after it is fixed: COMMIT
// alone passes and COMMIT WORK does not. USE of the target is skipped because the connection is
// already there. Its name is compared with letter case, so `Shop` counts as another schema than
// `shop`.
TEST(DispatchTest, SmallRules) {
  run_cases({},
            {
                {"  ", "skip: empty statement"},
                {"(SELECT 1)", "reject: unexpected statement start"},
                {"LOCK TABLES t WRITE", "skip: table locks are not needed for import"},
                {"UNLOCK TABLES", "skip: table locks are not needed for import"},
                {"START TRANSACTION", "allow: START TRANSACTION"},
                {"START TRANSACTION WITH CONSISTENT SNAPSHOT",
                 "reject: START statements are not permitted during import"},
                {"COMMIT", "allow: COMMIT"},
                {"rollback", "allow: rollback"},
                {"COMMIT WORK", "reject: COMMIT statements are not permitted during import"},
                {"select 1", "reject: SELECT statements are not permitted during import"},
                {"USE `shop`", "skip: USE of the target schema (already selected)"},
                {"USE Shop", "reject: USE `Shop` would switch away from the target schema `shop`"},
                {"USE shop.x", "reject: malformed USE statement"},
                {"USE shop x", "reject: malformed USE statement"},
                {"USE", "reject: malformed USE statement"},
            });
}

// One short import with every kind of bookkeeping in it: two tables, two inserts that add up, a
// drop of a created table, and three statements that are skipped.
TEST(BookkeepingTest, EffectsAndSkipsAreRecorded) {
  PolicyContext context = new_policy_context(mariadb_options());
  run(context, "CREATE TABLE b (id INT)");
  run(context, "CREATE TABLE a (id INT)");
  run(context, "INSERT INTO b VALUES (1),(2)");
  run(context, "INSERT INTO b VALUES (3)");
  run(context, "DROP TABLE a");
  run(context, "LOCK TABLES b WRITE");
  run(context, "UNLOCK TABLES");
  run(context, "DROP VIEW IF EXISTS x");
  // This list is a history and still names `a` after its DROP. The registry below answers what
  // exists now, and `a` is gone from it; that is the one later statements must be checked against.
  EXPECT_EQ(context.created_objects,
            (std::vector<ObjectRef>{{ObjectKind::table, "b"}, {ObjectKind::table, "a"}}));
  EXPECT_EQ(context.created_registry, (std::set<ObjectRef>{{ObjectKind::table, "b"}}));
  // The counts add up over statements: two rows from the first insert and one from the second give
  // 3.
  EXPECT_EQ(context.rows_by_table, (std::map<std::string, uint64_t>{{"b", 3}}));
  // Five are allowed, namely two CREATEs, two INSERTs and DROP TABLE a. The two lock statements
  // and the DROP VIEW IF EXISTS of an unknown view make three skips, with both lock statements
  // under one reason.
  EXPECT_EQ(context.statements_allowed, 5u);
  EXPECT_EQ(context.statements_skipped, 3u);
  EXPECT_EQ(context.skipped_by_reason,
            (std::map<std::string, uint64_t>{
                {"DROP view IF EXISTS of an object not created by this import", 1},
                {"table locks are not needed for import", 2}}));
  EXPECT_EQ(object_kind_word(ObjectKind::procedure), "procedure");
}

// One unknown session variable skips the whole statement, even when another assignment in it, such
// as sql_notes, would pass; the message lists the unknown names. Syntax and value forms are judged
// before that: `a=1` alone would be a skip, but `a=1*2` is a rejection although `a` is just as
// unknown. Global scope and listed variables such as timestamp are rejected, not skipped.
TEST(SetRuleTest, Assignments) {
  run_cases({},
            {
                {"SET UNIQUE_CHECKS=0, FOREIGN_KEY_CHECKS=0",
                 "allow: SET UNIQUE_CHECKS=0, FOREIGN_KEY_CHECKS=0"},
                {"SET max_execution_time = 0, sql_notes = 0",
                 "skip: unsupported session variable: max_execution_time"},
                {"SET a=1, SESSION b=2", "skip: unsupported session variables: a, b"},
                {"SET NAMES utf8mb4 COLLATE utf8mb4_0900_ai_ci",
                 "allow: SET NAMES utf8mb4 COLLATE utf8mb4_0900_ai_ci"},
                {"SET NAMES @x", "reject: unexpected token in SET NAMES"},
                {"SET GLOBAL x=1", "reject: SET GLOBAL is not permitted during import"},
                {"SET persist_only x=1", "reject: SET PERSIST_ONLY is not permitted during import"},
                {"SET SQL_MODE = CONCAT(@@SQL_MODE, ',X')",
                 "reject: expressions with parentheses are not permitted in SET during import"},
                {"SET SQL_MODE = @UNSEEN",
                 "reject: sql_mode can only be set to a literal or a saved value"},
                {"SET @@SESSION.SQL_LOG_BIN = 0",
                 "reject: setting `sql_log_bin` is not permitted during import"},
                {"SET @@GLOBAL.GTID_PURGED = ''",
                 "reject: setting global variable @@GLOBAL.GTID_PURGED is not permitted"},
                {"SET timestamp = 1", "reject: setting `timestamp` is not permitted during import"},
                {"SET a=1,,b=2", "reject: malformed SET statement"},
                {"SET a=1,", "reject: malformed SET statement"},
                {"SET SESSION", "reject: malformed SET statement"},
                {"SET 'a'=1", "reject: malformed SET statement"},
                {"SET a 1", "reject: malformed SET assignment"},
                {"SET a", "reject: malformed SET assignment"},
                {"SET a=", "reject: SET assignment without a value"},
                {"SET a=`x`", "reject: unsupported value expression in SET"},
                {"SET a=1*2", "reject: unsupported value expression in SET"},
                {"SET @x = -1, time_zone='+00:00'", "allow: SET @x = -1, time_zone='+00:00'"},
            });
}

// Follows the mode through one session, since the flags decide how the quotes and backslashes of
// each later statement are read.
TEST(SetRuleTest, SqlModeIsTracked) {
  PolicyContext context = new_policy_context(mariadb_options());
  EXPECT_EQ(
      run(context, "SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='ANSI_QUOTES,NO_BACKSLASH_ESCAPES'"),
      "allow: SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='ANSI_QUOTES,NO_BACKSLASH_ESCAPES'");
  // Assignments take effect from left to right, so the saved value is the mode from before this
  // statement, not the one it sets. The key is the variable's name in lower case, as user variable
  // names ignore letter case.
  EXPECT_EQ(context.saved_sql_modes.at("old_sql_mode"), "NO_AUTO_VALUE_ON_ZERO");
  EXPECT_TRUE(context.ansi_quotes);
  EXPECT_TRUE(context.no_backslash_escapes);
  // Now a double-quoted name is an identifier and a backslash is a plain byte.
  EXPECT_EQ(run(context, "SET @x = 'x\\'"), "allow: SET @x = 'x\\'");
  EXPECT_EQ(run(context, "SET @y = \"b\""), "reject: unsupported value expression in SET");
  // The variable is replaced by the value noted for it, and both flags are worked out again from
  // that mode.
  EXPECT_EQ(run(context, "SET SQL_MODE=@OLD_SQL_MODE"), "allow: SET SQL_MODE=@OLD_SQL_MODE");
  EXPECT_EQ(context.current_sql_mode, "NO_AUTO_VALUE_ON_ZERO");
  EXPECT_FALSE(context.ansi_quotes);
  EXPECT_FALSE(context.no_backslash_escapes);

  // A skipped statement notes nothing.
  EXPECT_EQ(run(context, "SET @m=@@sql_mode, SQL_MODE='ANSI', x=1"),
            "skip: unsupported session variable: x");
  EXPECT_FALSE(context.ansi_quotes);
  EXPECT_EQ(context.saved_sql_modes.count("m"), 0u);
}

// A mode the policy cannot work out would leave the two quoting flags in doubt, so such a
// statement is rejected, not skipped. DEFAULT and global values depend on the server; hex, bit,
// national and numeric literals are refused even though a server may accept them. Names in the
// list are trimmed and compared without letter case, so ' oracle ' is still ORACLE.
TEST(SetRuleTest, SqlModeValuesTheTrackingCannotKnowAreRejected) {
  const std::string kLiteral = "reject: sql_mode can only be set to a literal or a saved value";
  run_cases({},
            {
                {"SET sql_mode=DEFAULT", kLiteral},
                {"SET sql_mode=@@GLOBAL.sql_mode", kLiteral},
                {"SET sql_mode=@@persist.sql_mode", kLiteral},
                {"SET sql_mode=X'414e5349'", kLiteral},
                {"SET sql_mode=N'ANSI'", kLiteral},
                {"SET sql_mode=b'1'", kLiteral},
                {"SET sql_mode=4", kLiteral},
                {"SET sql_mode='ORACLE'", "reject: sql_mode ORACLE is not permitted during import"},
                {"SET sql_mode=' oracle ,ANSI'",
                 "reject: sql_mode ORACLE is not permitted during import"},
            });
  // A variable copied from a global value, or overwritten since it was saved, no longer
  // counts as saved.
  const std::vector<std::vector<std::string>> sequences = {
      {"SET @m=@@GLOBAL.sql_mode", "SET sql_mode=@m"},
      {"SET @m=@@sql_mode", "SET @m='ANSI_QUOTES'", "SET sql_mode=@m"},
      {"SET @m=@@sql_mode", "SET @m=DEFAULT", "SET sql_mode=@m"},
      {"SET @m=@@sql_mode, @m=X'41'", "SET sql_mode=@m"},
  };
  for (const auto& sequence : sequences) {
    PolicyContext context = new_policy_context(mariadb_options());
    // Written as i + 1 < size() because size() - 1 would wrap to a huge number for an empty
    // sequence.
    for (size_t i = 0; i + 1 < sequence.size(); ++i) {
      EXPECT_EQ(run(context, sequence[i]).rfind("allow", 0), 0u) << sequence[i];
    }
    EXPECT_EQ(run(context, sequence.back()), kLiteral) << sequence.front();
    EXPECT_FALSE(context.ansi_quotes);
  }
}

// On the server these names stand for sets of modes that include ANSI_QUOTES. A tracker that
// looked for ANSI_QUOTES by name alone would go on reading double-quoted identifiers as strings.
TEST(SetRuleTest, CombinationModesSwitchAnsiQuotesOn) {
  for (const char* mode : {"ANSI", "POSTGRESQL", "mssql", "DB2", "MAXDB", "ANSI_QUOTES"}) {
    PolicyContext context = new_policy_context(mariadb_options());
    EXPECT_EQ(run(context, std::string("SET sql_mode='") + mode + "'").rfind("allow", 0), 0u);
    EXPECT_TRUE(context.ansi_quotes) << mode;
  }
  // The server reads escapes in the literal; so do we.
  PolicyContext context = new_policy_context(mariadb_options());
  // The literal holds a backslash before the S. That is no special escape, so it reads as a plain
  // S and the value is ANSI_QUOTES.
  run(context, "SET sql_mode='ANSI_QUOTE\\S'");
  EXPECT_TRUE(context.ansi_quotes);
  EXPECT_EQ(parse_sql_mode_flags(" ansi_quotes , NO_BACKSLASH_ESCAPES").no_backslash_escapes, true);
  EXPECT_EQ(parse_sql_mode_flags("TRADITIONAL").ansi_quotes, false);
}

// In gbk, big5, sjis, cp932 and gb18030 the second byte of a character can be 0x5C, the backslash.
// Scanning for quotes byte by byte would take that byte for an escape and misjudge where a string
// ends, so these sets are refused in each way of setting the client's set. character_set_results
// may be gbk because it affects what the server sends back, not how statements are read.
TEST(SetRuleTest, ClientCharacterSetMustKeepBackslashes) {
  run_cases(
      {},
      {
          {"SET NAMES gbk", "reject: character set `gbk` is not permitted during import"},
          {"SET CHARACTER SET big5", "reject: character set `big5` is not permitted during import"},
          {"SET CHARSET 'sjis'", "reject: character set `sjis` is not permitted during import"},
          {"SET NAMES `cp932`", "reject: character set `cp932` is not permitted during import"},
          {"SET character_set_client = gb18030",
           "reject: character set `gb18030` is not permitted during import"},
          {"SET @@character_set_client = 'GBK'",
           "reject: character set `GBK` is not permitted during import"},
          {"SET NAMES DEFAULT", "reject: character set `DEFAULT` is not permitted during import"},
          {"SET NAMES", "reject: malformed SET statement"},
          {"SET character_set_client = @v",
           "reject: character_set_client can only be set to a listed character set or a "
           "saved value"},
          {"SET character_set_client = DEFAULT",
           "reject: character set `DEFAULT` is not permitted during import"},
          {"SET NAMES latin1", "allow: SET NAMES latin1"},
          {"SET NAMES 'utf8mb4'", "allow: SET NAMES 'utf8mb4'"},
          {"SET NAMES binary", "allow: SET NAMES binary"},
          {"SET character_set_client = utf8", "allow: SET character_set_client = utf8"},
          {"SET character_set_results = gbk", "allow: SET character_set_results = gbk"},
      });
  // The save and restore a dump writes around its definitions: the copy is usable because it was
  // taken from character_set_client itself.
  PolicyContext context = new_policy_context(mariadb_options());
  EXPECT_EQ(run(context, "SET @saved_cs_client = @@character_set_client"),
            "allow: SET @saved_cs_client = @@character_set_client");
  EXPECT_EQ(run(context, "SET character_set_client = utf8mb4"),
            "allow: SET character_set_client = utf8mb4");
  EXPECT_EQ(run(context, "SET character_set_client = @saved_cs_client"),
            "allow: SET character_set_client = @saved_cs_client");
  // Copying from another variable overwrites the note for this name, so the same restore that
  // passed a moment ago is now refused.
  run(context, "SET @saved_cs_client = @@character_set_results");
  EXPECT_EQ(run(context, "SET character_set_client = @saved_cs_client").rfind("reject", 0), 0u);
}

// The dump writes a stored program in the character set it was made under and its DROP line in
// UTF-8: the names are the server's, read in the client character set in force.
TEST(SetRuleTest, NamesAreReadInTheClientCharacterSetInForce) {
  // A single context runs through four character sets, and the names it records must come out in
  // UTF-8 whichever set they were written in.
  PolicyContext context = new_policy_context(mariadb_options());
  // The same letter in both encodings: two bytes in UTF-8, the single byte 0xE9 in latin1.
  const std::string e_utf8 = "\xC3\xA9", e_latin1 = "\xE9";
  ASSERT_EQ(run(context, "SET NAMES utf8mb4"), "allow: SET NAMES utf8mb4");
  ASSERT_EQ(run(context, "CREATE TABLE `t" + e_utf8 + "` (a INT)").rfind("allow", 0), 0u);
  ASSERT_EQ(run(context,
                "SET @saved_cs_client = @@character_set_client, character_set_client = "
                "latin1"),
            "allow: SET @saved_cs_client = @@character_set_client, character_set_client = latin1");
  EXPECT_EQ(run(context, "CREATE PROCEDURE `pr" + e_latin1 + "`() SELECT 1").rfind("allow", 0), 0u);
  // The table was created under its UTF-8 name and is named here in latin1. The trigger can be
  // allowed only if the name is converted before it is looked up, because its raw bytes match no
  // created table.
  EXPECT_EQ(run(context, "CREATE TRIGGER `tr" + e_latin1 + "` BEFORE INSERT ON `t" + e_latin1 +
                             "` FOR EACH ROW SET NEW.a = 1")
                .rfind("allow", 0),
            0u);
  ASSERT_EQ(run(context, "SET character_set_client = @saved_cs_client"),
            "allow: SET character_set_client = @saved_cs_client");
  EXPECT_EQ(
      run(context, "CREATE FUNCTION `f" + e_utf8 + "`() RETURNS INT RETURN 1").rfind("allow", 0),
      0u);
  // swe7 reads some ASCII bytes as letters: { is ä there.
  ASSERT_EQ(run(context, "SET CHARACTER SET swe7"), "allow: SET CHARACTER SET swe7");
  EXPECT_EQ(
      run(context, "CREATE EVENT `ev{` ON SCHEDULE EVERY 1 DAY DO SELECT 1").rfind("allow", 0), 0u);
  // The latin1 byte 0xE9 has become the two UTF-8 bytes, and the brace of the event's name has
  // become the letter it stands for in swe7.
  EXPECT_EQ(context.created_objects, (std::vector<ObjectRef>{{ObjectKind::table, "t" + e_utf8},
                                                             {ObjectKind::procedure, "pr" + e_utf8},
                                                             {ObjectKind::trigger, "tr" + e_utf8},
                                                             {ObjectKind::function, "f" + e_utf8},
                                                             {ObjectKind::event, "ev\xC3\xA4"}}));
  // Back in UTF-8, the DROP must find the procedure that was created under its latin1 spelling. If
  // raw bytes had been stored, it would be rejected as an object this import did not create.
  ASSERT_EQ(run(context, "SET NAMES utf8mb4"), "allow: SET NAMES utf8mb4");
  EXPECT_EQ(run(context, "DROP PROCEDURE `pr" + e_utf8 + "`"),
            "allow: DROP PROCEDURE `pr" + e_utf8 + "`");
  EXPECT_EQ(context.triggers_by_table.count("t" + e_utf8), 1u);
}

// A body made over latin1 names the source in latin1; its reference is pointed at the target,
// written in latin1 too, or refused when latin1 has no letters for the target's name.
TEST(SetRuleTest, SourceNamesInABodyAreReadAndWrittenInItsCharacterSet) {
  const std::string latin1 = "/*!50003 SET character_set_client = latin1 */";
  const std::string body = "CREATE PROCEDURE p() SELECT a FROM `caf\xE9`.t";
  // The target comes first in these options and the source second, so here caf\xC3\xA9 is the
  // source and clon\xC3\xA9 the target.
  PolicyOptions options{"clon\xC3\xA9", "caf\xC3\xA9", "NO_AUTO_VALUE_ON_ZERO",
                        101119,         true,          false};
  run_cases({latin1}, {{body, "allow: CREATE PROCEDURE p() SELECT a FROM `clon\xE9`.t"}}, options);
  // Without the SET, a lone 0xE9 is not the source's name in the set in force, so nothing matches
  // and the body passes unchanged.
  run_cases({}, {{body, "allow: " + body}}, options);
  options.target_schema = "\xE7\x9B\xAE";  // 目
  // The reference is recognised but has no writable replacement, so the statement is refused
  // instead of being left pointing at the source. The message gives the destination in UTF-8,
  // whatever set the body uses.
  run_cases({latin1},
            {{body,
              "reject: procedure `p` names the source database, but the name of the "
              "destination `\xE7\x9B\xAE` cannot be written in its character set latin1"}},
            options);
}

// The dump tool switches history inserts on around a versioned table's rows and back to the
// session's saved value; nothing else may set the switch.
TEST(SetRuleTest, OnlyTheDumpsOwnInsertHistorySwitchIsAccepted) {
  // Saves the old value and sets the switch in one statement, which works because the assignments
  // run from left to right.
  const std::string kSave =
      "/*M!101100 SET @old_system_versioning_insert_history=@@session.system_versioning_insert_"
      "history, @@session.system_versioning_insert_history=1 */";
  const std::string kRestore =
      "/*M!101100 SET system_versioning_insert_history=@old_system_versioning_insert_history */";
  const std::string kSkipped =
      "skip: unsupported session variable: system_versioning_insert_history";
  // A sequence of its own kind, because here the setup differs from case to case, unlike in
  // run_cases.
  struct Sequence {
    std::vector<std::string> before;  // each allowed
    std::string statement;
    std::string expected;
  };
  // Two values are accepted: a bare 1, and a variable whose latest assignment was a copy of the
  // session's own value. A copy of the global value, a copy of another variable, one overwritten
  // later and one never saved are all skipped. That is milder than for sql_mode, where an unknown
  // variable is a rejection: this switch does not change how later statements are read. Naming the
  // global scope directly is still rejected.
  const std::vector<Sequence> sequences = {
      {{},
       kSave,
       "allow:   SET @old_system_versioning_insert_history=@@session.system_versioning_insert_"
       "history, @@session.system_versioning_insert_history=1  "},
      {{kSave, "CREATE TABLE t (id INT) WITH SYSTEM VERSIONING",
        "INSERT INTO t (id, row_start, row_end) VALUES (1,'2026-01-01 00:00:00.000000',"
        "'2026-01-02 00:00:00.000000')"},
       kRestore,
       "allow:   SET system_versioning_insert_history=@old_system_versioning_insert_history  "},
      {{},
       "SET SESSION system_versioning_insert_history = 1",
       "allow: SET SESSION system_versioning_insert_history = 1"},
      {{},
       "SET @@LOCAL.System_Versioning_Insert_History=1",
       "allow: SET @@LOCAL.System_Versioning_Insert_History=1"},
      {{"SET @h=@@system_versioning_insert_history"},
       "SET system_versioning_insert_history=@h",
       "allow: SET system_versioning_insert_history=@h"},
      // Global scope.
      {{},
       "SET GLOBAL system_versioning_insert_history=1",
       "reject: SET GLOBAL is not permitted during import"},
      {{},
       "SET @@global.system_versioning_insert_history=1",
       "reject: setting global variable @@global.system_versioning_insert_history is not "
       "permitted"},
      {{"SET @h=@@global.system_versioning_insert_history"},
       "SET system_versioning_insert_history=@h",
       kSkipped},
      // Another value.
      {{}, "SET system_versioning_insert_history=0", kSkipped},
      {{}, "SET system_versioning_insert_history=ON", kSkipped},
      {{}, "SET system_versioning_insert_history='1'", kSkipped},
      {{}, "SET system_versioning_insert_history=-1", kSkipped},
      {{}, "SET system_versioning_insert_history=1+0", kSkipped},
      {{}, "SET system_versioning_insert_history=DEFAULT", kSkipped},
      {{},
       "SET system_versioning_insert_history=@@session.system_versioning_insert_history",
       kSkipped},
      // Another variable.
      {{}, "SET system_versioning_insert_history=@old_system_versioning_insert_history", kSkipped},
      {{"SET @h=@@session.system_versioning_asof"},
       "SET system_versioning_insert_history=@h",
       kSkipped},
      {{"SET @h=@@session.system_versioning_insert_history", "SET @h=1"},
       "SET system_versioning_insert_history=@h",
       kSkipped},
      {{"SET @h=@@session.system_versioning_insert_history, @h=1"},
       "SET system_versioning_insert_history=@h",
       kSkipped},
      {{},
       "SET @@session.system_versioning_asof=1",
       "skip: unsupported session variable: system_versioning_asof"},
  };
  for (const auto& sequence : sequences) {
    PolicyContext context = new_policy_context(mariadb_options());
    for (const auto& statement : sequence.before) {
      ASSERT_EQ(run(context, statement).rfind("allow", 0), 0u) << statement;
    }
    EXPECT_EQ(run(context, sequence.statement), sequence.expected) << sequence.statement;
  }
  // A skipped save notes no copy.
  PolicyContext context = new_policy_context(mariadb_options());
  // The skipped statement does not reach the server, so @h holds nothing there, and the restore
  // that follows must not be accepted on the strength of it.
  EXPECT_EQ(run(context, "SET @h=@@session.system_versioning_insert_history, x=1"),
            "skip: unsupported session variable: x");
  EXPECT_EQ(run(context, "SET system_versioning_insert_history=@h"), kSkipped);
}

// Rows are counted as top-level groups after VALUES, so (1,'a'),(2,NULL) gives 2. Values may be
// literals, signed numbers, DEFAULT, NULL or strings with a character set in front; names,
// variables, calls and operators are refused. Parentheses are followed by depth, not by totals:
// (1)),((2) has three of each, but the depth falls below zero after the second closing one. The
// table must be one this import created, and the view `v` does not count as one.
TEST(InsertRuleTest, Values) {
  run_cases(
      kTables,
      {
          {"INSERT INTO t VALUES (1,'a'),(2,NULL)",
           "allow: INSERT INTO t VALUES (1,'a'),(2,NULL) | rows 2"},
          {"INSERT INTO t VALUES (NOW())",
           "reject: function calls inside inserted values are not permitted"},
          {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE x=1",
           "allow: INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE x=1 | rows 1"},
          {"INSERT INTO t SELECT * FROM u",
           "reject: only INSERT ... VALUES is permitted during import"},
          {"INSERT INTO t (id VALUES (1)",
           "reject: only INSERT ... VALUES is permitted during import"},
          {"INSERT INTO t PARTITION (p) VALUES (1)",
           "reject: only INSERT ... VALUES is permitted during import"},
          {"INSERT INTO t (id, s) VALUES (1,'a')",
           "allow: INSERT INTO t (id, s) VALUES (1,'a') | rows 1"},
          {"INSERT INTO shop.t VALUES (1)", "reject: schema-qualified INSERT is not supported"},
          {"INSERT INTO other.t VALUES (1)",
           "reject: statement targets schema `other`, but only `shop` may be modified"},
          {"INSERT INTO u VALUES (1)",
           "reject: INSERT into table `u` that was not created by this import"},
          {"INSERT INTO v VALUES (1)",
           "reject: INSERT into table `v` that was not created by this import"},
          {"INSERT INTO t VALUES (_utf8mb4'x', 0x41, -1, DEFAULT, 1.5e3, X'00', TRUE)",
           "allow: INSERT INTO t VALUES (_utf8mb4'x', 0x41, -1, DEFAULT, 1.5e3, X'00', TRUE) | "
           "rows 1"},
          {"INSERT INTO t VALUES (`id`)",
           "reject: variables or identifiers inside inserted values are not permitted"},
          {"INSERT INTO t VALUES (@a)",
           "reject: variables or identifiers inside inserted values are not permitted"},
          {"INSERT INTO t VALUES (1))", "reject: unbalanced parentheses in INSERT"},
          {"INSERT INTO t VALUES (1)),((2)", "reject: unbalanced parentheses in INSERT"},
          {"INSERT INTO t VALUES (1", "reject: unbalanced parentheses in INSERT"},
          {"INSERT INTO t VALUES (1) RETURNING id",
           "reject: unexpected keyword after inserted values"},
          {"INSERT INTO t VALUES (id)", "reject: unexpected keyword `ID` inside inserted values"},
          {"INSERT INTO t VALUES (1|2)", "reject: unexpected operator `|` in inserted values"},
          {"INSERT LOW_PRIORITY IGNORE INTO t VALUE (1)",
           "allow: INSERT LOW_PRIORITY IGNORE INTO t VALUE (1) | rows 1"},
          {"REPLACE t VALUES (1)", "allow: REPLACE t VALUES (1) | rows 1"},
          {"INSERT", "reject: could not parse INSERT target"},
      });
}

// The right-hand side of each assignment may be a plain literal or VALUES(column). Subqueries,
// function calls, server variables and arithmetic on columns get the same refusal, as do an empty
// list, a trailing comma and a WHERE. The row count still comes from the VALUES groups, whatever
// the update part does.
TEST(InsertRuleTest, OnlyPlainAssignmentsAfterOnDuplicateKey) {
  const std::string kOnly =
      "reject: only ON DUPLICATE KEY UPDATE with plain values is permitted after INSERT ... VALUES";
  run_cases(
      kTables,
      {
          {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE s = (SELECT 1)", kOnly},
          {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE s = LOAD_FILE('/etc/passwd')", kOnly},
          {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE s = other.f()", kOnly},
          {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE s = @@hostname", kOnly},
          {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE id = id + 1", kOnly},
          {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE", kOnly},
          {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE s = 1,", kOnly},
          {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE s = 1 WHERE 1", kOnly},
          {"INSERT INTO t VALUES (1) ON x", kOnly},
          {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE s = VALUES(s), `id` = -1",
           "allow: INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE s = VALUES(s), `id` = -1 "
           "| rows 1"},
          {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE s = _binary'x', id = NULL",
           "allow: INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE s = _binary'x', id = "
           "NULL | rows 1"},
      });
}

// An insert after the trigger exists would fire it on the server and add rows the dump already
// contains, here in `audit`. Rows must therefore come before the triggers of their table.
TEST(InsertRuleTest, NoInsertIntoATableWithAnImportedTrigger) {
  PolicyContext context = new_policy_context(mariadb_options());
  run(context, "CREATE TABLE t (id INT)");
  run(context, "CREATE TABLE audit (id INT)");
  EXPECT_EQ(run(context, "INSERT INTO t VALUES (1)"), "allow: INSERT INTO t VALUES (1) | rows 1");
  EXPECT_EQ(
      run(context, "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW INSERT INTO audit VALUES (1)"),
      "allow: CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW INSERT INTO audit VALUES (1)");
  const std::string kRejected =
      "reject: INSERT into table `t` is not permitted after this import created a trigger on it";
  EXPECT_EQ(run(context, "INSERT INTO t VALUES (2)"), kRejected);
  EXPECT_EQ(run(context, "REPLACE INTO t VALUES (2)"), kRejected);
  // The ban is tied to the table the trigger is on, not to the one its body writes to.
  EXPECT_EQ(run(context, "INSERT INTO audit VALUES (2)"),
            "allow: INSERT INTO audit VALUES (2) | rows 1");
  // Dropping the trigger lifts the ban. DROP TRIGGER names no table, so the context must know from
  // the trigger's name which table to release.
  EXPECT_EQ(run(context, "DROP TRIGGER tr"), "allow: DROP TRIGGER tr");
  EXPECT_EQ(run(context, "INSERT INTO t VALUES (3)"), "allow: INSERT INTO t VALUES (3) | rows 1");
}

TEST(DropRuleTest, OnlyWhatTheImportCreated) {
  // IF EXISTS decides what happens to an unknown object: with it the statement is skipped, without
  // it rejected. In a list, one unknown name is enough to refuse the whole statement, so `DROP
  // TABLE t, u` does not drop `t`. A database or a user cannot be dropped in any form.
  run_cases(kTables,
            {
                {"DROP TABLE IF EXISTS t", "allow: DROP TABLE IF EXISTS t"},
                {"DROP TEMPORARY TABLE t CASCADE", "allow: DROP TEMPORARY TABLE t CASCADE"},
                {"DROP TABLES `t`", "allow: DROP TABLES `t`"},
                {"DROP VIEW shop.v", "allow: DROP VIEW shop.v"},
                {"DROP PROCEDURE IF EXISTS p",
                 "skip: DROP procedure IF EXISTS of an object not created by this import"},
                {"DROP TABLE t, u",
                 "reject: DROP table of an object that was not created by this import"},
                {"DROP DATABASE x", "reject: DROP DATABASE is never permitted during import"},
                {"DROP USER x", "reject: DROP USER is never permitted during import"},
                {"DROP", "reject: malformed DROP"},
                {"DROP TABLE", "reject: malformed DROP"},
                {"DROP TABLE t x", "reject: unexpected tokens in DROP"},
                {"DROP TABLE other.t",
                 "reject: statement targets schema `other`, but only `shop` may be modified"},
            });
  // A dropped table leaves the registry, and an insert into it is then judged as if the table had
  // never been created.
  PolicyContext context = new_policy_context(mariadb_options());
  run(context, "CREATE TABLE t (id INT)");
  run(context, "DROP TABLE IF EXISTS t");
  EXPECT_FALSE(registry_contains(context, ObjectKind::table, "t"));
  EXPECT_EQ(run(context, "INSERT INTO t VALUES (1)"),
            "reject: INSERT into table `t` that was not created by this import");
}

// For tables just the two KEYS forms pass, with nothing after them. ALTER DATABASE may name the
// source or the target: `shop_src` is replaced by the quoted target, `shop` stays as written, and
// a statement without a name is left alone. Any other database is refused, and so is any option
// that is not a character set or a collation.
TEST(AlterRuleTest, KeysAndDatabaseCharacterSets) {
  const std::string kOnlyKeys =
      "reject: only ALTER TABLE ... DISABLE/ENABLE KEYS is permitted during import";
  const std::string kOnlyCharset =
      "reject: only character set / collation changes are permitted in ALTER DATABASE";
  run_cases(
      kTables,
      {
          {"ALTER TABLE t DISABLE KEYS", "allow: ALTER TABLE t DISABLE KEYS"},
          {"ALTER TABLE `t` ENABLE KEYS", "allow: ALTER TABLE `t` ENABLE KEYS"},
          {"ALTER TABLE t ADD COLUMN c INT", kOnlyKeys},
          {"ALTER TABLE t ENGINE=CONNECT", kOnlyKeys},
          {"ALTER TABLE t DISABLE KEYS x", kOnlyKeys},
          {"ALTER TABLE u DISABLE KEYS",
           "reject: ALTER of table `u` that was not created by this import"},
          {"ALTER TABLE other.t ENABLE KEYS",
           "reject: statement targets schema `other`, but only `shop` may be modified"},
          {"ALTER TABLE", "reject: malformed ALTER TABLE"},
          {"ALTER DATABASE shop_src CHARACTER SET latin1 COLLATE latin1_swedish_ci",
           "allow: ALTER DATABASE `shop` CHARACTER SET latin1 COLLATE latin1_swedish_ci"},
          {"ALTER SCHEMA `shop` DEFAULT CHARSET = 'utf8mb4'",
           "allow: ALTER SCHEMA `shop` DEFAULT CHARSET = 'utf8mb4'"},
          {"ALTER DATABASE CHARACTER SET utf8mb4", "allow: ALTER DATABASE CHARACTER SET utf8mb4"},
          {"ALTER DATABASE shop READ ONLY = 1", kOnlyCharset},
          {"ALTER DATABASE shop UPGRADE DATA DIRECTORY NAME", kOnlyCharset},
          {"ALTER DATABASE shop COMMENT = @x", kOnlyCharset},
          {"ALTER DATABASE other CHARACTER SET latin1",
           "reject: ALTER DATABASE `other` is outside the target schema"},
          {"ALTER DATABASE", "reject: malformed ALTER DATABASE"},
          {"ALTER USER x",
           "reject: only ALTER TABLE ... KEYS and ALTER DATABASE character set changes are "
           "permitted"},
      });
}

// The dump may alter the database while a program's character set is in force: the name is read
// in that set, and the target's is written in it.
TEST(AlterRuleTest, TheDatabaseIsNamedInTheClientCharacterSetInForce) {
  // Holds the names as the server keeps them next to statements in the raw bytes of `charset`, so
  // each case shows the conversion in both directions.
  struct InCharset {
    std::string charset;
    std::string source, target;  // UTF-8, as the server keeps them
    std::string statement, expected;
  };
  const std::string kCafe = "caf\xC3\xA9", kClone = "clon\xC3\xA9";
  const std::string kPrice = "\xD1\x86\xD0\xB5\xD0\xBD\xD0\xB0";  // цена
  const std::string kPrice2 = kPrice + "2";
  // The target's own name is accepted too, as the second case shows. The same Cyrillic name is
  // four bytes in cp1251 and eight in UTF-8, and the UTF-8 form read as cp1251 names some other
  // database. The literal is split before the 2 because a hex escape takes every hex digit that
  // follows it.
  const std::vector<InCharset> cases = {
      {"latin1", kCafe, kClone, "ALTER DATABASE `caf\xE9` CHARACTER SET latin1",
       "allow: ALTER DATABASE `clon\xE9` CHARACTER SET latin1"},
      {"latin1", kCafe, kClone, "ALTER DATABASE `clon\xE9` CHARACTER SET latin1",
       "allow: ALTER DATABASE `clon\xE9` CHARACTER SET latin1"},
      // UTF-8 bytes read in latin1 name another database.
      {"latin1", kCafe, kClone, "ALTER DATABASE `caf\xC3\xA9` CHARACTER SET latin1",
       "reject: ALTER DATABASE `caf\xC3\xA9` is outside the target schema"},
      {"cp1251", kPrice, kPrice2, "ALTER DATABASE `\xF6\xE5\xED\xE0` CHARACTER SET cp1251",
       "allow: ALTER DATABASE `\xF6\xE5\xED\xE0"
       "2` CHARACTER SET cp1251"},
      {"cp1251", kPrice, kPrice2, "ALTER DATABASE `" + kPrice + "` CHARACTER SET cp1251",
       "reject: ALTER DATABASE `" + kPrice + "` is outside the target schema"},
      {"cp1251", kPrice, kClone, "ALTER DATABASE `\xF6\xE5\xED\xE0` CHARACTER SET cp1251",
       "reject: ALTER DATABASE names the source database, but the name of the destination `" +
           kClone + "` cannot be written in its character set cp1251"},
      {"utf8mb4", kCafe, kClone, "ALTER DATABASE `" + kCafe + "` CHARACTER SET latin1",
       "allow: ALTER DATABASE `" + kClone + "` CHARACTER SET latin1"},
  };
  for (const auto& c : cases) {
    PolicyOptions options = mariadb_options();
    options.source_schema = c.source;
    options.target_schema = c.target;
    // The SET is passed as setup, so the character set is already in force when the ALTER is
    // judged.
    run_cases({"SET character_set_client = " + c.charset}, {{c.statement, c.expected}}, options);
  }
}

// IF NOT EXISTS is cut out, which leaves two spaces, so a table that already exists makes the
// server report an error instead of quietly keeping the old one. A qualifier naming the target is
// removed as well and the name is quoted: shop.t9 becomes `t9`. Tables and views share one set of
// names, so creating a table `v` is refused. Words count by position: a column may be called
// engine, and `IF` in backquotes is a name while the bare word is not.
TEST(CreateRuleTest, Tables) {
  run_cases(kTables,
            {
                {"CREATE TABLE IF NOT EXISTS t2 (a INT)", "allow: CREATE TABLE  t2 (a INT)"},
                {"CREATE TABLE shop.other.t2 (a INT)", "reject: could not parse object name"},
                {"CREATE TABLE `shop`.`other`.t2 (a INT)", "reject: could not parse object name"},
                {"CREATE TABLE IF NOT EXISTS IF NOT EXISTS other.t2 (a INT)",
                 "reject: could not parse object name"},
                {"CREATE TABLE IF (a INT)", "reject: could not parse object name"},
                {"CREATE TABLE `IF` (a INT)", "allow: CREATE TABLE `IF` (a INT)"},
                {"CREATE TABLE t (a INT)", "reject: table `t` was already created by this import"},
                {"CREATE TABLE v (a INT)", "reject: table `v` was already created by this import"},
                {"CREATE TABLE t2 LIKE t",
                 "reject: CREATE TABLE ... SELECT/LIKE is not permitted during import"},
                {"CREATE TABLE t2 (LIKE other.secret)",
                 "reject: CREATE TABLE ... SELECT/LIKE is not permitted during import"},
                {"CREATE TABLE t3 AS SELECT 1",
                 "reject: CREATE TABLE ... SELECT/LIKE is not permitted during import"},
                {"CREATE TABLE t4 (a INT) ENGINE=FEDERATED CONNECTION='mysql://h/d/t'",
                 "reject: tables with a CONNECTION option (federated) are not permitted"},
                {"CREATE TABLE t5 (a INT) UNION=(a,b)",
                 "reject: MERGE tables are not permitted during import"},
                {"CREATE TABLE t6 (a INT) DATA DIRECTORY='/x'",
                 "reject: DATA/INDEX DIRECTORY table options are not permitted during import"},
                {"CREATE TABLE t6 (a INT) INDEX DIRECTORY='/x'",
                 "reject: DATA/INDEX DIRECTORY table options are not permitted during import"},
                {"CREATE TEMPORARY TABLE x (a INT)",
                 "reject: CREATE TEMPORARY TABLE is not permitted during import"},
                {"CREATE TABLE shop.t9 (a INT)", "allow: CREATE TABLE `t9` (a INT)"},
                {"CREATE TABLE other.t9 (a INT)",
                 "reject: statement targets schema `other`, but only `shop` may be modified"},
                {"CREATE TABLE t10 (engine INT) ENGINE=InnoDB",
                 "allow: CREATE TABLE t10 (engine INT) ENGINE=InnoDB"},
                {"CREATE TABLE", "reject: could not parse object name"},
            });
}

// The engine name is found with or without the equals sign, as a bare word, a string or a quoted
// name, inside an executable comment and on a single partition. It is compared and reported in
// upper case, so 's3' is refused as S3.
TEST(CreateRuleTest, EnginesThatReachOutsideTheServerAreRejected) {
  run_cases({}, {
                    {"CREATE TABLE a (x INT) ENGINE=CONNECT TABLE_TYPE=DOS FILE_NAME='/etc/passwd'",
                     "reject: storage engine CONNECT is not permitted during import"},
                    {"CREATE TABLE a (x INT) ENGINE SPIDER",
                     "reject: storage engine SPIDER is not permitted during import"},
                    {"CREATE TABLE a (x INT) ENGINE='s3'",
                     "reject: storage engine S3 is not permitted during import"},
                    {"CREATE TABLE a (x INT) /*!40101 ENGINE = `MRG_MyISAM` */",
                     "reject: storage engine MRG_MYISAM is not permitted during import"},
                    {"CREATE TABLE a (x INT) ENGINE=MERGE",
                     "reject: storage engine MERGE is not permitted during import"},
                    {"CREATE TABLE a (x INT) ENGINE=federated",
                     "reject: storage engine FEDERATED is not permitted during import"},
                    {"CREATE TABLE a (x INT) PARTITION BY HASH(x) (PARTITION p0 ENGINE=FEDERATEDX)",
                     "reject: storage engine FEDERATEDX is not permitted during import"},
                });
}

// The account in a dump may not exist on the destination, and the server demands extra privileges
// for naming another one. Each DEFINER is therefore replaced by CURRENT_USER, whichever way it is
// written.
TEST(CreateRuleTest, ModifiersAndDefiners) {
  PolicyContext context = new_policy_context(mariadb_options());
  EXPECT_EQ(
      run(context, "CREATE DEFINER=`root`@`localhost` PROCEDURE p() BEGIN SELECT 1; SELECT 2; END"),
      "allow: CREATE DEFINER=CURRENT_USER PROCEDURE p() BEGIN SELECT 1; SELECT 2; END");
  // The dump tool spreads one view over three executable comments, so the clauses must be read
  // across their borders. The wide gaps in the result are the markers turned into spaces next to
  // those already there.
  EXPECT_EQ(run(context,
                "/*!50001 CREATE ALGORITHM=UNDEFINED */ /*!50013 DEFINER=`root`@`localhost` SQL "
                "SECURITY DEFINER */ /*!50001 VIEW `v` AS select 1 AS `a` */"),
            "allow:   CREATE ALGORITHM=UNDEFINED     DEFINER=CURRENT_USER SQL SECURITY DEFINER     "
            "VIEW `v` AS select 1 AS `a`  ");
  EXPECT_EQ(run(context, "CREATE DEFINER=CURRENT_USER() VIEW v2 AS SELECT 1"),
            "allow: CREATE DEFINER=CURRENT_USER VIEW v2 AS SELECT 1");
  EXPECT_EQ(run(context, "CREATE DEFINER='u'@'%' AGGREGATE FUNCTION f() RETURNS INT RETURN 1"),
            "allow: CREATE DEFINER=CURRENT_USER AGGREGATE FUNCTION f() RETURNS INT RETURN 1");
  // The name ends directly at VIEW, with no space between. The rewrite has to add one, or
  // CURRENT_USER and VIEW would run together into one word.
  EXPECT_EQ(run(context, "CREATE DEFINER=``VIEW v3 AS SELECT 1"),
            "allow: CREATE DEFINER=CURRENT_USER VIEW v3 AS SELECT 1");
  // All five statements so far count, including the one that already said CURRENT_USER() and
  // needed only a change of form.
  EXPECT_EQ(context.definers_rewritten, 5u);
  EXPECT_EQ(context.created_objects, (std::vector<ObjectRef>{{ObjectKind::procedure, "p"},
                                                             {ObjectKind::view, "v"},
                                                             {ObjectKind::view, "v2"},
                                                             {ObjectKind::function, "f"},
                                                             {ObjectKind::view, "v3"}}));
  // OR REPLACE is allowed because `v` was created above. In the fresh contexts below, the same
  // form is refused for a view this import does not know.
  EXPECT_EQ(run(context, "CREATE OR REPLACE VIEW v AS SELECT 2"),
            "allow: CREATE OR REPLACE VIEW v AS SELECT 2");
  run_cases({}, {
                    {"CREATE OR REPLACE VIEW w AS SELECT 1",
                     "reject: CREATE OR REPLACE of view `w` that was not created by this import"},
                    {"CREATE ALGORITHM VIEW v AS SELECT 1", "reject: malformed ALGORITHM clause"},
                    {"CREATE DEFINER VIEW v AS SELECT 1", "reject: malformed DEFINER clause"},
                    {"CREATE DEFINER=@x VIEW v AS SELECT 1", "reject: malformed DEFINER clause"},
                    {"CREATE `x`", "reject: malformed CREATE statement"},
                    {"CREATE DATABASE x", "reject: CREATE DATABASE is not permitted during import"},
                    {"CREATE USER x", "reject: CREATE USER is not permitted during import"},
                    {"CREATE SEQUENCE s", "reject: CREATE SEQUENCE is not permitted during import"},
                });
}

// A body must be one statement, so blocks are followed to tell an inner semicolon from one that
// ends the body. END IF does not close a BEGIN, CASE is both a statement and an expression with
// different endings, and a word after a dot is a name: in `SELECT t.end, x.begin; BEGIN WORK; END`
// the final END closes the outer block, since BEGIN WORK opens none. A trigger also needs a table
// created by this import; the view `v` will not do.
TEST(CreateRuleTest, StoredProgramBodies) {
  run_cases(
      kTables,
      {
          {"CREATE FUNCTION f RETURNS STRING SONAME 'lib.so'",
           "reject: loadable functions (SONAME) are not permitted"},
          {"CREATE FUNCTION f() RETURNS INT BEGIN IF 1 THEN RETURN 1; END IF; CASE 1 WHEN 1 THEN "
           "RETURN 2; END CASE; RETURN CASE WHEN 1 THEN 3 END; END",
           "allow: CREATE FUNCTION f() RETURNS INT BEGIN IF 1 THEN RETURN 1; END IF; CASE 1 WHEN 1 "
           "THEN RETURN 2; END CASE; RETURN CASE WHEN 1 THEN 3 END; END"},
          {"CREATE PROCEDURE p() BEGIN SELECT t.end, x.begin; BEGIN WORK; END",
           "allow: CREATE PROCEDURE p() BEGIN SELECT t.end, x.begin; BEGIN WORK; END"},
          {"CREATE PROCEDURE p() BEGIN SELECT 1; END END",
           "reject: unbalanced END in stored program body"},
          {"CREATE PROCEDURE p() SELECT 1; SELECT 2",
           "reject: stored program body contains more than one top-level statement"},
          {"CREATE PROCEDURE p() CASE WHEN 1 THEN SELECT 1; END CASE; SELECT 2",
           "reject: stored program body contains more than one top-level statement"},
          {"CREATE PROCEDURE p() BEGIN SELECT 1;",
           "reject: unterminated BEGIN/CASE block in stored program body"},
          {"CREATE PROCEDURE p() BEGIN END CASE", "reject: unbalanced CASE in stored program body"},
          {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.x = 1",
           "allow: CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.x = 1"},
          {"CREATE TRIGGER tr AFTER UPDATE ON shop.t FOR EACH ROW SET @a = 1",
           "allow: CREATE TRIGGER tr AFTER UPDATE ON `t` FOR EACH ROW SET @a = 1"},
          {"CREATE TRIGGER tr AFTER UPDATE ON shop.t.x FOR EACH ROW SET @a = 1",
           "reject: malformed CREATE TRIGGER"},
          {"CREATE TRIGGER tr BEFORE INSERT ON u FOR EACH ROW SET NEW.x = 1",
           "reject: trigger on table `u` that was not created by this import"},
          {"CREATE TRIGGER tr BEFORE INSERT ON v FOR EACH ROW SET NEW.x = 1",
           "reject: trigger on table `v` that was not created by this import"},
          {"CREATE TRIGGER tr INSERT ON t FOR EACH ROW SET NEW.x = 1",
           "reject: malformed CREATE TRIGGER"},
          {"CREATE TRIGGER tr BEFORE INSERT ON other.t FOR EACH ROW SET NEW.x = 1",
           "reject: statement targets schema `other`, but only `shop` may be modified"},
          {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.x = 1; SET NEW.y = 2",
           "reject: unterminated BEGIN/CASE block in stored program body"},
          // The dump tool writes a trigger inside executable comments, so a comment in its body
          // is nested in one.
          {"/*!50003 CREATE*/ /*!50003 TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN /* c; d */ "
           "SET NEW.x = 1; END */",
           "allow:   CREATE    TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN   SET NEW.x = 1; "
           "END  "},
      });
}

// Bodies the server takes as one statement, and those it refuses; the same table runs against
// the real server in the integration tests.
TEST(CreateRuleTest, RoutineBodiesAsTheServerReadsThem) {
  const auto cases = testing::routine_body_cases();
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    PolicyContext context = new_policy_context(mariadb_options());
    for (const auto& table : testing::kRoutineBodyTables) {
      ASSERT_EQ(run(context, table).rfind("allow", 0), 0u) << table;
    }
    const std::string verdict = run(context, c.statement);
    // The shared table says "allow" or gives the bare message of the rejection. For an allowed
    // body the prefix is enough, since the text may have been rewritten.
    if (c.verdict == "allow") {
      EXPECT_EQ(verdict.rfind("allow", 0), 0u) << c.statement << "\n" << verdict;
    } else {
      EXPECT_EQ(verdict, "reject: " + c.verdict) << c.statement;
    }
  }
}

TEST(CreateRuleTest, BodiesThatNameTheSourceDatabaseNameTheTarget) {
  run_cases(
      kTables,
      {
          {"CREATE VIEW w AS SELECT shop_src.f() AS n FROM `shop_src`.`t`",
           "allow: CREATE VIEW w AS SELECT `shop`.f() AS n FROM `shop`.`t`"},
          {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW INSERT INTO `shop_src`.audit "
           "VALUES (NEW.id)",
           "allow: CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW INSERT INTO `shop`.audit "
           "VALUES (NEW.id)"},
          {"CREATE PROCEDURE p() SELECT shop_src.t.id, other.t.id, t.shop_src FROM shop_src . t",
           "allow: CREATE PROCEDURE p() SELECT `shop`.t.id, other.t.id, t.shop_src FROM `shop` . "
           "t"},
          {"CREATE FUNCTION f() RETURNS INT RETURN (SELECT COUNT(*) FROM \"shop_src\".t)",
           "allow: CREATE FUNCTION f() RETURNS INT RETURN (SELECT COUNT(*) FROM \"shop_src\".t)"},
          {"CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO DELETE FROM shop_src.t",
           "allow: CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO DELETE FROM `shop`.t"},
          // Letter case counts unless the source server ignores it; a name without a dot is no
          // qualifier; a table keeps its definition.
          {"CREATE VIEW w AS SELECT SHOP_SRC.f(), shop_src FROM t",
           "allow: CREATE VIEW w AS SELECT SHOP_SRC.f(), shop_src FROM t"},
          {"CREATE TABLE u (shop_src INT, CHECK (shop_src.x > 0))",
           "allow: CREATE TABLE u (shop_src INT, CHECK (shop_src.x > 0))"},
          // Inside a string it stays as it is.
          {"CREATE PROCEDURE p() SET @q = 'SELECT * FROM shop_src.t'",
           "allow: CREATE PROCEDURE p() SET @q = 'SELECT * FROM shop_src.t'"},
          // A header qualified with the source names the target too.
          {"CREATE VIEW shop_src.w AS SELECT 1", "allow: CREATE VIEW `w` AS SELECT 1"},
          {"CREATE TRIGGER tr AFTER INSERT ON shop_src.t FOR EACH ROW SET @a = 1",
           "allow: CREATE TRIGGER tr AFTER INSERT ON `t` FOR EACH ROW SET @a = 1"},
      });
  // With this switch both spellings match whatever their letter case, quoted or not.
  PolicyOptions insensitive = mariadb_options();
  insensitive.source_names_case_insensitive = true;
  run_cases(kTables,
            {{"CREATE VIEW w AS SELECT SHOP_SRC.f(), `Shop_Src`.g()",
              "allow: CREATE VIEW w AS SELECT `shop`.f(), `shop`.g()"}},
            insensitive);
  // When source and target have the same name there is nothing to redirect, and the text is not
  // even requoted.
  PolicyOptions same = mariadb_options();
  same.source_schema = "shop";
  run_cases(kTables,
            {{"CREATE VIEW w AS SELECT shop.f()", "allow: CREATE VIEW w AS SELECT shop.f()"}},
            same);
}

// The view has three references and the trigger one, which makes 4 in 2 objects; the view that
// names `other` adds nothing. Procedure `p` has two strings that name the source but is listed
// once.
TEST(CreateRuleTest, SourceReferencesAreCountedAndStringsNoted) {
  PolicyContext context = new_policy_context(mariadb_options());
  for (const auto& statement : kTables) run(context, statement);
  run(context, "CREATE VIEW w AS SELECT shop_src.f(), `shop_src`.g() FROM shop_src.t");
  run(context,
      "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW INSERT INTO shop_src.a VALUES (1)");
  run(context, "CREATE VIEW x AS SELECT other.f()");
  run(context,
      "CREATE PROCEDURE p() BEGIN SET @q = CONCAT('SELECT * FROM `shop_src`.t'); SET @r = "
      "'shop_src.x'; END");
  // None of these is a reference: the first two are parts of longer words, and the last has no dot
  // after it.
  run(context, "CREATE PROCEDURE q() SET @q = 'my_shop_src.t shop_srcx.t shop_src'");
  EXPECT_EQ(context.source_references_rewritten, 4u);
  EXPECT_EQ(context.objects_with_source_references, 2u);
  EXPECT_EQ(context.source_names_in_strings,
            (std::vector<ObjectRef>{{ObjectKind::procedure, "p"}}));
  EXPECT_EQ(source_reference_summary(context),
            "Rewrote 4 references to the source database in 2 objects");
  EXPECT_EQ(source_name_in_string_warning(context, context.source_names_in_strings[0]),
            "The procedure `p` names the source database `shop_src` inside a string, which was "
            "not rewritten: it may still use the source database");
  // A context with no rewrites yields no summary at all, not a sentence with zeros.
  EXPECT_EQ(source_reference_summary(new_policy_context(mariadb_options())), std::nullopt);

  // In a string of a latin1 body 0xA0 is a space, as it is when the string runs as SQL; in
  // UTF-8 a no-break space is part of the word before.
  context = new_policy_context(mariadb_options());
  for (const auto& statement : kTables) run(context, statement);
  run(context, "SET NAMES latin1");
  // The byte before the name separates the words in latin1, so the string is seen to name the
  // source and `p` is noted.
  run(context, "CREATE PROCEDURE p() SET @q = 'DELETE FROM\xA0shop_src.t'");
  run(context, "SET NAMES utf8mb4");
  // Here the same character joins FROM and the name into one word, so `q` is not noted and the
  // list still holds `p` alone.
  run(context, "CREATE PROCEDURE q() SET @q = 'DELETE FROM\xC2\xA0shop_src.t'");
  EXPECT_EQ(context.source_names_in_strings,
            (std::vector<ObjectRef>{{ObjectKind::procedure, "p"}}));
}

// IF NOT EXISTS is removed here as it is for tables. A schema qualifier is not: even the target's
// own name is refused, whereas CREATE TABLE and CREATE VIEW drop it and go on.
TEST(CreateRuleTest, IndexesOnCreatedTables) {
  run_cases(kTables,
            {
                {"CREATE UNIQUE INDEX i ON t (c)", "allow: CREATE UNIQUE INDEX i ON t (c)"},
                {"CREATE INDEX IF NOT EXISTS i ON t (c)", "allow: CREATE INDEX  i ON t (c)"},
                {"CREATE INDEX i ON shop.t (c)",
                 "reject: schema-qualified CREATE INDEX is not supported"},
                {"CREATE INDEX i ON other.t (c)",
                 "reject: statement targets schema `other`, but only `shop` may be modified"},
                {"CREATE INDEX i ON u (c)",
                 "reject: index on table `u` that was not created by this import"},
                {"CREATE INDEX i", "reject: malformed CREATE INDEX"},
                {"CREATE INDEX i ON", "reject: malformed CREATE INDEX"},
            });
}

// An ENABLE is replaced by DISABLE. Where no status is given, DISABLE is put in at the place the
// grammar wants it: before COMMENT if there is one, otherwise before DO.
TEST(CreateRuleTest, EventsCreatedDisabledWhenAsked) {
  PolicyOptions options = mariadb_options();
  options.disable_events = true;
  PolicyContext context = new_policy_context(options);
  EXPECT_EQ(
      run(context,
          "CREATE EVENT e ON SCHEDULE EVERY 1 DAY ON COMPLETION PRESERVE ENABLE DO SELECT 1"),
      "allow: CREATE EVENT e ON SCHEDULE EVERY 1 DAY ON COMPLETION PRESERVE DISABLE DO SELECT 1");
  EXPECT_EQ(run(context, "CREATE EVENT e2 ON SCHEDULE EVERY 1 DAY COMMENT 'x' DO SELECT 1"),
            "allow: CREATE EVENT e2 ON SCHEDULE EVERY 1 DAY DISABLE COMMENT 'x' DO SELECT 1");
  EXPECT_EQ(run(context, "CREATE EVENT e3 ON SCHEDULE EVERY 1 DAY DO SELECT 1"),
            "allow: CREATE EVENT e3 ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1");
  // The event is already disabled in a form of its own, which is kept as written.
  EXPECT_EQ(run(context, "CREATE EVENT e4 ON SCHEDULE EVERY 1 DAY DISABLE ON SLAVE DO SELECT 1"),
            "allow: CREATE EVENT e4 ON SCHEDULE EVERY 1 DAY DISABLE ON SLAVE DO SELECT 1");
  // Without a DO there is no body and no end to the header, so the statement is refused instead of
  // being given a DISABLE.
  EXPECT_EQ(run(context, "CREATE EVENT e5 ON SCHEDULE EVERY 1 DAY"),
            "reject: malformed CREATE EVENT");
  // e, e2, e3 and e4 count, the last although its text did not change; the rejected e5 does not.
  EXPECT_EQ(context.events_disabled, 4u);

  // With the switch off the status stays as the dump has it, but the body is still checked:
  // semicolons are fine inside BEGIN ... END, and a second statement after the body is refused.
  run_cases({},
            {
                {"CREATE EVENT e ON SCHEDULE EVERY 1 DAY ENABLE DO SELECT 1",
                 "allow: CREATE EVENT e ON SCHEDULE EVERY 1 DAY ENABLE DO SELECT 1"},
                {"CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN SELECT 1; SELECT 2; END",
                 "allow: CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN SELECT 1; SELECT 2; END"},
                {"CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO SELECT 1; SELECT 2",
                 "reject: stored program body contains more than one top-level statement"},
            });
}

}  // namespace
}  // namespace tarnwell::sql_guard
