// Reading test output files back: raw bytes and gzip members.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::testing {

std::string read_file_bytes(const std::string& path);
// The decompressed bytes of a complete gzip stream, nothing when it is damaged or truncated.
std::optional<std::string> gunzip(std::string_view data);

}  // namespace tarnwell::testing
