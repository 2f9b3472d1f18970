/*
 * Walks the tokens of a statement once, from left to right, and records a text edit where the
 * source database qualifies a name as a schema. Whether a two-part name is db.table or
 * table.column depends on its position, so the walker tracks a clause per open parenthesis and
 * changes it at keywords and punctuation. Strings are searched for the source but only flagged,
 * and positions it cannot tell are flagged as undecided. Names are compared in UTF-8, while the
 * target is written in the client character set. Foreign keys of table definitions take a
 * separate, simpler scan that can also refuse the statement.
 */
#include "services/sql_guard/source_names.h"

#include "services/sql_guard/client_charsets.h"
#include "services/sql_guard/scan.h"

#include <fmt/format.h>

#include <initializer_list>

namespace tarnwell::sql_guard {

namespace {

// Bytes from 128 up count as part of a name, so a multi-byte UTF-8 letter in front of the source's
// name prevents a match just as an ASCII letter does.
bool is_identifier_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 128 || b == '_' || b == '$' || is_digit(b) ||
         (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z');
}

// A string's text in UTF-8, each byte that the client character set reads as a space or a
// control byte made a space first: run as SQL, such a byte ends a name before it.
std::string string_text_in_utf8(std::string_view charset, std::string_view bytes) {
  const LexBytes& lex = lex_bytes(charset);
  std::string plain(bytes);
  for (char& c : plain) {
    // The replacement keeps the string's length, and it has to come before the conversion because
    // lex classifies bytes of the client character set, not of UTF-8.
    if (lex.opens_comment_after_dashes(static_cast<unsigned char>(c))) c = ' ';
  }
  return name_in_utf8(charset, plain);
}

// The source schema as a qualifier (`shop`.x, shop.x) somewhere in a string's text.
bool string_names_source(const PolicyOptions& options, std::string_view text) {
  const std::string_view source = options.source_schema;
  // The strict comparison leaves at least one byte after the candidate, so text[after] below is in
  // range. A name that ends the text has no dot after it and cannot be a qualifier.
  for (size_t at = 0; at + source.size() < text.size(); ++at) {
    if (!equals_source_schema(options, text.substr(at, source.size()))) continue;
    const size_t after = at + source.size();
    // With source shop, "`shop`.x" matches at 1: after is 5, the closing backtick, and the dot is
    // looked for at 6. In "myshop.x" the candidate at 2 follows the letter y and is skipped. The
    // backtick case needs no such check, as the quotes delimit the name.
    const bool quoted = at > 0 && text[at - 1] == '`' && text[after] == '`';
    if (!quoted && at > 0 && is_identifier_byte(text[at - 1])) continue;
    const size_t dot = quoted ? after + 1 : after;
    if (dot < text.size() && text[dot] == '.') return true;
  }
  return false;
}

bool is_name(const Statement& s, size_t i) {
  return s.is(i, TokenKind::Word) || s.is(i, TokenKind::QuotedIdent);
}

bool word_in(const Statement& s, size_t i, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (keyword_is(s, i, word)) return true;
  }
  return false;
}

// What a two-part name means at the current point of a statement.
enum class Clause {
  expression,      // table.column
  tables,          // a table (or program) is named: db.table
  join_condition,  // ON of a join: table.column, and a comma goes back to the table list
  unknown,         // a statement this walker does not read
};

// One entry stands for the statement itself and one for each parenthesis open at the moment.
// Closing a parenthesis drops its entry, which brings back the clause that held before it.
struct Level {
  Clause clause = Clause::expression;
  // A query began at this level, so its FROM lists tables; FROM inside TRIM(... FROM x) or
  // EXTRACT(... FROM x) takes an expression.
  bool query = false;
};

// The statements a body may hold that this walker reads; anything else is unknown.
bool known_statement(const Statement& s, size_t i) {
  // The list also holds words of a routine's header, such as RETURNS or DETERMINISTIC, because the
  // first word from the walk's starting token is tested as a statement start too.
  return word_in(s, i,
                 {"SELECT",   "INSERT",    "REPLACE",    "UPDATE",        "DELETE",   "SET",
                  "CALL",     "RETURN",    "IF",         "ELSEIF",        "WHILE",    "REPEAT",
                  "LOOP",     "CASE",      "WHEN",       "DECLARE",       "OPEN",     "CLOSE",
                  "FETCH",    "LEAVE",     "ITERATE",    "BEGIN",         "END",      "DO",
                  "WITH",     "TABLE",     "VALUES",     "CREATE",        "DROP",     "ALTER",
                  "TRUNCATE", "LOCK",      "UNLOCK",     "ANALYZE",       "OPTIMIZE", "CHECK",
                  "REPAIR",   "CHECKSUM",  "FLUSH",      "RENAME",        "START",    "COMMIT",
                  "ROLLBACK", "SAVEPOINT", "RELEASE",    "SIGNAL",        "RESIGNAL", "GET",
                  "PREPARE",  "EXECUTE",   "DEALLOCATE", "SHOW",          "AS",       "FOR",
                  "RETURNS",  "COMMENT",   "LANGUAGE",   "DETERMINISTIC", "NOT",      "READS",
                  "MODIFIES", "CONTAINS",  "NO",         "SQL",           "ON",       "THEN",
                  "ELSE",     "UNTIL",     "FOLLOWS",    "PRECEDES"});
}

// Token i is LIKE right after the name of CREATE TABLE, or after its opening parenthesis.
bool like_of_create_table(const Statement& s, size_t i) {
  // Steps backwards over the table's name to find TABLE. In CREATE TABLE IF NOT EXISTS a.b LIKE
  // shop.t, with CREATE as token 0 and LIKE as token 8, k goes from 7 to 5 to 2, and token 1 is
  // TABLE. A LIKE that compares values fails this test and leaves the clause alone.
  if (i == 0) return false;
  size_t k = i - 1;
  if (s.is_operator(k, "(")) {
    if (k == 0) return false;
    --k;
  }
  if (!is_name(s, k)) return false;
  if (k >= 2 && s.is_operator(k - 1, ".") && is_name(s, k - 2)) k -= 2;
  if (k >= 3 && keyword_is(s, k - 1, "EXISTS") && keyword_is(s, k - 2, "NOT") &&
      keyword_is(s, k - 3, "IF")) {
    k -= 3;
  }
  return k >= 1 && keyword_is(s, k - 1, "TABLE");
}

// Keeps references to the options, the statement and the result, and a view of the charset name,
// so it must not outlive them.
class Walker {
 public:
  Walker(const PolicyOptions& options, const Statement& s, SourceReferences& found,
         std::string_view charset)
      : options_(options),
        s_(s),
        found_(found),
        charset_(charset),
        target_(name_in_charset(charset, options.target_schema)) {
    // Puts the first level on the stack, which top() needs before any token is read.
    reset();
  }

