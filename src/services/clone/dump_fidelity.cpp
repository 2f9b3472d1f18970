#include "services/clone/dump_fidelity.h"

#include "util/format.h"
#include "util/sentences.h"
#include "util/unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tarnwell {

namespace {

// The message names this many items; the details name them all.
constexpr std::size_t kNamedItems = 10;

// Character sets in which every code has a Unicode mapping, as the server converts them (each
// single-byte one proved over all 256 codes); every other one can hold codes that arrive as '?'.
constexpr std::array<std::string_view, 20> kUnicodeMapped = {
    "utf8mb4", "utf8mb3", "utf8",   "ucs2",   "utf16",  "utf16le", "utf32",
    "binary",  "latin1",  "latin2", "latin5", "latin7", "cp850",   "cp852",
    "cp866",   "keybcs2", "koi8r",  "koi8u",  "macce",  "macroman"};

const std::set<std::string, std::less<>> kTextTypes = {"char", "varchar",    "tinytext",
                                                       "text", "mediumtext", "longtext"};
const std::set<std::string, std::less<>> kGeometryTypes = {
    "geometry",   "point",           "linestring",   "polygon",
    "multipoint", "multilinestring", "multipolygon", "geometrycollection"};

// One check's findings, in order.
struct Finding {
  std::string_view id;
  std::string_view label;
  std::string_view lead;
  std::vector<std::string> items;
};

enum Case : std::size_t {
  kFloat,
  kEnumSet,
  kUnmappedText,
  kYear2,
  kSrid,
  kNoDefault,
  kEngineOptions,
  kProgramComments,
  kCaseCount
};

std::array<Finding, kCaseCount> empty_findings() {
  return {{
      {"dump_float",
       "FLOAT values",
       "The dump writes FLOAT values with 6 significant digits, so these arrive rounded",
       {}},
      {"dump_enum_set",
       "ENUM and SET values",
       "The dump writes an ENUM's invalid value (index 0) like its '' member, and a SET's '' "
       "member as nothing, so these values arrive changed",
       {}},
      {"dump_unmapped_text",
       "Text without a Unicode mapping",
       "The dump converts text to UTF-8, so characters without a Unicode mapping arrive as '?'",
       {}},
      {"dump_year2",
       "YEAR(2) values",
       "The dump writes YEAR(2) values with two digits, so years outside 1970-2069 arrive a "
       "century off",
       {}},
      {"dump_srid",
       "Geometry SRIDs",
       "SHOW CREATE TABLE omits a geometry column's SRID, so these columns arrive with SRID 0",
       {}},
      {"dump_no_default",
       "Columns without a default",
       "These nullable columns have no DEFAULT, which the dump cannot express: on the "
       "destination they get DEFAULT NULL, so an INSERT that leaves them out succeeds there "
       "although it fails on the source",
       {}},
      {"dump_engine_options",
       "Unknown engine options",
       "The dump writes options that the storage engine does not know (kept under "
       "IGNORE_BAD_TABLE_OPTIONS) as comments, so these are lost",
       {}},
      {"dump_program_comments",
       "Program comments",
       "The dump re-encodes the non-ASCII COMMENT of a routine or event made over a connection "
       "that was not UTF-8, so these comments arrive changed",
       {}},
  }};
}

ValidationCheck warning(std::string_view id, std::string_view label, std::string message,
                        std::vector<std::string> details) {
  return ValidationCheck{std::string(id),    std::string(label), CheckStatus::warning,
                         std::move(message), std::move(details), false};
}

ValidationCheck finding_check(Finding& finding) {
  const std::string named = named_list(finding.items, kNamedItems, "; ");
  return warning(finding.id, finding.label, fmt::format("{}: {}.", finding.lead, named),
                 std::move(finding.items));
}

struct Column {
  std::string name;
  std::string data_type;
  std::string column_type;
  std::optional<std::string> charset;
  bool nullable = false;
  std::optional<std::string> default_text;
};

// The members of an ENUM or SET column type as the catalogue writes it, e.g. enum('','it''s').
std::vector<std::string> members(std::string_view column_type) {
  std::vector<std::string> out;
  std::size_t i = column_type.find('(');
  if (i == std::string_view::npos) return out;
  for (++i; i < column_type.size() && column_type[i] == '\''; ++i) {
    std::string member;
    for (++i; i < column_type.size(); ++i) {
      char c = column_type[i];
      if (c == '\\' && i + 1 < column_type.size()) {
        member += column_type[++i];
      } else if (c == '\'' && i + 1 < column_type.size() && column_type[i + 1] == '\'') {
        member += '\'';
        ++i;
      } else if (c == '\'') {
        break;
      } else {
        member += c;
      }
    }
    out.push_back(std::move(member));
    ++i;  // past the closing quote, onto ',' or ')'
    if (i >= column_type.size() || column_type[i] != ',') break;
  }
  return out;
}

// The condition that holds for exactly the values of the column that the dump changes; none
// when no value can change.
std::optional<std::string> changed_value_condition(const Column& column, std::size_t& which) {
  const std::string quoted = "src." + quote_identifier(column.name);
  if (column.data_type == "float") {
    which = kFloat;
    return fmt::format("{0} <> CAST(CAST({0} AS CHAR) AS FLOAT)", quoted);
  }
  if (column.data_type == "enum" || column.data_type == "set") {
    const auto list = members(column.column_type);
    auto empty = std::find(list.begin(), list.end(), std::string());
    if (empty == list.end()) return std::nullopt;
    which = kEnumSet;
    if (column.data_type == "enum") return fmt::format("{} + 0 = 0", quoted);
    return fmt::format("({} + 0) & {} <> 0", quoted, 1ull << (empty - list.begin()));
  }
  if (column.data_type == "year" && column.column_type == "year(2)") {
    which = kYear2;
    return fmt::format("YEAR({}) NOT BETWEEN 1970 AND 2069", quoted);
  }
  if (column.charset && kTextTypes.count(column.data_type) &&
      !charset_maps_to_unicode(*column.charset)) {
    which = kUnmappedText;
    // The charset's name comes from the server's catalogue and is checked to be a plain word.
    return fmt::format(
        "CAST({0} AS BINARY) <> CAST(CONVERT(CONVERT({0} USING utf8mb4) USING {1}) "
        "AS BINARY)",
        quoted, *column.charset);
  }
  return std::nullopt;
}

bool plain_word(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A DEFAULT written as a number (not NULL, not an expression).
bool numeric_default(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  char* end = nullptr;
  std::strtod(text->c_str(), &end);
  return end == text->c_str() + text->size() &&
         (std::isdigit(text->front()) || text->front() == '-' || text->front() == '.');
}

std::string column_name(const std::string& table, const std::string& column) {
  return fmt::format("{}.{}", quote_identifier(table), quote_identifier(column));
}

std::string changed_count(std::uint64_t count) {
  return fmt::format("{} value{} change{}", count, count == 1 ? "" : "s", count == 1 ? "s" : "");
}

constexpr std::string_view kMayChange =
    "values may change (too much data to count before the clone)";
constexpr std::string_view kNotCountedInTime =
    "values may change (not counted in the time the plan allows)";

struct CountedColumn {
  const Column* column;
  std::size_t which;
  std::string condition;
};

// One table's columns whose values may change, and what the count found: each column's number
// of changing values, or nothing when the table was not counted.
struct TableCount {
  const TableStats* table;
  std::vector<CountedColumn> columns;
  std::optional<std::vector<std::uint64_t>> counts;
  // Left uncounted for the time budget rather than for the size.
  bool out_of_time = false;
};

// Tables counted in one statement: each pass over a small table costs about as much again in
// the statement around it.
constexpr std::size_t kTablesPerCount = 50;

using Clock = std::chrono::steady_clock;

// ER_STATEMENT_TIMEOUT: the statement ran out of its max_statement_time.
constexpr unsigned kStatementTimeout = 1969;

// Counts the changing values of a batch of tables, one row each, in one statement cut off at
// `seconds`; a statement that fails or runs out of time leaves its tables uncounted, as large
// ones are.
void count_batch(MysqlSession& session, std::string_view schema, std::vector<TableCount*>& batch,
                 double seconds) {
  std::size_t width = 0;
  for (const TableCount* table : batch) width = std::max(width, table->columns.size());
  std::string selects;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::string sums = std::to_string(i);
    for (std::size_t c = 0; c < width; ++c) {
      const auto& columns = batch[i]->columns;
      sums += c < columns.size() ? fmt::format(", SUM({})", columns[c].condition) : ", NULL";
    }
    selects += fmt::format("{}SELECT {} FROM {}.{} AS src", i == 0 ? "" : " UNION ALL ", sums,
                           quote_identifier(schema), quote_identifier(batch[i]->table->name));
  }
  auto rows = session.query(
      fmt::format("SET STATEMENT max_statement_time = {:.3f} FOR {}", seconds, selects));
  if (!rows) {
    const bool timed_out = session.last_error().number == kStatementTimeout;
    for (TableCount* table : batch) table->out_of_time = timed_out;
    return;
  }
  for (const auto& row : *rows) {
    if (row.size() != width + 1 || !row[0]) continue;
    const std::size_t i = parse_unsigned(*row[0]).value_or(batch.size());
    if (i >= batch.size()) continue;
    std::vector<std::uint64_t> counts;
    for (std::size_t c = 0; c < batch[i]->columns.size(); ++c) {
      counts.push_back(row[c + 1] ? parse_unsigned(*row[c + 1]).value_or(0) : 0);
    }
    batch[i]->counts = std::move(counts);
  }
}

// Counts the tables that the budget allows, in order of the source's tables, and names every
// column: with its count when values change, as one whose values may change when uncounted
// (for the size, or for the time: a slow or busy server names the same columns, not fewer).
void count_changes(MysqlSession& session, std::string_view schema, std::vector<TableCount>& tables,
                   const FidelityBudget& budget, std::array<Finding, kCaseCount>& findings) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(budget.total_seconds);
  auto count = [&](std::vector<TableCount*>& batch) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    // Below a millisecond the server takes 0 as no limit at all.
    if (left < 0.001) {
      for (TableCount* table : batch) table->out_of_time = true;
    } else {
      count_batch(session, schema, batch,
                  std::min(left, static_cast<double>(budget.statement_seconds)));
    }
    batch.clear();
  };
  std::uint64_t bytes_counted = 0;
  std::vector<TableCount*> batch;
  for (auto& table : tables) {
    const std::uint64_t bytes = table.table->data_bytes;
    if (bytes > budget.table_bytes || bytes_counted + bytes > budget.total_bytes) continue;
    bytes_counted += bytes;
    batch.push_back(&table);
    if (batch.size() == kTablesPerCount) count(batch);
  }
  if (!batch.empty()) count(batch);
  for (const auto& table : tables) {
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      const CountedColumn& entry = table.columns[c];
      std::string name = column_name(table.table->name, entry.column->name);
      if (entry.which == kUnmappedText) name += fmt::format(" ({})", *entry.column->charset);
      if (!table.counts) {
        findings[entry.which].items.push_back(
            fmt::format("{}: {}", name, table.out_of_time ? kNotCountedInTime : kMayChange));
      } else if ((*table.counts)[c] > 0) {
        findings[entry.which].items.push_back(
            fmt::format("{}: {}", name, changed_count((*table.counts)[c])));
      }
    }
  }
}

