// What the policy allows must run on a real server exactly as the policy understood it: the
// checked-in dumps are replayed, and generated INSERTs with awkward strings are compared with
// what the server stored.
#include "services/sql_guard/sql_guard.h"

#include "services/sql_guard/client_charsets.h"
#include "services/sql_guard/normalizer.h"

#include "file_bytes.h"
#include "routine_body_cases.h"
#include "sql_guard_server.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarnwell::sql_guard {
namespace {

// Runs dumps and single statements through both the policy and a MariaDB server and requires the
// two to agree on what is accepted, how many rows go in and what is stored. Whole dumps go through
// replay(), which splits, judges and executes in one loop and gathers disagreements here instead
// of asserting, so that the caller can name the dump. The policy context is the shared state: an
// allowed statement's effect has to be applied before the next statement is split or judged. The
// routine body tests judge single CREATE statements against a context that already knows the
// tables. Random cases come from generators with fixed seeds.
struct Replay {
  PolicyContext context;
  uint64_t affected_rows = 0;
  std::vector<std::string> failures;
};

// Splits, judges and executes a dump; each INSERT's affected rows must equal the policy's count.
Replay replay(MYSQL* m, const std::string& dump, PolicyOptions options) {
  // The options are taken by value and moved into the context, so a caller's own copy stays
  // usable.
  Replay r{new_policy_context(std::move(options))};
  auto splitter = new_statement_splitter(std::make_unique<MemorySource>(dump), MAX_STATEMENT_BYTES);
  DumpStatement statement;
  SplitStatus status;
  // The quoting flags and the lex table are read from the context again for each statement,
  // because a SET sql_mode inside the dump changes where the next string ends. Splitting ahead of
  // apply_effect would cut later statements under the old mode.
  while ((status = splitter.next_statement(r.context.no_backslash_escapes, r.context.ansi_quotes,
                                           *r.context.lex, statement)) == SplitStatus::statement) {
    Verdict verdict = check_statement_in_place(r.context, statement.text, statement.line);
    if (auto* reject = std::get_if<Rejection>(&verdict)) {
      // Stopping here avoids follow-on failures: later statements may depend on the refused one.
      r.failures.push_back("rejected: " + reject->display());
      break;
    }
    // A skipped statement is counted but not sent, so it adds nothing to affected_rows.
    if (auto* skip = std::get_if<Skip>(&verdict)) {
      count_skipped(r.context, skip->reason);
      continue;
    }
    auto& allow = std::get<Allow>(verdict);
    // The effect goes into the context before the server has run the text. If the server then
    // fails, the two no longer agree, which is why that branch ends the replay.
    apply_effect(r.context, allow.effect);
    // Copied after the check, so if the policy changed the text in place, the changed form is what
    // the server gets.
    const std::string text(statement.text.view());
    if (std::string error = exec(m, text); !error.empty()) {
      r.failures.push_back("line " + std::to_string(statement.line) + ": " + error + " in [" +
                           text + "]");
      break;
    }
    if (auto* inserted = std::get_if<Inserted>(&allow.effect)) {
      // This has to be read before another query runs on the session, since the client library
      // keeps the count of the latest statement alone.
      uint64_t affected = mysql_affected_rows(m);
      r.affected_rows += affected;
      // A wrong count is recorded without leaving the loop, so one replay can report several of
      // them.
      if (affected != inserted->rows) {
        r.failures.push_back("line " + std::to_string(statement.line) + ": server added " +
                             std::to_string(affected) + " rows, policy counted " +
                             std::to_string(inserted->rows));
      }
    }
  }
  // After a break the status is still `statement`, so a rejection or server error is not reported
  // a second time as a splitter error.
  if (status == SplitStatus::error) r.failures.push_back(splitter.error().display());
  return r;
}

// Comments nested in executable comments, as the server reads them: the normalised text must
// give what the text as written gives, and what the normaliser refuses the server refuses too.
TEST(SqlGuardServerTest, CommentsNestedInExecutableCommentsReadAsTheServerReadsThem) {
  TW_REQUIRE_SERVICES("MariaDB", "MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER");
  auto m = connect();
  ASSERT_TRUE(m);
  PolicyOptions options;
  // Whether a versioned comment runs depends on the server's number, so the policy is given the
  // number of the server it is compared with.
  options.server_version = server_version(m.get());
  options.mariadb = true;
  ASSERT_GE(options.server_version, 100000u);
  struct Shape {
    const char* sql;
    const char* server;  // what the server answers to the text as written
  };
  const Shape shapes[] = {
      {"SELECT 1 /*!50003 + /* inner */ 2 */", "3"},
      {"SELECT 1 /*!999999 + /* inner */ 2 */ + 10", "11"},
      {"SELECT 1 /*!50003 + /* a /* b */ 2 */", "3"},
      {"SELECT 1 /*!999999 + /* a /* b */ 2 */ + 10", "11"},
      {"SELECT 1 /*!50003 + /* a /*!50003 b */ 2 */", "3"},
      {"SELECT 1 /*!999999 + /* a /*!50003 b */ 2 */ + 10", "11"},
      {"SELECT 1 /*M!50003 + /* inner */ 2 */", "3"},
      {"SELECT 1 /*!50003 + /* x */ 2 /* y */ + 3 */", "6"},
      {"SELECT 1 /*!50003 + /**/ 2 */", "3"},
      {"SELECT 1 /*!50003 + /*/ 2 */ 3 */", "4"},
      {"SELECT 1 /*!50003 + /* it's; -- */ 2 */", "3"},
      {"SELECT 1 /*!50003 + /* x\n y */ 2 */", "3"},
      {"SELECT 1 /*!50003 + /*!50003 2 */ */", "error"},
      {"SELECT 1 /*!50003 + /*!*/ 2 */", "error"},
      {"SELECT 1 /*!50003 + /* x */ 2 */ */", "error"},
      {"SELECT 1 /*!50003 + /* x */", "error"},
      {"SELECT 1 /*!50003 + /* x", "error"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.sql);
    // The expected column is proved against the server first, so a wrong table entry shows up
    // apart from a wrong normaliser.
    EXPECT_EQ(answer(m.get(), shape.sql), shape.server);
    std::string normalized = shape.sql;
    size_t size = normalized.size();
    // Normalising overwrites the buffer and updates `size`; the string keeps its old length until
    // it is resized below, and without that the leftover tail would be sent too.
    if (auto refused = normalize_statement(normalized.data(), size, options, false, false,
                                           lex_bytes("utf8mb4"))) {
      // A refusal is right just where the server fails as well; the refusal text is printed if it
      // does not.
      EXPECT_EQ(std::string(shape.server), "error") << *refused;
    } else {
      normalized.resize(size);
      // A shape marked "error" may also reach this point, and then the normalised text has to fail
      // on the server too.
      EXPECT_EQ(answer(m.get(), normalized), shape.server) << normalized;
    }
  }
}

TEST(SqlGuardServerTest, FixtureDumpsReplayOnTheServer) {
  TW_REQUIRE_SERVICES("MariaDB", "MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER");
  for (const char* file : {"dump.sql", "dump-defaults.sql"}) {
    // The fifth character tells the files apart: '.' in dump.sql gives the suffix a, '-' in
    // dump-defaults.sql gives b.
    std::string name = std::string("sqlguard_fixture_") + (file[4] == '.' ? "a" : "b");
    Destination destination(name);
    MYSQL* m = destination.session();
    ASSERT_TRUE(m);
    std::string dump = testing::read_file_bytes(std::string(TARNWELL_SOURCE_DIR) +
                                                "/tests/fixtures/sql_guard/" + file);
    // The mode given here is the one Destination sets on its session, so policy and server start
    // the dump under the same mode.
    PolicyOptions options{name, "fixture_src", "NO_AUTO_VALUE_ON_ZERO", server_version(m),
                          true, true};
    Replay r = replay(m, dump, options);
    // Fatal, because the values checked below exist only if the whole dump went in. front() is
    // evaluated on failure alone, when the list has an entry.
    ASSERT_TRUE(r.failures.empty()) << file << ": " << r.failures.front();
    EXPECT_EQ(r.affected_rows, 9u);

    EXPECT_EQ(value(m, "SELECT note FROM plain WHERE id = 1"),
              "line1\nline2; -- not a comment /* nor this */");
    EXPECT_EQ(value(m, "SELECT note FROM plain WHERE id = 2"), "\"double\" `tick` #hash");
    EXPECT_EQ(value(m, "SELECT name FROM plain WHERE id = 3"), "ünïcödé ✓");
    EXPECT_EQ(value(m, "SELECT CONCAT(HEX(data), '/', HEX(bin)) FROM blobs WHERE id = 1"),
              "00FF5C27220A0D1A3B2D2D20232A2F/5C00");
    // The doubled backticks stand for single ones inside the name, so the table is called odd
    // `name` ; -- table, and its separator and comment marks must not split the statement.
    EXPECT_EQ(value(m, "SELECT `select` FROM `odd ``name`` ; -- table` WHERE `col;1` = 2"), "*/");
    // Counted before the INSERT further down, whose trigger writes another audit row.
    EXPECT_EQ(value(m, "SELECT COUNT(*) FROM audit"), "2");
    EXPECT_EQ(value(m, "SELECT f_double(21)"), "42");
    // @n belongs to the session, so the CALL and the SELECT that reads it have to use the same
    // connection.
    EXPECT_EQ(exec(m, "CALL p_count(@n)"), "");
    EXPECT_EQ(value(m, "SELECT @n"), "3");
    EXPECT_EQ(value(m, "SELECT GROUP_CONCAT(id) FROM v_plain"), "1");
    // information_schema covers the other databases on the server too, hence the filter on this
    // one's name.
    EXPECT_EQ(value(m, "SELECT STATUS FROM information_schema.EVENTS WHERE EVENT_SCHEMA = '" +
                           name + "'"),
              "DISABLED");
    EXPECT_EQ(value(m,
                    "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                    "TRIGGER_SCHEMA = '" +
                        name + "'"),
              "1");
    // The trigger works once the data is in.
    EXPECT_EQ(exec(m, "INSERT INTO plain (id, name) VALUES (9, 'x')"), "");
    EXPECT_EQ(value(m, "SELECT msg FROM audit ORDER BY id DESC LIMIT 1"), "new; x");
  }
}

// The server, without multi-statements as the importer's session, takes each body the policy
// allows as one statement, in the text the policy hands on, and refuses each one it refuses.
TEST(SqlGuardServerTest, RoutineBodiesAreOneStatementExactlyWhenTheServerTakesThem) {
  TW_REQUIRE_SERVICES("MariaDB", "MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER");
  const auto cases = testing::routine_body_cases();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // Each case gets a new database and, below, a new context, so a routine created by one case
    // cannot clash with the next.
    Destination destination("sqlguard_bodies");
    MYSQL* m = destination.session();
    ASSERT_TRUE(m);
    PolicyOptions options{"sqlguard_bodies", "src", "NO_AUTO_VALUE_ON_ZERO",
                          server_version(m), true,  false};
    PolicyContext context = new_policy_context(options);
    // The tables are created on the server and applied to the context in step, so both sides judge
    // the body against the same schema.
    for (const auto& table : testing::kRoutineBodyTables) {
      ASSERT_EQ(exec(m, table), "");
      auto verdict = check_statement(context, table, 1);
      ASSERT_TRUE(std::holds_alternative<Allow>(verdict));
      apply_effect(context, std::get<Allow>(verdict).effect);
    }
    auto verdict = check_statement(context, c.statement, 1);
    // The case's verdict is either the word "allow" or the exact rejection message expected.
    if (c.verdict == "allow") {
      ASSERT_TRUE(std::holds_alternative<Allow>(verdict)) << std::get<Rejection>(verdict).display();
      const std::string& text = std::get<Allow>(verdict).text;
      // An empty text in the verdict means the statement goes out as written.
      EXPECT_EQ(exec(m, text.empty() ? c.statement : text), "");
    } else {
      ASSERT_TRUE(std::holds_alternative<Rejection>(verdict));
      EXPECT_EQ(std::get<Rejection>(verdict).message, c.verdict);
      // The original text is sent, to show that the refusal costs nothing the server would have
      // taken. This session has multi-statements off, so a second statement after a `;` is a
      // syntax error.
      EXPECT_NE(exec(m, c.statement), "");
    }
  }
}

