// A private home for one tarnwell-harness (or window): its environment, its data folder and its
// store.
#pragma once

#include "storage/sqlite.h"
#include "test_env.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace tarnwell::testing {

// HOME, XDG data and config folders and TMPDIR inside `home`; no session bus and no display.
std::map<std::string, std::string> harness_env(const TempDir& home);
// The same for a program with a window: the display of scripts/test-services and its session
// bus (no accessibility bus), and a cache folder inside `home`.
std::map<std::string, std::string> window_env(const TempDir& home);
// The application's data folder under that home.
std::filesystem::path harness_data_dir(const TempDir& home);
// The store in that folder, created (owner-only) when missing; a failure is reported as a test
// failure and gives nullptr.
std::shared_ptr<Database> open_harness_store(const TempDir& home);

}  // namespace tarnwell::testing
