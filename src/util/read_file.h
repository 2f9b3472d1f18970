// Reads a whole file through a descriptor opened close-on-exec, so that no child the process
// starts meanwhile (dump tool, relaunch) inherits it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwell {

// The file's bytes; none when it cannot be opened or read, with errno telling why.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tarnwell
