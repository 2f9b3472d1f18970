// Drops an SSH tunnel the way a lost network does: the test sshd's end of the connection is
// killed, and the caller goes on only once the tunnel has marked itself closed.
#pragma once

#include "services/mysql/connection_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace tarnwell::testing {

// The local addresses ("%08X:%04X" as /proc/net/tcp writes them) of this process's connections
// to the test sshd.
std::set<std::string> own_ssh_connections();
// Kills the sshd processes at the server end of the connection that leaves from local.
void kill_server_side(const std::string& local);

// Knows this process's SSH connections and loopback listeners from before a tunnel opened, so
// that it can tell that tunnel's apart later.
class TunnelDrop {
 public:
  TunnelDrop();

  // Ends the SSH connection of the one tunnel opened since construction and returns once the
  // tunnel is closed: a probe session through it (login taken from login, the address the
  // tunnel's own) breaks only after the tunnel has marked itself closed.
  ::testing::AssertionResult drop(MysqlTarget login) const;

 private:
  std::set<std::string> connections_;
  std::set<std::string> listeners_;
};

}  // namespace tarnwell::testing
