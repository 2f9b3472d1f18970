// A local port forwarding through one logged-in SSH session: a listener on 127.0.0.1 whose
// every accepted connection gets a direct-tcpip channel to the MySQL host and port. One thread
// owns the session and pumps the listener, the sockets and the channels.
#pragma once

#include "error.h"
#include "services/ssh/ssh_session.h"
#include "util/fd.h"

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tarnwell {

struct ConnectionProfile;
class SshManager;

class SshForwarding {
 public:
  // Stops accepting, sends the disconnect "tunnel closed" and waits for the pump to end.
  ~SshForwarding();
  SshForwarding(const SshForwarding&) = delete;
  SshForwarding& operator=(const SshForwarding&) = delete;

  std::uint16_t local_port() const { return local_port_; }
  const std::string& auth_method() const { return auth_method_; }
  // True once the SSH session has ended, by itself or because the forwarding was dropped.
  bool is_closed() const { return closed_->load(std::memory_order_acquire); }

 private:
  friend Result<std::unique_ptr<SshForwarding>> open_forwarding(SshManager&,
                                                                const ConnectionProfile&,
                                                                const SshCredentials&,
                                                                std::chrono::seconds);
  SshForwarding() = default;

  std::uint16_t local_port_ = 0;
  std::string auth_method_;
  std::shared_ptr<std::atomic<bool>> closed_;
  UniqueFd wake_;  // readable when the pump is to stop
  std::thread pump_;
};

// Logs in (connect_ssh), proves with a trial channel that the SSH server reaches the profile's
// MySQL host and port, then listens on 127.0.0.1 port 0.
Result<std::unique_ptr<SshForwarding>> open_forwarding(SshManager& manager,
                                                       const ConnectionProfile& profile,
                                                       const SshCredentials& credentials,
                                                       std::chrono::seconds timeout);

// The owner uid of the local socket that connected from peer to local, from /proc/net/tcp.
std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, const sockaddr_in& local);

}  // namespace tarnwell
