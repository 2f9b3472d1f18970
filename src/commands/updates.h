// The Settings page's "check for updates" request.
#pragma once

#include "commands/command.h"

namespace tarnwell {

// Starts a manual update check on a thread of its own and answers null without waiting for it.
Reply check_for_updates_command(CommandContext& context);

}  // namespace tarnwell