// FLOAT defaults that the server prints cut: their value read through the column itself.
// A NOT NULL column of an empty table gives no value, and is named as one that may be cut.
Status float_defaults(MysqlSession& session, std::string_view schema, const std::string& table,
                      const std::vector<const Column*>& columns, Finding& finding) {
  std::string reads;
  for (const Column* column : columns) {
    const std::string value = fmt::format("DEFAULT(src.{})", quote_identifier(column->name));
    reads += fmt::format("{0}{1} <> CAST(CAST({1} AS CHAR) AS FLOAT), CAST({1} AS DOUBLE)",
                         reads.empty() ? "" : ", ", value);
  }
  TW_TRY(auto rows, session.query(fmt::format(
                        "SELECT {} FROM (SELECT 1) AS one LEFT JOIN {}.{} AS src ON TRUE LIMIT 1",
                        reads, quote_identifier(schema), quote_identifier(table))));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Column& column = *columns[i];
    const SqlValue changed = rows.empty() ? SqlValue{} : rows.front()[2 * i];
    const SqlValue value = rows.empty() ? SqlValue{} : rows.front()[2 * i + 1];
    const std::string name = column_name(table, column.name);
    if (!changed || !value) {
      finding.items.push_back(
          fmt::format("{}: DEFAULT {} may be cut from a longer value", name, *column.default_text));
    } else if (*changed == "1") {
      finding.items.push_back(
          fmt::format("{}: DEFAULT {} arrives as {}", name, *value, *column.default_text));
    }
  }
  return ok_status();
}

