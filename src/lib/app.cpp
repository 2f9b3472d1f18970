/*
 * Starts logging, records a setup error and returns exit status 1.
 */
#include "lib/app.h"

#include "util/log.h"

namespace tarnwell {

int run(int, char**) {
  log::init_from_env();
  log::error("tarnwell_lib", "Failed to setup app: the desktop shell is not built yet");
  return 1;
}

}  // namespace tarnwell
