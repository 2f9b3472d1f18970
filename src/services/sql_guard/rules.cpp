#include "services/sql_guard/rules.h"

#include "services/sql_guard/client_charsets.h"
#include "services/sql_guard/routine_body.h"
#include "services/sql_guard/scan.h"
#include "services/sql_guard/source_names.h"
#include "util/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tarnwell::sql_guard {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool keyword_in(const Statement& s, size_t i, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (keyword_is(s, i, word)) return true;
  }
  return false;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The value of a quoted string literal as the server reads it.
std::string unquote_string(std::string_view token, bool escapes) {
  const char quote = token.front();
  std::string out;
  for (size_t i = 1; i + 1 < token.size(); ++i) {
    char c = token[i];
    if (c == quote) {
      out.push_back(quote);
      ++i;
    } else if (c == '\\' && escapes && i + 2 < token.size()) {
      char d = token[++i];
      switch (d) {
        case '0':
          out.push_back('\0');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'Z':
          out.push_back('\x1a');
          break;
        case '%':
        case '_':
          out.push_back('\\');
          out.push_back(d);
          break;
        default:
          out.push_back(d);
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A string literal with a B, N or X prefix is not plain text.
bool prefixed_string(const Statement& s, size_t i) {
  return s.is(i, TokenKind::String) && s.token_text(i).front() != '\'' &&
         s.token_text(i).front() != '"';
}

// Character sets in which the byte 0x5C is always a backslash, so that our reading of
// backslash escapes matches the server's.
bool safe_client_charset(std::string_view name) {
  static constexpr std::array<std::string_view, 29> kSafe = {
      "utf8mb4", "utf8mb3",  "utf8",     "latin1", "latin2", "latin5", "latin7",  "ascii",
      "binary",  "armscii8", "cp1250",   "cp1251", "cp1256", "cp1257", "cp850",   "cp852",
      "cp866",   "dec8",     "geostd8",  "greek",  "hebrew", "hp8",    "keybcs2", "koi8r",
      "koi8u",   "macce",    "macroman", "swe7",   "tis620"};
  return one_of(lower(name), kSafe);
}

// Whether a user variable holds a copy of one session value: the statement's own earlier
// assignments count first, as they do on the server.
bool holds_copy(const std::vector<std::pair<std::string, bool>>& copies,
                const std::set<std::string>& holders, const std::string& var) {
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
    if (it->first == var) return it->second;
  }
  return holders.count(var) != 0;
}

// What a user variable holds: its latest assignment in the statement (earlier ones already count,
// as they do on the server), else what an earlier statement saved in it.
std::optional<std::string> held_value(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& assigned,
    const std::map<std::string, std::string>& saved, const std::string& var) {
  for (auto it = assigned.rbegin(); it != assigned.rend(); ++it) {
    if (it->first == var) return it->second;
  }
  auto it = saved.find(var);
  if (it == saved.end()) return std::nullopt;
  return it->second;
}

// Which user variables now hold a copy of one session value, in assignment order.
void note_copies(const std::vector<std::pair<std::string, bool>>& copies,
                 std::set<std::string>& holders) {
  for (const auto& [var, copy] : copies) {
    if (copy) {
      holders.insert(var);
    } else {
      holders.erase(var);
    }
  }
}

// The name a session variable token stands for, or a refusal.
struct SysVarName {
  std::string name;
  bool global = false;
};
SysVarName sys_var_name(std::string_view token) {
  std::string name = lower(token.substr(2));
  if (starts_with(name, "global.") || starts_with(name, "persist.") ||
      starts_with(name, "persist_only.")) {
    return {name, true};
  }
  if (starts_with(name, "session.")) {
    name.erase(0, 8);
  } else if (starts_with(name, "local.")) {
    name.erase(0, 6);
  }
  return {name, false};
}

std::optional<ObjectKind> object_kind_of(std::string_view keyword) {
  static constexpr std::array<std::pair<std::string_view, ObjectKind>, 6> kKinds = {{
      {"TABLE", ObjectKind::table},
      {"VIEW", ObjectKind::view},
      {"PROCEDURE", ObjectKind::procedure},
      {"FUNCTION", ObjectKind::function},
      {"TRIGGER", ObjectKind::trigger},
      {"EVENT", ObjectKind::event},
  }};
  for (const auto& [word, kind] : kKinds) {
    if (word == keyword) return kind;
  }
  return std::nullopt;
}

std::string user_var_name(std::string_view token) {
  std::string_view name = token.substr(1);
  if (name.size() >= 2 && (name.front() == '\'' || name.front() == '"' || name.front() == '`')) {
    name = name.substr(1, name.size() - 2);
  }
  return lower(name);
}

}  // namespace

bool sql_mode_has(std::string_view text, std::string_view item) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = std::min(text.find(',', start), text.size());
    std::string_view part = text.substr(start, comma - start);
    auto is_ws = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
    while (!part.empty() && is_ws(part.front())) part.remove_prefix(1);
    while (!part.empty() && is_ws(part.back())) part.remove_suffix(1);
    if (upper(part) == item) return true;
    start = comma + 1;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Helpers shared by the rules

std::string catalogue_name(const PolicyContext& context, const std::string& name) {
  return name_in_utf8(context.client_charset, name);
}

bool registry_contains(const PolicyContext& context, ObjectKind kind, const std::string& name) {
  return context.created_registry.count(ObjectRef{kind, catalogue_name(context, name)}) != 0;
}

std::optional<std::string> check_schema(const PolicyContext& context,
                                        const std::optional<std::string>& schema) {
  if (schema && catalogue_name(context, *schema) != context.options.target_schema) {
    return fmt::format("statement targets schema `{}`, but only `{}` may be modified", *schema,
                       context.options.target_schema);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// SET

RuleVerdict check_set(PolicyContext& context, const Statement& s) {
  static constexpr std::array<std::string_view, 9> kRefusedWords = {
      "ROLE",     "GLOBAL",    "DEFAULT",     "PERSIST",     "PASSWORD",
      "RESOURCE", "STATEMENT", "TRANSACTION", "PERSIST_ONLY"};
  static constexpr std::array<std::string_view, 21> kRefused = {"sql_log_bin",
                                                                "gtid_purged",
                                                                "gtid_next",
                                                                "gtid_executed",
                                                                "pseudo_slave_mode",
                                                                "pseudo_replica_mode",
                                                                "debug",
                                                                "debug_sync",
                                                                "init_connect",
                                                                "local_infile",
                                                                "general_log",
                                                                "general_log_file",
                                                                "slow_query_log_file",
                                                                "rbr_exec_mode",
                                                                "insert_id",
                                                                "last_insert_id",
                                                                "password",
                                                                "timestamp",
                                                                "pseudo_thread_id",
                                                                "sql_safe_updates",
                                                                "secure_file_priv"};
  static constexpr std::array<std::string_view, 13> kAccepted = {"character_set_client",
                                                                 "character_set_results",
                                                                 "character_set_connection",
                                                                 "collation_connection",
                                                                 "time_zone",
                                                                 "foreign_key_checks",
                                                                 "unique_checks",
                                                                 "sql_notes",
                                                                 "sql_warnings",
                                                                 "autocommit",
                                                                 "sql_quote_show_create",
                                                                 "check_constraint_checks",
                                                                 "sql_auto_is_null"};

  if (auto word = keyword_at(s, 1); word && one_of(*word, kRefusedWords)) {
    return Reject{fmt::format("SET {} is not permitted during import", *word)};
  }
  for (size_t i = 1; i < s.size(); ++i) {
    if (s.is_operator(i, "(") || s.is_operator(i, ")")) {
      return Reject{"expressions with parentheses are not permitted in SET during import"};
    }
  }

  std::vector<std::string> unlisted;
  // (user variable, sql_mode it now holds, or nothing when it holds none we know)
  std::vector<std::pair<std::string, std::optional<std::string>>> remembered;
  // (user variable, whether it now holds a copy of @@character_set_client)
  std::vector<std::pair<std::string, bool>> client_charset_copies;
  // (user variable, whether it now holds a copy of the session's insert-history switch)
  std::vector<std::pair<std::string, bool>> insert_history_copies;
  std::optional<std::string> new_mode;
  // The client character set as the statement leaves it, and (user variable, the set it now
  // holds a copy of, or nothing).
  std::string charset_in_force = context.client_charset;
  std::vector<std::pair<std::string, std::optional<std::string>>> charset_values;
  auto saved_mode = [&](const std::string& var) {
    return held_value(remembered, context.saved_sql_modes, var);
  };
  auto saved_charset = [&](const std::string& var) {
    return held_value(charset_values, context.saved_client_charset_values, var);
  };

  size_t begin = 1;
  for (;;) {
    size_t end = begin;
    while (end < s.size() && !s.is_operator(end, ",")) ++end;
    if (begin == end) return Reject{"malformed SET statement"};

    size_t charset_at = 0;
    if (keyword_is(s, begin, "NAMES") || keyword_is(s, begin, "CHARSET")) {
      charset_at = begin + 1;
    } else if (keyword_is(s, begin, "CHARACTER") && begin + 1 < end &&
               keyword_is(s, begin + 1, "SET")) {
      charset_at = begin + 2;
    }
    if (charset_at) {
      for (size_t i = begin; i < end; ++i) {
        if (!s.is(i, TokenKind::Word) && !s.is(i, TokenKind::QuotedIdent) &&
            !s.is(i, TokenKind::String)) {
          return Reject{"unexpected token in SET NAMES"};
        }
      }
      if (charset_at >= end) return Reject{"malformed SET statement"};
      std::string charset =
          s.is(charset_at, TokenKind::String)
              ? unquote_string(s.token_text(charset_at), !context.no_backslash_escapes)
              : *identifier_text(s, charset_at);
      if (prefixed_string(s, charset_at) || !safe_client_charset(charset)) {
        return Reject{fmt::format("character set `{}` is not permitted during import", charset)};
      }
      charset_in_force = lower(charset);
    } else {
      size_t i = begin;
      if (keyword_is(s, i, "SESSION") || keyword_is(s, i, "LOCAL")) ++i;
      if (i >= end) return Reject{"malformed SET statement"};

      std::string name;
      bool user_var = false;
      if (s.is(i, TokenKind::Word)) {
        name = lower(s.token_text(i));
      } else if (s.is(i, TokenKind::UserVar)) {
        name = user_var_name(s.token_text(i));
        user_var = true;
      } else if (s.is(i, TokenKind::SysVar)) {
        auto sys = sys_var_name(s.token_text(i));
        if (sys.global) {
          return Reject{
              fmt::format("setting global variable {} is not permitted", s.token_text(i))};
        }
        name = std::move(sys.name);
      } else {
        return Reject{"malformed SET statement"};
      }
      if (i + 1 >= end || !(s.is_operator(i + 1, "=") || s.is_operator(i + 1, ":="))) {
        return Reject{"malformed SET assignment"};
      }
      const size_t value = i + 2;
      if (value >= end) return Reject{"SET assignment without a value"};
      for (size_t k = value; k < end; ++k) {
        TokenKind kind = s.tokens[k].kind;
        bool ok = kind == TokenKind::Word || kind == TokenKind::String ||
                  kind == TokenKind::Number || kind == TokenKind::UserVar ||
                  kind == TokenKind::SysVar || s.is_operator(k, "+") || s.is_operator(k, "-");
        if (!ok) return Reject{"unsupported value expression in SET"};
      }

      // The value's text where we can know it; DEFAULT, global values and prefixed literals
      // stand for something our tracking cannot follow.
      std::optional<std::string> text;
      bool saved_var = false;
      bool client_charset_copy = false;
      bool insert_history_copy = false;
      if (end - value == 1) {
        std::string_view token = s.token_text(value);
        if (s.is(value, TokenKind::String) && !prefixed_string(s, value)) {
          text = unquote_string(token, !context.no_backslash_escapes);
        } else if (s.is(value, TokenKind::UserVar)) {
          text = saved_mode(user_var_name(token));
          saved_var = text.has_value();
        } else if (s.is(value, TokenKind::SysVar)) {
          auto sys = sys_var_name(token);
          if (!sys.global && sys.name.ends_with("sql_mode")) text = context.current_sql_mode;
          client_charset_copy = !sys.global && sys.name == "character_set_client";
          insert_history_copy = !sys.global && sys.name == "system_versioning_insert_history";
        }
      }

      if (user_var) {
        bool note =
            text && (lower(s.token_text(value)).find("sql_mode") != std::string::npos || saved_var);
        remembered.emplace_back(name, note ? text : std::nullopt);
        client_charset_copies.emplace_back(name, client_charset_copy);
        charset_values.emplace_back(name, client_charset_copy
                                              ? std::optional<std::string>(charset_in_force)
                                              : std::nullopt);
        insert_history_copies.emplace_back(name, insert_history_copy);
      } else if (one_of(name, kRefused)) {
        return Reject{fmt::format("setting `{}` is not permitted during import", name)};
      } else if (name == "sql_mode") {
        if (!text) {
          return Reject{"sql_mode can only be set to a literal or a saved value"};
        }
        // ORACLE mode changes how stored programs parse, which the body check relies on.
        if (sql_mode_has(*text, "ORACLE")) return Reject{std::string(kOracleModeRefused)};
        new_mode = std::move(text);
      } else if (name == "character_set_client") {
        bool literal =
            end - value == 1 && (s.is(value, TokenKind::Word) ||
                                 (s.is(value, TokenKind::String) && !prefixed_string(s, value)));
        if (literal) {
          std::string charset =
              s.is(value, TokenKind::Word) ? std::string(s.token_text(value)) : *text;
          if (!safe_client_charset(charset)) {
            return Reject{
                fmt::format("character set `{}` is not permitted during import", charset)};
          }
          charset_in_force = lower(charset);
        } else if (!(end - value == 1 && s.is(value, TokenKind::UserVar) &&
                     holds_copy(client_charset_copies, context.saved_client_charsets,
                                user_var_name(s.token_text(value))))) {
          return Reject{
              "character_set_client can only be set to a listed character set or a saved value"};
        } else if (auto saved = saved_charset(user_var_name(s.token_text(value)))) {
          charset_in_force = std::move(*saved);
        }
      } else if (name == "system_versioning_insert_history") {
        // Only the dump's own switch around the inserts of history rows: on, then back to
        // the session's own value. Any other form stays unlisted.
        const bool on =
            end - value == 1 && s.is(value, TokenKind::Number) && s.token_text(value) == "1";
        const bool restored = end - value == 1 && s.is(value, TokenKind::UserVar) &&
                              holds_copy(insert_history_copies, context.saved_insert_history,
                                         user_var_name(s.token_text(value)));
        if (!on && !restored) unlisted.push_back(name);
      } else if (!one_of(name, kAccepted)) {
        unlisted.push_back(name);
      }
    }

    if (end == s.size()) break;
    begin = end + 1;
  }

  if (!unlisted.empty()) {
    return Skip{fmt::format("unsupported session {}: {}",
                            plural(unlisted.size(), "variable", "variables"),
                            fmt::join(unlisted, ", "))};
  }
  for (auto& [var, mode] : remembered) {
    if (mode) {
      context.saved_sql_modes[var] = std::move(*mode);
    } else {
      context.saved_sql_modes.erase(var);
    }
  }
  note_copies(client_charset_copies, context.saved_client_charsets);
  note_copies(insert_history_copies, context.saved_insert_history);
  context.client_charset = std::move(charset_in_force);
  context.lex = &lex_bytes(context.client_charset);
  for (auto& [var, charset] : charset_values) {
    if (charset) {
      context.saved_client_charset_values[var] = std::move(*charset);
    } else {
      context.saved_client_charset_values.erase(var);
    }
  }
  if (new_mode) {
    context.current_sql_mode = std::move(*new_mode);
    auto flags = parse_sql_mode_flags(context.current_sql_mode);
    context.no_backslash_escapes = flags.no_backslash_escapes;
    context.ansi_quotes = flags.ansi_quotes;
  }
  return Allow{};
}

// ---------------------------------------------------------------------------------------------
// INSERT and REPLACE

namespace {

// One token of an inserted value; `i` moves past what was read.
std::optional<std::string> check_any_value_token(const Statement& s, size_t& i, int& depth,
                                                 uint64_t& rows) {
  const Token& t = s.tokens[i];
  switch (t.kind) {
    case TokenKind::String:
    case TokenKind::Number:
      ++i;
      return std::nullopt;
    case TokenKind::QuotedIdent:
    case TokenKind::UserVar:
    case TokenKind::SysVar:
      return "variables or identifiers inside inserted values are not permitted";
    case TokenKind::Operator: {
      std::string_view op = s.token_text(i);
      if (op == "(") {
        if (depth == 0) ++rows;
        ++depth;
      } else if (op == ")") {
        if (--depth < 0) return "unbalanced parentheses in INSERT";
      } else if (op != "+" && op != "," && op != "-" && op != ".") {
        return fmt::format("unexpected operator `{}` in inserted values", op);
      }
      ++i;
      return std::nullopt;
    }
    case TokenKind::Word:
      break;
  }
  if (s.is_operator(i + 1, "(")) return "function calls inside inserted values are not permitted";
  if (s.token_text(i).front() != '_' && !keyword_in(s, i, {"NULL", "TRUE", "FALSE", "DEFAULT"})) {
    return fmt::format("unexpected keyword `{}` inside inserted values", *keyword_at(s, i));
  }
  ++i;
  return std::nullopt;
}

// The same, with the tokens that make up nearly all of a dump's rows read in line. Shared by the
// VALUES list and the assignments of ON DUPLICATE KEY UPDATE.
inline std::optional<std::string> check_value_token(const Statement& s, size_t& i, int& depth,
                                                    uint64_t& rows) {
  const Token& t = s.tokens[i];
  if (t.kind == TokenKind::String || t.kind == TokenKind::Number) {
    ++i;
    return std::nullopt;
  }
  if (t.kind == TokenKind::Operator && t.end - t.start == 1) {
    switch (s.text[t.start]) {
      case ',':
        ++i;
        return std::nullopt;
      case '(':
        if (depth++ == 0) ++rows;
        ++i;
        return std::nullopt;
      case ')':
        if (depth == 0) break;
        --depth;
        ++i;
        return std::nullopt;
      default:
        break;
    }
  }
  return check_any_value_token(s, i, depth, rows);
}

// After ON only DUPLICATE KEY UPDATE with `column = value` assignments may follow, the values
// read like inserted values, plus VALUES(column).
std::optional<std::string> check_on_duplicate(const Statement& s, size_t i) {
  static const std::string kMessage =
      "only ON DUPLICATE KEY UPDATE with plain values is permitted after INSERT ... VALUES";
  if (!keyword_is(s, i + 1, "DUPLICATE") || !keyword_is(s, i + 2, "KEY") ||
      !keyword_is(s, i + 3, "UPDATE")) {
    return kMessage;
  }
  i += 4;
  for (;;) {
    if (!identifier_text(s, i) || !s.is_operator(i + 1, "=")) return kMessage;
    i += 2;
    int depth = 0;
    uint64_t rows = 0;
    size_t start = i;
    while (i < s.size() && !(depth == 0 && s.is_operator(i, ","))) {
      if (keyword_is(s, i, "VALUES") && s.is_operator(i + 1, "(") && identifier_text(s, i + 2) &&
          s.is_operator(i + 3, ")")) {
        i += 4;
        continue;
      }
      if (auto message = check_value_token(s, i, depth, rows)) return kMessage;
    }
    if (i == start || depth != 0) return kMessage;
    if (i == s.size()) return std::nullopt;
    ++i;
  }
}

}  // namespace

RuleVerdict check_insert(PolicyContext& context, const Statement& s) {
  size_t i = 1;
  while (keyword_in(s, i, {"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE"})) ++i;
  if (keyword_is(s, i, "INTO")) ++i;
  auto table = parse_object_name(s, i);
  if (!table) return Reject{"could not parse INSERT target"};
  if (auto message = check_schema(context, table->schema)) return Reject{std::move(*message)};
  if (!registry_contains(context, ObjectKind::table, table->name)) {
    return Reject{
        fmt::format("INSERT into table `{}` that was not created by this import", table->name)};
  }
  if (table->schema) return Reject{"schema-qualified INSERT is not supported"};
  // A trigger created by the import would run its body for every row.
  if (context.triggers_by_table.count(catalogue_name(context, table->name))) {
    return Reject{fmt::format(
        "INSERT into table `{}` is not permitted after this import created a trigger on it",
        table->name)};
  }

  static const std::string kOnlyValues = "only INSERT ... VALUES is permitted during import";
  i = table->next;
  if (s.is_operator(i, "(")) {
    int depth = 0;
    for (; i < s.size(); ++i) {
      if (s.is_operator(i, "(")) ++depth;
      if (s.is_operator(i, ")") && --depth == 0) break;
    }
    if (i == s.size()) return Reject{kOnlyValues};
    ++i;
  }
  if (!keyword_is(s, i, "VALUE") && !keyword_is(s, i, "VALUES")) return Reject{kOnlyValues};
  ++i;

  int depth = 0;
  uint64_t rows = 0;
  while (i < s.size()) {
    if (depth == 0 && s.is(i, TokenKind::Word)) {
      if (!keyword_is(s, i, "ON")) return Reject{"unexpected keyword after inserted values"};
      if (auto message = check_on_duplicate(s, i)) return Reject{std::move(*message)};
      return Allow{{}, Inserted{catalogue_name(context, table->name), rows}};
    }
    if (auto message = check_value_token(s, i, depth, rows)) return Reject{std::move(*message)};
  }
  if (depth != 0) return Reject{"unbalanced parentheses in INSERT"};
  return Allow{{}, Inserted{catalogue_name(context, table->name), rows}};
}

// ---------------------------------------------------------------------------------------------
// DROP

RuleVerdict check_drop(PolicyContext& context, const Statement& s) {
  size_t i = 1;
  if (keyword_is(s, i, "TEMPORARY")) ++i;
  auto word = keyword_at(s, i);
  if (!word) return Reject{"malformed DROP"};
  auto kind = object_kind_of(*word == "TABLES" ? std::string_view("TABLE") : *word);
  if (!kind) return Reject{fmt::format("DROP {} is never permitted during import", *word)};
  ++i;
  bool if_exists = false;
  if (keyword_is(s, i, "IF") && keyword_is(s, i + 1, "EXISTS")) {
    if_exists = true;
    i += 2;
  }
  std::vector<ObjectRef> objects;
  for (;;) {
    auto name = parse_object_name(s, i);
    if (!name) return Reject{"malformed DROP"};
    if (auto message = check_schema(context, name->schema)) return Reject{std::move(*message)};
    objects.emplace_back(*kind, catalogue_name(context, name->name));
    i = name->next;
    if (!s.is_operator(i, ",")) break;
    ++i;
  }
  for (; i < s.size(); ++i) {
    if (!keyword_is(s, i, "CASCADE") && !keyword_is(s, i, "RESTRICT")) {
      return Reject{"unexpected tokens in DROP"};
    }
  }
  for (const auto& ref : objects) {
    if (!context.created_registry.count(ref)) {
      if (if_exists) {
        return Skip{fmt::format("DROP {} IF EXISTS of an object not created by this import",
                                object_kind_word(*kind))};
      }
      return Reject{fmt::format("DROP {} of an object that was not created by this import",
                                object_kind_word(*kind))};
    }
  }
  return Allow{{}, Dropped{std::move(objects)}};
}

// ---------------------------------------------------------------------------------------------
// ALTER

RuleVerdict check_alter(PolicyContext& context, const Statement& s) {
  if (keyword_is(s, 1, "TABLE")) {
    auto table = parse_object_name(s, 2);
    if (!table) return Reject{"malformed ALTER TABLE"};
    if (auto message = check_schema(context, table->schema)) return Reject{std::move(*message)};
    if (!registry_contains(context, ObjectKind::table, table->name)) {
      return Reject{
          fmt::format("ALTER of table `{}` that was not created by this import", table->name)};
    }
    size_t i = table->next;
    if (i + 2 == s.size() && keyword_in(s, i, {"ENABLE", "DISABLE"}) &&
        keyword_is(s, i + 1, "KEYS")) {
      return Allow{};
    }
    return Reject{"only ALTER TABLE ... DISABLE/ENABLE KEYS is permitted during import"};
  }
  if (keyword_is(s, 1, "DATABASE") || keyword_is(s, 1, "SCHEMA")) {
    std::vector<TextEdit> edits;
    size_t i = 2;
    if (!keyword_in(s, 2, {"CHARACTER", "CHARSET", "COLLATE", "DEFAULT"})) {
      auto name = parse_object_name(s, 2);
      if (!name) return Reject{"malformed ALTER DATABASE"};
      // The name's bytes mean what the client character set in force says, both ways.
      const std::string named = catalogue_name(context, name->name);
      if (name->schema ||
          (named != context.options.target_schema && named != context.options.source_schema)) {
        std::string shown = name->schema ? *name->schema + "." + name->name : name->name;
        return Reject{fmt::format("ALTER DATABASE `{}` is outside the target schema", shown)};
      }
      const auto target = name_in_charset(context.client_charset, context.options.target_schema);
      if (!target) {
        return Reject{fmt::format(
            "ALTER DATABASE names the source database, but the name of the destination `{}` "
            "cannot be written in its character set {}",
            context.options.target_schema, context.client_charset)};
      }
      edits.push_back(TextEdit{s.tokens[2].start, s.tokens[2].end, quote_identifier(*target)});
      i = name->next;
    }
    for (; i < s.size(); ++i) {
      TokenKind kind = s.tokens[i].kind;
      bool ok = kind == TokenKind::QuotedIdent || kind == TokenKind::String ||
                s.is_operator(i, "=") ||
                (kind == TokenKind::Word && !keyword_in(s, i, {"READ", "ENCRYPTION", "UPGRADE"}));
      if (!ok) {
        return Reject{"only character set / collation changes are permitted in ALTER DATABASE"};
      }
    }
    return Allow{apply_edits(s.text, std::move(edits)), NoEffect{}};
  }
  return Reject{"only ALTER TABLE ... KEYS and ALTER DATABASE character set changes are permitted"};
}

// ---------------------------------------------------------------------------------------------
// CREATE

std::optional<std::string> check_table_options(const Statement& s, size_t name_end) {
  // Engines whose tables reach outside the server's own data.
  static constexpr std::array<std::string_view, 7> kOutsideEngines = {
      "CONNECT", "SPIDER", "FEDERATED", "FEDERATEDX", "MERGE", "MRG_MYISAM", "S3"};
  for (size_t i = name_end; i < s.size(); ++i) {
    bool like_first = i == name_end || (i == name_end + 1 && s.is_operator(name_end, "("));
    if (keyword_is(s, i, "SELECT") || (like_first && keyword_is(s, i, "LIKE"))) {
      return "CREATE TABLE ... SELECT/LIKE is not permitted during import";
    }
    if (keyword_is(s, i, "DIRECTORY") && i > 0 && keyword_in(s, i - 1, {"DATA", "INDEX"})) {
      return "DATA/INDEX DIRECTORY table options are not permitted during import";
    }
    if (keyword_is(s, i, "CONNECTION") &&
        (s.is_operator(i + 1, "=") || s.is(i + 1, TokenKind::String))) {
      return "tables with a CONNECTION option (federated) are not permitted";
    }
    if (keyword_is(s, i, "UNION") && s.is_operator(i + 1, "=")) {
      return "MERGE tables are not permitted during import";
    }
  }
  for (size_t i = name_end; i < s.size(); ++i) {
    if (keyword_is(s, i, "ENGINE")) {
      size_t v = s.is_operator(i + 1, "=") ? i + 2 : i + 1;
      std::optional<std::string> engine =
          s.is(v, TokenKind::String)
              ? std::optional<std::string>(s.token_text(v).substr(1, s.token_text(v).size() - 2))
              : identifier_text(s, v);
      if (engine && one_of(upper(*engine), kOutsideEngines)) {
        return fmt::format("storage engine {} is not permitted during import", upper(*engine));
      }
    }
  }
  return std::nullopt;
}

RuleVerdict check_create_index(PolicyContext& context, const Statement& s, size_t i,
                               std::vector<TextEdit> edits) {
  while (i < s.size() && !keyword_is(s, i, "ON")) ++i;
  if (i == s.size()) return Reject{"malformed CREATE INDEX"};
  auto table = parse_object_name(s, i + 1);
  if (!table) return Reject{"malformed CREATE INDEX"};
  if (auto message = check_schema(context, table->schema)) return Reject{std::move(*message)};
  if (table->schema) return Reject{"schema-qualified CREATE INDEX is not supported"};
  if (!registry_contains(context, ObjectKind::table, table->name)) {
    return Reject{
        fmt::format("index on table `{}` that was not created by this import", table->name)};
  }
  return Allow{apply_edits(s.text, std::move(edits)), NoEffect{}};
}

RuleVerdict check_create(PolicyContext& context, const Statement& s) {
  std::vector<TextEdit> edits;
  bool or_replace = false;
  uint64_t definers = 0;
  size_t i = 1;
  for (;;) {
    if (keyword_is(s, i, "OR") && keyword_is(s, i + 1, "REPLACE")) {
      or_replace = true;
      i += 2;
    } else if (keyword_is(s, i, "SQL") && keyword_is(s, i + 1, "SECURITY")) {
      i += 3;
    } else if (keyword_in(s, i,
                          {"UNIQUE", "ONLINE", "SPATIAL", "OFFLINE", "FULLTEXT", "AGGREGATE"})) {
      ++i;
    } else if (keyword_is(s, i, "ALGORITHM")) {
      if (!s.is_operator(i + 1, "=") || i + 2 >= s.size()) {
        return Reject{"malformed ALGORITHM clause"};
      }
      i += 3;
    } else if (keyword_is(s, i, "DEFINER")) {
      if (!s.is_operator(i + 1, "=") ||
          !(s.is(i + 2, TokenKind::Word) || s.is(i + 2, TokenKind::QuotedIdent) ||
            s.is(i + 2, TokenKind::String))) {
        return Reject{"malformed DEFINER clause"};
      }
      size_t last = i + 2;
      if (keyword_is(s, last, "CURRENT_USER") && s.is_operator(last + 1, "(") &&
          s.is_operator(last + 2, ")")) {
        last += 2;
      } else if (s.is(last + 1, TokenKind::UserVar)) {
        last += 1;
      }
      // A quoted definer may touch the next word (DEFINER=``VIEW); the rewrite must not.
      const uint32_t after_definer = s.tokens[last].end;
      const bool touches = last + 1 < s.size() && s.tokens[last + 1].start == after_definer;
      edits.push_back(TextEdit{s.tokens[i].start, after_definer,
                               touches ? "DEFINER=CURRENT_USER " : "DEFINER=CURRENT_USER"});
      ++definers;
      i = last + 1;
    } else {
      break;
    }
  }

  auto keyword = keyword_at(s, i);
  if (!keyword) return Reject{"malformed CREATE statement"};
  size_t name_at = i + 1;
  if (keyword_is(s, i + 1, "IF") && keyword_is(s, i + 2, "NOT") && keyword_is(s, i + 3, "EXISTS")) {
    edits.push_back(TextEdit{s.tokens[i + 1].start, s.tokens[i + 3].end, ""});
    name_at = i + 4;
  }
  // IF is reserved: read as a name, a second IF NOT EXISTS would hide the real, maybe
  // qualified, name that the server reads after it.
  if (keyword_is(s, name_at, "IF")) return Reject{"could not parse object name"};

  if (*keyword == "INDEX") {
    auto verdict = check_create_index(context, s, name_at, std::move(edits));
    if (std::holds_alternative<Allow>(verdict)) context.definers_rewritten += definers;
    return verdict;
  }
  if (*keyword == "TEMPORARY")
    return Reject{"CREATE TEMPORARY TABLE is not permitted during import"};
  auto found = object_kind_of(*keyword);
  if (!found) return Reject{fmt::format("CREATE {} is not permitted during import", *keyword)};
  const ObjectKind kind = *found;

  auto name = parse_object_name(s, name_at);
  if (!name) return Reject{"could not parse object name"};
  // The source qualifying the object's own header names the clone-to-be, as in its body (the
  // server keeps a trigger's header as it was written). A table's keeps its refusal: the dump
  // tool never writes one.
  uint64_t header_rewrites = 0;
  auto header_schema = [&](const std::optional<std::string>& schema) {
    if (kind == ObjectKind::table || !schema) return schema;
    const std::string named = catalogue_name(context, *schema);
    if (named == context.options.target_schema || !equals_source_schema(context.options, named)) {
      return schema;
    }
    ++header_rewrites;
    return std::optional<std::string>();  // the clone's own schema: nothing to refuse
  };
  if (auto message = check_schema(context, header_schema(name->schema))) {
    return Reject{std::move(*message)};
  }
  if (or_replace && !registry_contains(context, kind, name->name)) {
    return Reject{fmt::format("CREATE OR REPLACE of {} `{}` that was not created by this import",
                              object_kind_word(kind), name->name)};
  }
  if (kind == ObjectKind::table && (registry_contains(context, ObjectKind::table, name->name) ||
                                    registry_contains(context, ObjectKind::view, name->name))) {
    return Reject{fmt::format("table `{}` was already created by this import", name->name)};
  }
  if (name->schema) {
    edits.push_back(TextEdit{s.tokens[name->first].start, s.tokens[name->next - 1].end,
                             quote_identifier(name->name)});
  }

  const size_t after = name->next;
  size_t body = after;  // where the object's definition starts, after its header
  std::string trigger_table;
  uint64_t disabled = 0;
  switch (kind) {
    case ObjectKind::table: {
      if (auto message = check_table_options(s, after)) return Reject{std::move(*message)};
      const size_t before = edits.size();
      if (auto message = check_foreign_key_schemas(context.options, s, after, name->name, edits)) {
        return Reject{std::move(*message)};
      }
      header_rewrites += edits.size() - before;
      break;
    }
    case ObjectKind::view:
      break;
    case ObjectKind::procedure:
    case ObjectKind::function:
      for (size_t k = after; k < s.size(); ++k) {
        if (keyword_is(s, k, "SONAME"))
          return Reject{"loadable functions (SONAME) are not permitted"};
      }
      if (auto message = check_routine_body(s, after, kind)) return Reject{std::move(*message)};
      break;
    case ObjectKind::trigger: {
      static const std::string kMalformed = "malformed CREATE TRIGGER";
      if (!keyword_in(s, after, {"BEFORE", "AFTER"}) ||
          !keyword_in(s, after + 1, {"INSERT", "UPDATE", "DELETE"}) ||
          !keyword_is(s, after + 2, "ON")) {
        return Reject{kMalformed};
      }
      auto table = parse_object_name(s, after + 3);
      if (!table) return Reject{kMalformed};
      if (auto message = check_schema(context, header_schema(table->schema))) {
        return Reject{std::move(*message)};
      }
      if (!registry_contains(context, ObjectKind::table, table->name)) {
        return Reject{
            fmt::format("trigger on table `{}` that was not created by this import", table->name)};
      }
      if (table->schema) {
        edits.push_back(TextEdit{s.tokens[table->first].start, s.tokens[table->next - 1].end,
                                 quote_identifier(table->name)});
      }
      if (auto message = check_routine_body(s, table->next, kind))
        return Reject{std::move(*message)};
      trigger_table = catalogue_name(context, table->name);
      body = table->next;
      break;
    }
    case ObjectKind::event: {
      if (auto message = check_routine_body(s, after, kind)) return Reject{std::move(*message)};
      if (!context.options.disable_events) break;
      size_t do_at = after;
      while (do_at < s.size() && !keyword_is(s, do_at, "DO")) ++do_at;
      if (do_at == s.size()) return Reject{"malformed CREATE EVENT"};
      bool stated = false;
      std::optional<size_t> comment;
      for (size_t k = after; k < do_at; ++k) {
        if (keyword_is(s, k, "ENABLE")) {
          edits.push_back(TextEdit{s.tokens[k].start, s.tokens[k].end, "DISABLE"});
          stated = true;
        } else if (keyword_is(s, k, "DISABLE")) {
          stated = true;
        } else if (!comment && keyword_is(s, k, "COMMENT")) {
          comment = k;
        }
      }
      if (!stated) {
        uint32_t at = s.tokens[comment.value_or(do_at)].start;
        edits.push_back(TextEdit{at, at, "DISABLE "});
      }
      disabled = 1;
      break;
    }
  }

  uint64_t rewrites = header_rewrites;
  if (kind != ObjectKind::table) {
    auto references = find_source_references(context.options, s, body, context.client_charset);
    if (references.target_unwritable) {
      return Reject{fmt::format(
          "{} `{}` names the source database, but the name of the destination `{}` cannot be "
          "written in its character set {}",
          object_kind_word(kind), catalogue_name(context, name->name),
          context.options.target_schema, context.client_charset)};
    }
    rewrites += references.edits.size();
    edits.insert(edits.end(), std::make_move_iterator(references.edits.begin()),
                 std::make_move_iterator(references.edits.end()));
    if (references.in_string)
      context.source_names_in_strings.emplace_back(kind, catalogue_name(context, name->name));
    if (references.undecided)
      context.source_names_undecided.emplace_back(kind, catalogue_name(context, name->name));
  }
  if (rewrites != 0) {
    context.source_references_rewritten += rewrites;
    ++context.objects_with_source_references;
  }
  context.definers_rewritten += definers;
  context.events_disabled += disabled;
  return Allow{apply_edits(s.text, std::move(edits)),
               Created{kind, catalogue_name(context, name->name), trigger_table}};
}

}  // namespace tarnwell::sql_guard
