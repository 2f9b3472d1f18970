// The application menu bar and its own items' handler.
#pragma once

#include "shell/shell.h"

#include <memory>
#include <string>

namespace tarnwell {

namespace updater {
class UpdateChecks;
}

shell::Menu build_app_menu(const std::string& version);
// Main thread. check_updates starts a manual update check; every other own item reaches the
// page as "menu://action" with its id.
void on_menu_event(shell::Shell& shell, const std::shared_ptr<updater::UpdateChecks>& updates,
                   const std::string& id);

}  // namespace tarnwell
