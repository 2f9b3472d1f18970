/*
 * Checks how a SQL dump is cut into statements, first against fixed tables of expected results and
 * then against a second, much simpler splitter. split drives the real splitter until it ends or
 * fails and packs what it saw into a Pass; reference_split builds the same kind of Pass from the
 * same text, so one comparison covers statements, their lines, the final message and the
 * completion marker. Backslash handling, ANSI quotes and the character set are handed over with
 * every call for the next statement. Other tests feed sources that return few bytes at a time,
 * never end or fail midway, to show that the result does not depend on read sizes and that size
 * limit, cancellation and read errors stop a pass.
 */
#include "services/sql_guard/splitter.h"

#include "services/sql_guard/client_charsets.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include <random>
#include <string>
#include <vector>

namespace tarnwell::sql_guard {
namespace {

// Everything one pass yields, in a form two runs can be compared by.
struct Pass {
  // The line on which the statement's first real content stands, counted from 1, and its text
  // without the delimiter.
  std::vector<std::pair<uint64_t, std::string>> statements;
  std::string end;  // "end" or the error's display text
  bool marker = false;
  uint64_t bytes = 0;

  // All four fields take part, bytes included. The reference counts bytes in another way, so tests
  // that compare with it must level that field first.
  bool operator==(const Pass&) const = default;
};

// Lets the test library print both sides of a failed comparison in readable form.
std::ostream& operator<<(std::ostream& os, const Pass& pass) {
  for (const auto& [line, text] : pass.statements) os << line << ": [" << text << "]\n";
  return os << "=> " << pass.end << (pass.marker ? " (marker)" : "") << " bytes " << pass.bytes;
}

// Runs the splitter over a dump held in memory and returns everything it yields. max_read caps
// what a single read hands out, so a small value puts read boundaries in the middle of tokens. The
// defaults stand for a plain run: no practical read cap, the real limit, both flags off and
// utf8mb4.
Pass split(const std::string& dump, size_t max_read = SIZE_MAX,
           uint64_t limit = MAX_STATEMENT_BYTES, bool nbe = false, bool ansi = false,
           const LexBytes& lex = lex_bytes("utf8mb4")) {
  auto splitter = new_statement_splitter(std::make_unique<MemorySource>(dump, max_read), limit);
  Pass pass;
  DumpStatement statement;
  for (;;) {
    SplitStatus status = splitter.next_statement(nbe, ansi, lex, statement);
    if (status == SplitStatus::statement) {
      // The text is copied because the same DumpStatement is filled again by the next call.
      pass.statements.emplace_back(statement.line, std::string(statement.text.view()));
      continue;
    }
    // The error is asked for only when the status is not a regular end. Statements found before an
    // error stay in the Pass, so a test can check both.
    pass.end = status == SplitStatus::end ? "end" : splitter.error().display();
    break;
  }
  // Read after the loop, since the marker line usually follows the last statement and is seen only
  // on the call that reports the end.
  pass.marker = splitter.completion_marker_seen();
  pass.bytes = splitter.bytes_consumed();
  return pass;
}

// A deliberately naive splitter: whole lines, one byte at a time, no lookahead past the line.
Pass reference_split(const std::string& dump, uint64_t limit, bool nbe, bool ansi,
                     const LexBytes& lex) {
  // The state lasts across lines, as strings and block comments may span them. An executable
  // comment is not one of these states but the separate flag exec, because strings and plain
  // comments can occur inside it.
  enum { normal, squote, dquote, backtick, line_comment, block_comment } st = normal;
  Pass pass;
  std::string delimiter = ";", buf;
  // line is raised before a line is looked at, so the first one is 1.
  uint64_t line = 0, statement_line = 1;
  // pending means that something other than spaces and plain comments has been seen since the last
  // delimiter. Only then is there a statement to emit or to report as unterminated.
  bool exec = false, pending = false;
  size_t p = 0;
  // The spaces of a DELIMITER line are fixed ASCII ones, whatever the character set. Between
  // statements lex.space decides instead.
  auto ws = [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); };
  // Names the line where the open statement began. If there is none, as with endless spaces, it
  // names the line being read.
  auto too_large = [&] {
    pass.end = "statement starting at line " + std::to_string(pending ? statement_line : line) +
               " exceeds the maximum statement size of " + std::to_string(limit) + " bytes";
    return pass;
  };
  // Builds an error for the current line. A buffer already over the limit is reported as too large
  // instead, so the size error wins.
  auto syntax = [&](const std::string& message) {
    if (buf.size() > limit) return too_large();
    pass.end = "line " + std::to_string(line) + ": " + message;
    return pass;
  };
  for (;;) {
    if (p == dump.size()) {
      pass.bytes = p;
      if (st == squote || st == dquote || st == backtick || st == block_comment) {
        return syntax("unexpected end of dump inside a string or comment");
      }
      if (exec) return syntax("unexpected end of dump inside an executable comment");
      if (pending) {
        return syntax("the dump ends with an unterminated statement (the export may be truncated)");
      }
      pass.end = "end";
      return pass;
    }
    // A line keeps its line feed; only the last line of the dump may lack one.
    size_t e = dump.find('\n', p);
    e = e == std::string::npos ? dump.size() : e + 1;
    std::string ln = dump.substr(p, e - p);
    const size_t line_start = p;
    p = e;
    ++line;
    if (st == line_comment) st = normal;
    size_t q = 0;
    // The marker and DELIMITER count only at a statement boundary. Inside a statement, string or
    // comment the same words are plain text.
    if (st == normal && !exec && !pending) {
      // The text must begin in the first column; a single space before it is enough for the line
      // not to count.
      if (ln.rfind("-- Dump completed", 0) == 0) pass.marker = true;
      size_t k = 0;
      while (k < ln.size() && ln[k] != '\n' && ws(ln[k])) ++k;
      // The keyword is nine letters long and must be followed by a space, a line feed or the end
      // of the dump, so `DELIMITER` alone is a directive and `DELIMITERS` is not. Indentation
      // longer than the limit is left to the general scan below, which then reports the size.
      bool directive = k <= limit && ln.size() - k >= 9 && (ln.size() - k == 9 || ws(ln[k + 9]));
      for (size_t i = 0; directive && i < 9; ++i) {
        directive = std::tolower(static_cast<unsigned char>(ln[k + i])) == "delimiter"[i];
      }
      if (directive) {
        k += 9;
        while (k < ln.size() && ln[k] != '\n' && ws(ln[k])) ++k;
        // Every byte of a directive line counts against the limit.
        if (k == ln.size() || ln[k] == '\n') {
          pass.bytes = line_start + k;
          // The limit is tested first: when the spaces before the missing value already exceed it,
          // the size is the error.
          if (k > limit) return too_large();
          return syntax("DELIMITER directive without a delimiter");
        }
        size_t v = k;
        while (v < ln.size() && !ws(ln[v])) ++v;
        // The new delimiter ends at the next space and the rest of the line is ignored: `
        // delimiter $$ rest` sets `$$`.
        std::string value = ln.substr(k, v - k);
        // The size of the line up to the end of the value is checked before the value itself, and
        // the ignored rest only after it. A value with a quote is thus reported as unsupported
        // even if the rest of its line runs over the limit.
        if (v > limit) return too_large();
        if (value.find_first_of("\"'\\`") != std::string::npos) {
          return syntax("unsupported DELIMITER value");
        }
        // The closing line feed is not counted, so a directive line may hold exactly limit bytes
        // before it.
        if (ln.size() - (ln.back() == '\n' ? 1 : 0) > limit) return too_large();
        delimiter = value;
        buf.clear();
        continue;
      }
    }
    // Appends n bytes and reports whether the limit still holds. A line feed alone doesn't trip it
    // here; the check at the end of the line does, and only if something is still open. With a
    // limit of 5, a line of five spaces and its line feed puts 6 bytes in the buffer, yet passes
    // because the buffer is then dropped.
    auto add = [&](size_t n) {
      for (size_t i = 0; i < n; ++i) {
        buf.push_back(ln[q + i]);
        if (ln[q + i] != '\n' && buf.size() > limit) return false;
      }
      q += n;
      return true;
    };
    auto content = [&] {
      if (!pending) {
        pending = true;
        statement_line = line;
      }
    };
    while (q < ln.size()) {
      const char c = ln[q];
      const size_t left = ln.size() - q;
      bool ok = true;
      switch (st) {
        case squote:
        case dquote:
        case backtick: {
          char quote = st == squote ? '\'' : st == dquote ? '"' : '`';
          // A backslash escapes in single quotes unless nbe is set, in double quotes only if ansi
          // is off as well, and in backticks not at all.
          bool esc = st == squote ? !nbe : st == dquote ? (!nbe && !ansi) : false;
          if (c == '\\' && esc) {
            // The backslash and the byte after it are taken together, so an escaped quote can't
            // close the string. At the very end of the dump there may be only one byte left.
            ok = add(std::min<size_t>(2, left));
          } else if (c == quote && left >= 2 && ln[q + 1] == quote) {
            // A doubled quote stands for one quote inside the string, so both bytes go in and the
            // state stays.
            ok = add(2);
          } else {
            if (c == quote) st = normal;
            ok = add(1);
          }
          break;
        }
        case line_comment:
          if (c == '\n') st = normal;
          ok = add(1);
          break;
        case block_comment:
          if (c == '*' && left >= 2 && ln[q + 1] == '/') {
            st = normal;
            ok = add(2);
          } else {
            ok = add(1);
          }
          break;
        case normal:
          // The delimiter is tested before anything else in this state. After `DELIMITER //` the
          // text `A // B //` thus splits in two, and a delimiter that looks like a comment still
          // works.
          if (left >= delimiter.size() && ln.compare(q, delimiter.size(), delimiter) == 0) {
            if (exec) {
              pass.bytes = line_start + q;
              return syntax("statement delimiter inside an executable comment is not supported");
            }
            q += delimiter.size();
            if (pending) pass.statements.emplace_back(statement_line, buf);
            buf.clear();
            pending = false;
            continue;
          }
          // Spaces are kept in the buffer but don't start a statement. Which bytes count as spaces
          // depends on the character set: 0xA0 is one in latin1 but not in utf8mb4.
          if (lex.space(static_cast<unsigned char>(c))) {
            ok = add(1);
          } else if (c == '#') {
            st = line_comment;
            ok = add(1);
          } else if (c == '-' && left >= 2 && ln[q + 1] == '-' &&
                     (left == 2 ||
                      lex.bytes[static_cast<unsigned char>(ln[q + 2])] != LexByte::other)) {
            // Two dashes open a comment only before a space or control byte of the character set,
            // or at the very end of the dump. `1--1` therefore stays an expression. Only the
            // dashes are consumed, so a line feed right after them is seen in the comment state
            // and ends it.
            st = line_comment;
            ok = add(2);
          } else if (c == '/' && left >= 2 && ln[q + 1] == '*') {
            bool is_exec = (left >= 3 && ln[q + 2] == '!') ||
                           (left >= 4 && ln[q + 2] == 'M' && ln[q + 3] == '!');
            if (is_exec && exec) return syntax("nested executable comment");
            if (is_exec) {
              exec = true;
              // An executable comment counts as content, so it is emitted as a statement even when
              // nothing else stands before the delimiter. A plain comment doesn't.
              content();
            } else {
              st = block_comment;
            }
            ok = add(2);
          } else if (c == '*' && exec && left >= 2 && ln[q + 1] == '/') {
            exec = false;
            ok = add(2);
          } else {
            if (c == '\'') st = squote;
            if (c == '"') st = dquote;
            if (c == '`') st = backtick;
            // An opening quote is content as well, so a string that begins a statement sets its
            // line.
            content();
            ok = add(1);
          }
          break;
      }
      if (!ok) return too_large();
    }
    // Whole lines of comments or spaces before a statement are forgotten here, which is why `--
    // one`, `-- two`, `SELECT 3` yields only the last line. If a block comment is still open at
    // the line's end, the buffer is kept and the comment becomes part of the next statement.
    if (!pending && st == normal && !exec) {
      buf.clear();
    } else if (buf.size() > limit) {
      return too_large();
    }
  }
}

// One dump with its expected statements and final message; end may be left out when the pass is to
// finish without an error.
struct Case {
  const char* name;
  std::string dump;
  std::vector<std::pair<uint64_t, std::string>> statements;
  std::string end = "end";
};

TEST(StatementSplitterTest, SplitsAsTheDumpToolWrites) {
  const Case cases[] = {
      {"plain", "SELECT 1;\nSELECT 2;\n", {{1, "SELECT 1"}, {2, "SELECT 2"}}},
      {"two delimiters and a comment-only statement", "A;;/* c */;\nB;\n", {{1, "A"}, {2, "B"}}},
      {"delimiter inside strings",
       "INSERT 'a;b', 'it''s; x', 'x\\'; y';\n",
       {{1, "INSERT 'a;b', 'it''s; x', 'x\\'; y'"}}},
      {"double quotes and backticks", "X \"a;\\\"b\" `c;``d`;\n", {{1, "X \"a;\\\"b\" `c;``d`"}}},
      {"dashes",
       "SELECT 1--1;\nSELECT 2 -- x;\n;\n",
       {{1, "SELECT 1--1"}, {2, "SELECT 2 -- x;\n"}}},
      {"hash comment", "# a; b\nSELECT 1;\n", {{2, "SELECT 1"}}},
      {"comment lines before a statement", "-- one\n-- two\nSELECT 3;\n", {{3, "SELECT 3"}}},
      {"block comment spanning lines is kept", "/* a\n; */ X;\n", {{2, "/* a\n; */ X"}}},
      {"executable comment", "/*!40101 SET NAMES utf8 */;\n", {{1, "/*!40101 SET NAMES utf8 */"}}},
      {"sandbox line joins the next statement",
       "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump\n\n/*!40101 SET x=1 */;\n",
       {{1, "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump\n\n/*!40101 SET x=1 */"}}},
      {"custom delimiter",
       "DELIMITER ;;\nCREATE TRIGGER t BEGIN SET a=1; SET b=2; END ;;\nDELIMITER ;\nX;\n",
       {{2, "CREATE TRIGGER t BEGIN SET a=1; SET b=2; END "}, {4, "X"}}},
      {"indented lower-case directive", "  delimiter $$ rest\nA$$\n", {{2, "A"}}},
      {"delimiter word later in a line is text",
       "SELECT 1 DELIMITER;\n",
       {{1, "SELECT 1 DELIMITER"}}},
      {"directive without delimiter",
       "SELECT 1;\nDELIMITER  \n",
       {{1, "SELECT 1"}},
       "line 2: DELIMITER directive without a delimiter"},
      {"directive keyword alone at the end",
       "DELIMITER",
       {},
       "line 1: DELIMITER directive without a delimiter"},
      {"quote in delimiter", "DELIMITER ';\n", {}, "line 1: unsupported DELIMITER value"},
      {"delimiter inside executable comment",
       "/*!40101 SET a=1; */;\n",
       {},
       "line 1: statement delimiter inside an executable comment is not supported"},
      {"nested executable comment",
       "/*!40101 /*!40101 x */ */;\n",
       {},
       "line 1: nested executable comment"},
      {"comment nested in executable comment",
       "\n/*!40101 /* x; /*!y */ */;\n/*!50003 a /* b\n; */ c */;\n",
       {{2, "/*!40101 /* x; /*!y */ */"}, {3, "/*!50003 a /* b\n; */ c */"}}},
      {"delimiter after a comment nested in executable comment",
       "/*!40101 /* x */;\n",
       {},
       "line 1: statement delimiter inside an executable comment is not supported"},
      {"unterminated comment nested in executable comment",
       "/*!40101 /* x;\n",
       {},
       "line 1: unexpected end of dump inside a string or comment"},
      {"unterminated statement",
       "SELECT 1;\nSELECT 2\n\n",
       {{1, "SELECT 1"}},
       "line 3: the dump ends with an unterminated statement (the export may be truncated)"},
      {"unterminated string",
       "SELECT 'abc;\n",
       {},
       "line 1: unexpected end of dump inside a string or comment"},
      {"unterminated block comment",
       "/* x\n",
       {},
       "line 1: unexpected end of dump inside a string or comment"},
      {"unterminated executable comment",
       "/*!40101 x\n",
       {},
       "line 1: unexpected end of dump inside an executable comment"},
      {"open line comment at the end is fine", "SELECT 1; -- tail", {{1, "SELECT 1"}}},
      {"delimiter may look like a comment", "DELIMITER //\nA // B //\n", {{2, "A "}, {2, " B "}}},
  };
  for (const auto& c : cases) {
    Pass pass = split(c.dump);
    EXPECT_EQ(pass.statements, c.statements) << c.name;
    EXPECT_EQ(pass.end, c.end) << c.name;
  }
}

// The bytes that end two dashes' comment and that are spaces between statements are those of
// the client character set in force.
TEST(StatementSplitterTest, CommentsAndSpacesAreThoseOfTheClientCharacterSet) {
  // Whether 0x7F after the dashes opens a comment decides the outcome. If it does, the other
  // delimiters of that line are hidden and the text runs on to the third line as one statement; if
  // not, the same bytes make three statements.
  const std::string procedure =
      "DELIMITER ;;\nCREATE PROCEDURE p() SELECT a FROM t --\x7f ;; INSERT INTO t VALUES (9) "
      ";;\nLOCK IN SHARE MODE;;\n";
  struct CharsetCase {
    const char* charset;
    std::string dump;
    std::vector<std::pair<uint64_t, std::string>> statements;
  };
  const CharsetCase cases[] = {
      {"utf8mb4",
       procedure,
       {{2,
         "CREATE PROCEDURE p() SELECT a FROM t --\x7f ;; INSERT INTO t VALUES (9) ;;\nLOCK IN "
         "SHARE MODE"}}},
      // In latin2 0x7F is no control byte.
      {"latin2",
       procedure,
       {{2, "CREATE PROCEDURE p() SELECT a FROM t --\x7f "},
        {2, " INSERT INTO t VALUES (9) "},
        {3, "LOCK IN SHARE MODE"}}},
      {"latin1", "SELECT 1 --\xa0;\n2;\n", {{1, "SELECT 1 --\xa0;\n2"}}},
      {"utf8mb4", "SELECT 1 --\xa0;\n2;\n", {{1, "SELECT 1 --\xa0"}, {2, "2"}}},
      {"hp8", "SELECT 1 --\xa0;\n2;\n", {{1, "SELECT 1 --\xa0;\n2"}}},
      {"cp852", "SELECT 1 --\xff;\n2;\n", {{1, "SELECT 1 --\xff;\n2"}}},
      {"latin1", "SELECT 1 --\xff;\n2;\n", {{1, "SELECT 1 --\xff"}, {2, "2"}}},
      {"latin1", "\xa0\nSELECT 1;\n", {{2, "SELECT 1"}}},
      {"utf8mb4", "\xa0\nSELECT 1;\n", {{1, "\xa0\nSELECT 1"}}},
  };
  for (const auto& c : cases) {
    Pass pass = split(c.dump, SIZE_MAX, MAX_STATEMENT_BYTES, false, false, lex_bytes(c.charset));
    EXPECT_EQ(pass.statements, c.statements) << c.charset << ": " << c.dump;
    EXPECT_EQ(pass.end, "end") << c.charset << ": " << c.dump;
  }
}

TEST(StatementSplitterTest, FlagsChangeWhatABackslashDoes) {
  // Without flags the backslash escapes the quote; with no_backslash_escapes it does not.
  EXPECT_EQ(split("A 'x\\';' ;\n").statements,
            (std::vector<std::pair<uint64_t, std::string>>{{1, "A 'x\\';' "}}));
  // The quote after the backslash now closes the string and the next semicolon ends the statement.
  // The leftover quote opens a string that never closes, so only the statements are compared and
  // not how the pass ends.
  EXPECT_EQ(split("A 'x\\';' ;\n", SIZE_MAX, MAX_STATEMENT_BYTES, true).statements,
            (std::vector<std::pair<uint64_t, std::string>>{{1, "A 'x\\'"}}));
  // ansi_quotes: no escape inside double quotes, single quotes still honour it.
  auto ansi = split("A \"x\\\";\" 'y\\';';\n", SIZE_MAX, MAX_STATEMENT_BYTES, false, true);
  // The double-quoted string ends at the quote after the backslash, so the first statement stops
  // there. Only that one is looked at, because what remains begins with an unmatched double quote.
  EXPECT_EQ(ansi.statements[0].second, "A \"x\\\"");
}

TEST(StatementSplitterTest, CompletionMarkerOnlyAtAStatementBoundary) {
  // The marker counts after a finished statement and in the first column. One leading space, or a
  // statement still open on the line before, is enough to make it an ordinary comment.
  EXPECT_TRUE(split("A;\n-- Dump completed on 2026-01-01\n").marker);
  EXPECT_FALSE(split("A;\n -- Dump completed on 2026-01-01\n").marker);
  EXPECT_FALSE(split("A\n-- Dump completed\n;\n").marker);
}

TEST(StatementSplitterTest, StatementLimit) {
  std::string statement = "INSERT '" + std::string(40, 'x') + "'";  // 49 bytes
  // The line feed between text and delimiter belongs to the statement: 49 + 1 = 50 bytes just fit.
  // The second line feed in the next check makes 51.
  EXPECT_EQ(split(statement + "\n;\n", SIZE_MAX, 50).statements.size(), 1u);
  EXPECT_EQ(split(statement + "\n\n;\n", SIZE_MAX, 50).end,
            "statement starting at line 1 exceeds the maximum statement size of 50 bytes");
  // A line without a line feed is cut off at the limit instead of being read whole.
  std::string endless = "SELECT 1;\nINSERT '" + std::string(1 << 20, 'y');
  EXPECT_EQ(split(endless, 4096, 1000).end,
            "statement starting at line 2 exceeds the maximum statement size of 1000 bytes");
  // Spaces alone run into the limit too. No statement has begun, so the message names the current
  // line.
  EXPECT_EQ(split(std::string(5000, ' '), 4096, 1000).end,
            "statement starting at line 1 exceeds the maximum statement size of 1000 bytes");
  // Without a delimiter the text is unterminated, however short it is. Only the start of the
  // message is compared.
  EXPECT_EQ(split("x", SIZE_MAX, MAX_STATEMENT_BYTES).end.find("line 1: the dump ends"), 0u);
}

// A prefix, then one byte repeated without end.
class EndlessSource : public ByteSource {
 public:
  EndlessSource(std::string prefix, char fill) : prefix_(std::move(prefix)), fill_(fill) {}
  // Hands out what is left of the prefix, then fills the remainder of the buffer. It returns the
  // full capacity each time, so the reader never sees a short read or an end. Once the prefix is
  // used up, n is 0 and offset_ stays where it is.
  Result<size_t> read(char* buffer, size_t capacity) override {
    size_t n = std::min(capacity, prefix_.size() - offset_);
    std::copy_n(prefix_.data() + offset_, n, buffer);
    offset_ += n;
    std::fill(buffer + n, buffer + capacity, fill_);
    return capacity;
  }

