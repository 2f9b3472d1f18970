/*
 * Asks a MySQL or MariaDB session what it is, what it holds and what the account may do there, and
 * turns the answers into decisions about a copy's destination. The functions that take a session
 * run the queries; the rest work on the results, apart from verify_locality, which also looks at
 * this machine's sockets, ports and host name. query_server_info comes first, since its flavour
 * and version steer how grants are read and ranked. Grant lines and probe answers then meet in
 * analyze_privileges, and its report joins the locality report and the inventory in
 * decide_destination_mode. Nothing is kept between calls.
 */
#include "services/mysql/mysql_inspector.h"

#include "models/database_name.h"
#include "platform/process_table.h"
#include "util/format.h"
#include "util/host.h"
#include "util/unicode.h"
#include "util/utf8.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <limits>
#include <map>
#include <tuple>

namespace tarnwell {

namespace {

// What ALL PRIVILEGES is expanded to when a grant line is read. The spelling must stay in upper
// case with single spaces, because parse_grant_line builds its pieces that way and the two are
// compared as plain strings.
constexpr std::array<std::string_view, 18> kAllPrivileges = {
    "SELECT",        "INSERT",     "UPDATE",      "DELETE",    "CREATE",
    "DROP",          "REFERENCES", "INDEX",       "ALTER",     "CREATE TEMPORARY TABLES",
    "LOCK TABLES",   "EXECUTE",    "CREATE VIEW", "SHOW VIEW", "CREATE ROUTINE",
    "ALTER ROUTINE", "EVENT",      "TRIGGER"};

// Compared with names already folded to lower case, so an entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 5> kServerProcessNames = {"mysqld", "mariadbd", "mysqld.exe",
                                                                 "mariadbd.exe", "mysqld-nt.exe"};

// A column that is missing, null or not valid UTF-8 reads as absent, so callers can pass the text
// on to messages without checking it again.
std::optional<std::string> text_column(const SqlRow& row, std::size_t index) {
  if (index >= row.size() || !row[index] || !is_valid_utf8(*row[index])) return std::nullopt;
  return row[index];
}

// Absent for a missing or null column and for text that parse_unsigned does not accept.
std::optional<std::uint64_t> number_column(const SqlRow& row, std::size_t index) {
  if (index >= row.size() || !row[index]) return std::nullopt;
  return parse_unsigned(*row[index]);
}

// For sums and sizes where null means nothing to count: a view, for one, has a null DATA_LENGTH.
std::uint64_t number_or_zero(const SqlValue& value) {
  return value ? parse_unsigned(*value).value_or(0) : 0;
}

bool contains_mariadb(std::string_view text) {
  return unicode_lower(text).find("mariadb") != std::string::npos;
}

// Ignoring case as a server that folds names does: every letter, not only A to Z (`café` and
// `CAFÉ` are one database there).
bool schema_matches(const SqlValue& value, std::string_view schema, bool ignore_case) {
  // A null schema name matches nothing, not even an empty schema argument.
  if (!value) return false;
  return ignore_case ? unicode_lower(*value) == unicode_lower(schema) : *value == schema;
}

// std::unique drops only equal neighbours, so the sort has to come first.
void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// Touches a to z alone and leaves other bytes as they are, so multi-byte names pass through
// unharmed and the result does not depend on the locale.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A grant's database part read as the server reads it, byte by byte: % any run, _ one byte (so
// one character of a multi-byte name does not match a single _), \ makes the next byte literal.
bool grant_pattern_matches(std::string_view pattern, std::string_view name) {
  // p and n walk the pattern and the name. star_p remembers the last % seen and star_n the place
  // in the name where its run currently ends, so a later mismatch can return there. One remembered
  // % is enough: whatever an earlier one could take, the later one can take as well.
  std::size_t p = 0, n = 0;
  std::size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      // The % first stands for an empty run; it grows only when what follows fails to match.
      star_p = p++;
      star_n = n;
      continue;
    }
    if (p < pattern.size()) {
      char expected = pattern[p];
      std::size_t width = 1;
      bool any = expected == '_';
      // An escaped byte is two bytes of pattern for one of the name. With `shop\_%` and `shop_eu`,
      // the pair `\_` matches the underscore alone, so `shopXeu` is refused. A backslash at the
      // very end of the pattern has nothing to escape and stands for itself.
      if (expected == '\\' && p + 1 < pattern.size()) {
        expected = pattern[p + 1];
        width = 2;
        any = false;
      }
      if (any || expected == name[n]) {
        p += width;
        ++n;
        continue;
      }
    }
    // On a mismatch the last % swallows one more byte and matching resumes just behind it. Without
    // a % to fall back on, the name cannot match.
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    n = ++star_n;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  // The name is used up here, so any pattern left after the trailing % signs would need bytes that
  // do not exist.
  return p == pattern.size();
}

// How many names a database pattern may match, as MariaDB ranks its database grants (lower is
// more specific; a name without wildcards ranks 0). Its counts are of bytes, and its arithmetic
// is kept: 64 less a count larger than 64 wraps around as an unsigned 32-bit number.
std::uint64_t pattern_generality(std::string_view pattern) {
  // literal counts the bytes that stand for themselves, one the single-byte wildcards, runs the %
  // groups, and prefix the literal bytes ahead of the first wildcard. A pattern without wildcards
  // leaves the last three at 0, and so ranks 0.
  std::uint32_t literal = 0, one = 0, runs = 0, prefix = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '%' || c == '_') {
      // Taken once, at the first wildcard, while both counters are still 0; later wildcards must
      // not move it.
      if (runs == 0 && one == 0) prefix = literal;
      if (c == '_') {
        ++one;
        continue;
      }
      // Neighbouring % signs match no more than a single one does, so they count as one run.
      ++runs;
      while (i + 1 < pattern.size() && pattern[i + 1] == '%') ++i;
      continue;
    }
    // An escaped wildcard is one literal byte: `shop\_eu` counts 7 literals and no wildcard, and
    // ranks 0 like a plain name.
    if (c == '\\' && i + 1 < pattern.size()) ++i;
    ++literal;
  }
  // Both counts are capped at 31 so that they fit their field of 32 values below and cannot spill
  // into the next one.
  runs = std::min<std::uint32_t>(runs, 31);
  one = std::min<std::uint32_t>(one, 31);
  constexpr std::uint32_t kMaxLength = 64;
  const std::uint64_t rest = runs ? static_cast<std::uint32_t>(kMaxLength - literal - one) : 0;
  // The rank packs several counts into one number: the factor 65 leaves room for 0 to 64, and 32
  // for 0 to 31. Comparing two ranks therefore compares the most significant count first.
  constexpr std::uint64_t d = kMaxLength + 1, d1 = 32;
  // The larger of rest and one leads, and a % that leads weighs more than the same number of
  // underscores. `shop_` has one = 1 and rest = 0, which gives 270404; `shop%` has rest = 60 and
  // gives 16361284; `%` has rest = 64 and gives 17442880. The lowest wins, so `shop_` goes before
  // `shop%`, and that before `%`.
  if (rest > one) return (((rest * 2 + 1) * d + runs) * d1 + one) * d + prefix;
  return ((std::uint64_t{one} * 2 * d + rest) * d1 + runs) * d + prefix;
}

