#include "services/clone/plan_definition_checks.h"

#include "services/sql_guard/sql_guard.h"
#include "util/format.h"
#include "util/sentences.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace tarnwell {

namespace {

// The message names this many items; the details name them all.
constexpr std::size_t kNamed = 10;

std::string listed(const std::vector<std::string>& items) {
  return named_list(items, kNamed, ", ", " and ");
}

ValidationCheck failed_check(std::string id, std::string label, std::string message,
                             std::vector<std::string> details) {
  return ValidationCheck{std::move(id),      std::move(label),   CheckStatus::failed,
                         std::move(message), std::move(details), true};
}

std::string text_of(const SqlRow& row, std::size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}

bool is_ascii(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The dump writes a name as its own connection sent it; only a UTF-8 one reads back the same.
bool utf8_client(std::string_view charset) {
  return charset == "utf8mb4" || charset == "utf8mb3" || charset == "utf8";
}

struct SourceView {
  std::string name;
  std::string check_option;  // "NONE", "CASCADED" or "LOCAL"
  bool resolves = true;
  // The schema's views its outermost FROM reads, in the order it names them: the server weighs
  // only those when it decides whether a view is updatable, not those of its subqueries,
  // derived tables or WITH queries.
  std::vector<std::string> reads;
};

// The server writes every table a view reads as `schema`.`name` in the definition it keeps.
std::vector<std::string> views_read(std::string_view definition, std::string_view schema,
                                    const std::set<std::string>& views) {
  std::vector<std::string> read;
  for (auto& name : sql_guard::names_read(definition)) {
    if (name.nested || name.schema != schema || !views.count(name.name)) continue;
    if (std::find(read.begin(), read.end(), name.name) == read.end()) {
      read.push_back(std::move(name.name));
    }
  }
  return read;
}

std::vector<SourceView> read_views(MysqlSession& session, const SourceInspection& source) {
  auto rows = session.query_prepared(
      "SELECT TABLE_NAME, VIEW_DEFINITION, CHECK_OPTION, IS_UPDATABLE FROM "
      "information_schema.VIEWS WHERE TABLE_SCHEMA = ?",
      {source.name});
  if (!rows) return {};
  const std::set<std::string> names(source.inventory.views.begin(), source.inventory.views.end());
  std::vector<SourceView> views;
  for (const auto& row : *rows) {
    SourceView view{text_of(row, 0), text_of(row, 2), true, {}};
    // A view the server cannot open is neither updatable nor not.
    view.resolves = !text_of(row, 3).empty();
    view.reads = views_read(text_of(row, 1), source.name, names);
    std::erase(view.reads, view.name);
    views.push_back(std::move(view));
  }
  std::sort(views.begin(), views.end(),
            [](const SourceView& a, const SourceView& b) { return a.name < b.name; });
  return views;
}

// Where a view meets a stand-in: the view it reads through (itself when it reads the stand-in
// directly) and the stand-in's view, which sorts after that one.
struct StandInRead {
  std::string through;
  std::string later;
};

// The export makes every view a stand-in first, which no view can update through, then
// replaces them in the byte order of their names. The server decides once, as it creates a
// view, whether it is updatable: not when its FROM reads a view still a stand-in, or one that
// was not updatable when it was made. By view, for those that are not.
std::map<std::string, StandInRead> stand_ins_read(const std::vector<SourceView>& views) {
  std::map<std::string, StandInRead> met;
  for (const auto& view : views) {
    for (const auto& read : view.reads) {
      if (read > view.name) {
        met[view.name] = {view.name, read};
        break;
      }
      auto earlier = met.find(read);
      if (earlier != met.end()) {
        met[view.name] = earlier->second;
        break;
      }
    }
  }
  return met;
}

void view_checks(const std::vector<SourceView>& views, std::vector<ValidationCheck>& checks) {
  const auto stand_ins = stand_ins_read(views);
  std::vector<std::string> ordered;
  std::vector<std::string> order_details;
  std::vector<std::string> broken;
  for (const auto& view : views) {
    if (!view.resolves) broken.push_back(quote_identifier(view.name));
    if (view.check_option.empty() || view.check_option == "NONE") continue;
    auto met = stand_ins.find(view.name);
    if (met == stand_ins.end()) continue;
    ordered.push_back(quote_identifier(view.name));
    std::string detail =
        fmt::format("{} WITH {} CHECK OPTION reads {}", quote_identifier(view.name),
                    view.check_option, quote_identifier(met->second.later));
    if (met->second.through != view.name) {
      detail += " through " + quote_identifier(met->second.through);
    }
    order_details.push_back(std::move(detail));
  }
  if (!ordered.empty()) {
    checks.push_back(failed_check(
        "view_check_order", "Views with CHECK OPTION",
        fmt::format("The {} {} cannot be re-created by the import: {} a CHECK OPTION "
                    "and reads, directly or through the views it reads, a view whose name sorts "
                    "after the view reading it, which the export has not yet created at that "
                    "point (MySQL error 1368). Drop the CHECK OPTION, or "
                    "rename the views so that each sorts after the views it reads, on the source "
                    "before cloning.",
                    plural(ordered.size(), "view", "views"), listed(ordered),
                    plural(ordered.size(), "it has", "each has")),
        std::move(order_details)));
  }
  if (!broken.empty()) {
    checks.push_back(failed_check(
        "broken_views", "Views that do not resolve",
        broken.size() == 1
            ? fmt::format("The view {} no longer resolves: a table, column or function it uses "
                          "is gone, or its definer lacks the rights to use it, so the export "
                          "would stop at it. Repair or drop it on the source before cloning.",
                          listed(broken))
            : fmt::format("The views {} no longer resolve: a table, column or function they use "
                          "is gone, or their definer lacks the rights to use it, so the export "
                          "would stop at them. Repair or drop them on the source before cloning.",
                          listed(broken)),
        broken));
  }
}

// Events with a non-ASCII name made over a connection that is not UTF-8 into `non_utf8` (the dump
// writes an event's name in UTF-8 under the event's own client character set, so it arrives
// renamed; routines, triggers and views it writes in their own set, and they arrive as they
// are); the events that have ended (their AT or ENDS time, in their own time zone, is past) and
// are not preserved on completion into `ended`.
void read_events(MysqlSession& session, const SourceInspection& source,
                 std::vector<std::string>& non_utf8, std::vector<std::string>& ended) {
  auto rows = session.query_prepared(
      "SELECT EVENT_NAME, CHARACTER_SET_CLIENT, ON_COMPLETION = 'NOT PRESERVE' AND "
      "(CONVERT_TZ(EXECUTE_AT, TIME_ZONE, '+00:00') < UTC_TIMESTAMP() OR CONVERT_TZ(ENDS, "
      "TIME_ZONE, '+00:00') < UTC_TIMESTAMP()) FROM information_schema.EVENTS WHERE "
      "EVENT_SCHEMA = ?",
      {source.name});
  if (!rows) return;
  for (const auto& row : *rows) {
    const std::string name = text_of(row, 0);
    const std::string charset = text_of(row, 1);
    if (!is_ascii(name) && !utf8_client(charset)) {
      non_utf8.push_back(fmt::format("event {} ({})", quote_identifier(name), charset));
    }
    if (text_of(row, 2) == "1") ended.push_back(quote_identifier(name));
  }
  std::sort(non_utf8.begin(), non_utf8.end());
  std::sort(ended.begin(), ended.end());
}

void name_check(std::vector<std::string> non_utf8, std::vector<ValidationCheck>& checks) {
  if (non_utf8.empty()) return;
  std::string message = fmt::format(
      "These events have non-ASCII names and were created over a connection that was not "
      "UTF-8, so the dump tool would write their names in another character set and they would "
      "arrive renamed: {}. Re-create them over a UTF-8 connection (SET NAMES utf8mb4) on the "
      "source before cloning.",
      listed(non_utf8));
  checks.push_back(failed_check("non_utf8_names", "Names made over a non-UTF-8 connection",
                                std::move(message), std::move(non_utf8)));
}

void ended_events_check(const std::vector<std::string>& ended,
                        std::vector<ValidationCheck>& checks) {
  if (ended.empty()) return;
  std::vector<std::string> details;
  for (const auto& name : ended) details.push_back(name + " will not arrive: it has ended");
  checks.push_back(ValidationCheck{
      "events_ended", "Ended events", CheckStatus::warning,
      fmt::format("The {} {} will not arrive: {} ended (its AT or ENDS time has "
                  "passed) and is not preserved on completion, so the server drops it as it is "
                  "created.",
                  plural(ended.size(), "event", "events"), listed(ended),
                  plural(ended.size(), "it has", "each has")),
      std::move(details), false});
}

// The export creates tables in the byte order of their names, so a key whose referenced table
// sorts first is checked as it is created, and refused (errno 150) when its columns do not match
// that table's. A key the server could not tie to an index of the table it references has no
// unique constraint in the catalogue; a server that loaded its keys again after a restart ties
// them without comparing the character sets of string columns, so those are compared here.
void foreign_key_check(MysqlSession& session, const SourceInspection& source,
                       std::vector<ValidationCheck>& checks) {
  auto rows = session.query_prepared(
      "SELECT TABLE_NAME, CONSTRAINT_NAME, REFERENCED_TABLE_NAME, UNIQUE_CONSTRAINT_NAME IS NULL "
      "FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = ? AND "
      "UNIQUE_CONSTRAINT_SCHEMA = CONSTRAINT_SCHEMA",
      {source.name});
  if (!rows) return;
  const auto& tables = source.inventory.tables;
  // (table, constraint) to the referenced table, and whether the server tied it to an index.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, bool>> checked;
  for (const auto& row : *rows) {
    std::string table = text_of(row, 0);
    std::string referenced = text_of(row, 2);
    if (referenced > table || std::find(tables.begin(), tables.end(), referenced) == tables.end()) {
      continue;
    }
    checked[{std::move(table), text_of(row, 1)}] = {std::move(referenced), text_of(row, 3) != "1"};
  }
  std::set<std::pair<std::string, std::string>> refused;
  bool any_tied = false;
  for (const auto& [key, target] : checked) {
    if (!target.second) refused.insert(key);
    any_tied = any_tied || target.second;
  }
  if (any_tied) {
    auto differing = session.query_prepared(
        "SELECT k.TABLE_NAME, k.CONSTRAINT_NAME FROM information_schema.KEY_COLUMN_USAGE k JOIN "
        "information_schema.COLUMNS c ON c.TABLE_SCHEMA = ? AND c.TABLE_NAME = k.TABLE_NAME AND "
        "c.COLUMN_NAME = k.COLUMN_NAME JOIN information_schema.COLUMNS p ON p.TABLE_SCHEMA = ? "
        "AND p.TABLE_NAME = k.REFERENCED_TABLE_NAME AND p.COLUMN_NAME = k.REFERENCED_COLUMN_NAME "
        "WHERE k.TABLE_SCHEMA = ? AND k.REFERENCED_TABLE_SCHEMA = ? AND c.DATA_TYPE IN ('char', "
        "'varchar') AND p.DATA_TYPE IN ('char', 'varchar') AND c.COLLATION_NAME <> "
        "p.COLLATION_NAME",
        {source.name, source.name, source.name, source.name});
    if (differing) {
      for (const auto& row : *differing) {
        std::pair<std::string, std::string> key{text_of(row, 0), text_of(row, 1)};
        if (checked.count(key)) refused.insert(std::move(key));
      }
    }
  }
  if (refused.empty()) return;
  std::vector<std::string> named;
  for (const auto& key : refused) {
    named.push_back(fmt::format("{}.{} → {}", quote_identifier(key.first),
                                quote_identifier(key.second),
                                quote_identifier(checked.at(key).first)));
  }
  checks.push_back(failed_check(
      "foreign_key_mismatch", "Foreign keys the destination refuses",
      fmt::format("The destination would refuse the {} {} (errno 150): {} columns "
                  "do not match an index of the table {} (made with "
                  "foreign_key_checks=0 to columns of another type or character set, or without "
                  "an index), and the export creates that table first. Make the columns match, "
                  "or drop the {}, on the source before cloning.",
                  plural(named.size(), "foreign key", "foreign keys"), listed(named),
                  plural(named.size(), "its", "their"),
                  plural(named.size(), "it references", "they reference"),
                  plural(named.size(), "key", "keys")),
      named));
}

}  // namespace

std::vector<ValidationCheck> definition_checks(SourceReading& reading,
                                               const SourceInspection& source) {
  const bool views = source.view_count > 0;
  const bool events = source.event_count > 0;
  const bool tables = source.table_count > 0;
  if (!views && !events && !tables) return {};
  auto& session = reading.session;
  if (!session) return {};
  std::vector<ValidationCheck> checks;
  std::vector<std::string> non_utf8;
  std::vector<std::string> ended;
  if (views) view_checks(read_views(*session, source), checks);
  if (events) read_events(*session, source, non_utf8, ended);
  name_check(std::move(non_utf8), checks);
  if (tables) foreign_key_check(*session, source, checks);
  ended_events_check(ended, checks);
  return checks;
}

}  // namespace tarnwell
