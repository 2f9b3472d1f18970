// The per-user folders of the XDG base directory rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

// HOME when set and not empty, else the home folder of the user's passwd entry, else none.
std::optional<std::string> home_dir();
// XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::optional<std::string> data_home();
// XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::optional<std::string> config_home();

// A leading "~/" or "~\" becomes the home folder (HOME, else the user database entry).
std::string expand_tilde(std::string_view path);

}  // namespace tarnwell
