// Start-up: the log output, the TLS provider, the application context, the shell with its
// hooks and dispatcher, the setup hook that builds AppState, and the event loop.
#pragma once

#include "app/dispatch.h"
#include "error.h"
#include "shell/shell.h"
#include "updater/update_checks.h"
#include "util/fd.h"

namespace tarnwell {

// The program: never returns. The process ends with the loop's exit code; the restart code
// relaunches the executable in place.
[[noreturn]] void run(int argc, char** argv);

// The program file this process was started from (empty when it cannot be read). Resolved once
// at start-up, before an update can rename a new file over it.
std::string resolve_executable();

// Ends the process with `code` without running static destructors under threads that may still
// run; the restart code execs `executable` with the same arguments instead.
[[noreturn]] void end_process(int code, const std::string& executable, char** argv);

// What lives beside the shell for the whole run: the state registry, the instance lock and the
// update client's configuration.
struct AppRuntime {
  StateRegistry states;
  UniqueFd instance_lock;
  updater::UpdaterConfig updates;
};

// Registers the setup hook and the dispatcher over `table` on the shell and runs its loop;
// answers the exit code. The program and the test harness both start this way.
int run_app(shell::Shell& shell, CommandTable table, updater::UpdaterConfig updates);

// The setup hook: data folder, instance lock, store, settings, engine, recovery, purge, state.
Result<shell::SetupOutcome> setup_app(shell::Shell& shell, AppRuntime& runtime);

}  // namespace tarnwell
