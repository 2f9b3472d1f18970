/*
 * Answers questions about the MySQL server behind a saved profile. The functions load the profile,
 * open an endpoint, bound the session waits and then either connect themselves or pass the
 * endpoint on to the clone inspection. They reach the application only through
 * DatabaseCommandDeps, which with_state builds for each command, so they can run with other
 * callbacks too. A failing step returns its error at once.
 */
#include "commands/databases.h"

#include "commands/app_state.h"
#include "commands/command.h"
#include "models/database_name.h"
#include "models/settings.h"
#include "services/clone/clone_inspection.h"
#include "services/mysql/connection_manager.h"
#include "services/mysql/mysql_inspector.h"
#include "storage/profiles.h"

namespace tarnwell {

namespace {

// Binds the callbacks to the running application. The result refers to the connections and the
// database without owning them, so it must be used while the state is alive; with_state uses it
// within a single call.
DatabaseCommandDeps deps_of(const AppState& state) {
  Database& db = *state.db;
  return DatabaseCommandDeps{
      *state.connections, [&db](std::string_view id) { return load_profile(db, id); },
      [settings = state.settings] {
        // with_state does not insist on settings, so a default AppSettings supplies the timeout
        // when there are none.
        if (!settings) return AppSettings{}.ssh_timeout_secs;
        return settings->read([](const AppSettings& current) { return current.ssh_timeout_secs; });
      },
      [&db](std::string_view id, bool ok, std::optional<std::string> version) {
        (void)record_test_result(db, id, ok, version);
      }};
}

// Runs fn(deps, args...) once the state is registered and the arguments are read.
template <class Fn>
Reply with_state(CommandContext& context, Fn&& fn) {
  // deps_of dereferences db and connections, so both have to be present before it is called.
  if (!context.state || !context.state->db || !context.state->connections) {
    return Reply::failure(
        app_error_from_str(ErrorKind::internal, "The application is still starting"));
  }
  return fn(deps_of(*context.state));
}

}  // namespace

// Doubles as a connection test: a listing that works is recorded as a success on the profile,
// while a failure returns early and leaves the last recorded result as it was.
Result<std::vector<DatabaseSummary>> list_databases(const DatabaseCommandDeps& deps,
                                                    std::string_view profile_id) {
  TW_TRY(auto profile, deps.load_profile(profile_id));
  TW_TRY(auto endpoint, deps.connections.open_endpoint(profile, deps.ssh_timeout_secs()));
  // Adjusts the target in place, so it must come before the session is opened from the endpoint.
  bound_session_waits(endpoint.target);
  TW_TRY(auto session, connect_endpoint(endpoint));
  // Server facts only add the version to the recorded test; without them the list still comes.
  auto server = query_server_info(session);
  TW_TRY(auto databases, list_server_databases(session));
  disconnect_mysql(session);
  // Stays empty when the server facts could not be read; the success is recorded all the same.
  std::optional<std::string> version;
  if (server.ok()) version = server->version;
  deps.record_test_result(profile.id, true, std::move(version));
  return databases;
}

Result<SourceInspection> inspect_source_database(const DatabaseCommandDeps& deps,
                                                 std::string_view profile_id,
                                                 std::string_view database) {
  // Checked first, so an invalid name is refused without loading the profile or opening a
  // connection.
  TW_CHECK(validate_database_name(database));
  TW_TRY(auto profile, deps.load_profile(profile_id));
  TW_TRY(auto endpoint, deps.connections.open_endpoint(profile, deps.ssh_timeout_secs()));
  bound_session_waits(endpoint.target);
  // Takes the endpoint and not a session, so nothing is connected or disconnected here; the
  // endpoint lives in this function until the inspection returns.
  return inspect_source(endpoint, database);
}

// Follows the same order as the source inspection: name, profile, endpoint, wait limits, and only
// then the inspection.
Result<DestinationInspection> inspect_destination_database(const DatabaseCommandDeps& deps,
                                                           std::string_view profile_id,
                                                           std::string_view database) {
  TW_CHECK(validate_database_name(database));
  TW_TRY(auto profile, deps.load_profile(profile_id));
  TW_TRY(auto endpoint, deps.connections.open_endpoint(profile, deps.ssh_timeout_secs()));
  bound_session_waits(endpoint.target);
  return inspect_destination(endpoint, database, nullptr);
}

Result<LocalityReport> verify_profile_locality(const DatabaseCommandDeps& deps,
                                               std::string_view profile_id) {
  TW_TRY(auto profile, deps.load_profile(profile_id));
  TW_TRY(auto endpoint, deps.connections.open_endpoint(profile, deps.ssh_timeout_secs()));
  bound_session_waits(endpoint.target);
  TW_TRY(auto session, connect_endpoint(endpoint));
  // Required here, unlike in list_databases: the locality check takes the server facts as input,
  // so a failed query ends it.
  TW_TRY(auto server, query_server_info(session));
  // Works on the open session, so the disconnect has to come after it.
  auto report = verify_endpoint_locality(endpoint, session, server);
  disconnect_mysql(session);
  return report;
}

Reply list_databases_command(CommandContext& context) {
  // Arguments are read before with_state looks at the application, so a bad argument is rejected
  // even during start-up.
  CommandArgs args(context);
  auto profile_id = args.required<std::string>("profileId", decode_string);
  if (!args.ok()) return args.rejection();
  // with_state calls the lambda before it returns, so profile_id can be captured by reference.
  return with_state(context, [&](const DatabaseCommandDeps& deps) {
    return reply_from(list_databases(deps, profile_id), [](const auto& list) {
      // An explicit array, so a server that lists no databases gives [] and not null.
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      for (const auto& item : list) array.push_back(database_summary_to_json(item));
      return array;
    });
  });
}

Reply inspect_source_database_command(CommandContext& context) {
  CommandArgs args(context);
  auto profile_id = args.required<std::string>("profileId", decode_string);
  auto database = args.required<std::string>("database", decode_string);
  if (!args.ok()) return args.rejection();
  return with_state(context, [&](const DatabaseCommandDeps& deps) {
    return reply_from(inspect_source_database(deps, profile_id, database),
                      [](const auto& record) { return source_inspection_to_json(record); });
  });
}

Reply inspect_destination_database_command(CommandContext& context) {
  CommandArgs args(context);
  auto profile_id = args.required<std::string>("profileId", decode_string);
  auto database = args.required<std::string>("database", decode_string);
  if (!args.ok()) return args.rejection();
  return with_state(context, [&](const DatabaseCommandDeps& deps) {
    return reply_from(inspect_destination_database(deps, profile_id, database),
                      [](const auto& record) { return destination_inspection_to_json(record); });
  });
}

// Replies with success whatever the report says about the server's location; a failure means that
// the profile could not be loaded or its server not reached or queried.
Reply verify_profile_locality_command(CommandContext& context) {
  CommandArgs args(context);
  auto profile_id = args.required<std::string>("profileId", decode_string);
  if (!args.ok()) return args.rejection();
  return with_state(context, [&](const DatabaseCommandDeps& deps) {
    return reply_from(verify_profile_locality(deps, profile_id),
                      [](const auto& report) { return locality_report_to_json(report); });
  });
}

}  // namespace tarnwell
