/*
 * Carries an update check from fetching the manifest to asking for a relaunch, on background
 * threads. The manual and the automatic entry point compete for one in-flight flag and then share
 * a single routine, whose argument decides whether an up-to-date result is shown and whether a
 * declined version is offered again. Whether a clone is running is asked anew at each stage,
 * because the answer can change while a dialog is open or a package is being installed. Failures
 * travel back as a Status, which both entry points log and only the manual one shows.
 */
#include "updater/update_checks.h"

#include "models/settings.h"
#include "services/clone/clone_engine.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/signature.h"
#include "util/log.h"
#include "util/unicode.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace tarnwell::updater {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::updater";
constexpr auto kFirstCheckDelay = std::chrono::seconds(20);
constexpr auto kCheckInterval = std::chrono::hours(24);

// The key stays with the offer, so the installation uses the same key that was decoded before the
// manifest was fetched.
struct Update {
  UpdateOffer offer;
  PublicKey key;
};

// The client's answer: no update, or the offer with the key that must verify its package.
Result<std::optional<Update>> fetch_update(const UpdaterConfig& config) {
  if (config.endpoint.empty()) {
    return app_error_from_str(ErrorKind::validation, "no update address is configured");
  }
  // The key is decoded before anything is fetched, so an unusable key ends the check without a
  // request.
  TW_TRY(auto key, decode_public_key(config.pubkey));
  TW_TRY(auto body, fetch(config.endpoint, config.fetch));
  TW_TRY(auto offer, parse_manifest(body, config.running_version));
  // An empty optional inside a successful result means there is no update; a failed check is an
  // error instead.
  if (!offer) return std::optional<Update>{};
  return std::optional<Update>{Update{std::move(*offer), key}};
}

// Absent notes and notes of white space alone both give an empty suffix, so the dialog does not
// end in blank lines.
std::string notes_suffix(const std::optional<std::string>& notes) {
  std::string trimmed = notes ? trim_whitespace(*notes) : std::string();
  return trimmed.empty() ? std::string() : "\n\n" + trimmed;
}

