// The destination modes a clone plan can have, in their order.
#pragma once

#include <string_view>

namespace tarnwell {

enum class DestinationMode { create_new, import_into_empty, replace_local, blocked };

// "create_new", "import_into_empty", "replace_local", "blocked".
inline std::string_view destination_mode_text(DestinationMode mode) {
  switch (mode) {
    case DestinationMode::create_new:
      return "create_new";
    case DestinationMode::import_into_empty:
      return "import_into_empty";
    case DestinationMode::replace_local:
      return "replace_local";
    case DestinationMode::blocked:
      return "blocked";
  }
  return "blocked";
}

}  // namespace tarnwell
