// Start-up: the log output, the shell, the setup hook and the event loop.
#pragma once

namespace tarnwell {

// Runs the application and returns the process exit status.
int run(int argc, char** argv);

}  // namespace tarnwell