  void walk(size_t from) {
    for (size_t k = from; k < s_.size(); ++k) {
      if (s_.is(k, TokenKind::String)) {
        // The flag is tested first, so once one string names the source, later strings are not
        // converted or searched.
        found_.in_string =
            found_.in_string ||
            string_names_source(options_, string_text_in_utf8(charset_, s_.token_text(k)));
        continue;
      }
      if (is_name(s_, k) && s_.is_operator(k + 1, ".") && !(k > 0 && s_.is_operator(k - 1, "."))) {
        // Jumps to the name's last token, so its parts are not read again as keywords.
        k = qualified_name(k);
        continue;
      }
      if (s_.is(k, TokenKind::Operator)) {
        punctuation(k);
      } else if (s_.is(k, TokenKind::Word) && !(k > 0 && s_.is_operator(k - 1, "."))) {
        // A word right after a dot is part of a name: a column called from must not start a table
        // list.
        word(k);
      }
    }
  }

 private:
  // Relies on levels_ never being empty: reset() leaves one entry, and a closing parenthesis pops
  // only when there are more.
  Level& top() { return levels_.back(); }

  void reset() {
    // Parentheses still open at a semicolon are dropped here, so they cannot affect the next
    // statement.
    levels_.assign(1, Level{Clause::expression, true});
    at_start_ = true;
    statement_.clear();
    has_index_ = false;
  }

  // A qualified name starting at k; returns the index of its last token.
  size_t qualified_name(size_t k) {
    // A name with a dot is neither a label nor a keyword, so the word after it is no longer tested
    // as the start of a statement.
    at_start_ = false;
    const bool three_parts = is_name(s_, k + 2) && s_.is_operator(k + 3, ".") &&
                             (is_name(s_, k + 4) || s_.is_operator(k + 4, "*"));
    const size_t last = three_parts ? k + 4 : k + 2;
    const auto first = identifier_text(s_, k);
    if (!first || !equals_source_schema(options_, name_in_utf8(charset_, *first))) return last;
    bool schema = false;
    if (three_parts) {
      schema = true;  // db.table.column
    } else if (!is_name(s_, k + 2)) {
      return last;  // table.*
    } else if (s_.is_operator(k + 3, "(")) {
      // The parenthesis decides before the clause is looked at, so SELECT shop.f(1) is rewritten
      // although it stands in an expression.
      schema = true;  // db.function(
    } else if (top().clause == Clause::tables) {
      schema = true;
    } else if (top().clause == Clause::unknown) {
      // No edit is made here; the caller learns only that a possible reference was left as it is.
      found_.undecided = true;
    }
    if (schema && !target_) found_.target_unwritable = true;
    if (schema && target_) {
      // The edit covers the first token alone, so the dot and the rest of the name keep their
      // text. Edits come out in ascending order of position because the walk only goes forward.
      found_.edits.push_back(
          TextEdit{s_.tokens[k].start, s_.tokens[k].end, quote_identifier(*target_)});
    }
    return last;
  }

