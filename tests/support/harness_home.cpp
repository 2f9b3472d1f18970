/*
 * Builds environments that keep a program's files inside one temporary home, and opens the store
 * at the path that environment leads to. The maps hold overrides to lay over an inherited
 * environment, not a complete one. The "data" folder name is shared by both environments and
 * harness_data_dir, so changing it in one place would make test and program use different stores.
 */
#include "harness_home.h"

#include "util/paths.h"

namespace tarnwell::testing {

// DISPLAY is set to an empty text because HarnessProcess can replace an inherited variable but not
// remove it.
std::map<std::string, std::string> harness_env(const TempDir& home) {
  return {{"HOME", home.path()},
          {"XDG_DATA_HOME", home.file("data")},
          {"XDG_CONFIG_HOME", home.file("config")},
          {"TMPDIR", home.file("tmp")},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
          {"DISPLAY", ""}};
}

std::map<std::string, std::string> window_env(const TempDir& home) {
  return {{"HOME", home.path()},
          {"XDG_DATA_HOME", home.file("data")},
          {"XDG_CONFIG_HOME", home.file("config")},
          {"XDG_CACHE_HOME", home.file("cache")},
          {"DISPLAY", service("DISPLAY")},
          {"XAUTHORITY", service("XAUTHORITY")},
          {"DBUS_SESSION_BUS_ADDRESS", service("DBUS_SESSION_BUS_ADDRESS")},
          {"NO_AT_BRIDGE", "1"}};
}

std::filesystem::path harness_data_dir(const TempDir& home) {
  return std::filesystem::path(home.file("data")) / "com.brenmoor.tarnwell";
}

std::shared_ptr<Database> open_harness_store(const TempDir& home) {
  const auto dir = harness_data_dir(home);
  if (auto created = create_private_dir(dir); !created) {
    ADD_FAILURE() << created.error().message;
    return nullptr;
  }
  auto db = open_store((dir / "tarnwell.db").string());
  if (!db) {
    ADD_FAILURE() << db.error().message;
    return nullptr;
  }
  return *db;
}

}  // namespace tarnwell::testing
