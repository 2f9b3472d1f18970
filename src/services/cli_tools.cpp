#include "services/cli_tools.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace tarnwell {

namespace {

// The last component's text as a path library names it: trailing separators and "."
// components do not count; the root alone has none.
std::string_view last_component(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find_last_of('/');
    const std::string_view component =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!component.empty() && component != ".") return component;
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return {};
}

// The component without its last extension, unless its only dot is the first character.
std::string_view file_stem(std::string_view component) {
  if (component == "..") return component;
  const auto dot = component.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return component;
  return component.substr(0, dot);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::string_view tool_primary_name(ToolKind kind) {
  return kind == ToolKind::mysql ? "mysql" : "mysqldump";
}

std::string_view tool_mariadb_name(ToolKind kind) {
  return kind == ToolKind::mysql ? "mariadb" : "mariadb-dump";
}

Result<std::string> validate_tool_path(ToolKind kind, std::string_view path) {
  const auto primary = tool_primary_name(kind);
  const auto mariadb = tool_mariadb_name(kind);
  if (path.empty() || path.front() != '/') {
    return app_error_from_string(ErrorKind::validation,
                                 fmt::format("The {} path must be absolute", primary));
  }
  // The names to match are ASCII, and no other character lower-cases to an ASCII letter of
  // theirs, so an ASCII fold compares like a full Unicode one.
  const std::string stem = ascii_lower(file_stem(last_component(path)));
  if (stem != primary && stem != mariadb) {
    return app_error_from_string(
        ErrorKind::validation, fmt::format("The {} path must point to an executable named {} or {}",
                                           primary, primary, mariadb));
  }
  const std::string owned(path);
  struct stat info {};
  // A NUL byte would cut the path short at the system call: such a path names no file.
  if (owned.find('\0') != std::string::npos || ::stat(owned.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    return app_error_from_string(ErrorKind::validation, fmt::format("{} does not exist", owned));
  }
  return owned;
}

}  // namespace tarnwell