  void punctuation(size_t k) {
    const std::string_view op = s_.token_text(k);
    if (op == ";") {
      reset();
    } else if (op == "(") {
      // FROM (shop.a JOIN shop.b) goes on listing tables inside the parenthesis. In INSERT INTO t
      // (a, b) the token before it is a name, so the inside is read as columns. A subquery's
      // SELECT sets its own clause afterwards.
      const bool table_list = top().clause == Clause::tables && k > 0 &&
                              (word_in(s_, k - 1, {"FROM", "JOIN", "STRAIGHT_JOIN"}) ||
                               s_.is_operator(k - 1, ",") || s_.is_operator(k - 1, "("));
      levels_.push_back(Level{table_list ? Clause::tables : Clause::expression, false});
    } else if (op == ")") {
      if (levels_.size() > 1) levels_.pop_back();
    } else if (op == ",") {
      // Only a comma at the join's own level counts. In ON f(a.x, b.y), shop.c the first comma
      // belongs to the level of the parenthesis, and the second one returns to the table list.
      if (top().clause == Clause::join_condition) top().clause = Clause::tables;
    }
  }

  void word(size_t k) {
    if (at_start_) {
      // A label (name:) keeps the statement's start after it.
      if (s_.is_operator(k + 1, ":")) return;
      at_start_ = false;
      // The dereference relies on walk() calling this for Word tokens only.
      statement_ = *keyword_at(s_, k);
      if (!known_statement(s_, k)) {
        // Unknown outlasts words such as WHERE and SET, which would otherwise make an unread
        // statement look like an expression. SELECT or a word that introduces tables still
        // replaces it.
        top().clause = Clause::unknown;
        return;
      }
    }
    Level& level = top();
    const auto keyword = *keyword_at(s_, k);
    const auto& w = keyword;
    auto statement_is = [&](std::initializer_list<std::string_view> words) {
      for (auto word : words) {
        if (statement_ == word) return true;
      }
      return false;
    };

    if (w == "SELECT") {
      level.clause = Clause::expression;
      level.query = true;
    } else if (w == "FROM") {
      // In TRIM('x' FROM shop.c) the parenthesis has no SELECT, so query is false and shop.c stays
      // table.column.
      if (level.query || levels_.size() == 1) level.clause = Clause::tables;
    } else if (w == "DELETE") {
      level.query = true;
      // DELETE may name its tables before FROM, as in DELETE shop.t FROM shop.t, so the table list
      // begins at once.
      level.clause = Clause::tables;
    } else if (w == "JOIN" || w == "STRAIGHT_JOIN" || w == "INTO" || w == "TABLE" ||
               w == "REFERENCES" || w == "TRUNCATE" || w == "CALL") {
      level.clause = Clause::tables;
    } else if (w == "INSERT" || w == "REPLACE") {
      // INSERT( and REPLACE( are string functions, which take expressions and must not start a
      // table list.
      if (!s_.is_operator(k + 1, "(")) level.clause = Clause::tables;
    } else if (w == "UPDATE") {
      // ON DUPLICATE KEY UPDATE and FOR UPDATE are followed by columns, if anything.
      level.clause =
          k > 0 && word_in(s_, k - 1, {"KEY", "FOR"}) ? Clause::expression : Clause::tables;
    } else if (w == "USING") {
      // USING (id) lists the columns of a join, while DELETE FROM a USING shop.b names tables.
      if (!s_.is_operator(k + 1, "(")) level.clause = Clause::tables;
    } else if (w == "TABLES") {
      if (statement_is({"LOCK", "UNLOCK", "FLUSH"})) level.clause = Clause::tables;
    } else if (w == "LIKE") {
      if (like_of_create_table(s_, k)) level.clause = Clause::tables;
    } else if (w == "VIEW" || w == "PROCEDURE" || w == "FUNCTION" || w == "EVENT" ||
               w == "TRIGGER") {
      if (statement_is({"DROP", "ALTER", "CREATE", "SHOW"})) level.clause = Clause::tables;
    } else if (w == "INDEX") {
      if (statement_is({"CREATE", "DROP"})) has_index_ = true;
    } else if (w == "TO") {
      if (statement_is({"RENAME", "ALTER"})) level.clause = Clause::tables;
    } else if (w == "ON") {
      if (has_index_) {
        level.clause = Clause::tables;
      } else if (level.clause == Clause::tables || level.clause == Clause::join_condition) {
        // Staying in join_condition at a second ON lets nested joins with several ON clauses still
        // return to the table list at a comma.
        level.clause = Clause::join_condition;
      } else if (level.clause != Clause::unknown) {
        level.clause = Clause::expression;
      }
    } else if (w == "IF" && word_in(s_, k + 1, {"EXISTS", "NOT"})) {
      // DROP VIEW IF EXISTS: still before the name.
    } else if (w == "WHERE" || w == "HAVING" || w == "SET" || w == "BY" || w == "RETURN" ||
               w == "WHEN" || w == "ELSEIF" || w == "IF" || w == "WHILE" || w == "UNTIL" ||
               w == "CASE" || w == "VALUES" || w == "VALUE" || w == "LIMIT" || w == "DECLARE" ||
               w == "UNION" || w == "EXCEPT" || w == "INTERSECT" || w == "WINDOW") {
      // The empty IF branch above has to be tested before this one, or DROP VIEW IF EXISTS shop.v
      // would turn to an expression before its name is read.
      if (level.clause != Clause::unknown) level.clause = Clause::expression;
    }

    // Where a statement of a compound body or a branch may begin.
    if ((w == "BEGIN" && !keyword_is(s_, k + 1, "WORK")) || w == "DO" || w == "THEN" ||
        w == "ELSE" || w == "LOOP" || w == "REPEAT" ||
        (w == "ROW" && k > 0 && keyword_is(s_, k - 1, "EACH"))) {
      // The statement after THEN or BEGIN has no semicolon before it, so reset() has not run. Only
      // the per-statement state is renewed here; the parenthesis levels stay.
      at_start_ = true;
      statement_.clear();
      has_index_ = false;
      if (level.clause != Clause::unknown) level.clause = Clause::expression;
    }
  }