std::string read_identifier(std::string_view text, std::size_t& i) {
  std::string name;
  for (++i; i < text.size(); ++i) {
    if (text[i] == '`') {
      if (i + 1 < text.size() && text[i + 1] == '`') {
        name += '`';
        ++i;
        continue;
      }
      ++i;
      break;
    }
    name += text[i];
  }
  return name;
}

// What a line of SHOW CREATE TABLE defines: the table (its closing line), a column, or an index.
std::string element_of(std::string_view line, const std::string& table) {
  std::size_t i = line.find_first_not_of(' ');
  if (i == std::string_view::npos || line[i] == ')' || line.substr(i, 6) == "CREATE") {
    return fmt::format("table {}", quote_identifier(table));
  }
  if (line[i] == '`') {
    return fmt::format("column {}", column_name(table, read_identifier(line, i)));
  }
  const std::size_t open = line.find('(', i);
  const std::size_t quote = line.find('`', i);
  std::string index = "PRIMARY";
  if (quote != std::string_view::npos && quote < open) {
    std::size_t at = quote;
    index = read_identifier(line, at);
  }
  return fmt::format("index {} of {}", quote_identifier(index), quote_identifier(table));
}

// The plain comments of a SHOW CREATE TABLE text made under an sql_mode without
// IGNORE_BAD_TABLE_OPTIONS: the server writes the options its engine does not know as such, and
// nothing else. Strings and quoted names are skipped whole.
void commented_options(std::string_view text, const std::string& table,
                       std::vector<std::string>& items) {
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
          ++i;
        } else if (text[i] == c) {
          if (i + 1 < text.size() && text[i + 1] == c) {
            ++i;
          } else {
            break;
          }
        }
      }
    } else if (c == '`') {
      read_identifier(text, i);
      --i;
    } else if (c == '\n') {
      line_start = i + 1;
    } else if (c == '/' && text.substr(i, 2) == "/*" && text.substr(i + 2, 1) != "!") {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return;
      std::string_view option = text.substr(i + 2, end - i - 2);
      const std::size_t first = option.find_first_not_of(' ');
      const std::size_t last = option.find_last_not_of(' ');
      if (first != std::string_view::npos) {
        option = option.substr(first, last - first + 1);
        items.push_back(fmt::format(
            "{}: {}", element_of(text.substr(line_start, i - line_start), table), option));
      }
      i = end + 1;
    }
  }
}

