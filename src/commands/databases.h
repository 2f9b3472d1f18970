// The read-only database commands: list a server's databases, inspect a source or destination
// database, and check whether a profile's server runs on this machine. Each opens its own
// endpoint and session and changes nothing on the server.
#pragma once

#include "error.h"
#include "models/inspection.h"
#include "models/profile.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

class ConnectionManager;
struct CommandContext;
struct Reply;

// What the commands take from the application state.
struct DatabaseCommandDeps {
  const ConnectionManager& connections;
  // load_profile: not_found "Connection profile not found" for an unknown id.
  std::function<Result<ConnectionProfile>(std::string_view profile_id)> load_profile;
  // sshTimeoutSecs, read under the settings lock.
  std::function<std::uint32_t()> ssh_timeout_secs;
  // record_test_result; its outcome is ignored.
  std::function<void(std::string_view profile_id, bool ok, std::optional<std::string> version)>
      record_test_result;
};

Result<std::vector<DatabaseSummary>> list_databases(const DatabaseCommandDeps& deps,
                                                    std::string_view profile_id);
Result<SourceInspection> inspect_source_database(const DatabaseCommandDeps& deps,
                                                 std::string_view profile_id,
                                                 std::string_view database);
Result<DestinationInspection> inspect_destination_database(const DatabaseCommandDeps& deps,
                                                           std::string_view profile_id,
                                                           std::string_view database);
Result<LocalityReport> verify_profile_locality(const DatabaseCommandDeps& deps,
                                               std::string_view profile_id);

// The IPC commands over the functions above, with the application state's dependencies.
Reply list_databases_command(CommandContext& context);
Reply inspect_source_database_command(CommandContext& context);
Reply inspect_destination_database_command(CommandContext& context);
Reply verify_profile_locality_command(CommandContext& context);

}  // namespace tarnwell
