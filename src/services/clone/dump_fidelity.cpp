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
#include <functional>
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
// The server converts through the collation, and these collations of such sets map fewer codes.
constexpr std::array<std::string_view, 1> kUnmappedCollations = {"latin2_czech_cs"};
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
  // The dump cannot restore these at all: the plan refuses to go on.
  bool refuses = false;
};

enum Case : std::size_t {
  kFloat,
  kEnumSet,
  kUnmappedText,
  kDefinitionText,
  kInvalidDates,
  kInvalidDateDefaults,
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
      {"dump_definition_text",
       "ENUM and SET members and DEFAULT text",
       "SHOW CREATE TABLE writes members and defaults in UTF-8 without the characters outside "
       "the Basic Multilingual Plane and those without a Unicode mapping, so these arrive as "
       "'?' (an ENUM value of such a member as the invalid value, a SET without it)",
       {}},
      {"dump_invalid_dates",
       "Invalid dates",
       "The dump replays dates in its own sql_mode, without ALLOW_INVALID_DATES, so these "
       "dates outside the calendar arrive as zero dates",
       {}},
      {"dump_invalid_date_defaults",
       "Invalid date defaults",
       "The dump's CREATE TABLE fails (error 1067) on a DEFAULT date outside the calendar, which "
       "ALLOW_INVALID_DATES let the source keep, so the restore would stop part way; change "
       "these defaults on the source before cloning",
       {},
       true},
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
  ValidationCheck check =
      warning(finding.id, finding.label, fmt::format("{}: {}.", finding.lead, named),
              std::move(finding.items));
  if (finding.refuses) {
    check.status = CheckStatus::failed;
    check.mandatory = true;
  }
  return check;
}

