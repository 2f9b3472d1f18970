/*
 * Looks up the words through the standard generic error category.
 */
#include "util/errno_text.h"

#include <system_error>

namespace tarnwell {

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

}  // namespace tarnwell