 private:
  std::string prefix_;
  size_t offset_ = 0;
  char fill_;
};

// Discards finished statements and returns the text of the error that stops the pass. The source
// has no end, so a splitter that missed the limit would keep this loop from returning.
std::string split_endless(const std::string& prefix, char fill, uint64_t limit) {
  auto splitter = new_statement_splitter(std::make_unique<EndlessSource>(prefix, fill), limit);
  DumpStatement statement;
  while (splitter.next_statement(false, false, lex_bytes("utf8mb4"), statement) ==
         SplitStatus::statement) {
  }
  return splitter.error().display();
}

// Inputs that never end, not even in a line feed, must stop at the limit like any other.
const std::vector<std::pair<std::string, char>> kEndlessInputs = {
    {"SELECT 1;\nDELIMITER ;; ", 'x'},  // the ignored rest of a directive line
    {"SELECT 1;\nDELIMITER ", ' '},     // spaces before the new delimiter
    {"SELECT 1;\nDELIMITER ", 'x'},     // the new delimiter itself
    {"SELECT 1;\n", ' '},               // whitespace between statements
    {"SELECT 1;\nINSERT '", 'y'},       // a string
};

TEST(StatementSplitterTest, EndlessInputsEndAtTheLimit) {
  for (const auto& [prefix, fill] : kEndlessInputs) {
    EXPECT_EQ(split_endless(prefix, fill, 1 << 20),
              "statement starting at line 2 exceeds the maximum statement size of 1048576 bytes")
        << prefix << " + '" << fill << "'...";
  }
}

// Runs in a child: 0 when the real limit ends the input while memory is capped well below what
// holding the limit's worth of bytes would take.
int split_endless_capped(const std::string& prefix, char fill) {
  // 512 MiB of address space against a limit of 1 GiB, so the input can't be held in full before
  // the limit is reached.
  const rlimit cap{512u << 20, 512u << 20};
  ::setrlimit(RLIMIT_AS, &cap);
  // The result is an exit code: 0 for exactly the expected message, 1 for any other. An allocation
  // failure that is not caught ends the child in another way and fails the test as well.
  return split_endless(prefix, fill, MAX_STATEMENT_BYTES) ==
                 "statement starting at line 2 exceeds the maximum statement size of 1073741824 "
                 "bytes"
             ? 0
             : 1;
}

TEST(StatementSplitterTest, EndlessDirectiveLinesEndAtTheRealLimitUnderAMemoryCap) {
  // Takes the first two entries of kEndlessInputs by position: the ignored rest of a directive
  // line and the spaces before its value. Neither has to be stored. Entries put in front of them
  // would change what is tested here.
  for (size_t i = 0; i < 2; ++i) {
    const auto& [prefix, fill] = kEndlessInputs[i];
    // The death test runs in a child process, so the memory cap doesn't reach the other tests.
    // std::_Exit leaves without running destructors or exit handlers.
    EXPECT_EXIT(std::_Exit(split_endless_capped(prefix, fill)), ::testing::ExitedWithCode(0), "")
        << prefix << " + '" << fill << "'...";
  }
}

TEST(StatementSplitterTest, CancelEndsAPassInsideAStatement) {
  auto splitter =
      new_statement_splitter(std::make_unique<EndlessSource>("INSERT '", 'y'), MAX_STATEMENT_BYTES);
  int reads = 0;
  // The check answers yes from its fourth call on. The counter is captured by reference and must
  // outlive the calls to the splitter.
  splitter.set_cancel_check([&reads] { return ++reads > 3; });
  DumpStatement statement;
  ASSERT_EQ(splitter.next_statement(false, false, lex_bytes("utf8mb4"), statement),
            SplitStatus::error);
  // Cancellation arrives as an error status like the others; only its kind tells it apart.
  EXPECT_EQ(splitter.error().kind, SplitError::Kind::cancelled);
  EXPECT_LT(splitter.bytes_consumed(), 4u << 20);  // a few blocks, not the limit's worth
}

class FailingSource : public ByteSource {
 public:
  // The first read succeeds and every later one fails. The text holds one finished statement and
  // the start of another, so the splitter has to come back for more.
  Result<size_t> read(char* buffer, size_t capacity) override {
    if (served_) return app_error_from_str(ErrorKind::io, "disk on fire");
    served_ = true;
    std::string_view text = "SELECT 1;\nSELECT 2 and more text here";
    size_t n = std::min(capacity, text.size());
    std::copy_n(text.data(), n, buffer);
    return n;
  }

