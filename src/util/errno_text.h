// The words of an errno value, as strerror gives them ("No such file or directory").
#pragma once

#include <string>

namespace tarnwell {

std::string errno_text(int error);

}  // namespace tarnwell
