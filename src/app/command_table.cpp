/*
 * Binds the command names the page uses to the functions that answer them. The finished table is
 * moved into the dispatcher, which looks up a call's name and runs the function found in a task of
 * its own. The two settings commands are defined here because they only join the settings
 * functions to JSON and to the shared state.
 */
#include "app/dispatch.h"
#include "commands/app_commands.h"
#include "commands/app_state.h"
#include "commands/clones.h"
#include "commands/connection_tests.h"
#include "commands/connections.h"
#include "commands/databases.h"
#include "commands/history.h"
#include "commands/quit.h"
#include "commands/settings.h"
#include "commands/ssh_commands.h"
#include "commands/updates.h"

namespace tarnwell {

namespace {

// The context holds its own share of the state, taken when the call was dispatched. It is null for
// a call that arrives before setup has registered the state, and the command then answers with
// state_missing.
Reply get_settings_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  return Reply::success(settings_to_json(get_settings(*context.state->settings)));
}

// Arguments are checked before the state, so a malformed call gets its rejection even while the
// state is absent. The new settings go to update_settings with both the store and the shared copy,
// and its result, success or error, becomes the reply.
Reply update_settings_command(CommandContext& context) {
  CommandArgs args(context);
  AppSettings settings = args.required<AppSettings>("settings", settings_from_json);
  if (!args.ok()) return args.rejection();
  if (!context.state) return state_missing(context);
  return reply_from(update_settings(*context.state->db, *context.state->settings, settings),
                    settings_to_json);
}

}  // namespace

// The names are a contract with the page: lookup is by exact name, so renaming an entry here alone
// makes the dispatcher return false for the page's call.
CommandTable default_command_table() {
  CommandTable table;
  // Every name the page may call, each against its command; a command not built yet answers
  // "not available yet" until its module is wired here.
  const std::pair<const char*, CommandFn> commands[] = {
      {"app_info", app_info_command},
      {"get_profile", get_profile_command},
      {"start_clone", start_clone_command},
      {"open_folder", open_folder_command},
      {"save_profile", save_profile_command},
      {"cancel_clone", cancel_clone_command},
      {"list_history", list_history_command},
      {"get_settings", get_settings_command},
      {"confirm_quit", confirm_quit_command},
      {"list_profiles", list_profiles_command},
      {"get_operation", get_operation_command},
      {"clear_history", clear_history_command},
      {"retry_request", retry_request_command},
      {"delete_profile", delete_profile_command},
      {"list_databases", list_databases_command},
      {"trust_host_key", trust_host_key_command},
      {"validate_clone", validate_clone_command},
      {"update_settings", update_settings_command},
      {"get_diagnostics", get_diagnostics_command},
      {"delete_operation", delete_operation_command},
      {"detect_cli_tools", detect_cli_tools_command},
      {"duplicate_profile", duplicate_profile_command},
      {"active_operations", active_operations_command},
      {"check_for_updates", check_for_updates_command},
      {"test_ssh_connection", test_ssh_connection_command},
      {"test_mysql_connection", test_mysql_connection_command},
      {"reveal_operation_file", reveal_operation_file_command},
      {"list_trusted_host_keys", list_trusted_host_keys_command},
      {"verify_profile_locality", verify_profile_locality_command},
      {"remove_trusted_host_key", remove_trusted_host_key_command},
      {"inspect_source_database", inspect_source_database_command},
      {"inspect_destination_database", inspect_destination_database_command},
  };
  for (const auto& [name, fn] : commands) table.add(name, fn);
  return table;
}

}  // namespace tarnwell
