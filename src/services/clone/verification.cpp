/*
 * Compares what an import left on the destination with what the export promised. The expected
 * names are first put into the form the destination stores, then compared as lists of objects, and
 * after that the tables that are present are counted and set against two figures: the rows in the
 * export and the rows the server reported. Differences gather in one list of problem lines, so the
 * final error can show them together, while a failed query ends the check at once. The import lock
 * is given up only after the last count.
 */
#include "services/clone/verification.h"

#include "services/clone/clone_engine.h"
#include "services/clone/run_state.h"
#include "services/import/database_importer.h"
#include "services/mysql/connection_manager.h"
#include "services/mysql/mysql_inspector.h"
#include "services/mysql/name_folding.h"
#include "util/format.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwell {

namespace {

// Names as the destination keeps them: with lower_case_table_names 1 folded by its server, in
// one question for all of them.
class StoredNames {
 public:
  // Without folding the map stays empty and no query is sent. Otherwise the names go out in one
  // list and the answers are matched by position, so folded[i] must belong to names[i]. A table
  // that is in the inventory and in both row maps is asked for three times, which only writes the
  // same map entry again.
  static Result<StoredNames> ask(MysqlSession& session, const RestoreExpectation& expected) {
    StoredNames stored;
    if (!stores_names_folded(expected.lower_case_table_names)) return stored;
    std::vector<std::string> names{expected.database};
    names.insert(names.end(), expected.inventory.tables.begin(), expected.inventory.tables.end());
    names.insert(names.end(), expected.inventory.views.begin(), expected.inventory.views.end());
    for (const auto* rows : {&expected.export_rows, &expected.reported_rows}) {
      for (const auto& [name, count] : *rows) names.push_back(name);
    }
    TW_TRY(auto folded, fold_names(session, names));
    for (std::size_t i = 0; i < names.size(); ++i) stored.folded_[names[i]] = folded[i];
    return stored;
  }

  // A name that was not asked about comes back unchanged, which is also how the unfolded case
  // works.
  std::string operator()(const std::string& name) const {
    auto found = folded_.find(name);
    return found == folded_.end() ? name : found->second;
  }

  // Sorted after the translation because folding can change the order: `B`, `a` is in byte order,
  // but folded it becomes `b`, `a`.
  std::vector<std::string> all(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) out.push_back((*this)(name));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // Name as the export writes it, to the name as the destination stores it; empty when the server
  // does not fold.
  std::map<std::string, std::string> folded_;
};

}  // namespace

// Names are compared exactly, letter case included, so both lists must already be in the same
// form. With a, b expected and b, c present it reports a as missing and c as unexpected. Only
// presence counts: a name listed twice on one side makes no difference.
void diff_object_list(std::string_view word, const std::vector<std::string>& expected,
                      const std::vector<std::string>& actual, std::vector<std::string>& problems) {
  for (const auto& name : expected) {
    if (std::find(actual.begin(), actual.end(), name) == actual.end()) {
      problems.push_back(fmt::format("Missing {} `{}` on the destination", word, name));
    }
  }
  for (const auto& name : actual) {
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
      problems.push_back(fmt::format(
          "Unexpected {} `{}` appeared on the destination during the import", word, name));
    }
  }
}

// The fixed order of the kinds is the order of the lines in the error's details.
void diff_inventories(const ObjectInventory& expected, const ObjectInventory& actual,
                      std::vector<std::string>& problems) {
  diff_object_list("table", expected.tables, actual.tables, problems);
  diff_object_list("view", expected.views, actual.views, problems);
  diff_object_list("procedure", expected.procedures, actual.procedures, problems);
  diff_object_list("function", expected.functions, actual.functions, problems);
  diff_object_list("trigger", expected.triggers, actual.triggers, problems);
  diff_object_list("event", expected.events, actual.events, problems);
}

