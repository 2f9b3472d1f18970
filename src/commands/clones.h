// The clone commands: validate a request into a plan, start a validated plan, list and cancel
// the operations running in this process.
#pragma once

#include "commands/command.h"
#include "error.h"
#include "models/operation.h"
#include "services/clone/clone_engine.h"
#include "services/clone/start.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace tarnwell {

// The three keys are required; unknown keys are ignored.
Result<DestructiveConfirmation> destructive_confirmation_from_json(const nlohmann::json& value);

// The rows of the running operations, in the running map's order; the first failing read
// fails the whole answer.
Result<std::vector<CloneOperation>> active_operations(CloneEngine& engine);
// Signals the operation's token; not_found "This operation is not running" for an id that is
// not in the running map (exact comparison). With the phase whose consequences the user
// confirmed, an operation already past it is left running: conflict, its data naming the phase
// it is in, so that the user is asked on that phase's terms.
Status cancel_clone(CloneEngine& engine, std::string_view operation_id,
                    std::optional<CancelPhase> confirmed = std::nullopt);

Reply validate_clone_command(CommandContext& context);
Reply start_clone_command(CommandContext& context);
Reply cancel_clone_command(CommandContext& context);
Reply active_operations_command(CommandContext& context);

}  // namespace tarnwell
