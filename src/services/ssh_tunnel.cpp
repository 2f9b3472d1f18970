#include "services/ssh_tunnel.h"

namespace tarnwell {

// Tunnelled profiles fail clearly until the SSH client is built.
Result<std::shared_ptr<SshTunnel>> open_tunnel(SshManager&, const ConnectionProfile&,
                                               const ProfileSecrets&, std::chrono::seconds) {
  return app_error_from_str(ErrorKind::internal, "SSH tunnels are not available yet");
}

}  // namespace tarnwell
