// The clone commands: validate a request into a plan, start a validated plan, list and cancel
// the operations running in this process.
#pragma once

#include "commands/command.h"
#include "error.h"
#include "models/operation.h"
#include "services/clone/start.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace tarnwell {

struct CloneEngine;

// The three keys are required; unknown keys are ignored.
Result<DestructiveConfirmation> destructive_confirmation_from_json(const nlohmann::json& value);

// The rows of the running operations, in the running map's order; the first failing read
// fails the whole answer.
Result<std::vector<CloneOperation>> active_operations(CloneEngine& engine);
// Signals the operation's token; not_found "This operation is not running" for an id that is
// not in the running map (exact comparison).
Status cancel_clone(CloneEngine& engine, std::string_view operation_id);

Reply validate_clone_command(CommandContext& context);
Reply start_clone_command(CommandContext& context);
Reply cancel_clone_command(CommandContext& context);
Reply active_operations_command(CommandContext& context);

}  // namespace tarnwell