struct Column {
  std::string name;
  std::string data_type;
  std::string column_type;
  std::optional<std::string> charset;
  std::string collation;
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

// A value of the column that the dump changes, and the finding it belongs to.
struct Change {
  std::size_t which;
  std::string condition;
};

// Rows are counted in the dump's own sql_mode, which also decides how dates are read back.
constexpr std::string_view kDumpSqlMode = "NO_AUTO_VALUE_ON_ZERO";

bool is_text_type(const Column& column) {
  return kTextTypes.count(column.data_type) || column.data_type == "enum" ||
         column.data_type == "set";
}

// The server's condition for text that comes back from UTF-8 (utf8mb3 for definitions) other
// than it went: the conversion follows the value's collation.
std::string changes_through(std::string_view value, std::string_view via,
                            std::string_view charset) {
  return fmt::format(
      "CAST({0} AS BINARY) <> CAST(CONVERT(CONVERT({0} USING {1}) USING {2}) AS BINARY)", value,
      via, charset);
}

// The conditions that hold for exactly the values of the column that the dump changes, each
// with its finding; none when no value can change. `lost` marks the members that SHOW CREATE
// TABLE cannot write.
std::vector<Change> changed_value_conditions(const Column& column, const std::vector<bool>& lost) {
  const std::string quoted = "src." + quote_identifier(column.name);
  std::vector<Change> out;
  if (column.data_type == "float") {
    out.push_back({kFloat, fmt::format("{0} <> CAST(CAST({0} AS CHAR) AS FLOAT)", quoted)});
  }
  const bool is_set = column.data_type == "set";
  if (column.data_type == "enum" || is_set) {
    const auto list = members(column.column_type);
    auto empty = std::find(list.begin(), list.end(), std::string());
    if (empty != list.end()) {
      // A SET has at most 64 members; an ENUM's '' member may come later.
      const std::uint64_t bit = is_set ? 1ull << (empty - list.begin()) : 0;
      // A SET's string leaves out a '' member that comes first, and keeps it after another.
      out.push_back({kEnumSet, is_set ? fmt::format("({0} + 0) & {1} <> 0 AND ({0} + 0) & {2} = 0",
                                                    quoted, bit, bit - 1)
                                      : fmt::format("{} + 0 = 0", quoted)});
    }
    std::uint64_t mask = 0;
    std::string indexes;
    for (std::size_t i = 0; i < lost.size(); ++i) {
      if (!lost[i]) continue;
      if (i < 64) mask |= 1ull << i;
      indexes += fmt::format("{}{}", indexes.empty() ? "" : ", ", i + 1);
    }
    if (!indexes.empty()) {
      out.push_back({kDefinitionText, is_set ? fmt::format("({} + 0) & {} <> 0", quoted, mask)
                                             : fmt::format("{} + 0 IN ({})", quoted, indexes)});
    }
  }
  if (column.data_type == "year" && column.column_type == "year(2)") {
    out.push_back({kYear2, fmt::format("YEAR({}) NOT BETWEEN 1970 AND 2069", quoted)});
  }
  if (column.data_type == "date" || column.data_type == "datetime") {
    out.push_back(
        {kInvalidDates, fmt::format("{0} IS NOT NULL AND CAST(CAST({0} AS CHAR) AS {1}) "
                                    "IS NULL",
                                    quoted, column.data_type == "date" ? "DATE" : "DATETIME(6)")});
  }
  if (column.charset && kTextTypes.count(column.data_type) &&
      !collation_maps_to_unicode(*column.charset, column.collation)) {
    // The charset's name comes from the server's catalogue and is checked to be a plain word.
    out.push_back({kUnmappedText, changes_through(quoted, "utf8mb4", *column.charset)});
  }
  return out;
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
  // What changes in the definition itself, named whatever the count.
  std::string note;
};

// One table's columns whose values may change, and what the count found: each column's number
// of changing values, or nothing when the table was not counted.
struct TableCount {
  const TableStats* table;
  // The export carries the table's history, whose rows are counted too.
  bool with_history;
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
    selects += fmt::format("{}SELECT {} FROM {}.{}{} AS src", i == 0 ? "" : " UNION ALL ", sums,
                           quote_identifier(schema), quote_identifier(batch[i]->table->name),
                           batch[i]->with_history ? " FOR SYSTEM_TIME ALL" : "");
  }
  auto rows =
      session.query(fmt::format("SET STATEMENT max_statement_time = {:.3f}, sql_mode = '{}' FOR {}",
                                seconds, kDumpSqlMode, selects));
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
      if (!entry.note.empty()) name += ": " + entry.note;
      const char* separator = entry.note.empty() ? ": " : ", ";
      if (!table.counts) {
        findings[entry.which].items.push_back(fmt::format(
            "{}{}{}", name, separator, table.out_of_time ? kNotCountedInTime : kMayChange));
      } else if ((*table.counts)[c] > 0) {
        findings[entry.which].items.push_back(
            fmt::format("{}{}{}", name, separator, changed_count((*table.counts)[c])));
      } else if (!entry.note.empty()) {
        findings[entry.which].items.push_back(std::move(name));
      }
    }
  }
}

// Two readings of a column's DEFAULT(src.`column`): whether the dump changes it, and its value.
using DefaultReadings =
    std::function<std::pair<std::string, std::string>(const Column&, const std::string&)>;
// What the finding says of a column, given both readings (none for a NOT NULL column of an
// empty table, which gives no value); nothing when the default arrives unchanged.
using DefaultItem = std::function<std::optional<std::string>(
    const std::string& name, const Column&, const SqlValue& changed, const SqlValue& value)>;

