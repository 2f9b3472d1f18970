#include "app/app.h"
#include "app/instance_lock.h"
#include "app/ui_event_sink.h"
#include "commands/app_menu.h"
#include "commands/app_state.h"
#include "commands/connections.h"
#include "commands/settings.h"
#include "platform/user_folders.h"
#include "services/clone/clone_engine.h"
#include "services/clone/recovery.h"
#include "services/credential_store.h"
#include "services/dump/database_exporter.h"
#include "services/mysql/connection_manager.h"
#include "services/ssh/ssh_manager.h"
#include "storage/operations.h"
#include "storage/sqlite.h"
#include "storage/store_identity.h"
#include "util/format.h"
#include "util/log.h"
#include "util/paths.h"

#include <fmt/format.h>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib";

}  // namespace

Result<shell::SetupOutcome> setup_app(shell::Shell& shell, AppRuntime& runtime) {
  auto base = data_home();
  if (!base) {
    return app_error_from_str(ErrorKind::io,
                              "unknown path: no home folder to hold the application data");
  }
  std::filesystem::path data_dir = std::filesystem::path(*base) / shell.context().identifier;
  TW_CHECK(create_private_dir(data_dir));

  // A second instance on the same data folder must not recover or purge under the first.
  TW_TRY(auto lock, acquire_instance_lock(data_dir));
  if (!lock) {
    log::info(kTarget, "Tarnwell is already running for this data folder");
    if (!ask_running_instance_to_present(data_dir)) {
      log::warn(kTarget, "the running instance could not be asked to show its window");
    }
    return shell::SetupOutcome::exit_quietly;
  }
  runtime.instance_lock = std::move(*lock);
  // Without it a later start cannot bring this window forward; the application still works.
  if (auto listening = listen_for_later_starts(data_dir,
                                               [&shell] {
                                                 log::info(kTarget,
                                                           "a second start asked for the window");
                                                 shell.focus_window("main");
                                               });
      !listening) {
    log::warn(kTarget, "later starts cannot present this window",
              {{"reason", listening.error().message}});
  }

  TW_TRY(auto db, open_store((data_dir / "tarnwell.db").string()));
  TW_TRY(auto loaded, load_settings(*db));
  auto settings = std::make_shared<SharedSettings>(std::move(loaded));

  // An unusable credential store is logged by the probe; start-up goes on with a store whose
  // every operation fails.
  TW_TRY(std::string store_id, credential_store_id(*db));
  std::shared_ptr<CredentialStore> credentials = open_credential_store(std::move(store_id));
  sweep_orphaned_secrets(*db, *credentials);

  auto ssh = new_ssh_manager(db);
  auto connections = std::make_shared<ConnectionManager>(*db, *credentials, ssh.get());
  auto sink = std::make_shared<UiEventSink>(shell, settings);
  auto engine = new_clone_engine(db, connections, settings, std::move(sink), data_dir);
  auto recovered = recover_interrupted_operations(*engine);
  if (!recovered) {
    log::error(kTarget, fmt::format("recovery failed: {}", recovered.error().message));
  } else if (*recovered > 0) {
    log::warn(kTarget, fmt::format("marked {}", counted(*recovered, "interrupted operation",
                                                        "interrupted operations")));
  }

  // A run cut short by a crash can leave the dump tool's option file, password and all, behind.
  const auto [export_dir, backup_dir] = settings->read([](const AppSettings& s) {
    return std::pair{s.export_dir, s.backup_dir};
  });
  remove_stale_option_files(work_dir_path(export_dir).string());
  remove_stale_option_files(backup_dir_path(data_dir, backup_dir).string(), false);

  // A failed purge only leaves old history behind; start-up goes on without a word.
  const auto retention =
      settings->read([](const AppSettings& s) { return s.history_retention_days; });
  (void)purge_history(*db, retention);
  // What a killed run left in the write-ahead log reaches the main file now, not at the next
  // clean exit; a reader of another process that keeps the log from emptying changes nothing.
  (void)db->checkpoint();

  auto state = std::make_shared<AppState>();
  state->data_dir = data_dir;
  state->db = db;
  state->credentials = std::move(credentials);
  state->ssh = std::move(ssh);
  state->connections = std::move(connections);
  state->engine = engine;
  state->settings = settings;
  auto updates = std::make_shared<updater::UpdateChecks>(shell, engine, settings, runtime.updates);
  state->updates = updates;
  runtime.states.manage(std::move(state));
  TW_CHECK(shell.install_menu(build_app_menu(shell.context().version)));
  updater::spawn_update_schedule(updates);
  shell.set_menu_handler(
      [&shell, updates](const std::string& id) { on_menu_event(shell, updates, id); });
  return shell::SetupOutcome::ready;
}

}  // namespace tarnwell
