// One running instance per data folder: an exclusive lock on a file in it, held for the life
// of the process, taken before the store is opened. A later start asks the holder, through a
// socket beside the lock, to present its window.
#pragma once

#include "error.h"
#include "util/fd.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace tarnwell {

// The held lock, or none when another process holds it.
Result<std::optional<UniqueFd>> acquire_instance_lock(const std::filesystem::path& data_dir);

// With the lock held: takes the requests of later starts on the data folder's socket, on a
// thread of its own for the life of the process, and runs `present` for each one that comes from
// this user.
Status listen_for_later_starts(const std::filesystem::path& data_dir,
                               std::function<void()> present);

// Asks the instance holding the lock to present its window; false when it could not be reached.
bool ask_running_instance_to_present(const std::filesystem::path& data_dir);

}  // namespace tarnwell
