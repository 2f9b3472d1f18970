/*
 * Describes the menu bar as data for the shell and handles clicks on the application's own items.
 * The item ids tie the two halves together: an id set while building comes back to the handler as
 * its only clue to what was chosen. Apart from the update check, ids travel on to the page, which
 * has to know the same strings.
 */
#include "commands/app_menu.h"

#include "updater/update_checks.h"

namespace tarnwell {

namespace {

using shell::MenuItem;
using shell::PredefinedItem;

// An own item has an id and no predefined kind; an empty accelerator means no shortcut is given.
MenuItem own(std::string id, std::string text, std::string accelerator = "") {
  return MenuItem{std::move(id), std::move(text), std::move(accelerator), std::nullopt};
}

// The reverse of own(): the kind is set and the id stays empty, so there is nothing here for
// on_menu_event to match.
MenuItem predefined(PredefinedItem item, std::string text = "") {
  return MenuItem{"", std::move(text), "", item};
}

}  // namespace

shell::Menu build_app_menu(const std::string& version) {
  const MenuItem separator = predefined(PredefinedItem::separator);
  shell::Menu menu;
  menu.submenus = {
      {"Tarnwell",
       {predefined(PredefinedItem::about, "About Tarnwell"),
        own("check_updates", "Check for Updates…"), separator,
        own("settings", "Settings…", "CmdOrCtrl+,"), separator, predefined(PredefinedItem::quit)}},
      {"File",
       {own("new_connection", "New Connection…", "CmdOrCtrl+N"),
        own("new_clone", "New Clone…", "CmdOrCtrl+Shift+N"), separator,
        predefined(PredefinedItem::close_window)}},
      {"Edit",
       {predefined(PredefinedItem::undo), predefined(PredefinedItem::redo), separator,
        predefined(PredefinedItem::cut), predefined(PredefinedItem::copy),
        predefined(PredefinedItem::paste), predefined(PredefinedItem::select_all)}},
      {"View",
       {own("nav_dashboard", "Dashboard", "CmdOrCtrl+1"),
        own("nav_connections", "Connections", "CmdOrCtrl+2"),
        own("nav_clone", "Clone Database", "CmdOrCtrl+3"),
        own("nav_history", "Clone History", "CmdOrCtrl+4"), separator,
        predefined(PredefinedItem::fullscreen)}},
      {"Window", {predefined(PredefinedItem::minimize), predefined(PredefinedItem::maximize)}},
      {"Help",
       {own("copy_diagnostics", "Copy Diagnostic Report"),
        own("open_data_dir", "Open Data Folder")}},
  };
  menu.about = {"Tarnwell", version,
                "Safely clone MySQL databases between local and remote servers."};
  return menu;
}

void on_menu_event(shell::Shell& shell, const std::shared_ptr<updater::UpdateChecks>& updates,
                   const std::string& id) {
  // The manual update check is the back end's own; it is never handed to the page.
  if (id == "check_updates") {
    updater::start_manual_check(updates);
    return;
  }
  // Ids are passed on without a check against a list, so a new own item needs no change here, but
  // renaming one breaks whatever the page does with it.
  shell.emit("menu://action", id);
}

}  // namespace tarnwell