 private:
  bool served_ = false;
};

TEST(StatementSplitterTest, ReadErrorEndsThePass) {
  auto splitter = new_statement_splitter(std::make_unique<FailingSource>(), MAX_STATEMENT_BYTES);
  DumpStatement statement;
  // The statement that was complete before the failure must still be delivered. Only the next call
  // reports the error, and it gives the read error, not an unterminated statement.
  ASSERT_EQ(splitter.next_statement(false, false, lex_bytes("utf8mb4"), statement),
            SplitStatus::statement);
  ASSERT_EQ(splitter.next_statement(false, false, lex_bytes("utf8mb4"), statement),
            SplitStatus::error);
  EXPECT_EQ(splitter.error().display(), "I/O error while reading the dump: disk on fire");
}

// Random dumps built from the pieces that matter to the splitter.
std::string random_dump(std::mt19937& rng) {
  // Many pieces are fragments that gain a meaning only from their neighbours: `--` is a comment
  // before a tab but not before `x`, and a lone quote swallows what follows up to the next one.
  // The line feed is listed twice to double its odds, as directives and the marker are recognised
  // only at the start of a line.
  static const char* pieces[] = {"SELECT ",
                                 "INSERT INTO t VALUES (1,'a;b'),(2,'it''s')",
                                 ";",
                                 ";;",
                                 "\n",
                                 "\n",
                                 " ",
                                 "'",
                                 "\"",
                                 "`",
                                 "\\",
                                 "\\'",
                                 "''",
                                 "#",
                                 "-- ",
                                 "--",
                                 "-",
                                 "--\t",
                                 "--\x7f",
                                 "\x7f",
                                 "\xa0",
                                 "--\xa0",
                                 "\xff",
                                 "--\xff",
                                 "/*",
                                 "*/",
                                 "/*!40101 ",
                                 "/*M!100100 ",
                                 "/*!",
                                 "*",
                                 "/",
                                 "DELIMITER ;;\n",
                                 "DELIMITER ;\n",
                                 "delimiter $$\n",
                                 "$$",
                                 "  DELIMITER //\n",
                                 "//",
                                 "DELIMITER\n",
                                 "DELIMITER '\n",
                                 "-- Dump completed\n",
                                 "x",
                                 "1",
                                 "\r\n",
                                 "\t",
                                 "@",
                                 "END",
                                 "\xff\xfe",
                                 "DELIMITER ; x\n",
                                 "DELIMITER ;;",
                                 "(1,'plain text of a row that runs on, with 12.5 and words'),\n",
                                 "'long value with ; and -- and /* and # and \\' and \\\\ in it'",
                                 "INSERT INTO t VALUES (1,'abcdefghijklmnopqrstuvwxyz0123456789')"};
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  // About one dump in four may have up to 400 pieces, the others up to 40. Zero is possible, so
  // the empty dump is covered as well.
  std::uniform_int_distribution<int> count(0, rng() % 4 == 0 ? 400 : 40);
  std::string dump;
  for (int i = count(rng); i > 0; --i) dump += pieces[pick(rng)];
  return dump;
}

TEST(StatementSplitterTest, AgreesWithANaiveReference) {
  // A fixed seed, so a failure comes back on the next run with the same standard library.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<size_t> chunk(1, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string dump = random_dump(rng);
    bool nbe = rng() % 2, ansi = rng() % 2;
    // In about a third of the rounds the limit is 1 to 40 bytes, small enough to be reached in the
    // middle of strings, comments and directive lines. This also tests which error wins when a
    // size error and a syntax error are close together.
    uint64_t limit = rng() % 3 == 0 ? 1 + rng() % 40 : MAX_STATEMENT_BYTES;
    // Sets that differ in what 0x7F, 0xA0 and 0xFF are.
    static const char* charsets[] = {"utf8mb4", "latin1", "latin2", "hp8", "cp852"};
    const char* charset = charsets[rng() % std::size(charsets)];
    const LexBytes& lex = lex_bytes(charset);
    Pass expected = reference_split(dump, limit, nbe, ansi, lex);
    // About half of the rounds read 1 to 12 bytes at a time, so that tokens are torn apart between
    // reads; the reference always sees the whole dump.
    Pass actual = split(dump, rng() % 2 ? chunk(rng) : SIZE_MAX, limit, nbe, ansi, lex);
    // The reference counts whole lines; the splitter counts what it has scanned.
    actual.bytes = expected.bytes = 0;
    // Stops at the first difference and prints all that is needed to repeat the round by hand.
    ASSERT_EQ(actual, expected) << "dump: [" << dump << "] nbe " << nbe << " ansi " << ansi
                                << " limit " << limit << " " << charset;
  }
}