// The flag is set back when the check ends, however it ends.
class InFlight {
 public:
  // exchange returns the previous value: false means this guard took the flag, true means another
  // check has it. In the second case the destructor must leave the flag alone, or a third check
  // could start beside the first.
  explicit InFlight(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~InFlight() {
    if (held_) flag_.store(false);
  }
  // A copy would clear the flag at its own end while the original check is still running.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

}  // namespace

// Only the first endpoint is used. With an empty list the endpoint stays empty, which the checks
// take as having no update address.
UpdaterConfig updater_config(const AppContext& context, std::string executable) {
  UpdaterConfig config;
  if (!context.update_endpoints.empty()) config.endpoint = context.update_endpoints.front();
  config.pubkey = context.update_pubkey;
  config.running_version = context.version;
  config.executable = std::move(executable);
  return config;
}

// The shell is kept by reference and must outlive this object, which the detached threads below
// keep alive through their shared pointers.
UpdateChecks::UpdateChecks(shell::Shell& shell, std::shared_ptr<CloneEngine> engine,
                           std::shared_ptr<SharedSettings> settings, UpdaterConfig config)
    : shell_(shell),
      engine_(std::move(engine)),
      settings_(std::move(settings)),
      config_(std::move(config)) {}

// Without an engine no clone counts as running.
bool UpdateChecks::clone_running() const {
  return engine_ && running_count(*engine_) > 0;
}

// An empty optional equals no string, so nothing counts as declined until the user has refused
// once. Only the latest refusal is kept, and only in memory, so a restart forgets it.
bool UpdateChecks::declined(const std::string& version) {
  std::lock_guard lock(declined_mutex_);
  return declined_version_ == version;
}

void UpdateChecks::focus_main_window() {
  const std::string& main = shell_.context().main_window.label;
  if (shell_.has_window(main)) shell_.focus_window(main);
}

void UpdateChecks::show_message(std::string title, std::string text, shell::MessageLevel level) {
  focus_main_window();
  shell::MessageDialog dialog;
  dialog.title = std::move(title);
  dialog.message = std::move(text);
  dialog.level = level;
  shell_.show_message(dialog);
}

// Outcomes that need no error text, such as a refusal or a running clone, return ok; only a failed
// fetch or installation returns an error. The order is fetch, offer, install, relaunch, and each
// early return leaves the later steps undone.
Status UpdateChecks::check_and_offer_update(bool manual) {
  const std::string& current = config_.running_version;
  TW_TRY(auto update, fetch_update(config_));
  if (!update) {
    log::info(kTarget, "Tarnwell is up to date", {{"current", current}});
    if (manual) {
      show_message("You're Up to Date", fmt::format("Tarnwell {} is the latest version.", current),
                   shell::MessageLevel::info);
    }
    return ok_status();
  }
  const UpdateOffer& offer = update->offer;
  log::info(kTarget, "update available", {{"current", current}, {"available", offer.version}});
  // A manual check passes this line even for a declined version or during a clone, because the
  // user asked and should get an answer.
  if (!manual && (declined(offer.version) || clone_running())) return ok_status();

  focus_main_window();
  shell::MessageDialog ask{
      .title = "A New Version of Tarnwell Is Available",
      .message = fmt::format("Tarnwell {} is available \u2014 you have {}.{}", offer.version,
                             current, notes_suffix(offer.notes)),
      .level = shell::MessageLevel::info,
      .buttons = shell::MessageButtons::ok_cancel,
      .ok_label = "Install and Relaunch",
      .cancel_label = "Later"};
  // Each answer other than ok counts as a refusal, after a manual check too. Automatic checks then
  // stay quiet about this version until a different one is offered.
  if (shell_.show_message(ask) != shell::DialogAnswer::ok) {
    std::lock_guard lock(declined_mutex_);
    declined_version_ = offer.version;
    return ok_status();
  }
  // A clone may have started while the dialog was open, and a manual check has not asked before.
  // The version is not marked as declined here, so it can be offered again.
  if (clone_running()) {
    show_message("A Clone Is Running",
                 "The update will be installed once no clone is running. Check for updates again "
                 "when it has finished.",
                 shell::MessageLevel::warning);
    return ok_status();
  }
  // The error keeps its kind and only its text gains an introduction.
  if (auto installed = install_update(offer, update->key, config_.executable, config_.fetch);
      !installed) {
    return app_error_from_string(
        installed.error().kind,
        fmt::format("The update couldn't be installed: {}", installed.error().message));
  }
  // As late as possible: a clone that started during the download keeps the old program.
  if (clone_running()) {
    show_message("Update Installed",
                 "The update was installed and takes effect the next time Tarnwell starts. It was "
                 "not relaunched because a clone is running.",
                 shell::MessageLevel::info);
    return ok_status();
  }
  log::info(kTarget, "update installed; relaunching");
  shell_.request_exit(shell::kRestartCode);
  return ok_status();
}

// The guard lives to the end of the function, so the flag also covers the error dialog: no other
// check can start until the user has closed it. A request made while a check is in flight returns
// without a message.
void UpdateChecks::check_for_updates_manually() {
  InFlight guard(in_flight_);
  if (!guard.held()) return;
  if (auto checked = check_and_offer_update(true); !checked) {
    const std::string& text = checked.error().message;
    log::warn(kTarget, fmt::format("update check failed: {}", text));
    // Without an address no later check can do better: the message says what is missing.
    const std::string shown =
        config_.endpoint.empty()
            ? std::string(
                  "This build of Tarnwell has no update address, so it cannot check for "
                  "updates. Updates come with a new build.")
            : text + "\n\nPlease try again later.";
    show_message("Couldn't Check for Updates", shown, shell::MessageLevel::warning);
  }
}

void UpdateChecks::automatic_check() {
  // A build without an update address has nothing to look at; only a manual check says so.
  if (config_.endpoint.empty()) return;
  // The setting is read at each wake-up, so switching it takes effect at the next one without a
  // restart.
  const bool enabled = settings_->read([](const AppSettings& s) { return s.check_for_updates; });
  if (!enabled) return;
  InFlight guard(in_flight_);
  if (!guard.held()) return;
  if (auto checked = check_and_offer_update(false); !checked) {
    log::warn(kTarget, fmt::format("update check failed: {}", checked.error().message));
  }
}

// The captured pointer keeps the object alive for as long as the loop runs, and the loop has no
// exit. The interval starts when a check has ended, so time spent in a dialog or an installation
// delays the next check.
void spawn_update_schedule(std::shared_ptr<UpdateChecks> checks) {
  std::thread([checks = std::move(checks)] {
    std::this_thread::sleep_for(kFirstCheckDelay);
    while (true) {
      checks->automatic_check();
      std::this_thread::sleep_for(kCheckInterval);
    }
  }).detach();
}

void start_manual_check(std::shared_ptr<UpdateChecks> checks) {
  std::thread([checks = std::move(checks)] { checks->check_for_updates_manually(); }).detach();
}

}  // namespace tarnwell::updater