  const PolicyOptions& options_;
  const Statement& s_;
  SourceReferences& found_;
  const std::string_view charset_;
  const std::optional<std::string> target_;  // in the client character set
  std::vector<Level> levels_;
  bool at_start_ = true;
  std::string statement_;   // its first keyword, upper-cased
  bool has_index_ = false;  // CREATE/DROP INDEX: its ON names the table
};

}  // namespace

bool equals_source_schema(const PolicyOptions& options, std::string_view name) {
  const std::string_view source = options.source_schema;
  // Both names are folded before they are compared, so their byte lengths may differ. Without a
  // fold function only ASCII letters match across case: Shop equals shop, but accented letters
  // must agree byte for byte.
  if (options.source_names_case_insensitive && options.fold_name) {
    return options.fold_name(name) == options.fold_name(source);
  }
  if (name.size() != source.size()) return false;
  if (!options.source_names_case_insensitive) return name == source;
  for (size_t k = 0; k < name.size(); ++k) {
    if (ascii_lower(name[k]) != ascii_lower(source[k])) return false;
  }
  return true;
}

SourceReferences find_source_references(const PolicyOptions& options, const Statement& s,
                                        size_t from, std::string_view charset) {
  SourceReferences found;
  // With equal names an edit would change nothing and the flags would report harmless text. An
  // empty source must stop here too, since it would equal the empty substrings that the string
  // search compares.
  if (options.source_schema.empty() || options.source_schema == options.target_schema) {
    return found;
  }
  Walker(options, s, found, charset).walk(from);
  return found;
}

std::optional<std::string> check_foreign_key_schemas(const PolicyOptions& options,
                                                     const Statement& s, size_t from,
                                                     std::string_view table,
                                                     std::vector<TextEdit>& edits) {
  for (size_t k = from; k < s.size(); ++k) {
    // After a dot, REFERENCES is a column's name and not the keyword.
    if (!keyword_is(s, k, "REFERENCES") || (k > 0 && s.is_operator(k - 1, "."))) continue;
    auto referenced = parse_object_name(s, k + 1);
    // An unqualified name or the exact target needs no edit. This comes before the source test, so
    // a reference already spelled as the target is left alone.
    if (!referenced || !referenced->schema || *referenced->schema == options.target_schema) {
      continue;
    }
    if (!options.source_schema.empty() && equals_source_schema(options, *referenced->schema)) {
      // With a schema present, token k + 1 is the schema itself, so only that token is replaced.
      edits.push_back(TextEdit{s.tokens[k + 1].start, s.tokens[k + 1].end,
                               quote_identifier(options.target_schema)});
      continue;
    }
    // The first foreign schema ends the scan. Edits appended for earlier keys remain in the
    // caller's vector although the table is refused.
    return fmt::format("foreign key of table `{}` references schema `{}`, outside the destination",
                       table, *referenced->schema);
  }
  return std::nullopt;
}

}  // namespace tarnwell::sql_guard
