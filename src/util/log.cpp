#include "util/log.h"

#include <cstdio>

namespace tarnwell::log {

// Interim output; the filter and line form follow with the foundation work.
void init_from_env() {}

bool enabled(Level level, std::string_view) {
  return level >= Level::info;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line(message);
  for (const auto& f : fields) line += " " + std::string(f.name) + "=" + f.value;
  std::printf("%s\n", line.c_str());
}

}  // namespace tarnwell::log
