// When to look for an update, what to ask the user, and when installing and relaunching are
// allowed: an automatic check 20 seconds after start and then daily while checkForUpdates is on,
// and manual checks from the menu and the Settings page. One check runs at a time; nothing is
// installed while a clone runs, and an installation that finishes while one runs does not
// relaunch.
#pragma once

#include "app_context.h"
#include "error.h"
#include "shell/shell.h"
#include "updater/fetch.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwell {
class SharedSettings;
struct CloneEngine;
}  // namespace tarnwell

namespace tarnwell::updater {

struct UpdaterConfig {
  std::string endpoint;  // the manifest's https address
  std::string pubkey;    // Base64 of the minisign public-key file
  std::string running_version;
  std::string executable;  // the installed program, resolved at start-up
  FetchOptions fetch;
};

// The configuration compiled into the program, for the executable resolved at start-up.
UpdaterConfig updater_config(const AppContext& context, std::string executable);

class UpdateChecks {
 public:
  UpdateChecks(shell::Shell& shell, std::shared_ptr<CloneEngine> engine,
               std::shared_ptr<SharedSettings> settings, UpdaterConfig config);

  // One check on the calling thread (never the main one): fetch, offer, install, relaunch.
  // The error is the text a failed check reports.
  Status check_and_offer_update(bool manual);
  // A manual check unless one is in flight; a failure is shown to the user.
  void check_for_updates_manually();
  // One wake-up of the schedule: a silent check when checkForUpdates is on and none is in flight.
  void automatic_check();

 private:
  bool clone_running() const;
  bool declined(const std::string& version);
  void focus_main_window();
  void show_message(std::string title, std::string text, shell::MessageLevel level);

  shell::Shell& shell_;
  std::shared_ptr<CloneEngine> engine_;
  std::shared_ptr<SharedSettings> settings_;
  UpdaterConfig config_;
  std::atomic<bool> in_flight_{false};
  std::mutex declined_mutex_;
  std::optional<std::string> declined_version_;
};

// A plain thread, never joined: 20 seconds, then an automatic check every 24 hours.
void spawn_update_schedule(std::shared_ptr<UpdateChecks> checks);
// A plain thread of its own running one manual check; returns at once.
void start_manual_check(std::shared_ptr<UpdateChecks> checks);

}  // namespace tarnwell::updater
