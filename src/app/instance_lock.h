// One running instance per data folder: an exclusive lock on a file in it, held for the life
// of the process, taken before the store is opened.
#pragma once

#include "error.h"
#include "util/fd.h"

#include <filesystem>
#include <optional>

namespace tarnwell {

// The held lock, or none when another process holds it.
Result<std::optional<UniqueFd>> acquire_instance_lock(const std::filesystem::path& data_dir);

}  // namespace tarnwell
