// SSH connections: TCP, key exchange and host-key check under one deadline, the login under a
// second. A libssh session is not thread-safe: whoever holds the SshHandle is the only one who
// may use it, so a handle is moved, never shared.
#pragma once

#include "error.h"
#include "models/profile.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssh_session_struct;

namespace tarnwell {

class SshManager;

struct SshCredentials {
  std::optional<std::string> password;
  std::optional<std::string> passphrase;
};

// Owns one libssh session; dropping it frees the session and its socket.
class SshHandle {
 public:
  explicit SshHandle(ssh_session_struct* session);
  ~SshHandle();
  SshHandle(const SshHandle&) = delete;
  SshHandle& operator=(const SshHandle&) = delete;

  ssh_session_struct* get() const { return session_; }
  // The connected socket, -1 before connecting.
  int fd() const;
  // Sends the disconnect message (reason "by application") and closes the connection.
  void disconnect(std::string_view description);

 private:
  ssh_session_struct* session_;
};

struct SshSession {
  std::string host_key_fingerprint;  // left empty here; the SSH test fills it
  std::string host_key_source;       // "app" or "known_hosts": a login needs a verdict
  std::string auth_method;
  std::unique_ptr<SshHandle> handle;
};

Result<SshSession> connect_ssh(SshManager& manager, const SshConfig& config,
                               const SshCredentials& credentials, std::chrono::seconds timeout);

// A direct-tcpip channel to host:port opened and closed at once, under a deadline.
struct TrialChannel {
  enum class Outcome { opened, failed, timed_out };
  Outcome outcome = Outcome::opened;
  std::string error;  // the library's text for failed
};
TrialChannel try_forward_channel(SshHandle& handle, std::string_view host, std::uint16_t port,
                                 std::chrono::seconds timeout);

}  // namespace tarnwell