// Awkward string values and the ways a dump may write them.
std::string random_value(std::mt19937& rng, bool binary) {
  static const char* pieces[] = {
      "'",  "''",  "\\",        "\\\\",           "\"",   "`",  "--", "-- ",  "#",  "/*",
      "*/", "/*!", "/*!50000 ", "/*M!",           ";",    ";;", "\n", "\r\n", "\t", "a",
      "Z",  "é",   "✓",         "DELIMITER ;;\n", "\x1a", "%",  "_"};
  std::string out;
  // Joins zero to seven pieces, so the empty string occurs and neighbours can form new tokens.
  // Text values are built from whole pieces alone and so stay valid UTF-8.
  for (int i = static_cast<int>(rng() % 8); i > 0; --i) out += pieces[rng() % std::size(pieces)];
  if (binary) {
    // Raw bytes go into binary values only, since a utf8mb4 column could not hold arbitrary ones.
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) out.push_back(static_cast<char>(rng()));
    if (rng() % 3 == 0) out.push_back('\0');
  }
  return out;
}

// A stored program body made of random compound and simple statements, sometimes broken.
class BodyMaker {
 public:
  // Keeps a reference, so the generator has to outlive the maker, and draws made elsewhere shift
  // what comes next.
  explicit BodyMaker(std::mt19937& rng) : rng_(rng) {}

