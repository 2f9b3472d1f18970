/*
 * Turns facts gathered about the source and the destination into plan checks, so that a clone the
 * import would refuse is stopped before it starts. An empty optional or vector means that the
 * condition does not hold and the plan shows nothing for it. The import policy takes two calls in
 * order: read_import_refusals writes its findings into the source inspection, and
 * import_policy_check then reports what it finds there. binary_log_check decides from the two
 * inspections alone, which lets recheck_binary_log repeat the decision on newer settings and turn
 * a failed check into an error.
 */
#include "services/clone/plan_guards.h"

#include "services/clone/clone_inspection.h"
#include "services/clone/import_preview.h"
#include "services/mysql/name_folding.h"
#include "util/format.h"
#include "util/paths.h"
#include "util/sentences.h"
#include "util/unicode.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <utility>

namespace tarnwell {

namespace {

// The message names this many items; the details name them all.
constexpr std::size_t kNamed = 10;

std::string backticked(std::string_view name) {
  return quote_identifier(name);
}

// Callers pass items that are already quoted. They choose "; " as the separator where an item can
// itself hold commas, such as a group of clashing names or a refusal with its reason.
std::string listed(const std::vector<std::string>& items, std::string_view separator) {
  return named_list(items, kNamed, separator);
}

// "`a` and `b`", "`a`, `b` and `c`".
std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += backticked(names[i]);
  }
  return text;
}

ValidationCheck make_check(std::string id, std::string label, CheckStatus status,
                           std::string message, std::vector<std::string> details, bool mandatory) {
  return ValidationCheck{std::move(id),      std::move(label),   status,
                         std::move(message), std::move(details), mandatory};
}

}  // namespace

std::optional<ValidationCheck> sequences_check(const SourceInspection& source) {
  if (source.sequences.empty()) return std::nullopt;
  // The quoted copies serve the message; the details carry the names as the inspection holds them.
  std::vector<std::string> names;
  for (const auto& name : source.sequences) names.push_back(backticked(name));
  return make_check("source_sequences", "Sequences", CheckStatus::failed,
                    fmt::format("The source holds the {} {}. Sequences cannot be cloned: "
                                "the import does not permit CREATE SEQUENCE.",
                                plural(names.size(), "sequence", "sequences"), listed(names, ", ")),
                    source.sequences, true);
}

std::optional<ValidationCheck> read_import_refusals(
    const Result<std::vector<ShownDefinition>>& definitions, const CloneRequest& request,
    bool disable_imported_events, SourceInspection& source,
    const DestinationInspection& destination) {
  if (definitions) {
    // Finding refusals is still a success here and returns no check: they wait in import_refusals
    // for import_policy_check. The assignment replaces whatever an earlier call left there.
    source.import_refusals = preview_import(
        *definitions, source,
        import_policy_options(request, source, destination, disable_imported_events));
    return std::nullopt;
  }
  // Shares its id and label with import_policy_check. This path leaves import_refusals untouched,
  // so a source that had none gets one entry under that id, not two.
  return make_check("source_import_policy", "What the import permits", CheckStatus::failed,
                    fmt::format("The source's definitions could not be read to check them against "
                                "what the import permits: {}",
                                definitions.error().message),
                    {}, true);
}

std::optional<ValidationCheck> import_policy_check(const SourceInspection& source) {
  if (source.import_refusals.empty()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& refusal : source.import_refusals) {
    items.push_back(
        fmt::format("{} {} ({})", refusal.kind, backticked(refusal.name), refusal.reason));
  }
  return make_check("source_import_policy", "What the import permits", CheckStatus::failed,
                    fmt::format("The import would refuse the source's {}. Change or remove them on "
                                "the source before cloning.",
                                listed(items, "; ")),
                    items, true);
}

namespace {

// Declared so that the server may log calls by statement: the only functions it accepts from
// anyone while it distrusts their creators.
bool binlog_safe(const StoredProgram& function) {
  // DETERMINISTIC is enough by itself, whatever the data access says. A function that is not
  // deterministic and is declared CONTAINS SQL or MODIFIES SQL DATA gives false.
  return function.deterministic || ascii_iequals(function.data_access, "NO SQL") ||
         ascii_iequals(function.data_access, "READS SQL DATA");
}

}  // namespace

