// The application menu bar and its own items' handler.
#pragma once

#include "shell/shell.h"

#include <string>

namespace tarnwell {

shell::Menu build_app_menu(const std::string& version);
// Main thread. Own items reach the page as "menu://action" with their id.
void on_menu_event(shell::Shell& shell, const std::string& id);

}  // namespace tarnwell