  std::string statement(int depth) {
    // These use words such as end, begin, CASE, IF and REPEAT as columns, expressions or
    // functions, where they open or close no block. A reader that merely counted keywords would
    // lose its place.
    static const char* simple[] = {"SELECT end FROM ev",
                                   "SELECT ev.begin, end FROM ev ORDER BY end",
                                   "SET @x = CASE WHEN @a THEN 2 ELSE 3 END",
                                   "SET @y = IF(@a, 2, 3)",
                                   "SELECT REPEAT('a', 2), CASE a WHEN 1 THEN 'x' END FROM t",
                                   "DO 1",
                                   "SELECT a FROM t FOR UPDATE",
                                   "CREATE TABLE IF NOT EXISTS z (a INT)",
                                   "DROP TABLE IF EXISTS z"};
    // Ends the recursion: list() passes depth + 1, so starting from 0 there are at most three
    // levels of compound statements, and anything deeper is simple.
    if (depth >= 3 || pick(3) == 0) return simple[pick(std::size(simple))];
    const std::string label = "l" + std::to_string(labels_++);
    switch (pick(9)) {
      case 0:
        return "BEGIN " + list(depth) + "END";
      case 1:
        return "IF " + condition() + " THEN " + list(depth) +
               (pick(2) ? "ELSEIF " + condition() + " THEN " + list(depth) : "") +
               (pick(2) ? "ELSE " + list(depth) : "") + "END IF";
      case 2:
        return "CASE WHEN " + condition() + " THEN " + list(depth) +
               (pick(2) ? "ELSE " + list(depth) : "") + "END CASE";
      case 3:
        return "CASE 1 WHEN 1 THEN " + list(depth) + "WHEN 2 THEN " + list(depth) + "END CASE";
      case 4:
        // The opening label, LEAVE and the closing label must be the same name for the server to
        // accept the loop.
        return label + ": LOOP " + list(depth) + "LEAVE " + label + "; END LOOP " + label;
      case 5:
        // The procedures are created but not called, so a condition that stays true does no harm.
        return "WHILE " + condition() + " DO " + list(depth) + "END WHILE";
      case 6:
        return "REPEAT " + list(depth) + "UNTIL " + condition() + " END REPEAT";
      case 7:
        return "FOR i IN 1..2 DO " + list(depth) + "END FOR";
      default:
        return label + ": BEGIN " + list(depth) + "END " + label;
    }
  }

