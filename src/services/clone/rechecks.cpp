/*
 * Compares what the caller has just read from the destination with what the plan recorded or the
 * mode implies, and returns a safety error at the first mismatch. No server is contacted here, so
 * an answer is only as fresh as the inventory passed in.
 */
#include "services/clone/rechecks.h"

#include "services/clone/clone_inspection.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace tarnwell {

// Locality comes first, so a server that is not verified as local is refused whatever else
// matches.
Result<std::string> reverify_local_destination(const LocalReverification& facts) {
  if (!facts.locality.verified_local) {
    return safety_error(
        "The destination can no longer be verified as a local MySQL server. It is now treated as "
        "remote and will not be wiped.");
  }
  if (server_identity_key(facts.server) != facts.recorded_identity) {
    return safety_error(
        "The destination server identity changed since validation. Re-run validation before "
        "replacing any data.");
  }
  // The comparison is exact, so "Shop" does not confirm "shop". An empty typed name is refused for
  // any database that has a name.
  if (facts.typed_name != facts.database) {
    return safety_error("The confirmed database name does not match the destination database");
  }
  if (database_fingerprint(facts.inventory) != facts.recorded_fingerprint) {
    return safety_error(
        "The destination database changed since you confirmed the replacement. Nothing was "
        "deleted; re-run validation and confirm again.");
  }
  // The facts hold only a view of the name; the copy lets the result outlive them.
  return std::string(facts.database);
}

Status recheck_destination_empty(const ObjectInventory& inventory, DestinationMode mode) {
  if (inventory.object_count() == 0) return ok_status();
  // This wording stands for the modes not handled below, where the run had not touched the
  // destination before the import.
  std::string_view done = "The import was not started and nothing was changed.";
  if (mode == DestinationMode::create_new) {
    done = "The import was not started, but this operation had already created the database.";
  } else if (mode == DestinationMode::replace_local) {
    done =
        "The import was not started, but this operation had already dropped and re-created the "
        "database.";
  }
  return safety_error_from_string(
      fmt::format("The destination database is no longer empty ({}). {}",
                  fmt::join(summarize_objects(inventory, 20), ", "), done));
}

std::vector<std::string> summarize_objects(const ObjectInventory& inventory, std::size_t max) {
  const std::array<std::pair<std::string_view, const std::vector<std::string>*>, 6> kinds = {{
      {"table", &inventory.tables},
      {"view", &inventory.views},
      {"procedure", &inventory.procedures},
      {"function", &inventory.functions},
      {"trigger", &inventory.triggers},
      {"event", &inventory.events},
  }};
  std::vector<std::string> lines;
  for (const auto& [word, names] : kinds) {
    for (const auto& name : *names) {
      // Tested before adding, so the tail appears only when an object is left over. With max 20,
      // 20 objects give 20 lines, while 23 give 20 lines plus "… and 3 more", 21 entries in all.
      // The number is right only while object_count() covers the same six lists.
      if (lines.size() == max) {
        lines.push_back(fmt::format("\u2026 and {} more", inventory.object_count() - max));
        return lines;
      }
      lines.push_back(fmt::format("{} {}", word, name));
    }
  }
  return lines;
}

}  // namespace tarnwell
