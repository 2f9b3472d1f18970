/*
 * Adapts an SSH forwarding to the tunnel interface: open_tunnel starts the forwarding and hands it
 * to a wrapper that owns it, and both queries pass straight through to it.
 */
#include "services/ssh/ssh_tunnel.h"

#include "models/profile.h"
#include "services/credential_store.h"
#include "services/ssh/ssh_forwarding.h"

namespace tarnwell {

namespace {

class ForwardingTunnel final : public SshTunnel {
 public:
  explicit ForwardingTunnel(std::unique_ptr<SshForwarding> forwarding)
      : forwarding_(std::move(forwarding)) {}
  std::uint16_t local_port() const override { return forwarding_->local_port(); }
  bool is_closed() const override { return forwarding_->is_closed(); }

 private:
  // The queries dereference this unchecked, so it must not be null.
  std::unique_ptr<SshForwarding> forwarding_;
};

}  // namespace

Result<std::shared_ptr<SshTunnel>> open_tunnel(SshManager& ssh, const ConnectionProfile& profile,
                                               const ProfileSecrets& secrets,
                                               std::chrono::seconds ssh_timeout) {
  // Of the secrets, the forwarding gets just the SSH password and the key passphrase.
  TW_TRY(auto forwarding,
         open_forwarding(ssh, profile, {secrets.ssh_password, secrets.ssh_key_passphrase},
                         ssh_timeout));
  return std::shared_ptr<SshTunnel>(std::make_shared<ForwardingTunnel>(std::move(forwarding)));
}

}  // namespace tarnwell
