// What a running process would hand on to a program it execs.
#pragma once

#include <sys/types.h>

#include <vector>

namespace tarnwell::testing {

// The descriptors above 2 of process `pid` that are not marked close-on-exec.
std::vector<int> inheritable_descriptors(pid_t pid);

}  // namespace tarnwell::testing
