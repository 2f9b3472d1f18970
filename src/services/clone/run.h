// The body of one clone operation, as the clone task runs it.
#pragma once

#include "error.h"
#include "services/clone/run_state.h"

namespace tarnwell {

// Walks the stages from connecting to verifying_restore; the first error ends it. The outcome
// and the final events are the task's.
Status run_clone(const CloneRunInputs& inputs, SharedRunState& state);

}  // namespace tarnwell
