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
#include <climits>
#include <limits>
#include <map>
#include <tuple>

namespace tarnwell {

namespace {

constexpr std::array<std::string_view, 18> kAllPrivileges = {
    "SELECT",        "INSERT",     "UPDATE",      "DELETE",    "CREATE",
    "DROP",          "REFERENCES", "INDEX",       "ALTER",     "CREATE TEMPORARY TABLES",
    "LOCK TABLES",   "EXECUTE",    "CREATE VIEW", "SHOW VIEW", "CREATE ROUTINE",
    "ALTER ROUTINE", "EVENT",      "TRIGGER"};

constexpr std::array<std::string_view, 5> kServerProcessNames = {"mysqld", "mariadbd", "mysqld.exe",
                                                                 "mariadbd.exe", "mysqld-nt.exe"};

std::optional<std::string> text_column(const SqlRow& row, std::size_t index) {
  if (index >= row.size() || !row[index] || !is_valid_utf8(*row[index])) return std::nullopt;
  return row[index];
}

std::optional<std::uint64_t> number_column(const SqlRow& row, std::size_t index) {
  if (index >= row.size() || !row[index]) return std::nullopt;
  return parse_unsigned(*row[index]);
}

std::uint64_t number_or_zero(const SqlValue& value) {
  return value ? parse_unsigned(*value).value_or(0) : 0;
}

bool contains_mariadb(std::string_view text) {
  return unicode_lower(text).find("mariadb") != std::string::npos;
}

// Ignoring case as a server that folds names does: every letter, not only A to Z (`café` and
// `CAFÉ` are one database there).
bool schema_matches(const SqlValue& value, std::string_view schema, bool ignore_case) {
  if (!value) return false;
  return ignore_case ? unicode_lower(*value) == unicode_lower(schema) : *value == schema;
}

void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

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

// Pieces of a grant's privilege list: commas inside parentheses (column lists) do not split.
std::vector<std::string> split_privileges(std::string_view list) {
  std::vector<std::string> raw;
  std::string current;
  int depth = 0;
  for (char c : list) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      raw.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  raw.push_back(current);
  if (!raw.empty() && trim_ascii(raw.back()).empty()) raw.pop_back();
  std::vector<std::string> pieces;
  for (const auto& piece : raw) {
    std::string upper = ascii_upper(trim_ascii(piece));
    auto paren = upper.find('(');
    if (paren != std::string::npos) {
      upper = std::string(trim_ascii(std::string_view(upper).substr(0, paren))) + " (column)";
    }
    pieces.push_back(std::move(upper));
  }
  return pieces;
}

// A grant's database part read as a pattern: % any run, _ one character, \ escapes.
bool grant_pattern_matches(std::string_view pattern, std::string_view name) {
  auto pattern_points = code_points(pattern);
  auto name_points = code_points(name);
  std::size_t p = 0, n = 0;
  std::size_t star_p = std::u32string::npos, star_n = 0;
  while (n < name_points.size()) {
    if (p < pattern_points.size() && pattern_points[p] == U'%') {
      star_p = p++;
      star_n = n;
      continue;
    }
    if (p < pattern_points.size()) {
      char32_t expected = pattern_points[p];
      std::size_t width = 1;
      bool any = expected == U'_';
      if (expected == U'\\' && p + 1 < pattern_points.size()) {
        expected = pattern_points[p + 1];
        width = 2;
        any = false;
      }
      if (any || expected == name_points[n]) {
        p += width;
        ++n;
        continue;
      }
    }
    if (star_p == std::u32string::npos) return false;
    p = star_p + 1;
    n = ++star_n;
  }
  while (p < pattern_points.size() && pattern_points[p] == U'%') ++p;
  return p == pattern_points.size();
}

struct GrantObject {
  std::string database;  // empty with global set
  bool global = false;
  bool table_level = false;
};

std::optional<GrantObject> parse_grant_object(std::string_view object) {
  object = trim_ascii(object);
  for (std::string_view prefix : {"TABLE ", "FUNCTION ", "PROCEDURE "}) {
    if (object.substr(0, prefix.size()) == prefix)
      object = trim_ascii(object.substr(prefix.size()));
  }
  // A server whose sql_mode has ANSI_QUOTES writes names in double quotes instead; inside
  // either quoting the other quote is an ordinary character and its own is doubled.
  char quote = '\0';
  std::size_t dot = std::string_view::npos;
  for (std::size_t i = 0; i < object.size(); ++i) {
    const char c = object[i];
    if (quote == '\0' && (c == '`' || c == '"')) {
      quote = c;
    } else if (c == quote) {
      quote = '\0';
    } else if (c == '.' && quote == '\0') {
      dot = i;
      break;
    }
  }
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view database = object.substr(0, dot);
  std::string_view table = object.substr(dot + 1);
  GrantObject parsed;
  if (database == "*") {
    parsed.global = true;
  } else {
    database = trim_ascii(database);
    const char open = database.empty() ? '\0' : database.front();
    if (database.size() >= 2 && (open == '`' || open == '"') && database.back() == open) {
      database = database.substr(1, database.size() - 2);
      for (std::size_t i = 0; i < database.size(); ++i) {
        parsed.database += database[i];
        if (database[i] == open && i + 1 < database.size() && database[i + 1] == open) ++i;
      }
    } else {
      parsed.database = std::string(database);
    }
  }
  parsed.table_level = table != "*";
  return parsed;
}

// A grant line's privilege pieces and object; nothing for a line that grants no privileges on
// an object (a role, a proxy).
struct GrantLine {
  std::vector<std::string> pieces;
  GrantObject object;
};
std::optional<GrantLine> parse_grant_line(std::string_view text) {
  if (text.substr(0, 6) != "GRANT ") return std::nullopt;
  text.remove_prefix(6);
  auto on = text.find(" ON ");
  if (on == std::string_view::npos) return std::nullopt;
  std::string_view after = text.substr(on + 4);
  auto to = after.find(" TO ");
  if (to == std::string_view::npos) return std::nullopt;
  auto object = parse_grant_object(after.substr(0, to));
  if (!object) return std::nullopt;
  return GrantLine{split_privileges(text.substr(0, on)), std::move(*object)};
}

std::string first_label_lower(std::string_view host) {
  return unicode_lower(host.substr(0, host.find('.')));
}

}  // namespace

std::uint32_t parse_version_number(std::string_view version) {
  auto end = version.find_first_not_of("0123456789.");
  std::string_view prefix = version.substr(0, end);
  std::array<std::uint32_t, 3> parts{0, 0, 0};
  for (std::size_t index = 0; index < parts.size() && !prefix.empty(); ++index) {
    auto dot = prefix.find('.');
    std::string_view piece = prefix.substr(0, dot);
    auto value = parse_unsigned(piece);
    if (value && *value <= std::numeric_limits<std::uint32_t>::max()) {
      parts[index] = static_cast<std::uint32_t>(*value);
    }
    if (dot == std::string_view::npos) break;
    prefix.remove_prefix(dot + 1);
  }
  return parts[0] * 10000u + parts[1] * 100u + parts[2];
}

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

Result<std::vector<DatabaseSummary>> list_server_databases(MysqlSession& session) {
  TW_TRY(auto names, session.query("SHOW DATABASES"));
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> stats;
  auto stat_rows = session.query(
      "SELECT TABLE_SCHEMA, COUNT(*), SUM(COALESCE(DATA_LENGTH,0) + COALESCE(INDEX_LENGTH,0)) "
      "FROM information_schema.TABLES GROUP BY TABLE_SCHEMA");
  if (stat_rows.ok()) {
    for (const auto& row : *stat_rows) {
      if (row.size() < 3 || !row[0]) continue;
      stats.emplace_back(*row[0], std::make_pair(number_or_zero(row[1]), number_or_zero(row[2])));
    }
  }
  std::vector<std::pair<std::string, DatabaseSummary>> keyed;
  for (const auto& row : names) {
    if (row.empty() || !row[0]) continue;
    const std::string& name = *row[0];
    if (is_system_schema(name)) continue;
    DatabaseSummary summary{name, 0, 0};
    for (const auto& [schema, counts] : stats) {
      if (schema == name) {
        summary.table_count = counts.first;
        summary.size_bytes = counts.second;
        break;
      }
    }
    keyed.emplace_back(unicode_lower(name), std::move(summary));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DatabaseSummary> list;
  list.reserve(keyed.size());
  for (auto& item : keyed) list.push_back(std::move(item.second));
  return list;
}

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
  const SqlRow* found = nullptr;
  for (const auto& row : *rows) {
    if (row.size() < 3 || !schema_matches(row[0], schema, case_insensitive)) continue;
    // The exact name wins over a twin that differs only in letter case.
    if (*row[0] == schema) {
      found = &row;
      break;
    }
    if (!found) found = &row;
  }
  if (!found) return std::optional<SchemaDefaults>{};
  const SqlRow& row = *found;
  return std::optional<SchemaDefaults>(
      SchemaDefaults{*row[0], row[1].value_or(""), row[2].value_or("")});
}

Result<ObjectInventory> list_schema_objects(MysqlSession& session, std::string_view schema,
                                            bool thorough) {
  ObjectInventory inventory;
  const std::vector<SqlParam> params{std::string(schema)};
  // Each catalogue row is (schema, name[, type]); list_for picks the list by the type.
  auto collect = [&](std::string_view sql, auto&& list_for) -> Status {
    TW_TRY(auto rows, session.query_prepared(sql, params));
    for (const auto& row : rows) {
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
                bool view = ascii_iequals(type, "VIEW") || ascii_iequals(type, "SYSTEM VIEW");
                return view ? inventory.views : inventory.tables;
              }));
  TW_CHECK(
      collect("SELECT ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_TYPE FROM "
              "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ?",
              [&](std::string_view type) -> std::vector<std::string>& {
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
    if (full.ok()) {
      for (const auto& row : *full) {
        if (row.size() < 2 || !row[0]) continue;
        bool view = row[1] && ascii_iequals(*row[1], "VIEW");
        auto& list = view ? inventory.views : inventory.tables;
        if (!contains(list, *row[0])) list.push_back(*row[0]);
      }
    }
  }
  for (auto* list : {&inventory.tables, &inventory.views, &inventory.procedures,
                     &inventory.functions, &inventory.triggers, &inventory.events}) {
    sort_unique(*list);
  }
  return inventory;
}

Result<std::vector<TableStats>> query_table_stats(MysqlSession& session, std::string_view schema) {
  TW_TRY(auto rows, session.query_prepared(
                        "SELECT TABLE_NAME, ENGINE, TABLE_ROWS, DATA_LENGTH, INDEX_LENGTH, "
                        "TABLE_SCHEMA FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
                        "TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') ORDER BY TABLE_NAME",
                        {std::string(schema)}));
  std::vector<TableStats> stats;
  for (const auto& row : rows) {
    if (row.size() < 6 || !row[0] || !row[5] || *row[5] != schema) continue;
    stats.push_back(TableStats{*row[0], row[1], number_or_zero(row[2]), number_or_zero(row[3]),
                               number_or_zero(row[4])});
  }
  return stats;
}

namespace {

Result<std::vector<std::string>> table_names(MysqlSession& session, std::string_view sql,
                                             std::string_view schema, bool thorough) {
  TW_TRY(auto rows, session.query_prepared(sql, {std::string(schema)}));
  std::vector<std::string> names;
  for (const auto& row : rows) {
    if (row.size() < 2 || !row[1] || !schema_matches(row[0], schema, thorough)) continue;
    if (!contains(names, *row[1])) names.push_back(*row[1]);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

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

Result<std::vector<TableOptions>> query_table_options(MysqlSession& session,
                                                      std::string_view schema) {
  TW_TRY(auto rows, session.query_prepared(
                        "SELECT TABLE_SCHEMA, TABLE_NAME, ENGINE, CREATE_OPTIONS FROM "
                        "information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_TYPE IN "
                        "('BASE TABLE', 'SYSTEM VERSIONED') ORDER BY TABLE_NAME",
                        {std::string(schema)}));
  std::vector<TableOptions> tables;
  for (const auto& row : rows) {
    if (row.size() < 4 || !row[1] || !schema_matches(row[0], schema, false)) continue;
    tables.push_back(TableOptions{*row[1], row[2], row[3].value_or("")});
  }
  return tables;
}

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
    const bool function = row[2] && ascii_iequals(*row[2], "FUNCTION");
    programs.push_back(StoredProgram{function ? "function" : "procedure", *row[1],
                                     row[3].value_or(""), row[4] && ascii_iequals(*row[4], "YES"),
                                     row[5].value_or("")});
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
      programs.push_back(StoredProgram{kind, *row[1], row[2].value_or(""), false, ""});
    }
  }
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

std::vector<std::string> read_grant_lines(MysqlSession& session, const ServerInfo& server) {
  auto first_column = [](const std::vector<SqlRow>& rows) {
    std::vector<std::string> lines;
    for (const auto& row : rows) {
      if (!row.empty() && row[0]) lines.push_back(*row[0]);
    }
    return lines;
  };
  if (server.flavor == ServerFlavor::mysql) {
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
                                   std::string_view database,
                                   const std::vector<std::string>& required) {
  PrivilegeReport report;
  bool table_level_seen = false;
  for (const auto& line : grant_lines) {
    auto grant = parse_grant_line(line);
    if (!grant) continue;
    auto& pieces = grant->pieces;
    const GrantObject& object = grant->object;
    report.determined = true;
    bool applies = object.global || object.database == database ||
                   grant_pattern_matches(object.database, database);
    if (!applies) continue;
    if (object.table_level) {
      table_level_seen = true;
      continue;
    }
    if (std::any_of(pieces.begin(), pieces.end(),
                    [](const auto& p) { return p == "ALL" || p == "ALL PRIVILEGES"; })) {
      pieces.assign(kAllPrivileges.begin(), kAllPrivileges.end());
    }
    for (const auto& piece : pieces) {
      if (piece == "USAGE") continue;
      report.schema_level_visibility = true;
      if (piece == "CREATE") report.can_create_database = true;
      if (!contains(report.effective, piece)) report.effective.push_back(piece);
    }
  }
  if (table_level_seen && !report.schema_level_visibility) {
    report.notes.push_back(
        "The account only has table-level privileges on this database, so some objects may be "
        "invisible.");
  }
  for (const auto& privilege : required) {
    if (!contains(report.effective, privilege)) report.missing.push_back(privilege);
  }
  std::sort(report.effective.begin(), report.effective.end());
  return report;
}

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

std::optional<std::string> history_insert_refusal(
    const ServerInfo& server, const std::optional<std::string>& secure_timestamp,
    const std::vector<std::string>& grant_lines) {
  if (server.flavor == ServerFlavor::mysql) {
    return "the destination is a MySQL server, which has no system-versioned tables";
  }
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
  if (ascii_iequals(level, "NO")) return std::nullopt;
  if (ascii_iequals(level, "SUPER")) {
    if (holds("SUPER") || holds("BINLOG REPLAY")) return std::nullopt;
    return "the destination's secure_timestamp=SUPER lets only accounts with SUPER or BINLOG "
           "REPLAY set row times, and this account has neither";
  }
  if (ascii_iequals(level, "REPLICATION")) {
    if (holds("BINLOG REPLAY")) return std::nullopt;
    return "the destination's secure_timestamp=REPLICATION lets only accounts with BINLOG "
           "REPLAY set row times, and this account lacks it";
  }
  return fmt::format("the destination's secure_timestamp={} lets no account set row times",
                     *secure_timestamp);
}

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
  if (mode == DestinationMode::replace_local && !contains(required, "DROP")) {
    required.push_back("DROP");
  }
  return required;
}

ModeDecision decide_destination_mode(bool exists, const ObjectInventory& inventory,
                                     const LocalityReport& locality,
                                     const PrivilegeReport& privileges) {
  if (!exists) return {DestinationMode::create_new, std::nullopt};
  std::uint64_t count = inventory.object_count();
  if (count > 0) {
    if (locality.verified_local) return {DestinationMode::replace_local, std::nullopt};
    return {DestinationMode::blocked,
            fmt::format("The remote destination database already contains {} object(s). Remote "
                        "databases must be completely empty before import and are never wiped "
                        "or overwritten.",
                        count)};
  }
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
  std::string name = unicode_lower(owner.name);
  std::string executable_name;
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

}  // namespace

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

  bool connection_evidence = false;
  if (local_type && socket) {
    const std::string& socket_path = socket->path;
    struct stat info {};
    bool is_socket = ::stat(socket_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    report.evidence.push_back({"Unix socket exists on this machine", is_socket,
                               is_socket ? fmt::format("{} is a local socket", socket_path)
                                         : fmt::format("{} was not found", socket_path)});
    if (is_socket) {
      report.evidence.push_back(socket_server_evidence(socket_path, socket->fd));
      connection_evidence = report.evidence.back().ok;
    }
  } else if (local_type && tcp_port) {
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
      bool same_port = server.port && *server.port == *tcp_port;
      report.evidence.push_back(
          {"Server reports the same port", same_port,
           fmt::format("Connected to port {}; server reports @@port = {}", *tcp_port,
                       server.port ? std::to_string(*server.port) : std::string("unknown"))});
      connection_evidence = loopback && server_process && same_port;
    } else {
      report.evidence.push_back(
          {"Port is served by a local MySQL server process", false,
           fmt::format("Could not determine which process listens on port {} ({}). Configure a "
                       "Unix socket path to verify locality instead.",
                       *tcp_port, owner.error().message)});
    }
  }

  auto this_machine = local_hostname();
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

std::optional<std::string> local_hostname() {
  long max = sysconf(_SC_HOST_NAME_MAX);
  std::size_t size = static_cast<std::size_t>(std::max<long>(max, 255)) + 1;
  std::string buffer(size, '\0');
  if (::gethostname(buffer.data(), size) != 0) return std::nullopt;
  buffer.resize(buffer.find('\0') == std::string::npos ? size : buffer.find('\0'));
  return to_valid_utf8(buffer);
}

}  // namespace tarnwell