// One piece of a SHOW GRANTS line: a word, a quoted name (backticks, or double quotes under
// ANSI_QUOTES), a single-quoted text or one other character.
struct GrantToken {
  // The kind keeps a quoted name apart from a keyword: a database called `TABLE` in backticks is a
  // name, so it is never taken for the word TABLE.
  enum class Kind { word, name, text, symbol };
  Kind kind;
  std::string value;  // without its quotes, doubled quotes and escapes undone
};

// Bytes from 0x80 up are parts of multi-byte characters and count as word bytes, so an unquoted
// name with such letters stays in one piece. The cast matters: isalnum is undefined for a negative
// char.
bool is_word_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return std::isalnum(byte) != 0 || c == '_' || c == '$' || byte >= 0x80;
}

// Nothing for a line with a quote left open.
std::optional<std::vector<GrantToken>> tokenize_grant(std::string_view line) {
  std::vector<GrantToken> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (c == '`' || c == '"' || c == '\'') {
      std::string value;
      bool closed = false;
      for (++i; i < line.size() && !closed; ++i) {
        // A backslash escapes the next byte in single-quoted text only. In a quoted name it is
        // kept, which is what lets the `\_` of a database pattern reach grant_pattern_matches
        // intact.
        if (c == '\'' && line[i] == '\\' && i + 1 < line.size()) {
          value += line[++i];
        } else if (line[i] != c) {
          // A quote of another sort inside the quotes is an ordinary byte.
          value += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == c) {
          // A doubled quote stands for one: the name written `a``b` is read as a`b, and the quotes
          // stay open.
          value += line[++i];
        } else {
          // Ends the loop, whose own increment then steps past the closing quote, so i already
          // stands on the byte after it.
          closed = true;
        }
      }
      if (!closed) return std::nullopt;
      tokens.push_back({c == '\'' ? GrantToken::Kind::text : GrantToken::Kind::name, value});
    } else if (is_word_byte(c)) {
      const std::size_t first = i;
      while (i < line.size() && is_word_byte(line[i])) ++i;
      tokens.push_back({GrantToken::Kind::word, std::string(line.substr(first, i - first))});
    } else {
      tokens.push_back({GrantToken::Kind::symbol, std::string(1, c)});
      ++i;
    }
  }
  return tokens;
}

// A cursor over the tokens of one line. It keeps a reference, so the token vector must outlive it;
// the parser holds both in the same scope.
class GrantTokens {
 public:
  explicit GrantTokens(const std::vector<GrantToken>& tokens) : tokens_(tokens) {}
  const GrantToken* peek() const { return at_ < tokens_.size() ? &tokens_[at_] : nullptr; }
  // An empty text asks for the kind alone, whatever the value. Otherwise the comparison ignores
  // ASCII case. At the end of the line it is false for everything.
  bool is(GrantToken::Kind kind, std::string_view text = {}) const {
    const GrantToken* token = peek();
    return token && token->kind == kind && (text.empty() || ascii_iequals(token->value, text));
  }
  // Moves on only when the token matches, so a caller can try one alternative after another, or
  // ignore the result for an optional word.
  bool take(GrantToken::Kind kind, std::string_view text) {
    if (!is(kind, text)) return false;
    ++at_;
    return true;
  }
  // A name as written, quoted or bare.
  std::optional<std::string> take_name() {
    if (!is(GrantToken::Kind::name) && !is(GrantToken::Kind::word)) return std::nullopt;
    return tokens_[at_++].value;
  }
  // Does not check for the end; call it only after is() or peek() has shown that a token is there.
  void skip() { ++at_; }

 private:
  const std::vector<GrantToken>& tokens_;
  std::size_t at_ = 0;
};

// For a database-level grant, database is a pattern with its escapes still in it. For a table or
// routine grant it is the exact name.
struct GrantObject {
  std::string database;  // empty with global set
  bool global = false;
  bool table_level = false;
};

// A grant line's privilege pieces (upper case; a column privilege as "{} (column)"), its object
// and whether it is given to a role (a grantee without a host) or to PUBLIC (every account).
struct GrantLine {
  std::vector<std::string> pieces;
  GrantObject object;
  bool to_role = false;
  bool to_public = false;
};

// Nothing for a line that grants no privileges on an object (a role, a proxy) or that cannot
// be read whole.
std::optional<GrantLine> parse_grant_line(std::string_view text) {
  using Kind = GrantToken::Kind;
  // The keyword and its blank are 6 bytes, and parsing starts behind them. A line such as ``GRANT
  // SELECT, INSERT (`a`) ON `shop`.* TO `app`@`%` `` gives the pieces SELECT and INSERT (column),
  // the database shop, and neither to_role nor to_public.
  if (text.substr(0, 6) != "GRANT ") return std::nullopt;
  auto tokens = tokenize_grant(text.substr(6));
  if (!tokens) return std::nullopt;
  GrantTokens at(*tokens);
  GrantLine grant;
  // One round for each comma-separated privilege. Words are joined with single blanks until
  // something other than a word, or ON, is reached, so CREATE TEMPORARY TABLES becomes one piece.
  do {
    std::string piece;
    while (at.is(Kind::word) && !at.is(Kind::word, "ON")) {
      if (!piece.empty()) piece += ' ';
      piece += ascii_upper(at.peek()->value);
      at.skip();
    }
    // A line granting a quoted role ends here, since its first token is a name and not a word.
    // With an unquoted role, the words run on to the end of the line and the missing ON refuses it
    // below.
    if (piece.empty()) return std::nullopt;
    // The column names are checked for form and dropped. The suffix keeps a column privilege from
    // being equal to the full one, so INSERT (column) never satisfies a need for INSERT.
    if (at.take(Kind::symbol, "(")) {
      do {
        if (!at.take_name()) return std::nullopt;
      } while (at.take(Kind::symbol, ","));
      if (!at.take(Kind::symbol, ")")) return std::nullopt;
      piece += " (column)";
    }
    grant.pieces.push_back(std::move(piece));
  } while (at.take(Kind::symbol, ","));
  if (!at.take(Kind::word, "ON")) return std::nullopt;
  // The object type is optional, and these words are taken only when bare, so a quoted database of
  // the same name is left for take_name.
  for (std::string_view kind : {"TABLE", "FUNCTION", "PROCEDURE"}) at.take(Kind::word, kind);
  if (at.take(Kind::word, "PACKAGE")) at.take(Kind::word, "BODY");
  if (at.take(Kind::symbol, "*")) {
    grant.object.global = true;
  } else if (auto database = at.take_name()) {
    grant.object.database = std::move(*database);
  } else {
    return std::nullopt;
  }
  // A proxy grant names an account here instead of an object, so it has no dot and is refused at
  // this point, if not already at the name.
  if (!at.take(Kind::symbol, ".")) return std::nullopt;
  if (!at.take(Kind::symbol, "*")) {
    // The name of the table or routine is not kept: callers need to know only that the grant is
    // narrower than the database.
    if (!at.take_name()) return std::nullopt;
    grant.object.table_level = true;
  }
  if (!at.take(Kind::word, "TO")) return std::nullopt;
  // PUBLIC is written bare; a role cannot be named so.
  grant.to_public = at.is(Kind::word, "PUBLIC");
  // The empty text accepts any single-quoted grantee, including the empty user name of an
  // anonymous account.
  if (!at.take_name() && !at.take(Kind::text, "")) return std::nullopt;
  // An account is written with a host, so a grantee without an @ is a role, unless it is PUBLIC.
  // Whatever follows, such as WITH GRANT OPTION, is left unread.
  grant.to_role = !at.take(Kind::symbol, "@") && !grant.to_public;
  return grant;
}