  // Drops a ";" or an END, adds a second statement, or changes a block's end.
  std::string maybe_broken(std::string body) {
    // Replaces one randomly chosen match, and leaves the body as it was if there is none. The
    // search is case-sensitive: "END" can hit a block's end or the end of a CASE expression, but
    // not the column `end`.
    auto replace_one = [&](const std::string& from, const std::string& to) {
      std::vector<size_t> at;
      for (size_t i = body.find(from); i != std::string::npos; i = body.find(from, i + 1)) {
        at.push_back(i);
      }
      if (!at.empty()) body.replace(at[pick(at.size())], from.size(), to);
    };
    // Draws 0 to 4 attempt a change and 5 to 7 return the body whole. A changed body may still be
    // valid, so the server, not this choice, decides which kind it is.
    switch (pick(8)) {
      case 0:
        return body + "; SELECT 2";
      case 1:
        replace_one(";", "");
        return body;
      case 2:
        replace_one("END", "");
        return body;
      case 3:
        replace_one("END IF", "END LOOP");
        return body;
      case 4:
        replace_one("; ", "; SELECT 2; ");
        return body;
      default:
        return body;
    }
  }

 private:
  // Gives 0 to n - 1; n must not be zero, which is why replace_one checks for an empty match list
  // first.
  size_t pick(size_t n) { return rng_() % n; }
  std::string condition() {
    static const char* conditions[] = {"@a = 1", "CASE WHEN @a THEN 1 END = 1", "IF(@a, 1, 0)",
                                       "REPEAT('a', 2) = 'aa'", "(SELECT end FROM ev LIMIT 1)"};
    return conditions[pick(std::size(conditions))];
  }
  // Yields one or two statements, each followed by "; ", so it is never empty and the caller can
  // append the closing keyword directly.
  std::string list(int depth) {
    std::string out;
    for (size_t n = 1 + pick(2); n > 0; --n) out += statement(depth + 1) + "; ";
    return out;
  }