// The expectation holds references to the inventory and both row maps, so these must outlive the
// call.
Status verify_restore(const OperationContext& context, MysqlSession session,
                      const RestoreExpectation& expected, SharedRunState& state) {
  TW_TRY(const StoredNames stored, StoredNames::ask(session, expected));
  const std::string database = stored(expected.database);
  TW_TRY(auto actual, list_schema_objects(session, database, true));
  // The export carries a versioned table's history rows as rows of the table; only a count of
  // every version sees them all.
  TW_TRY(auto versioned, list_versioned_tables(session, database, true));
  // A copy, because the expectation is read-only and the lists are changed below. Only table and
  // view names are translated; routines, triggers and events are compared as the export writes
  // them.
  ObjectInventory wanted = expected.inventory;
  wanted.tables = stored.all(wanted.tables);
  wanted.views = stored.all(wanted.views);
  for (const auto& event : expected.events_ended) {
    // An ended event that is on the destination after all would now be reported as unexpected.
    std::erase(wanted.events, event);
    append_operation_log(
        context, LogLevel::info,
        fmt::format("Event `{}` did not arrive: it has ended, and the server dropped it as it was "
                    "created",
                    event));
  }
  // Rows are keyed by the names the export used; look them up by the stored name.
  std::map<std::string, std::uint64_t> export_rows;
  std::map<std::string, std::uint64_t> reported_rows;
  // Added up, not assigned: if `Orders` with 3 rows and `orders` with 4 fold to one name, that
  // name expects 7.
  for (const auto& [name, rows] : expected.export_rows) export_rows[stored(name)] += rows;
  for (const auto& [name, rows] : expected.reported_rows) reported_rows[stored(name)] += rows;

  std::vector<std::string> problems;
  diff_inventories(wanted, actual, problems);

  const std::uint64_t n = wanted.tables.size();
  // This local hides the helper of the same name, so the log line below has to call
  // tarnwell::counted.
  std::uint64_t counted = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& table = wanted.tables[i];
    ProgressAmounts amounts;
    // The fraction covers the tables already done: at i = 1 of n = 4 it is 0.25. With no tables
    // the loop never runs, so nothing is divided by zero.
    amounts.fraction = static_cast<double>(i) / static_cast<double>(n);
    amounts.items_done = i;
    amounts.items_total = n;
    report_progress(context, OperationStage::verifying_restore, amounts,
                    fmt::format("Counting rows ({}/{} tables)", i, n));
    // Already reported as missing by diff_inventories; counting it would make the query fail and
    // replace the whole list of problems with one SQL error.
    if (std::find(actual.tables.begin(), actual.tables.end(), table) == actual.tables.end()) {
      continue;
    }
    const bool all_versions =
        std::find(versioned.begin(), versioned.end(), table) != versioned.end();
    // A plain SELECT on a system-versioned table sees only current rows: with 5 current and 3
    // historical ones it would count 5, where the export carries 8.
    auto count = session.query_number(
        fmt::format("SELECT COUNT(*) FROM {}.{}{}", quote_identifier(database),
                    quote_identifier(table), all_versions ? " FOR SYSTEM_TIME ALL" : ""));
    if (!count) return std::move(count).error();
    const std::uint64_t rows = count->value_or(0);
    counted += rows;
    auto lookup = [&](const std::map<std::string, std::uint64_t>& map) {
      auto it = map.find(table);
      return it == map.end() ? std::uint64_t{0} : it->second;
    };
    const std::uint64_t in_export = lookup(export_rows);
    const std::uint64_t reported = lookup(reported_rows);
    // At most one line per table, the export's figure first. If 100 rows were exported and 98
    // arrived, the first message appears whatever the server reported; if 100 arrived and 99 were
    // reported, the second does. A table missing from a map counts as 0 there, so an empty table
    // passes without an entry.
    if (rows != in_export) {
      problems.push_back(
          fmt::format("Table `{}`: {} rows on destination{}, but the export contains {}", table,
                      rows, all_versions ? " counting its history" : "", in_export));
    } else if (reported != rows) {
      problems.push_back(
          fmt::format("Table `{}`: the server reported {} inserted rows, expected {}", table,
                      reported, in_export));
    }
  }
  ProgressAmounts last;
  if (n != 0) last.fraction = 1.0;
  last.items_done = n;
  last.items_total = n;
  report_progress(context, OperationStage::verifying_restore, last,
                  fmt::format("Counting rows ({}/{} tables)", n, n));

  (void)release_import_lock(session, expected.database, expected.lower_case_table_names);
  disconnect_mysql(session);

  if (problems.empty()) {
    append_operation_log(context, LogLevel::info,
                         fmt::format("Verified {} and {} on the destination",
                                     tarnwell::counted(n, "table", "tables"),
                                     tarnwell::counted(counted, "row", "rows")));
    return ok_status();
  }
  state.destination_modified = true;
  std::string details;
  for (const auto& line : problems) {
    if (!details.empty()) details += '\n';
    details += line;
  }
  return with_error_details(
      app_error_from_str(ErrorKind::import,
                         "Restore verification failed; the restore is NOT complete"),
      details);
}

}  // namespace tarnwell
