/*
 * Builds the shell, lets the probe add its commands, then runs the application; either way out
 * leaves through _exit, so static destructors and atexit handlers don't run.
 */
#include "probed_app.h"

#include "app/app.h"
#include "shell/gtk_shell.h"

#include <unistd.h>

#include <cstdio>

namespace tarnwell::testing {

void run_probed_app(const AppContext& context,
                    const std::function<void(shell::Shell&, CommandTable&)>& attach) {
  auto shell = shell::create_gtk_shell(context);
  if (!shell) {
    std::fprintf(stderr, "error while building Tarnwell: %s\n", shell.error().message.c_str());
    std::fflush(nullptr);
    _exit(1);
  }
  CommandTable table = default_command_table();
  attach(**shell, table);
  const int code =
      run_app(**shell, std::move(table), updater::updater_config(context, resolve_executable()));
  // _exit doesn't flush stdio, so buffered output would be lost without this.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace tarnwell::testing
