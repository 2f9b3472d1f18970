// The command dispatcher: a call from the page is matched by its exact name against the command
// table and run as a task of its own, so the thread that delivers IPC calls never waits on a
// command.
#pragma once

#include "commands/command.h"
#include "shell/shell.h"

#include <memory>
#include <mutex>

namespace tarnwell {

struct AppState;

// The managed-state registry: AppState becomes visible to commands once setup registers it.
class StateRegistry {
 public:
  // The first registration wins; a later one is discarded.
  void manage(std::shared_ptr<AppState> state);
  std::shared_ptr<AppState> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> state_;
};

// The 32 commands of the application.
CommandTable default_command_table();

// The shell's command handler: true when a command claims the name (its task is then running).
class Dispatcher {
 public:
  Dispatcher(CommandTable table, shell::Shell& shell, const StateRegistry& states);
  bool operator()(shell::Call call) const;

 private:
  std::shared_ptr<const CommandTable> table_;
  shell::Shell& shell_;
  const StateRegistry& states_;
};

}  // namespace tarnwell
