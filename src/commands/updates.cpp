/*
 * Hands the shared update state to a manual check and answers null, or reports a missing state.
 */
#include "commands/updates.h"

#include "commands/app_state.h"
#include "updater/update_checks.h"

namespace tarnwell {

Reply check_for_updates_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  updater::start_manual_check(context.state->updates);
  return Reply::success(nullptr);
}

}  // namespace tarnwell
