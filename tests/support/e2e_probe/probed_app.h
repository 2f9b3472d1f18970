// The program's own start-up with a probe beside it, for the window probes.
#pragma once

#include "app_context.h"
#include "commands/command.h"
#include "shell/shell.h"

#include <functional>

namespace tarnwell::testing {

// Builds the GTK shell over `context` (the log as the program has it), lets `attach` start the
// probe on it and add the probe's commands to the program's table, runs the application and
// ends the process with its exit code.
[[noreturn]] void run_probed_app(const AppContext& context,
                                 const std::function<void(shell::Shell&, CommandTable&)>& attach);

}  // namespace tarnwell::testing