struct Readings {
  // By table name, in catalogue order.
  std::map<std::string, std::vector<Column>> columns;
  bool has_geometry = false;
};

Result<Readings> read_columns(MysqlSession& session, const SourceInspection& source) {
  std::set<std::string, std::less<>> tables;
  for (const auto& table : source.tables) tables.insert(table.name);
  std::string unicode;
  for (std::string_view charset : kUnicodeMapped) {
    unicode += fmt::format("{}'{}'", unicode.empty() ? "" : ", ", charset);
  }
  TW_TRY(auto rows,
         session.query_prepared(
             fmt::format("SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, "
                         "CHARACTER_SET_NAME, IS_NULLABLE, COLUMN_DEFAULT FROM "
                         "information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND (DATA_TYPE IN "
                         "('float', 'enum', 'set', 'year', 'geometry', 'point', 'linestring', "
                         "'polygon', 'multipoint', 'multilinestring', 'multipolygon', "
                         "'geometrycollection') OR CHARACTER_SET_NAME NOT IN ({}) OR "
                         "(IS_NULLABLE = 'YES' AND COLUMN_DEFAULT IS NULL)) ORDER BY "
                         "TABLE_NAME, ORDINAL_POSITION",
                         unicode),
             {std::string(source.name)}));
  Readings readings;
  for (const auto& row : rows) {
    if (row.size() < 8 || !row[0] || *row[0] != source.name || !row[1] || !row[2] || !row[3] ||
        !tables.count(*row[1])) {
      continue;
    }
    Column column;
    column.name = *row[2];
    column.data_type = unicode_lower(*row[3]);
    column.column_type = row[4].value_or("");
    if (row[5] && plain_word(*row[5])) column.charset = *row[5];
    column.nullable = row[6] && *row[6] == "YES";
    column.default_text = row[7];
    if (kGeometryTypes.count(column.data_type)) readings.has_geometry = true;
    readings.columns[*row[1]].push_back(std::move(column));
  }
  return readings;
}

