#include "services/clone/plan_guards.h"


#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace tarnwell {

namespace {

// The message names this many items; the details name them all.
constexpr std::size_t kNamed = 10;

std::string backticked(std::string_view name) {
  return fmt::format("`{}`", name);
}

std::string listed(const std::vector<std::string>& items, std::string_view separator) {
  std::vector<std::string> shown(
      items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), kNamed)));
  std::string text = fmt::format("{}", fmt::join(shown, separator));
  if (items.size() > kNamed) text += fmt::format(" and {} more", items.size() - kNamed);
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
  std::vector<std::string> names;
  for (const auto& name : source.sequences) names.push_back(backticked(name));
  return make_check("source_sequences", "Sequences", CheckStatus::failed,
                    fmt::format("The source holds the sequence(s) {}. Sequences cannot be cloned: "
                                "the import does not permit CREATE SEQUENCE.",
                                listed(names, ", ")),
                    source.sequences, true);
}

}  // namespace tarnwell