  std::mt19937& rng_;
  // Not reset between bodies, so nested blocks cannot share a label.
  int labels_ = 0;
};

// Generated bodies, whole and broken: every one the server takes as one statement is allowed,
// and none the policy allows holds a second statement, which a session with multi-statements
// on would run.
TEST(SqlGuardServerTest, GeneratedBodiesTheServerTakesAreAllowedAndNoneAllowedHidesAStatement) {
  TW_REQUIRE_SERVICES("MariaDB", "MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER");
  Destination destination("sqlguard_generated_bodies");
  MYSQL* m = destination.session();
  ASSERT_TRUE(m);
  auto multi = connect(CLIENT_MULTI_STATEMENTS);
  ASSERT_TRUE(multi);
  // The database is chosen per session, and connect() selects none.
  ASSERT_EQ(exec(multi.get(), "USE sqlguard_generated_bodies"), "");
  PolicyOptions options{"sqlguard_generated_bodies", "src", "NO_AUTO_VALUE_ON_ZERO",
                        server_version(m),           true,  false};
  PolicyContext tables = new_policy_context(options);
  for (const auto& table : testing::kRoutineBodyTables) {
    ASSERT_EQ(exec(m, table), "");
    apply_effect(tables, std::get<Allow>(check_statement(tables, table, 1)).effect);
  }
  std::mt19937 rng(5202);
  BodyMaker maker(rng);
  // Without these counts the test could pass on bodies that were all of one kind.
  int taken = 0, refused_by_both = 0;
  for (int n = 0; n < 600; ++n) {
    const std::string text = "CREATE PROCEDURE p() " + maker.maybe_broken(maker.statement(0));
    SCOPED_TRACE(text);
    // Each body is judged from a copy of the context that knows just the tables, so an earlier
    // procedure p does not influence it.
    PolicyContext context = tables;
    auto verdict = check_statement(context, text, 1);
    const bool allowed = std::holds_alternative<Allow>(verdict);
    // With p still there, CREATE would fail for its name and count as a refusal of the body.
    ASSERT_EQ(exec(m, "DROP PROCEDURE IF EXISTS p"), "");
    const bool server_takes = exec(m, text).empty();
    if (server_takes) {
      ++taken;
      // The opposite mismatch, allowed here but refused by the server, is no failure in itself;
      // the check on the second session below covers it.
      EXPECT_TRUE(allowed) << std::get<Rejection>(verdict).display();
    } else if (!allowed) {
      ++refused_by_both;
    }
    if (allowed) {
      // Both sessions use the same database, so the p just created through the first one has to go
      // before it is created again.
      ASSERT_EQ(exec(multi.get(), "DROP PROCEDURE IF EXISTS p"), "");
      const std::string& sent = std::get<Allow>(verdict).text;
      const std::string run = sent.empty() ? text : sent;
      // A server error counts as one statement here, so an allowed body the server refuses passes
      // as long as nothing after it ran.
      EXPECT_TRUE(runs_as_one_statement(multi.get(), run)) << "a second statement";
    }
  }
  // Both kinds were made in numbers.
  EXPECT_GT(taken, 200);
  EXPECT_GT(refused_by_both, 50);
}

