// This machine's process table, read from /proc: which process listens on a local TCP port or
// serves a connected Unix socket, and one process by id, held through a pidfd.
#pragma once

#include "error.h"
#include "util/fd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell {

struct SocketOwner {
  int pid = 0;
  // The executable's base name where it can be read, else the kernel's short name (comm).
  std::string name;
  // Empty when the kernel does not show it (another user's process).
  std::string executable;
};

// The first process holding a listening TCP socket (IPv4 or IPv6, any local address) on the
// port. The error's message is a short reason, meant to be quoted inside a sentence.
Result<SocketOwner> find_port_owner(std::uint16_t port);

// The process that serves the other end of a connected Unix stream socket, given by its
// descriptor: the one that set up the listening end it reached, as the kernel recorded it at
// connect time. The error's message is a short reason, meant to be quoted inside a sentence.
Result<SocketOwner> find_socket_peer(int fd);

// One process, pinned by a pidfd taken before its name and command line were read: a signal
// sent through it reaches the process that was read, never a later one under the same id.
class ProcessHandle {
 public:
  int pid() const { return pid_; }
  // The kernel's short name (comm), bytes that are not UTF-8 replaced.
  const std::string& name() const { return name_; }
  // The command line after the program name.
  const std::vector<std::string>& arguments() const { return arguments_; }
  // SIGKILL through the pidfd.
  Status kill() const;

 private:
  friend std::optional<ProcessHandle> find_process(int pid);
  ProcessHandle(int pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  int pid_;
  UniqueFd pidfd_;
  std::string name_;
  std::vector<std::string> arguments_;
};

// None when no process has the id, it ended while it was read, or its facts cannot be read.
std::optional<ProcessHandle> find_process(int pid);

}  // namespace tarnwell
