// The main window's size, position, maximized and full-screen state across runs, kept in
// ".window-state.json" under the per-user config folder.
#pragma once

#include "error.h"

#include <optional>
#include <string>

namespace tarnwell::shell {

struct WindowState {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  bool fullscreen = false;
};

// $XDG_CONFIG_HOME/{identifier}/.window-state.json; none without a home folder.
std::optional<std::string> window_state_file(const std::string& identifier);
// None when the file is missing, unreadable or holds no usable entry for the label.
std::optional<WindowState> load_window_state(const std::string& file, const std::string& label);
// Replaces the label's entry, keeping the others; written to a temporary file and renamed.
Status save_window_state(const std::string& file, const std::string& label,
                         const WindowState& state);

}  // namespace tarnwell::shell