// The defaults of the table's columns, read through the columns themselves in one row.
Status check_defaults(MysqlSession& session, std::string_view schema, const std::string& table,
                      const std::vector<const Column*>& columns, const DefaultReadings& readings,
                      const DefaultItem& item, Finding& finding) {
  std::string reads;
  for (const Column* column : columns) {
    auto [changed, value] =
        readings(*column, fmt::format("DEFAULT(src.{})", quote_identifier(column->name)));
    reads += fmt::format("{}{}, {}", reads.empty() ? "" : ", ", changed, value);
  }
  TW_TRY(auto rows, session.query(fmt::format(
                        "SELECT {} FROM (SELECT 1) AS one LEFT JOIN {}.{} AS src ON TRUE LIMIT 1",
                        reads, quote_identifier(schema), quote_identifier(table))));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const bool read = !rows.empty() && rows.front().size() >= 2 * columns.size();
    const SqlValue changed = read ? rows.front()[2 * i] : SqlValue{};
    const SqlValue value = read ? rows.front()[2 * i + 1] : SqlValue{};
    auto named = item(column_name(table, columns[i]->name), *columns[i], changed, value);
    if (named) finding.items.push_back(std::move(*named));
  }
  return ok_status();
}

// FLOAT defaults that the server prints cut: their value read through the column itself.
// A NOT NULL column of an empty table gives no value, and is named as one that may be cut.
Status float_defaults(MysqlSession& session, std::string_view schema, const std::string& table,
                      const std::vector<const Column*>& columns, Finding& finding) {
  return check_defaults(
      session, schema, table, columns,
      [](const Column&, const std::string& value) {
        return std::pair{fmt::format("{0} <> CAST(CAST({0} AS CHAR) AS FLOAT)", value),
                         fmt::format("CAST({} AS DOUBLE)", value)};
      },
      [](const std::string& name, const Column& column, const SqlValue& changed,
         const SqlValue& value) -> std::optional<std::string> {
        if (!changed || !value) {
          return fmt::format("{}: DEFAULT {} may be cut from a longer value", name,
                             *column.default_text);
        }
        if (*changed != "1") return std::nullopt;
        return fmt::format("{}: DEFAULT {} arrives as {}", name, *value, *column.default_text);
      },
      finding);
}

// Text defaults that the catalogue prints with a '?': their bytes, and whether they come back
// from the UTF-8 (utf8mb3) in which SHOW CREATE TABLE writes them.
Status text_defaults(MysqlSession& session, std::string_view schema, const std::string& table,
                     const std::vector<const Column*>& columns, Finding& finding) {
  return check_defaults(
      session, schema, table, columns,
      [](const Column& column, const std::string& value) {
        return std::pair{changes_through(value, "utf8mb3", *column.charset),
                         fmt::format("HEX({})", value)};
      },
      [](const std::string& name, const Column& column, const SqlValue& changed,
         const SqlValue& hex) -> std::optional<std::string> {
        if (!changed || !hex) {
          return fmt::format("{}: DEFAULT {} may hold characters that arrive as '?'", name,
                             *column.default_text);
        }
        if (*changed != "1") return std::nullopt;
        return fmt::format("{}: DEFAULT _{} 0x{} arrives as {}", name, *column.charset, *hex,
                           *column.default_text);
      },
      finding);
}

// Which members of an ENUM or SET column SHOW CREATE TABLE cannot write: each member read
// through a variable of the column's own type, since the catalogue prints them already changed.
Result<std::vector<bool>> lost_members(MysqlSession& session, std::string_view schema,
                                       const std::string& table, const Column& column) {
  // An ENUM holds up to 65535 members, a SET up to 64.
  const std::size_t count = members(column.column_type).size();
  TW_CHECK(session.execute(fmt::format(
      "BEGIN NOT ATOMIC DECLARE v TYPE OF {}.{}.{}; DECLARE i INT DEFAULT 1; SET @tw_lost = ''; "
      "WHILE i <= {} DO SET v = {}; SET @tw_lost = CONCAT(@tw_lost, IF({}, '1', '0')); "
      "SET i = i + 1; END WHILE; END",
      quote_identifier(schema), quote_identifier(table), quote_identifier(column.name), count,
      column.data_type == "set" ? "1 << (i - 1)" : "i",
      changes_through("v", "utf8mb3", *column.charset))));
  TW_TRY(auto flags, session.query_value("SELECT @tw_lost"));
  std::vector<bool> lost;
  for (char flag : flags.value_or("")) lost.push_back(flag == '1');
  return lost;
}

