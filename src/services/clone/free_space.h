// Free space of the folder a clone's working files go to.
#pragma once

#include "error.h"

#include <cstdint>
#include <filesystem>

namespace tarnwell {

// The folder itself when its metadata can be read, else its nearest ancestor that can, else
// the system temporary folder.
std::filesystem::path nearest_existing_folder(std::filesystem::path folder);

// statvfs: f_bavail × f_frsize, saturating. Fails for a path holding a NUL byte.
Result<std::uint64_t> statvfs_free_space(const std::filesystem::path& folder);

}  // namespace tarnwell
