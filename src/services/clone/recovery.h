// Start-up recovery: operations that a previous run of the application left unfinished are
// marked interrupted, a dump tool they left running is stopped, the option files left in the
// working folders of interrupted operations are wiped wherever those folders are, and with
// automatic clean-up on the working folders of interrupted and finished operations are removed.
#pragma once

#include "error.h"

#include <cstdint>

namespace tarnwell {

struct CloneEngine;

// Runs once on the main thread before any command can run. Answers how many operations were
// marked; a failing update stops at once and leaves the later rows for the next start.
Result<std::uint64_t> recover_interrupted_operations(CloneEngine& engine);

}  // namespace tarnwell
