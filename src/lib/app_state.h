// The one shared application state, registered by setup and reached by every command.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

namespace tarnwell {

class Database;
class SharedSettings;
struct CloneEngine;

struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<Database> db;
  // The CredentialStore, SshManager and ConnectionManager take their places here, between the
  // store and the engine, as the connection layer is built.
  std::shared_ptr<CloneEngine> engine;
  std::shared_ptr<SharedSettings> settings;
  std::atomic<bool> quitting{false};
};

}  // namespace tarnwell
