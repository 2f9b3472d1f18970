/*
 * Finds per-user folders from environment variables, with fallbacks when those are unusable. The
 * home folder is the base of the rest: the XDG lookups append their default to it, and tilde
 * expansion puts it in front.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnwell {

namespace {

std::optional<std::string> xdg_folder(const char* variable, const char* fallback_under_home) {
  // The XDG rules ignore a relative value.
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home + "/" + fallback_under_home;
}

}  // namespace

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no figure, hence the fixed size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry still gives 0, with found left null.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> data_home() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::string> config_home() {
  return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::string expand_tilde(std::string_view path) {
  // A lone "~" and "~name/x" come back unchanged.
  if (path.size() < 2 || path[0] != '~' || (path[1] != '/' && path[1] != '\\')) {
    return std::string(path);
  }
  auto home = home_dir();
  if (!home) return std::string(path);
  std::string rest(path.substr(2));
  if (rest.empty()) return *home;
  // With a home of "/", "~/a" becomes "/a", not "//a".
  if (home->back() == '/') return *home + rest;
  return *home + "/" + rest;
}

}  // namespace tarnwell