std::optional<ValidationCheck> binary_log_check(const SourceInspection& source,
                                                const DestinationInspection& destination) {
  const auto& rules = destination.binary_log;
  // Absent settings give no check, just like a server without a binary log or one that trusts
  // function creators.
  if (!rules || !rules->log_bin || rules->trust_function_creators) return std::nullopt;
  // Without SUPER every function and trigger is refused; an unsafe function is refused first,
  // and from any account.
  std::vector<std::string> functions;
  std::vector<std::string> triggers;
  std::vector<std::string> unsafe;
  // One function can fill two lists and two detail lines. Without SUPER, an undeclared function
  // `f` and a trigger `t` give functions [f], triggers [t], unsafe [f] and three details.
  std::vector<std::string> details;
  for (const auto& program : source.programs) {
    const bool function = program.kind == "function";
    // The server's rule concerns stored functions and triggers, so programs of other kinds, such
    // as procedures, are passed over.
    if (!function && program.kind != "trigger") continue;
    const std::string name = backticked(program.name);
    if (function && !binlog_safe(program)) {
      unsafe.push_back(name);
      details.push_back(fmt::format(
          "function {}: declared neither DETERMINISTIC, NO SQL nor READS SQL DATA", name));
    }
    if (!rules->account_has_super) {
      (function ? functions : triggers).push_back(name);
      details.push_back(fmt::format("{} {}: needs the SUPER privilege", program.kind, name));
    }
  }
  if (functions.empty() && triggers.empty() && unsafe.empty()) return std::nullopt;
  // The two lists grow in step, one remedy for each cause. When both causes apply, the remedies
  // are joined with "together with", because SUPER does not help an undeclared function and a
  // declaration does not replace SUPER.
  std::vector<std::string> refusals;
  std::vector<std::string> remedies;
  if (!functions.empty() || !triggers.empty()) {
    std::vector<std::string> kinds;
    if (!functions.empty())
      kinds.push_back(fmt::format("the {} {}", plural(functions.size(), "function", "functions"),
                                  listed(functions, ", ")));
    if (!triggers.empty())
      kinds.push_back(fmt::format("the {} {}", plural(triggers.size(), "trigger", "triggers"),
                                  listed(triggers, ", ")));
    refusals.push_back(fmt::format("{} from this account, which lacks the SUPER privilege",
                                   fmt::join(kinds, " and ")));
    remedies.push_back("granting this account SUPER");
  }
  if (!unsafe.empty()) {
    refusals.push_back(
        fmt::format("{} from any account, as {} declared neither DETERMINISTIC, NO SQL nor "
                    "READS SQL DATA",
                    fmt::format("the {} {}", plural(unsafe.size(), "function", "functions"),
                                listed(unsafe, ", ")),
                    plural(unsafe.size(), "it is", "they are")));
    remedies.push_back(
        "declaring those functions DETERMINISTIC, NO SQL or READS SQL DATA on the source");
  }
  return make_check(
      "dest_binary_log", "Binary log", CheckStatus::failed,
      fmt::format("The destination writes a binary log and does not trust function creators "
                  "(log_bin_trust_function_creators is off), so it refuses {}. Setting "
                  "log_bin_trust_function_creators=1 on the destination allows them, as does {}.",
                  fmt::join(refusals, ", and "), fmt::join(remedies, " together with ")),
      std::move(details), true);
}

Status recheck_binary_log(const SourceInspection& source,
                          const DestinationInspection& destination) {
  // The error carries the check's whole message, names and remedies included, between its two
  // fixed sentences; the check's details are dropped.
  auto refused = binary_log_check(source, destination);
  if (!refused) return ok_status();
  return safety_error_from_string(fmt::format(
      "The destination's binary-log settings changed since validation. {} Nothing was modified; "
      "please validate again.",
      refused->message));
}

std::vector<ValidationCheck> letter_case_checks(const SourceInspection& source,
                                                const DestinationInspection& destination) {
  const auto& folding = destination.server.lower_case_table_names;
  // A server that does not fold keeps `Orders` and `orders` apart, so no name can clash or change
  // there.
  if (!folds_names(folding)) return {};
  // Tables and views share one namespace; the server's own fold decides which names are one.
  std::map<std::string, std::vector<std::string>> by_folded;
  // Both lists feed the same map, so a table that clashes with a view is found as well as two
  // clashing tables. With a fold to lower case, `Orders`, `orders` and `Items` give the keys
  // orders, with two names, and items, with one: the first is a clash, the second at most a
  // rename.
  for (const auto* list : {&source.inventory.tables, &source.inventory.views}) {
    for (const auto& name : *list) by_folded[folded_name(destination, name)].push_back(name);
  }
  // With 2 the server keeps each name as given and only compares them folded.
  const bool stored_folded = stores_names_folded(folding);
  std::vector<std::string> groups;
  std::vector<std::string> changed;
  std::vector<std::string> changes;
  for (auto& [folded, names] : by_folded) {
    if (names.size() > 1) {
      // The map runs in order of the folded names and each group is sorted here, so the message
      // does not depend on the order in which the inventory lists the objects.
      std::sort(names.begin(), names.end());
      groups.push_back(joined_names(names));
    } else if (stored_folded && names.front() != folded) {
      // Reached only for a name that is alone under its key, so a clashing name is not also
      // reported as a rename. With setting 2 nothing comes here, because the name stays as given.
      changed.push_back(backticked(names.front()));
      changes.push_back(fmt::format("{} → {}", backticked(names.front()), backticked(folded)));
    }
  }
  // Both checks can appear in one plan. The clash is mandatory and stops the clone, while the
  // rename is a warning that lets it go on.
  std::vector<ValidationCheck> checks;
  if (!groups.empty()) {
    checks.push_back(make_check(
        "name_case_clash", "Letter case of names", CheckStatus::failed,
        fmt::format("Table and view names that differ only by letter case cannot be cloned onto "
                    "this destination, which {}: {}. Rename them on the source so that no two "
                    "differ only by letter case.",
                    stored_folded ? "stores names in lower case"
                                  : "compares names without regard to letter case",
                    listed(groups, "; ")),
        groups, true));
  }
  if (!changed.empty()) {
    checks.push_back(
        make_check("name_case", "Letter case of names", CheckStatus::warning,
                   fmt::format("The {} {} lower-cased on the destination, which stores names in "
                               "lower case.",
                               plural(changed.size(), "table or view name", "table and view names"),
                               fmt::format("{} {}", listed(changed, ", "),
                                           plural(changed.size(), "arrives", "arrive"))),
                   std::move(changes), false));
  }
  return checks;
}

std::optional<ValidationCheck> work_root_check(const std::optional<std::string>& export_dir) {
  Status usable = check_work_root(export_dir);
  if (usable) return std::nullopt;
  // The refusal's own text opens the message, and the format puts the full stop after it.
  return make_check(
      "work_dir", "Working folder", CheckStatus::failed,
      fmt::format("{}. Choose an export folder of your own in Settings.", usable.error().message),
      {}, true);
}

}  // namespace tarnwell
