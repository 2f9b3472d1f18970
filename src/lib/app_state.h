// The one shared application state, registered by setup and reached by every command.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

namespace tarnwell {

class Database;
class CredentialStore;
class SharedSettings;
class SshManager;
struct CloneEngine;

struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<Database> db;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<SshManager> ssh;
  // The SshManager and the ConnectionManager take their places here as the connection layer
  // is built.
  std::shared_ptr<CloneEngine> engine;
  std::shared_ptr<SharedSettings> settings;
  std::atomic<bool> quitting{false};
};

}  // namespace tarnwell
