// This machine's process table, read from /proc: which process listens on a local TCP port.
#pragma once

#include "error.h"

#include <cstdint>
#include <string>

namespace tarnwell {

struct PortOwner {
  int pid = 0;
  // The executable's base name where it can be read, else the kernel's short name (comm).
  std::string name;
  // Empty when the kernel does not show it (another user's process).
  std::string executable;
};

// The first process holding a listening TCP socket (IPv4 or IPv6, any local address) on the
// port. The error's message is a short reason, meant to be quoted inside a sentence.
Result<PortOwner> find_port_owner(std::uint16_t port);

}  // namespace tarnwell