// Inside a pending statement the splitter takes 64 bytes at a time; a quote, an escape or a
// comment marker must split the same where it meets a block end or the end of a read.
TEST(StatementSplitterTest, PiecesAtBlockAndReadBoundaries) {
  const std::string pieces[] = {"\\'", "''", "'", "\\\\", "\n", "--", "-- ",
                                "/*",  "*/", "#", ";",    "\"", "`"};
  for (const std::string& head : {std::string("INSERT INTO t VALUES ('"), std::string("SELECT ")}) {
    for (const auto& piece : pieces) {
      // Moves the piece byte by byte from offset 4026 to 4099. That is more than one 64-byte block
      // ahead of the 4096 mark and a little past it, so pieces of two or three bytes get to
      // straddle both kinds of boundary.
      for (size_t at = 4096 - 70; at < 4096 + 4; ++at) {
        // The filler is shortened by the length of the head, so the piece starts exactly at offset
        // `at`. The tail holds closing marks for strings, backticks and block comments, which lets
        // a wrongly read piece show up as a different split.
        std::string dump = head + std::string(at - head.size(), 'f') + piece +
                           " x');\n'; */ ` \" -- ;\nSELECT 2;\n";
        for (bool nbe : {false, true}) {
          Pass expected =
              reference_split(dump, MAX_STATEMENT_BYTES, nbe, false, lex_bytes("utf8mb4"));
          // Reads of 7 bytes cut at ever new places, 4096 puts a read end right at the mark, and
          // the last size is larger than the whole dump.
          for (size_t read : {size_t{7}, size_t{4096}, size_t{1} << 20}) {
            Pass actual = split(dump, read, MAX_STATEMENT_BYTES, nbe, false);
            actual.bytes = expected.bytes;
            ASSERT_EQ(actual, expected)
                << "piece [" << piece << "] at " << at << " read " << read << " nbe " << nbe;
          }
        }
      }
    }
  }
}

TEST(StatementSplitterTest, SameResultForEveryReadSize) {
  std::mt19937 rng(7);
  std::string dump;
  for (int i = 0; i < 300; ++i) dump += random_dump(rng);
  dump += "\nDELIMITER ;\n;\n";
  // A statement of over 3 MiB in front, so that a single one spans many reads: more than 768 of
  // them at 4096 bytes each.
  std::string big = "INSERT INTO t VALUES ('" + std::string(3 << 20, 'z') + "');\n" + dump;
  for (const std::string* d : {&dump, &big}) {
    Pass whole = split(*d, 1 << 20);
    for (size_t size : {size_t{1}, size_t{7}, size_t{4096}}) {
      // Both sides come from the real splitter, so bytes is compared too: the count of consumed
      // bytes must not depend on how the input was read.
      EXPECT_EQ(split(*d, size), whole) << "read size " << size;
    }
  }
}

}  // namespace
}  // namespace tarnwell::sql_guard
