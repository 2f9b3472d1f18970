// The destination's last-moment checks: right before a local database is dropped, and right
// before any import. Both only refuse (kind safety); neither changes anything.
#pragma once

#include "error.h"
#include "models/inspection.h"
#include "models/operation.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// What a replacement is re-proved against: the plan's records and what was read just now.
struct LocalReverification {
  std::string_view recorded_identity;
  std::string_view recorded_fingerprint;
  // Empty when none was given.
  std::string_view typed_name;
  const ServerInfo& server;
  const LocalityReport& locality;
  const ObjectInventory& inventory;
  std::string_view database;
};

// Still local, the same server, the typed name, the same objects; answers the database name
// the run then drops and re-creates.
Result<std::string> reverify_local_destination(const LocalReverification& facts);

// The destination database must hold no object. The refusal says what this run had already
// done to the destination in that mode (created, or dropped and re-created, the database).
Status recheck_destination_empty(const ObjectInventory& inventory, DestinationMode mode);

// "{kind} {name}" per object, kinds in inventory order; past max objects one "… and {} more".
std::vector<std::string> summarize_objects(const ObjectInventory& inventory, std::size_t max);

}  // namespace tarnwell