// Each byte of each single-byte client character set the policy accepts reads as the server
// reads it, so that a name in the dump is the name the server's catalogue will hold.
TEST(SqlGuardServerTest, NamesReadInAClientCharacterSetAsTheServerReadsThem) {
  TW_REQUIRE_SERVICES("MariaDB", "MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER");
  Destination destination("sqlguard_charsets");
  MYSQL* m = destination.session();
  ASSERT_TRUE(m);
  for (const char* charset :
       {"armscii8", "ascii",    "cp1250", "cp1251",  "cp1256", "cp1257", "cp850",
        "cp852",    "cp866",    "dec8",   "geostd8", "greek",  "hebrew", "hp8",
        "keybcs2",  "koi8r",    "koi8u",  "latin1",  "latin2", "latin5", "latin7",
        "macce",    "macroman", "swe7",   "tis620"}) {
    SCOPED_TRACE(charset);
    // The query turns each number into one byte and reads it in the character set: 9 becomes '9',
    // then '09', then a tab; 65 becomes '41', then 'A'. LPAD supplies the missing digit below 16.
    auto server = rows(m, std::string("SELECT seq, CONVERT(CONVERT(UNHEX(LPAD(HEX(seq), 2, '0')) "
                                      "USING ") +
                              charset + ") USING utf8mb4) FROM seq_0_to_255");
    ASSERT_EQ(server.size(), 256u);
    for (const auto& row : server) {
      // The byte is taken from the row's own number, so the check does not depend on the order of
      // the rows.
      const std::string byte(1, static_cast<char>(std::stoi(row[0])));
      // A byte that is no character of the set reads as NULL here and as "?" in a name.
      const std::string expected = row[1] == "NULL" ? "?" : row[1];
      // Compared as hex, so control characters and look-alikes can be told apart in a failure
      // message.
      EXPECT_EQ(hex(name_in_utf8(charset, byte)), hex(expected)) << "byte " << row[0];
    }
  }
}