// A database-level grant of one grantee, in the order of the grant lines.
struct DatabaseGrant {
  // Patterns are unique within a list, because analyze_privileges merges lines that share one.
  // applied_privileges relies on that when it compares entries.
  std::string pattern;
  std::vector<std::string> privileges;
};

// Keeps the first position of each item and appends new ones in the order they come.
void add_unique(std::vector<std::string>& list, const std::vector<std::string>& more) {
  for (const auto& item : more) {
    if (!contains(list, item)) list.push_back(item);
  }
}

// The privileges a server gives on the database through one grantee's database-level grants:
// those of the one grant it applies. MariaDB applies the most specific pattern (ranked); among
// equally specific ones it takes the first in an order of its own, which it sorts anew whenever
// any grant on the server changes and SHOW GRANTS does not show, so only what every one of them
// gives counts. Unranked, every match may be the one.
std::vector<std::string> applied_privileges(const std::vector<DatabaseGrant>& grants,
                                            std::string_view database, bool ranked) {
  std::vector<const DatabaseGrant*> candidates;
  // Starts at the largest possible value, so the first matching grant always becomes a candidate.
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  for (const auto& grant : grants) {
    if (!grant_pattern_matches(grant.pattern, database)) continue;
    if (ranked) {
      const std::uint64_t rank = pattern_generality(grant.pattern);
      // A broader pattern is dropped, a more specific one throws out what was collected so far,
      // and an equal one joins it. For the database `shop1`, a grant on `shop%` replaces one on
      // `%` in whichever order they arrive.
      if (rank > best) continue;
      if (rank < best) candidates.clear();
      best = rank;
    }
    candidates.push_back(&grant);
  }
  if (candidates.empty()) return {};
  // Starts from the first candidate's privileges and strikes out what another candidate lacks.
  // With SELECT and INSERT in one and SELECT in the other, SELECT remains; with a single candidate
  // nothing is struck out.
  std::vector<std::string> privileges = candidates.front()->privileges;
  for (const DatabaseGrant* other : candidates) {
    std::erase_if(privileges, [&](const auto& p) { return !contains(other->privileges, p); });
  }
  return privileges;
}

// A host name without a dot is taken whole, since substr accepts npos as its length.
std::string first_label_lower(std::string_view host) {
  return unicode_lower(host.substr(0, host.find('.')));
}

}  // namespace

// Gives major * 10000 + minor * 100 + patch from the leading digits and dots: `10.11.6-MariaDB`
// becomes 101106 and `8.0.36` becomes 80036. Missing parts count as 0, so `10.11` is 101100, and
// text that does not start with a number gives 0.
std::uint32_t parse_version_number(std::string_view version) {
  auto end = version.find_first_not_of("0123456789.");
  std::string_view prefix = version.substr(0, end);
  std::array<std::uint32_t, 3> parts{0, 0, 0};
  for (std::size_t index = 0; index < parts.size() && !prefix.empty(); ++index) {
    auto dot = prefix.find('.');
    std::string_view piece = prefix.substr(0, dot);
    auto value = parse_unsigned(piece);
    // A part that is empty or too large for 32 bits stays 0, and the parts after it are still
    // read.
    if (value && *value <= std::numeric_limits<std::uint32_t>::max()) {
      parts[index] = static_cast<std::uint32_t>(*value);
    }
    if (dot == std::string_view::npos) break;
    prefix.remove_prefix(dot + 1);
  }
  return parts[0] * 10000u + parts[1] * 100u + parts[2];
}

// Fails only when the main query fails or returns no row. A single unreadable column leaves its
// field absent or empty instead.
Result<ServerInfo> query_server_info(MysqlSession& session) {
  TW_TRY(auto rows,
         session.query("SELECT @@version, @@version_comment, @@hostname, @@port, @@datadir, "
                       "@@socket, CURRENT_USER(), @@lower_case_table_names, @@event_scheduler"));
  if (rows.empty()) {
    return app_error_from_str(ErrorKind::internal, "Server returned no version information");
  }
  const SqlRow& row = rows.front();
  ServerInfo info;
  info.version = text_column(row, 0).value_or("");
  auto comment = text_column(row, 1);
  info.hostname = text_column(row, 2);
  if (auto port = number_column(row, 3)) info.port = static_cast<std::uint16_t>(*port);
  info.datadir = text_column(row, 4);
  info.socket = text_column(row, 5);
  info.current_user = text_column(row, 6).value_or("");
  if (auto lower = number_column(row, 7)) {
    info.lower_case_table_names = static_cast<std::uint32_t>(*lower);
  }
  info.event_scheduler = text_column(row, 8);
  // Either text is enough, because a build may name MariaDB in the version comment and not in the
  // version itself.
  bool mariadb = contains_mariadb(info.version) || (comment && contains_mariadb(*comment));
  info.flavor = mariadb ? ServerFlavor::mariadb : ServerFlavor::mysql;
  if (!mariadb) {
    // Some accounts may not read it; the UUID then only adds no detail.
    auto uuid = session.query("SELECT @@server_uuid");
    if (uuid.ok() && !uuid->empty()) info.server_uuid = text_column(uuid->front(), 0);
  }
  info.version_number = parse_version_number(info.version);
  return info;
}

// Only a failed SHOW DATABASES is an error. If the statistics cannot be read, the databases are
// still listed, with zero counts and sizes.
Result<std::vector<DatabaseSummary>> list_server_databases(MysqlSession& session) {
  TW_TRY(auto names, session.query("SHOW DATABASES"));
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> stats;
  // Tables as the inspection counts them: views and sequences are not among them.
  auto stat_rows = session.query(
      "SELECT TABLE_SCHEMA, SUM(TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED')), "
      "SUM(COALESCE(DATA_LENGTH,0) + COALESCE(INDEX_LENGTH,0)) "
      "FROM information_schema.TABLES GROUP BY TABLE_SCHEMA");
  if (stat_rows.ok()) {
    for (const auto& row : *stat_rows) {
      if (row.size() < 3 || !row[0]) continue;
      stats.emplace_back(*row[0], std::make_pair(number_or_zero(row[1]), number_or_zero(row[2])));
    }
  }
  std::vector<DatabaseSummary> list;
  for (const auto& row : names) {
    if (row.empty() || !row[0]) continue;
    const std::string& name = *row[0];
    if (is_system_schema(name)) continue;
    // The zeros stand for a database without a row in the statistics, such as one with no tables.
    DatabaseSummary summary{name, 0, 0};
    for (const auto& [schema, counts] : stats) {
      if (schema == name) {
        summary.table_count = counts.first;
        summary.size_bytes = counts.second;
        break;
      }
    }
    list.push_back(std::move(summary));
  }
  // Names the collation counts equal (`Shop` and `shop` on a server that keeps case) go by
  // their bytes, so the list stands in one order whatever order the server answered in.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    int order = compare_names(a.name, b.name);
    return order != 0 ? order < 0 : a.name < b.name;
  });
  return list;
}

