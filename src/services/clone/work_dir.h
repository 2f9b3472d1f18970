// Removal of an operation's working folder when the operation no longer needs it.
#pragma once

#include <filesystem>

namespace tarnwell {

// Removes the folder with everything in it when it exists; a failure is logged at warn
// ("could not remove {}: {}") and otherwise ignored.
void remove_work_dir(const std::filesystem::path& dir);

}  // namespace tarnwell
