// The SSH local forwarding that carries a tunnelled profile's MySQL sessions. The endpoint
// builder reaches the tunnel only through open_tunnel and these two queries.
#pragma once

#include "error.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace tarnwell {

struct ConnectionProfile;
struct ProfileSecrets;
class SshManager;

class SshTunnel {
 public:
  virtual ~SshTunnel() = default;
  // The loopback port on which the forwarding accepts connections.
  virtual std::uint16_t local_port() const = 0;
  // True once the tunnel's SSH session has ended.
  virtual bool is_closed() const = 0;
};

// Connects and logs in to the profile's SSH server, checks that it forwards to the MySQL host
// and starts the local forwarding; the tunnel closes when its last owner drops it.
Result<std::shared_ptr<SshTunnel>> open_tunnel(SshManager& ssh, const ConnectionProfile& profile,
                                               const ProfileSecrets& secrets,
                                               std::chrono::seconds ssh_timeout);

}  // namespace tarnwell