// A literal for `value` that the server reads back as exactly those bytes under the mode.
std::string literal(std::mt19937& rng, const std::string& value, bool nbe, bool ansi, bool binary) {
  int form = static_cast<int>(rng() % 5);
  // An empty value is kept out of this form because `0x` without digits is not a literal.
  if (form == 0 && !value.empty()) return rng() % 2 ? "0x" + hex(value) : "X'" + hex(value) + "'";
  // Under ANSI_QUOTES a double-quoted text is an identifier, so that form falls back to single
  // quotes.
  char quote = (form == 1 && !ansi) ? '"' : '\'';
  // The _binary introducer keeps raw bytes from being read as utf8mb4 characters.
  std::string out = binary ? "_binary" : (form == 2 ? "_utf8mb4" : "");
  out.push_back(quote);
  for (char c : value) {
    if (c == quote) {
      // Doubling the quote works in both modes; a backslash before it escapes nothing under
      // NO_BACKSLASH_ESCAPES. For the value \' in single quotes that mode gives '\''', while
      // otherwise the backslash is doubled as well.
      out += (!nbe && rng() % 2) ? std::string("\\") + quote : std::string(2, quote);
    } else if (c == '\\' && !nbe) {
      // A single backslash would take the next character, or the closing quote, with it.
      out += "\\\\";
    } else if (c == '\0' && !nbe && rng() % 2) {
      out += "\\0";
    } else if (c == '\n' && !nbe && rng() % 2) {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  out.push_back(quote);
  return out;
}

TEST(SqlGuardServerTest, GeneratedInsertsStoreWhatThePolicyCounted) {
  TW_REQUIRE_SERVICES("MariaDB", "MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER");
  Destination destination("sqlguard_differential");
  MYSQL* m = destination.session();
  ASSERT_TRUE(m);
  std::mt19937 rng(1216);
  std::string dump =
      "CREATE TABLE d (id INT PRIMARY KEY, s LONGTEXT, b LONGBLOB) DEFAULT CHARSET=utf8mb4;\n";
  std::vector<std::pair<std::string, std::string>> expected;
  const char* modes[] = {"NO_AUTO_VALUE_ON_ZERO", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES",
                         "ANSI,NO_BACKSLASH_ESCAPES"};
  bool nbe = false, ansi = false;
  for (int statement = 0; statement < 400; ++statement) {
    // A mode lasts 50 statements, so the 400 statements pass through the four modes twice: the
    // first one covers 0 to 49 and again 200 to 249.
    if (statement % 50 == 0) {
      const char* mode = modes[(statement / 50) % std::size(modes)];
      dump += std::string("/*!40101 SET sql_mode='") + mode + "' */;\n";
      // The flags steer how literals and the table name are written from here on, so they have to
      // change together with the SET just added to the dump.
      auto flags = parse_sql_mode_flags(mode);
      nbe = flags.no_backslash_escapes;
      ansi = flags.ansi_quotes;
    }
    dump += ansi ? "INSERT INTO \"d\" VALUES " : "INSERT INTO `d` VALUES ";
    for (int row = static_cast<int>(1 + rng() % 4); row > 0; --row) {
      std::string s = random_value(rng, false), b = random_value(rng, true);
      // The id is the number of rows so far, read before the new row is added, so ids run from 0
      // without gaps and match the index in `expected`.
      dump += "(" + std::to_string(expected.size()) + "," + literal(rng, s, nbe, ansi, false) +
              (rng() % 2 ? ",\n" : ", /* c */") + literal(rng, b, nbe, ansi, true) + ")";
      expected.emplace_back(s, b);
      dump += row > 1 ? "," : "";
    }
    dump += rng() % 2 ? ";\n" : "; -- next\n";
  }

  PolicyOptions options{"sqlguard_differential", "src", "NO_AUTO_VALUE_ON_ZERO",
                        server_version(m),       true,  false};
  Replay r = replay(m, dump, options);
  ASSERT_TRUE(r.failures.empty()) << r.failures.front();
  EXPECT_EQ(r.affected_rows, expected.size());
  // The policy's own tally per table has to agree as well as the server's total.
  EXPECT_EQ(r.context.rows_by_table.at("d"), expected.size());
  ASSERT_EQ(exec(m, "SET sql_mode='NO_AUTO_VALUE_ON_ZERO'"), "");
  // Ordering by id lines row i up with expected[i]. rows() copies by length, so values with NUL
  // bytes come back whole.
  auto stored = rows(m, "SELECT s, b FROM d ORDER BY id");
  ASSERT_EQ(stored.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(stored[i][0], expected[i].first) << "row " << i;
    EXPECT_EQ(stored[i][1], expected[i].second) << "row " << i;
  }
}

}  // namespace
}  // namespace tarnwell::sql_guard