std::string lost_note(const std::vector<bool>& lost) {
  std::vector<std::string> indexes;
  for (std::size_t i = 0; i < lost.size(); ++i) {
    if (lost[i]) indexes.push_back(std::to_string(i + 1));
  }
  std::string list;
  for (const auto& index : indexes) list += (list.empty() ? "" : ", ") + index;
  return fmt::format("member{} {} arrive{} as '?'", indexes.size() == 1 ? "" : "s", list,
                     indexes.size() == 1 ? "s" : "");
}

// A quoted date literal as the catalogue prints a DATE or DATETIME default.
bool date_literal(const std::optional<std::string>& text) {
  return text && text->size() > 2 && text->front() == '\'' && text->back() == '\'' &&
         std::all_of(text->begin() + 1, text->end() - 1, [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == ' ' ||
                  c == '.';
         });
}

// Date defaults that the dump's CREATE TABLE refuses: the server reads each in the dump's
// sql_mode.
Status date_defaults(MysqlSession& session,
                     const std::vector<std::pair<std::string, const Column*>>& columns,
                     Finding& finding) {
  if (columns.empty()) return ok_status();
  std::string reads;
  for (const auto& [table, column] : columns) {
    reads +=
        fmt::format("{}CAST({} AS {}) IS NULL", reads.empty() ? "" : ", ", *column->default_text,
                    column->data_type == "date" ? "DATE" : "DATETIME(6)");
  }
  TW_TRY(auto rows, session.query(fmt::format("SET STATEMENT sql_mode = '{}' FOR SELECT {}",
                                              kDumpSqlMode, reads)));
  if (rows.empty()) return ok_status();
  for (std::size_t i = 0; i < columns.size() && i < rows.front().size(); ++i) {
    if (rows.front()[i] != SqlValue("1")) continue;
    const auto& [table, column] = columns[i];
    finding.items.push_back(
        fmt::format("{}: DEFAULT {}", column_name(table, column->name), *column->default_text));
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
    } else if (c == '/' && text.substr(i, 2) == "/*" && text.substr(i + 2, 1) != "!" &&
               text.substr(i + 2, 2) != "M!") {
      // Executable comments (/*!NNNNN … */, /*M!NNNNNN … */) are read by the server and arrive.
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
  std::string unmapped;
  for (std::string_view collation : kUnmappedCollations) {
    unmapped += fmt::format("{}'{}'", unmapped.empty() ? "" : ", ", collation);
  }
  TW_TRY(auto rows,
         session.query_prepared(
             fmt::format("SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, "
                         "CHARACTER_SET_NAME, IS_NULLABLE, COLUMN_DEFAULT, COLLATION_NAME FROM "
                         "information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND (DATA_TYPE IN "
                         "('float', 'enum', 'set', 'year', 'date', 'datetime', 'geometry', "
                         "'point', 'linestring', 'polygon', 'multipoint', 'multilinestring', "
                         "'multipolygon', 'geometrycollection') OR CHARACTER_SET_NAME NOT IN "
                         "({}) OR COLLATION_NAME IN ({}) OR (CHARACTER_SET_NAME IS NOT NULL AND "
                         "COLUMN_DEFAULT LIKE '%?%') OR (IS_NULLABLE = 'YES' AND COLUMN_DEFAULT "
                         "IS NULL)) ORDER BY TABLE_NAME, ORDINAL_POSITION",
                         unicode, unmapped),
             {std::string(source.name)}));
  Readings readings;
  for (const auto& row : rows) {
    if (row.size() < 9 || !row[0] || *row[0] != source.name || !row[1] || !row[2] || !row[3] ||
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
    column.collation = row[8].value_or("");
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
                     bool history_copied, std::array<Finding, kCaseCount>& findings) {
  TW_TRY(auto readings, read_columns(session, source));
  const std::set<std::string, std::less<>> versioned(source.versioned_tables.begin(),
                                                     source.versioned_tables.end());
  std::vector<TableCount> counted;
  std::vector<std::pair<const TableStats*, std::vector<const Column*>>> defaults;
  std::vector<std::pair<const TableStats*, std::vector<const Column*>>> texts;
  std::vector<std::pair<std::string, const Column*>> dates;
  for (const auto& table : source.tables) {
    auto found = readings.columns.find(table.name);
    if (found == readings.columns.end()) continue;
    TableCount count{&table, history_copied && versioned.count(table.name) > 0, {}, std::nullopt};
    std::vector<const Column*> float_defaults_of;
    std::vector<const Column*> text_defaults_of;
    for (const Column& column : found->second) {
      const bool text = is_text_type(column) && column.charset;
      std::vector<bool> lost;
      if (text && (column.data_type == "enum" || column.data_type == "set") &&
          column.column_type.find('?') != std::string::npos) {
        TW_TRY(lost, lost_members(session, source.name, table.name, column));
      }
      for (auto& change : changed_value_conditions(column, lost)) {
        count.columns.push_back(
            CountedColumn{&column, change.which, std::move(change.condition),
                          change.which == kDefinitionText ? lost_note(lost) : std::string()});
      }
      if (column.data_type == "float" && numeric_default(column.default_text)) {
        float_defaults_of.push_back(&column);
      }
      if (text && column.default_text && column.default_text->find('?') != std::string::npos) {
        text_defaults_of.push_back(&column);
      }
      if ((column.data_type == "date" || column.data_type == "datetime") &&
          date_literal(column.default_text)) {
        dates.emplace_back(table.name, &column);
      }
      if (column.nullable && !column.default_text) {
        findings[kNoDefault].items.push_back(column_name(table.name, column.name));
      }
    }
    if (!count.columns.empty()) counted.push_back(std::move(count));
    if (!float_defaults_of.empty()) defaults.emplace_back(&table, std::move(float_defaults_of));
    if (!text_defaults_of.empty()) texts.emplace_back(&table, std::move(text_defaults_of));
  }
  count_changes(session, source.name, counted, budget, findings);
  for (const auto& [table, columns] : defaults) {
    TW_CHECK(float_defaults(session, source.name, table->name, columns, findings[kFloat]));
  }
  for (const auto& [table, columns] : texts) {
    TW_CHECK(text_defaults(session, source.name, table->name, columns, findings[kDefinitionText]));
  }
  TW_CHECK(date_defaults(session, dates, findings[kInvalidDateDefaults]));
  if (readings.has_geometry) TW_CHECK(read_srids(session, source, findings[kSrid]));
  TW_CHECK(read_program_comments(session, source, findings[kProgramComments]));
  TW_CHECK(read_engine_options(definitions, source, findings[kEngineOptions]));
  return ok_status();
}

}  // namespace

bool collation_maps_to_unicode(std::string_view charset, std::string_view collation) {
  return std::find(kUnicodeMapped.begin(), kUnicodeMapped.end(), charset) != kUnicodeMapped.end() &&
         std::find(kUnmappedCollations.begin(), kUnmappedCollations.end(), collation) ==
             kUnmappedCollations.end();
}

std::vector<ValidationCheck> dump_fidelity_checks(SourceReading& reading,
                                                  const SourceInspection& source,
                                                  bool history_copied,
                                                  const FidelityBudget& budget) {
  std::vector<ValidationCheck> checks;
  if (source.server.flavor != ServerFlavor::mariadb) return checks;
  auto findings = empty_findings();
  Status read = ok_status();
  if (!reading.definitions) {
    read = reading.definitions.error();
  } else {
    read = read_findings(*reading.session, *reading.definitions, source, budget, history_copied,
                         findings);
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
                                                  bool history_copied,
                                                  const FidelityBudget& budget) {
  if (source.server.flavor != ServerFlavor::mariadb) return {};
  SourceReading reading = open_source_reading(endpoint, source);
  auto checks = dump_fidelity_checks(reading, source, history_copied, budget);
  close_source_reading(reading);
  return checks;
}

}  // namespace tarnwell