Status read_srids(MysqlSession& session, const SourceInspection& source, Finding& finding) {
  TW_TRY(auto rows, session.query_prepared(
                        "SELECT G_TABLE_SCHEMA, G_TABLE_NAME, G_GEOMETRY_COLUMN, SRID FROM "
                        "information_schema.GEOMETRY_COLUMNS WHERE F_TABLE_SCHEMA = ? AND SRID "
                        "<> 0 ORDER BY G_TABLE_NAME",
                        {std::string(source.name)}));
  for (const auto& row : rows) {
    if (row.size() < 4 || !row[0] || *row[0] != source.name || !row[1] || !row[2] || !row[3]) {
      continue;
    }
    finding.items.push_back(fmt::format("{}: SRID {}", column_name(*row[1], *row[2]), *row[3]));
  }
  return ok_status();
}

// The tables' definitions as the dump tool's own session shows them, which has no
// IGNORE_BAD_TABLE_OPTIONS whatever the server's.
Status read_engine_options(const std::vector<ShownDefinition>& definitions,
                           const SourceInspection& source, Finding& finding) {
  std::map<std::string_view, const ShownDefinition*> shown;
  for (const auto& definition : definitions) {
    if (definition.kind == "table") shown.emplace(definition.name, &definition);
  }
  for (const auto& table : source.tables) {
    auto found = shown.find(table.name);
    if (found == shown.end()) continue;
    const ShownDefinition& definition = *found->second;
    if (definition.refused) return *definition.refused;
    if (!definition.text) continue;
    commented_options(*definition.text, table.name, finding.items);
  }
  return ok_status();
}

bool utf8_client(std::string_view charset) {
  return charset == "utf8mb4" || charset == "utf8mb3" || charset == "utf8";
}

Status read_program_comments(MysqlSession& session, const SourceInspection& source,
                             Finding& finding) {
  const ObjectInventory& inventory = source.inventory;
  const std::pair<bool, const char*> readings[] = {
      {!inventory.procedures.empty() || !inventory.functions.empty(),
       "SELECT ROUTINE_SCHEMA, LOWER(ROUTINE_TYPE), ROUTINE_NAME, CHARACTER_SET_CLIENT FROM "
       "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ? AND LENGTH(ROUTINE_COMMENT) <> "
       "CHAR_LENGTH(ROUTINE_COMMENT) ORDER BY ROUTINE_TYPE, ROUTINE_NAME"},
      {!inventory.events.empty(),
       "SELECT EVENT_SCHEMA, 'event', EVENT_NAME, CHARACTER_SET_CLIENT FROM "
       "information_schema.EVENTS WHERE EVENT_SCHEMA = ? AND LENGTH(EVENT_COMMENT) <> "
       "CHAR_LENGTH(EVENT_COMMENT) ORDER BY EVENT_NAME"}};
  for (const auto& [present, sql] : readings) {
    if (!present) continue;
    TW_TRY(auto rows, session.query_prepared(sql, {std::string(source.name)}));
    for (const auto& row : rows) {
      if (row.size() < 4 || !row[0] || *row[0] != source.name || !row[1] || !row[2] || !row[3] ||
          utf8_client(*row[3])) {
        continue;
      }
      finding.items.push_back(
          fmt::format("{} {} (made over {})", *row[1], quote_identifier(*row[2]), *row[3]));
    }
  }
  return ok_status();
}