// Tells three outcomes apart: an error when the query fails, an empty optional when the schema
// does not exist, and otherwise its stored name with its defaults. The returned name is the
// server's spelling, which may differ in case from the one asked for.
Result<std::optional<SchemaDefaults>> query_schema_charset(MysqlSession& session,
                                                           std::string_view schema,
                                                           bool case_insensitive) {
  constexpr std::string_view kSchemata =
      "SELECT SCHEMA_NAME, DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME "
      "FROM information_schema.SCHEMATA";
  // A server with case-sensitive names also compares them case-sensitively in the catalogue,
  // so a lookup that ignores case reads every schema and compares here.
  auto rows = case_insensitive
                  ? session.query_prepared(kSchemata, {})
                  : session.query_prepared(std::string(kSchemata) + " WHERE SCHEMA_NAME = ?",
                                           {std::string(schema)});
  if (!rows) return std::move(rows).error();
  // Points into rows, which lives until the result has been copied out.
  const SqlRow* found = nullptr;
  for (const auto& row : *rows) {
    // The name is compared here even after a WHERE, so a row that the catalogue's collation counts
    // as equal but whose bytes differ is dropped.
    if (row.size() < 3 || !schema_matches(row[0], schema, case_insensitive)) continue;
    // The exact name wins over a twin that differs only in letter case.
    if (*row[0] == schema) {
      found = &row;
      break;
    }
    // Remembers the first match that differs in case and keeps looking, because the exact name may
    // still follow. With `SHOP` and `shop` present and `shop` asked for, the second is returned.
    if (!found) found = &row;
  }
  if (!found) return std::optional<SchemaDefaults>{};
  const SqlRow& row = *found;
  return std::optional<SchemaDefaults>(
      SchemaDefaults{*row[0], row[1].value_or(""), row[2].value_or("")});
}

// thorough does two things: it compares schema names without regard to case and it adds what SHOW
// FULL TABLES lists. A failed catalogue query fails the whole inventory, so that a partial one is
// not mistaken for a database with fewer objects.
Result<ObjectInventory> list_schema_objects(MysqlSession& session, std::string_view schema,
                                            bool thorough) {
  ObjectInventory inventory;
  // The same single parameter serves the four catalogue queries below.
  const std::vector<SqlParam> params{std::string(schema)};
  // Each catalogue row is (schema, name[, type]); list_for picks the list by the type.
  auto collect = [&](std::string_view sql, auto&& list_for) -> Status {
    TW_TRY(auto rows, session.query_prepared(sql, params));
    for (const auto& row : rows) {
      // Rows without a name are skipped, and the schema is checked again on this side, by bytes
      // unless thorough is set.
      if (row.size() < 2 || !row[1] || !schema_matches(row[0], schema, thorough)) continue;
      std::string_view type = row.size() > 2 && row[2] ? std::string_view(*row[2]) : "";
      list_for(type).push_back(*row[1]);
    }
    return ok_status();
  };
  TW_CHECK(
      collect("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES "
              "WHERE TABLE_SCHEMA = ?",
              [&](std::string_view type) -> std::vector<std::string>& {
                // A type that is neither of the two view types goes to the tables, so an
                // unfamiliar one is kept and not lost.
                bool view = ascii_iequals(type, "VIEW") || ascii_iequals(type, "SYSTEM VIEW");
                return view ? inventory.views : inventory.tables;
              }));
  TW_CHECK(
      collect("SELECT ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_TYPE FROM "
              "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ?",
              [&](std::string_view type) -> std::vector<std::string>& {
                // Whatever is not a function is listed with the procedures, and so are MariaDB's
                // packages.
                return ascii_iequals(type, "FUNCTION") ? inventory.functions : inventory.procedures;
              }));
  TW_CHECK(
      collect("SELECT TRIGGER_SCHEMA, TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
              "TRIGGER_SCHEMA = ?",
              [&](std::string_view) -> std::vector<std::string>& { return inventory.triggers; }));
  TW_CHECK(
      collect("SELECT EVENT_SCHEMA, EVENT_NAME FROM information_schema.EVENTS WHERE "
              "EVENT_SCHEMA = ?",
              [&](std::string_view) -> std::vector<std::string>& { return inventory.events; }));
  if (thorough) {
    // The catalogue can hide tables the server still lists; those count too.
    auto full = session.query("SHOW FULL TABLES FROM " + quote_identifier(schema));
    // This listing is an addition, so its failure is ignored and the catalogue's answer stands.
    if (full.ok()) {
      for (const auto& row : *full) {
        // The columns differ from the catalogue rows above: the name comes first here, then the
        // type.
        if (row.size() < 2 || !row[0]) continue;
        bool view = row[1] && ascii_iequals(*row[1], "VIEW");
        auto& list = view ? inventory.views : inventory.tables;
        // Tables known from the catalogue come up again here, so only new names are added.
        if (!contains(list, *row[0])) list.push_back(*row[0]);
      }
    }
  }
  for (auto* list : {&inventory.tables, &inventory.views, &inventory.procedures,
                     &inventory.functions, &inventory.triggers, &inventory.events}) {
    // Gives a fixed order and one entry for each name, whatever order the server answered in. A
    // package and its body, for example, share a name among the procedures and become one entry.
    sort_unique(*list);
  }
  return inventory;
}

// Covers ordinary and system-versioned tables only. The engine may be null and is passed on as
// such, while null numbers become 0. The row count is the catalogue's figure, which for InnoDB is
// an estimate.
Result<std::vector<TableStats>> query_table_stats(MysqlSession& session, std::string_view schema) {
  TW_TRY(auto rows, session.query_prepared(
                        "SELECT TABLE_NAME, ENGINE, TABLE_ROWS, DATA_LENGTH, INDEX_LENGTH, "
                        "TABLE_SCHEMA, CREATE_OPTIONS FROM information_schema.TABLES WHERE "
                        "TABLE_SCHEMA = ? AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') "
                        "ORDER BY TABLE_NAME",
                        {std::string(schema)}));
  std::vector<TableStats> stats;
  for (const auto& row : rows) {
    // The schema is the sixth column here, and it must equal the argument byte for byte.
    if (row.size() < 7 || !row[0] || !row[5] || *row[5] != schema) continue;
    stats.push_back(TableStats{*row[0], row[1], number_or_zero(row[2]), number_or_zero(row[3]),
                               number_or_zero(row[4]), row[6].value_or("")});
  }
  return stats;
}

