/*
 * Decides whether the row history of system-versioned tables can travel, and words the plan's
 * warning when it cannot. For both the copy and the backup, one function returns the reason the
 * history stays behind, or nothing, and that reason becomes part of the warning's sentence. The
 * warning's details carry the full list of tables, and the functions that ask whether a loss was
 * announced read that list back from the plan. Details and later questions must therefore use the
 * same plain table names.
 */
#include "services/clone/versioned_history.h"

#include "util/format.h"
#include "util/sentences.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace tarnwell {

namespace {

// The message names this many tables; the details name them all.
constexpr std::size_t kNamedTables = 10;

// Each name is quoted before the list is joined, so the separators stay outside the quotes.
std::string backticked(const std::vector<std::string>& names, std::size_t limit) {
  std::vector<std::string> quoted;
  for (const auto& name : names) quoted.push_back(quote_identifier(name));
  return named_list(quoted, limit, ", ");
}

// The option is all or nothing, and the tool refuses it for a transaction-precise table.
std::optional<std::string> transaction_precise_refusal(const std::vector<std::string>& tables) {
  // One such table is enough to refuse the history of all the others too.
  if (tables.empty()) return std::nullopt;
  return fmt::format("the dump tool cannot export transaction-precise history ({})",
                     backticked(tables, kNamedTables));
}

// A warning that does not stop the plan; its details name every table.
ValidationCheck history_warning(std::string_view id, std::string label, std::string message,
                                const std::vector<std::string>& tables) {
  // The details take the unquoted names, because loss_announced compares them letter for letter;
  // the quoted, shortened list belongs in the message only.
  ValidationCheck check;
  check.id = std::string(id);
  check.label = std::move(label);
  check.status = CheckStatus::warning;
  check.message = std::move(message);
  check.details = tables;
  check.mandatory = false;
  return check;
}

// The first check with this id decides, and every table asked about must be in its details. With a
// and b in the details, asking for a alone is true, asking for a and c is false.
bool loss_announced(const ClonePlan& plan, std::string_view check_id,
                    const std::vector<std::string>& tables) {
  for (const auto& check : plan.checks) {
    if (check.id != check_id) continue;
    return std::all_of(tables.begin(), tables.end(), [&](const std::string& table) {
      return std::find(check.details.begin(), check.details.end(), table) != check.details.end();
    });
  }
  // Without such a warning in the plan, only an empty list has nothing left to announce.
  return tables.empty();
}

}  // namespace

// The first obstacle found is the one reported: the tool, then the destination, then the tables.
// Each reason is a clause without a capital or full stop of its own where it is written here,
// since it is placed after "because".
std::optional<std::string> history_left_behind(const SourceInspection& source,
                                               const DestinationInspection& destination,
                                               const DumpCapabilities& tool) {
  if (source.versioned_tables.empty()) return std::nullopt;
  if (!tool.dump_history) return "the dump tool does not offer --dump-history";
  if (destination.history_insert_refusal) return destination.history_insert_refusal;
  return transaction_precise_refusal(source.transaction_precise_tables);
}

// Meant for a source with at least one versioned table, or the sentence would name none. One table
// gives "table" and "its", three give "tables" and "their".
ValidationCheck versioned_history_check(const SourceInspection& source, std::string_view reason) {
  return history_warning(
      kVersionedHistoryCheck, "System-versioned tables",
      fmt::format("The history and row times of the system-versioned {} {} will not be "
                  "copied, because {}. Only {} current rows arrive.",
                  plural(source.versioned_tables.size(), "table", "tables"),
                  backticked(source.versioned_tables, kNamedTables), reason,
                  plural(source.versioned_tables.size(), "its", "their")),
      source.versioned_tables);
}

// A table that became versioned only after the plan was made is not in its details, so the answer
// turns false.
bool history_loss_announced(const ClonePlan& plan, const std::vector<std::string>& tables) {
  return loss_announced(plan, kVersionedHistoryCheck, tables);
}

// Here the destination is what gets exported, so its own tables are tested where
// history_left_behind tests the source's.
std::optional<std::string> backup_history_left_behind(const DestinationInspection& destination,
                                                      const DumpCapabilities& tool) {
  if (destination.versioned_tables.empty()) return std::nullopt;
  if (!tool.dump_history) return "the dump tool does not offer --dump-history";
  return transaction_precise_refusal(destination.transaction_precise_tables);
}

std::optional<ValidationCheck> backup_history_check(const CloneRequest& request,
                                                    const DestinationInspection& destination,
                                                    const DumpCapabilities& tool) {
  // Only a replacement that also asks for a backup can lose history this way, so other requests
  // get no check.
  if (destination.mode != DestinationMode::replace_local || !request.backup_destination) {
    return std::nullopt;
  }
  auto reason = backup_history_left_behind(destination, tool);
  if (!reason) return std::nullopt;
  return history_warning(
      kBackupHistoryCheck, "Backup of system-versioned tables",
      fmt::format("The backup of {} will hold only the current rows of the system-versioned "
                  "{} {}, because {}. {} history and row times are lost with the "
                  "replacement.",
                  quote_identifier(destination.database),
                  plural(destination.versioned_tables.size(), "table", "tables"),
                  backticked(destination.versioned_tables, kNamedTables), *reason,
                  plural(destination.versioned_tables.size(), "Its", "Their")),
      destination.versioned_tables);
}

// Looks under the backup's own check id, so a warning about the copy never counts as one about the
// backup.
bool backup_history_loss_announced(const ClonePlan& plan, const std::vector<std::string>& tables) {
  return loss_announced(plan, kBackupHistoryCheck, tables);
}

}  // namespace tarnwell
