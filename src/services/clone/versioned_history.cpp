#include "services/clone/versioned_history.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace tarnwell {

namespace {

// The message names this many tables; the details name them all.
constexpr std::size_t kNamedTables = 10;

std::string backticked(const std::vector<std::string>& names, std::size_t limit) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < names.size() && i < limit; ++i) shown.push_back("`" + names[i] + "`");
  std::string text = fmt::format("{}", fmt::join(shown, ", "));
  if (names.size() > limit) text += fmt::format(" and {} more", names.size() - limit);
  return text;
}

}  // namespace

std::optional<std::string> history_left_behind(const SourceInspection& source,
                                               const DestinationInspection& destination,
                                               const DumpCapabilities& tool) {
  if (source.versioned_tables.empty()) return std::nullopt;
  if (!tool.dump_history) return "the dump tool does not offer --dump-history";
  if (destination.history_insert_refusal) return destination.history_insert_refusal;
  if (!source.transaction_precise_tables.empty()) {
    // The option is all or nothing, and the tool refuses it for such a table.
    return fmt::format("the dump tool cannot export transaction-precise history ({})",
                       backticked(source.transaction_precise_tables, kNamedTables));
  }
  return std::nullopt;
}

ValidationCheck versioned_history_check(const SourceInspection& source, std::string_view reason) {
  ValidationCheck check;
  check.id = std::string(kVersionedHistoryCheck);
  check.label = "System-versioned tables";
  check.status = CheckStatus::warning;
  check.message = fmt::format(
      "The history and row times of the system-versioned table(s) {} will not be copied, "
      "because {}. Only their current rows arrive.",
      backticked(source.versioned_tables, kNamedTables), reason);
  check.details = source.versioned_tables;
  check.mandatory = false;
  return check;
}

bool history_loss_announced(const ClonePlan& plan, const std::vector<std::string>& tables) {
  for (const auto& check : plan.checks) {
    if (check.id != kVersionedHistoryCheck) continue;
    return std::all_of(tables.begin(), tables.end(), [&](const std::string& table) {
      return std::find(check.details.begin(), check.details.end(), table) != check.details.end();
    });
  }
  return tables.empty();
}

}  // namespace tarnwell