namespace {

// Shared by the listings below. The statement must take the schema as its single parameter and
// return schema and name in that order. Here thorough only makes the schema comparison ignore
// case.
Result<std::vector<std::string>> table_names(MysqlSession& session, std::string_view sql,
                                             std::string_view schema, bool thorough) {
  TW_TRY(auto rows, session.query_prepared(sql, {std::string(schema)}));
  std::vector<std::string> names;
  for (const auto& row : rows) {
    if (row.size() < 2 || !row[1] || !schema_matches(row[0], schema, thorough)) continue;
    // Removes repeats, which a statement over columns could produce when several rows belong to
    // one table.
    if (!contains(names, *row[1])) names.push_back(*row[1]);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// MariaDB gives these tables a type of their own in the catalogue. On a server without that type
// the list is simply empty.
Result<std::vector<std::string>> list_versioned_tables(MysqlSession& session,
                                                       std::string_view schema, bool thorough) {
  return table_names(session,
                     "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE "
                     "TABLE_SCHEMA = ? AND TABLE_TYPE = 'SYSTEM VERSIONED'",
                     schema, thorough);
}

Result<std::vector<std::string>> list_sequences(MysqlSession& session, std::string_view schema) {
  return table_names(session,
                     "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE "
                     "TABLE_SCHEMA = ? AND TABLE_TYPE = 'SEQUENCE'",
                     schema, false);
}

// Lists routines, triggers and events in one vector with the SQL mode each was created under. If
// one of the three queries fails, so does the call, and no partial list is returned.
Result<std::vector<StoredProgram>> list_stored_programs(MysqlSession& session,
                                                        std::string_view schema) {
  const std::vector<SqlParam> parameter{std::string(schema)};
  std::vector<StoredProgram> programs;
  TW_TRY(auto routines,
         session.query_prepared(
             "SELECT ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_TYPE, SQL_MODE, IS_DETERMINISTIC, "
             "SQL_DATA_ACCESS FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ?",
             parameter));
  for (const auto& row : routines) {
    if (row.size() < 6 || !row[1] || !schema_matches(row[0], schema, false)) continue;
    const std::string type = ascii_upper(row[2].value_or(""));
    // A package and its body are two entries with the same name, kept apart by the kind. An
    // unknown or null type counts as a procedure.
    const char* kind = type == "FUNCTION"       ? "function"
                       : type == "PACKAGE"      ? "package"
                       : type == "PACKAGE BODY" ? "package body"
                                                : "procedure";
    programs.push_back(StoredProgram{kind, *row[1], row[3].value_or(""),
                                     row[4] && ascii_iequals(*row[4], "YES"), row[5].value_or("")});
  }
  const std::pair<const char*, const char*> others[] = {
      {"trigger",
       "SELECT TRIGGER_SCHEMA, TRIGGER_NAME, SQL_MODE FROM information_schema.TRIGGERS WHERE "
       "TRIGGER_SCHEMA = ?"},
      {"event",
       "SELECT EVENT_SCHEMA, EVENT_NAME, SQL_MODE FROM information_schema.EVENTS WHERE "
       "EVENT_SCHEMA = ?"}};
  for (const auto& [kind, sql] : others) {
    TW_TRY(auto rows, session.query_prepared(sql, parameter));
    for (const auto& row : rows) {
      if (row.size() < 3 || !row[1] || !schema_matches(row[0], schema, false)) continue;
      // Triggers and events have no determinism or data access attributes, so these fields get
      // false and an empty text.
      programs.push_back(StoredProgram{kind, *row[1], row[2].value_or(""), false, ""});
    }
  }
  // Sorts by the kind's text and then by name, so events come first and triggers last, and a
  // package stands ahead of package bodies.
  std::sort(programs.begin(), programs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.kind, a.name) < std::tie(b.kind, b.name);
  });
  return programs;
}

Result<std::vector<std::string>> list_transaction_precise_tables(MysqlSession& session,
                                                                 std::string_view schema) {
  // A row start column of a transaction-precise table holds transaction ids, not times.
  return table_names(session,
                     "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.COLUMNS WHERE "
                     "TABLE_SCHEMA = ? AND GENERATION_EXPRESSION = 'ROW START' AND DATA_TYPE = "
                     "'bigint'",
                     schema, false);
}

// Returns the lines as the server wrote them, for parse_grant_line. An empty result means the
// grants could not be read; analyze_privileges then leaves determined unset unless it was set by
// default.
std::vector<std::string> read_grant_lines(MysqlSession& session, const ServerInfo& server) {
  auto first_column = [](const std::vector<SqlRow>& rows) {
    std::vector<std::string> lines;
    for (const auto& row : rows) {
      if (!row.empty() && row[0]) lines.push_back(*row[0]);
    }
    return lines;
  };
  if (server.flavor == ServerFlavor::mysql) {
    // MySQL's plain SHOW GRANTS names the roles of an account but not what they give; the USING
    // form adds their privileges. CURRENT_ROLE() answers NONE when no role is active. If either
    // query fails, the plain form below still serves.
    auto role = session.query_value("SELECT CURRENT_ROLE()");
    if (role.ok() && *role && !(*role)->empty() && !ascii_iequals(**role, "NONE")) {
      // The server's own list of active roles, already quoted by it.
      auto rows = session.query("SHOW GRANTS FOR CURRENT_USER() USING " + **role);
      if (rows.ok()) return first_column(*rows);
    }
  }
  auto rows = session.query("SHOW GRANTS");
  if (!rows.ok()) return {};
  return first_column(*rows);
}

PrivilegeReport analyze_privileges(const std::vector<std::string>& grant_lines,
                                   const ServerInfo& server, std::string_view database,
                                   const std::vector<std::string>& required,
                                   const PrivilegeAnswers& answers) {
  // Works in four steps: sort the grant lines by scope and grantee, find what applies to the
  // database, compare that with the probe answers, and let those answers decide where they exist.
  // The required list is checked last, against the final set.
  PrivilegeReport report;
  bool table_level_seen = false;
  std::vector<std::string> global;
  // The account's own grants, those of its active role with the roles granted to that role, and
  // PUBLIC's: the server looks the database up in each apart and adds what they give.
  std::vector<DatabaseGrant> own, roles, everyone;
  for (const auto& line : grant_lines) {
    auto grant = parse_grant_line(line);
    if (!grant) continue;
    // One readable line is enough. Lines that were skipped, such as role memberships, do not set
    // it.
    report.determined = true;
    const GrantObject& object = grant->object;
    if (object.table_level) {
      // Table and routine grants name their database exactly, never as a pattern.
      if (object.database == database) table_level_seen = true;
      continue;
    }
    std::vector<std::string> privileges;
    for (const auto& piece : grant->pieces) {
      if (piece == "ALL" || piece == "ALL PRIVILEGES") {
        add_unique(privileges, {kAllPrivileges.begin(), kAllPrivileges.end()});
      } else if (piece != "USAGE") {
        add_unique(privileges, {piece});
      }
    }
    // Global privileges hold whatever database grant applies, so they skip the pattern choice.
    if (object.global) {
      add_unique(global, privileges);
      continue;
    }
    // A grant with nothing but GRANT OPTION still shadows the broader patterns behind it.
    auto& grants = grant->to_public ? everyone : grant->to_role ? roles : own;
    // Lines with the same pattern are merged before one is chosen. If one role gives SELECT and
    // another INSERT on the same pattern, the result is both; kept as two tied entries,
    // applied_privileges would reduce them to nothing.
    auto same = std::find_if(grants.begin(), grants.end(),
                             [&](const auto& g) { return g.pattern == object.database; });
    if (same != grants.end()) {
      add_unique(same->privileges, privileges);
    } else {
      grants.push_back({object.database, std::move(privileges)});
    }
  }
  // MariaDB's choice is its own ranking of patterns; MySQL's is not checked here against a
  // server, so there only what every matching grant gives is counted.
  const bool mariadb = server.flavor == ServerFlavor::mariadb;
  // readable gathers the global, role and PUBLIC privileges. The account's own database grants are
  // kept apart until the answers show whether they are the ones in use.
  std::vector<std::string> readable = std::move(global);
  add_unique(readable, applied_privileges(roles, database, mariadb));
  add_unique(readable, applied_privileges(everyone, database, mariadb));
  const auto own_privileges = applied_privileges(own, database, mariadb);
  // Among tied grants the server may apply any one: what one of them gives is no sign of a
  // grant the account cannot read.
  std::vector<std::string> own_possible;
  for (const auto& grant : own) {
    // The union of what any matching grant of the account gives, as opposed to own_privileges,
    // which is what the applied one is certain to give.
    if (grant_pattern_matches(grant.pattern, database)) add_unique(own_possible, grant.privileges);
  }
  bool unreadable = false;
  for (const auto& [privilege, given] : answers) {
    // The answers contradict the grants in two ways: the server allows something no readable grant
    // could give, or it refuses something the readable grants surely give. If the account's own
    // grant on `shop` gives INSERT and the INSERT probe is denied, some other entry must be in
    // use.
    const bool readable_given = contains(readable, privilege);
    if (given ? !readable_given && !contains(own_possible, privilege)
              : readable_given || contains(own_privileges, privilege)) {
      unreadable = true;
    }
  }
  report.effective = std::move(readable);
  if (unreadable) {
    report.notes.push_back(
        "The server applies a database-level grant to this database that this account cannot "
        "read (another account's, such as an anonymous one's): the privileges are those the "
        "server showed it gives, and the account's own database-level grants are not counted for "
        "DROP, REFERENCES, SHOW VIEW and CREATE ROUTINE, which it could not be asked about.");
  } else {
    // Nothing contradicts the account's own grants, so they count in full.
    add_unique(report.effective, own_privileges);
  }
  // A probe's answer outweighs what was worked out from the grants, in both directions. Privileges
  // without an answer keep the worked-out result.
  for (const auto& [privilege, given] : answers) {
    if (given) {
      add_unique(report.effective, {privilege});
    } else {
      std::erase(report.effective, privilege);
    }
  }
  // Any privilege on the whole database or server is taken as enough to see the objects.
  // decide_destination_mode needs this before it believes that a database is empty.
  report.schema_level_visibility = !report.effective.empty();
  report.can_create_database = contains(report.effective, "CREATE");
  if (table_level_seen && !report.schema_level_visibility) {
    report.notes.push_back(
        "The account only has table-level privileges on this database, so some objects may be "
        "invisible.");
  }
  // missing keeps the order of required, while effective is sorted for a stable result.
  for (const auto& privilege : required) {
    if (!contains(report.effective, privilege)) report.missing.push_back(privilege);
  }
  std::sort(report.effective.begin(), report.effective.end());
  return report;
}

namespace {

// One statement that shows by how it fails whether the account holds the privilege. {0} may occur
// more than once in it and is replaced with the same quoted name each time.
struct PrivilegeProbe {
  std::string_view privilege;
  std::string_view sql;  // {0}: the probe's name in the database
};

// Each is checked for its privilege before it fails; none can succeed but the SELECT, which
// reads nothing.
constexpr std::array<PrivilegeProbe, 8> kPrivilegeProbes = {{
    {"SELECT", "SELECT 1 FROM {0} WHERE FALSE"},
    {"INSERT", "INSERT INTO {0} (tarnwell_probe, tarnwell_probe) VALUES (1, 1)"},
    {"CREATE", "CREATE TABLE {0} (a INT, a INT)"},
    {"ALTER", "ALTER TABLE {0} ADD tarnwell_probe INT, ADD tarnwell_probe INT"},
    {"INDEX", "CREATE INDEX tarnwell_probe ON {0} (tarnwell_probe, tarnwell_probe)"},
    {"CREATE VIEW", "CREATE VIEW {0} (a, a) AS SELECT 1, 2"},
    {"TRIGGER",
     "CREATE TRIGGER {0} BEFORE INSERT ON {0} FOR EACH ROW FOLLOWS tarnwell_privilege_probe SET "
     "@tarnwell_probe = 1"},
    {"EVENT", "ALTER EVENT {0} RENAME TO {0}"},
}};

// The failures that come after the privilege check: no such database, table, column or event;
// a column named twice; a name already taken; a trigger that follows itself; an event renamed
// to its own name.
constexpr std::array<unsigned, 11> kAfterTheCheck = {1049, 1146, 1054, 1060, 1050, 1110,
                                                     1072, 1359, 4031, 1551, 1539};
// Refusals for want of a privilege. An error number in neither of the two lists answers nothing,
// and the privilege is left out of the answers.
constexpr std::array<unsigned, 3> kDenied = {1044, 1142, 1143};

}  // namespace

// Runs the probes one by one and returns only what was settled. An INSERT that fails because the
// probe table does not exist (1146) got past the privilege check and counts as given; one refused
// with 1142 counts as not given.
PrivilegeAnswers ask_privileges(MysqlSession& session, std::string_view database) {
  const std::string probe = quote_identifier(database) + ".tarnwell_privilege_probe";
  PrivilegeAnswers answers;
  for (const auto& [privilege, sql] : kPrivilegeProbes) {
    auto status = session.execute(fmt::format(fmt::runtime(sql), probe));
    if (status.ok()) {
      answers[std::string(privilege)] = true;
      continue;
    }
    // Once the connection is gone the remaining probes could not answer either. The answers
    // collected so far remain valid and are returned.
    if (status.error().kind == ErrorKind::mysql_connection) break;
    // Must be read before the next statement runs, since it belongs to the session's most recent
    // error.
    const unsigned number = session.last_error().number;
    const auto among = [number](const auto& codes) {
      return std::find(codes.begin(), codes.end(), number) != codes.end();
    };
    if (among(kAfterTheCheck)) answers[std::string(privilege)] = true;
    if (among(kDenied)) answers[std::string(privilege)] = false;
  }
  return answers;
}

// The privilege must be given in upper case, as parse_grant_line writes its pieces. Grants on a
// single database or table do not count, even when they give everything there.
bool holds_global_privilege(const std::vector<std::string>& grant_lines,
                            std::string_view privilege) {
  for (const auto& line : grant_lines) {
    auto grant = parse_grant_line(line);
    if (!grant || !grant->object.global) continue;
    for (const auto& piece : grant->pieces) {
      if (piece == privilege || piece == "ALL" || piece == "ALL PRIVILEGES") return true;
    }
  }
  return false;
}

// An empty result means that history rows may be inserted; otherwise the text says why not. The
// order matters: the version number is meaningful against 10.11 only once the server is known to
// be MariaDB.
std::optional<std::string> history_insert_refusal(
    const ServerInfo& server, const std::optional<std::string>& secure_timestamp,
    const std::vector<std::string>& grant_lines) {
  if (server.flavor == ServerFlavor::mysql) {
    return "the destination is a MySQL server, which has no system-versioned tables";
  }
  // 101100 is 10.11.0 as parse_version_number writes it; a 10.6.16 server gives 100616 and is
  // refused.
  if (server.version_number < 101100) {
    return fmt::format(
        "the destination runs MariaDB {}, and history rows can only be inserted "
        "from MariaDB 10.11 on",
        server.version);
  }
  if (!secure_timestamp) return "the destination's secure_timestamp setting could not be read";
  // Global privileges only: the server asks for them whatever the table.
  auto holds = [&](std::string_view privilege) {
    return holds_global_privilege(grant_lines, privilege);
  };
  // Row times are set as a session timestamp is, so secure_timestamp decides who may.
  const std::string_view level = *secure_timestamp;
  // With this setting anyone may set row times, so the grants are not looked at.
  if (ascii_iequals(level, "NO")) return std::nullopt;
  if (ascii_iequals(level, "SUPER")) {
    // Either privilege will do at this level, whereas REPLICATION below does not accept SUPER.
    if (holds("SUPER") || holds("BINLOG REPLAY")) return std::nullopt;
    return "the destination's secure_timestamp=SUPER lets only accounts with SUPER or BINLOG "
           "REPLAY set row times, and this account has neither";
  }
  if (ascii_iequals(level, "REPLICATION")) {
    if (holds("BINLOG REPLAY")) return std::nullopt;
    return "the destination's secure_timestamp=REPLICATION lets only accounts with BINLOG "
           "REPLAY set row times, and this account lacks it";
  }
  // Reached for YES and for any value not handled above, so an unfamiliar setting is a refusal.
  return fmt::format("the destination's secure_timestamp={} lets no account set row times",
                     *secure_timestamp);
}

// Works from the source's objects, since those are what gets created. A source with one table and
// one view needs the five basic privileges, then REFERENCES, CREATE VIEW, SHOW VIEW and DROP.
std::vector<std::string> required_privileges(const ObjectInventory& source_inventory,
                                             DestinationMode mode) {
  std::vector<std::string> required{"SELECT", "INSERT", "CREATE", "ALTER", "INDEX"};
  if (!source_inventory.tables.empty()) required.push_back("REFERENCES");
  if (!source_inventory.views.empty()) {
    required.insert(required.end(), {"CREATE VIEW", "SHOW VIEW", "DROP"});
  }
  if (!source_inventory.procedures.empty() || !source_inventory.functions.empty()) {
    required.push_back("CREATE ROUTINE");
  }
  if (!source_inventory.triggers.empty()) required.push_back("TRIGGER");
  if (!source_inventory.events.empty()) required.push_back("EVENT");
  // DROP may already be there because of the views, and a repeat would show up twice among the
  // missing privileges.
  if (mode == DestinationMode::replace_local && !contains(required, "DROP")) {
    required.push_back("DROP");
  }
  return required;
}

// A missing database is created, a filled one is replaced only when verified local, and an empty
// one is used when it is verified local or the account can see its objects. Everything else is
// blocked with the reason.
ModeDecision decide_destination_mode(bool exists, const ObjectInventory& inventory,
                                     const LocalityReport& locality,
                                     const PrivilegeReport& privileges) {
  if (!exists) return {DestinationMode::create_new, std::nullopt};
  std::uint64_t count = inventory.object_count();
  // One visible object proves that the database is not empty, so the account's visibility does not
  // matter here. The locality report alone decides between wiping and blocking.
  if (count > 0) {
    if (locality.verified_local) return {DestinationMode::replace_local, std::nullopt};
    return {DestinationMode::blocked,
            fmt::format("The remote destination database already contains {}. Remote "
                        "databases must be completely empty before import and are never wiped "
                        "or overwritten.",
                        counted(count, "object", "objects"))};
  }
  // An empty listing is weak evidence: the server leaves out objects the account has no rights on.
  // It is accepted only with a database-wide privilege or on a server shown to be on this machine.
  if (locality.verified_local || privileges.schema_level_visibility) {
    return {DestinationMode::import_into_empty, std::nullopt};
  }
  return {DestinationMode::blocked,
          "The destination database appears empty, but this account's privileges do not "
          "guarantee that every object is visible, so emptiness cannot be confirmed. Grant "
          "database-level privileges or choose a new database name."};
}

namespace {

// A process counts as a MySQL server by its name or by its executable's last component.
bool is_server_process(const SocketOwner& owner) {
  // Folded to lower case to match kServerProcessNames.
  std::string name = unicode_lower(owner.name);
  std::string executable_name;
  // Only an absolute path is taken apart, so `/usr/sbin/mysqld` gives mysqld; any other text
  // leaves the executable's name empty, and an empty name matches no known server.
  if (!owner.executable.empty() && owner.executable.front() == '/') {
    executable_name =
        unicode_lower(std::string_view(owner.executable).substr(owner.executable.rfind('/') + 1));
  }
  return std::any_of(
      kServerProcessNames.begin(), kServerProcessNames.end(),
      [&](std::string_view known) { return name == known || executable_name == known; });
}

// A socket that exists may still be a relay (ssh -L, socat) to a server on another machine.
LocalityEvidence socket_server_evidence(const std::string& socket_path, int fd) {
  constexpr std::string_view kLabel = "Socket is served by a local MySQL server process";
  // Asks about the connected descriptor and not the path, so the answer concerns the process
  // behind this very connection even if the path has since come to lead elsewhere.
  auto owner = find_socket_peer(fd);
  if (!owner.ok()) {
    return {std::string(kLabel), false,
            fmt::format("Could not determine which process serves socket {} ({}).", socket_path,
                        owner.error().message)};
  }
  if (is_server_process(*owner)) {
    return {
        std::string(kLabel), true,
        fmt::format("Socket {} is served by {} (pid {})", socket_path, owner->name, owner->pid)};
  }
  return {std::string(kLabel), false,
          fmt::format("Socket {} is served by '{}' (pid {}), not a MySQL server. It may be a "
                      "forwarded socket or a proxy.",
                      socket_path, owner->name, owner->pid)};
}

// The process that called listen() may have handed the listening socket on (an exec keeps
// the kernel's record of it, a fork shares it), so the server that answers must say itself
// that this is its socket.
LocalityEvidence own_socket_evidence(const SessionSocket& socket, const ServerInfo& server) {
  constexpr std::string_view kLabel = "Server reports the socket this connection reached";
  // Has to come before the comparison below: an unknown file must never be compared, or two
  // unknowns could pass for a match.
  if (!socket.file) {
    return {std::string(kLabel), false,
            fmt::format("The socket file this connection reached is unknown: {} could not be "
                        "opened when the connection was set up.",
                        socket.path)};
  }
  if (!server.socket) {
    return {std::string(kLabel), false,
            "The server reports no @@socket, so it cannot be shown to serve this socket."};
  }
  // Compares the files and not the texts of the paths, so a server that reports its socket by
  // another path to the same file still passes.
  if (identify_file(*server.socket) == socket.file) {
    return {std::string(kLabel), true,
            fmt::format("Server reports @@socket = {}, the socket file this connection reached",
                        *server.socket)};
  }
  return {std::string(kLabel), false,
          fmt::format("Server reports @@socket = {}, which is not the socket file this "
                      "connection reached. A relay may stand in front of another server.",
                      *server.socket)};
}

}  // namespace

// Local is verified only when the connection type, the environment label and the connection itself
// all say so. Each check leaves a line of evidence, passed or not, so the report can explain a
// refusal. The result decides whether an existing database may be replaced, so whatever cannot be
// determined counts as not local.
LocalityReport verify_locality(const ConnectionProfile& profile, const ServerInfo& server,
                               const std::optional<SessionSocket>& socket,
                               std::optional<std::uint16_t> tcp_port) {
  LocalityReport report;
  const bool local_type = profile.connection_type == ConnectionType::local;
  std::string_view type_detail = "Connection type is Local";
  if (profile.connection_type == ConnectionType::direct_tcp) {
    type_detail = "Connection type is Direct TCP";
  } else if (profile.connection_type == ConnectionType::ssh_tunnel) {
    type_detail = "Connection type is SSH tunnel (remote server forwarded through localhost)";
  }
  report.evidence.push_back(
      {"Configured as a local connection", local_type, std::string(type_detail)});
  const bool local_environment = profile.environment == Environment::local;
  report.evidence.push_back(
      {"Environment is Local", local_environment,
       fmt::format("Environment label: {}", environment_text(profile.environment))});

  // Stays false unless one of the two branches below proves it, which covers a profile that is not
  // local and a session with neither socket nor port.
  bool connection_evidence = false;
  if (local_type && socket) {
    const std::string& socket_path = socket->path;
    struct stat info {};
    // stat follows symbolic links, so a link that leads to a socket passes, while an ordinary file
    // at that path does not.
    bool is_socket = ::stat(socket_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    report.evidence.push_back({"Unix socket exists on this machine", is_socket,
                               is_socket ? fmt::format("{} is a local socket", socket_path)
                                         : fmt::format("{} was not found", socket_path)});
    if (is_socket) {
      report.evidence.push_back(socket_server_evidence(socket_path, socket->fd));
      // The second proof is sought only after the first has passed, and both must hold. back() is
      // the entry just pushed, so the order of these lines matters.
      if (report.evidence.back().ok) {
        report.evidence.push_back(own_socket_evidence(*socket, server));
        connection_evidence = report.evidence.back().ok;
      }
    }
  } else if (local_type && tcp_port) {
    // A socket takes precedence: this branch runs only when the session did not use one.
    bool loopback = is_loopback_host(profile.mysql_host);
    report.evidence.push_back({"Host is a loopback address", loopback, profile.mysql_host});
    auto owner = find_port_owner(*tcp_port);
    if (owner.ok()) {
      bool server_process = is_server_process(*owner);
      report.evidence.push_back(
          {"Port is served by a local MySQL server process", server_process,
           server_process
               ? fmt::format("Port {} is owned by {} (pid {})", *tcp_port, owner->name, owner->pid)
               : fmt::format("Port {} is owned by '{}' (pid {}), not a MySQL server. It may be a "
                             "tunnel, proxy or container port mapping.",
                             *tcp_port, owner->name, owner->pid)});
      // Exposes a forwarded port: a connection to 3307 that reaches a server reporting 3306 does
      // not pass. A server that reports no port fails as well.
      bool same_port = server.port && *server.port == *tcp_port;
      report.evidence.push_back(
          {"Server reports the same port", same_port,
           fmt::format("Connected to port {}; server reports @@port = {}", *tcp_port,
                       server.port ? std::to_string(*server.port) : std::string("unknown"))});
      // A server elsewhere can listen on the same port number; its own host name tells it.
      auto this_machine = local_hostname();
      bool same_host = this_machine && server.hostname && *this_machine == *server.hostname;
      report.evidence.push_back(
          {"Server reports this machine's host name", same_host,
           fmt::format("This machine: {}; server @@hostname: {}", this_machine.value_or("unknown"),
                       server.hostname.value_or("unknown"))});
      // All four must hold, because each one alone can also be true of a server reached through a
      // relay.
      connection_evidence = loopback && server_process && same_port && same_host;
    } else {
      report.evidence.push_back(
          {"Port is served by a local MySQL server process", false,
           fmt::format("Could not determine which process listens on port {} ({}). Configure a "
                       "Unix socket path to verify locality instead.",
                       *tcp_port, owner.error().message)});
    }
  }

  auto this_machine = local_hostname();
  // Compares only the first label and ignores case, so `db1.lan` and `db1` agree here although the
  // exact comparison for TCP would refuse them. The outcome is shown as evidence and does not
  // enter verified_local.
  bool same_host = this_machine && server.hostname &&
                   first_label_lower(*this_machine) == first_label_lower(*server.hostname);
  report.evidence.push_back(
      {"Server hostname matches this machine (informational)", same_host,
       fmt::format("This machine: {}; server @@hostname: {}", this_machine.value_or("unknown"),
                   server.hostname.value_or("unknown"))});

  report.verified_local = local_type && local_environment && connection_evidence;
  report.summary = report.verified_local
                       ? "Verified: this is a MySQL server running on this machine."
                       : "Not verified as local. The destination is treated as REMOTE: it must be "
                         "empty and will never be wiped.";
  return report;
}

// Returns nothing when the system does not give a name, and the checks above then treat the host
// as not matching.
std::optional<std::string> local_hostname() {
  long max = sysconf(_SC_HOST_NAME_MAX);
  // sysconf may return -1 when there is no fixed limit, so at least 255 is assumed. The extra byte
  // leaves room for the terminating NUL.
  std::size_t size = static_cast<std::size_t>(std::max<long>(max, 255)) + 1;
  std::string buffer(size, '\0');
  if (::gethostname(buffer.data(), size) != 0) return std::nullopt;
  // Cuts the buffer at the first NUL. A name that was truncated may come without one, and then the
  // whole buffer is kept.
  buffer.resize(buffer.find('\0') == std::string::npos ? size : buffer.find('\0'));
  return to_valid_utf8(buffer);
}

}  // namespace tarnwell
