// The one shared application state, registered by setup and reached by every command.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

namespace tarnwell {

class ConnectionManager;
class CredentialStore;
class Database;
class SharedSettings;
class SshManager;
struct CloneEngine;
namespace updater {
class UpdateChecks;
}

struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<Database> db;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<SshManager> ssh;
  std::shared_ptr<ConnectionManager> connections;
  std::shared_ptr<CloneEngine> engine;
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<updater::UpdateChecks> updates;
  std::atomic<bool> quitting{false};
};

}  // namespace tarnwell
