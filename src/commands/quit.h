// Close and quit while clones run: close and exit requests are held back until the user
// confirms, then every running operation is cancelled and given a short time to finish.
#pragma once

#include "commands/command.h"
#include "shell/shell.h"

#include <memory>
#include <string>
#include <vector>

namespace tarnwell {

void emit_close_requested(shell::Shell& shell, std::size_t count);

// Main thread. true: the request is held back.
bool on_window_event(shell::Shell& shell, const AppState* state, const shell::WindowEvent& event);
bool on_run_event(shell::Shell& shell, const AppState* state, const shell::RunEvent& event);

// Main thread, for each of shell::kExitSignals: quits the way confirm_quit does. A signal that
// comes while quitting (after confirm_quit or a first signal) ends the process at once.
void on_exit_signal(shell::Shell& shell, std::shared_ptr<AppState> state, int signal);

Reply confirm_quit_command(CommandContext& context);

}  // namespace tarnwell