Status read_findings(MysqlSession& session, const std::vector<ShownDefinition>& definitions,
                     const SourceInspection& source, const FidelityBudget& budget,
                     std::array<Finding, kCaseCount>& findings) {
  TW_TRY(auto readings, read_columns(session, source));
  std::vector<TableCount> counted;
  std::vector<std::pair<const TableStats*, std::vector<const Column*>>> defaults;
  for (const auto& table : source.tables) {
    auto found = readings.columns.find(table.name);
    if (found == readings.columns.end()) continue;
    TableCount count{&table, {}, std::nullopt};
    std::vector<const Column*> float_defaults_of;
    for (const Column& column : found->second) {
      std::size_t which = kCaseCount;
      if (auto condition = changed_value_condition(column, which)) {
        count.columns.push_back(CountedColumn{&column, which, std::move(*condition)});
      }
      if (column.data_type == "float" && numeric_default(column.default_text)) {
        float_defaults_of.push_back(&column);
      }
      if (column.nullable && !column.default_text) {
        findings[kNoDefault].items.push_back(column_name(table.name, column.name));
      }
    }
    if (!count.columns.empty()) counted.push_back(std::move(count));
    if (!float_defaults_of.empty()) defaults.emplace_back(&table, std::move(float_defaults_of));
  }
  count_changes(session, source.name, counted, budget, findings);
  for (const auto& [table, columns] : defaults) {
    TW_CHECK(float_defaults(session, source.name, table->name, columns, findings[kFloat]));
  }
  if (readings.has_geometry) TW_CHECK(read_srids(session, source, findings[kSrid]));
  TW_CHECK(read_program_comments(session, source, findings[kProgramComments]));
  TW_CHECK(read_engine_options(definitions, source, findings[kEngineOptions]));
  return ok_status();
}

}  // namespace

bool charset_maps_to_unicode(std::string_view charset) {
  return std::find(kUnicodeMapped.begin(), kUnicodeMapped.end(), charset) != kUnicodeMapped.end();
}

std::vector<ValidationCheck> dump_fidelity_checks(SourceReading& reading,
                                                  const SourceInspection& source,
                                                  const FidelityBudget& budget) {
  std::vector<ValidationCheck> checks;
  if (source.server.flavor != ServerFlavor::mariadb) return checks;
  auto findings = empty_findings();
  Status read = ok_status();
  if (!reading.definitions) {
    read = reading.definitions.error();
  } else {
    read = read_findings(*reading.session, *reading.definitions, source, budget, findings);
  }
  if (!read) {
    checks.push_back(warning("dump_fidelity", "What the dump cannot carry",
                             fmt::format("Could not check which values and definitions the dump "
                                         "cannot carry: {}",
                                         read.error().message),
                             {}));
    return checks;
  }
  for (auto& finding : findings) {
    if (!finding.items.empty()) checks.push_back(finding_check(finding));
  }
  return checks;
}

std::vector<ValidationCheck> dump_fidelity_checks(const ProfileEndpoint& endpoint,
                                                  const SourceInspection& source,
                                                  const FidelityBudget& budget) {
  if (source.server.flavor != ServerFlavor::mariadb) return {};
  SourceReading reading = open_source_reading(endpoint, source);
  auto checks = dump_fidelity_checks(reading, source, budget);
  close_source_reading(reading);
  return checks;
}

}  // namespace tarnwell
