// The only road to a MySQL server: a profile becomes a ProfileEndpoint (building an SSH tunnel
// where the profile asks for one), and an endpoint opens sessions. No session is pooled: every
// operation opens its own and closes it with disconnect_mysql.
#pragma once

#include "error.h"
#include "models/profile.h"
#include "platform/socket_file.h"
#include "runtime/cancellation.h"
#include "services/mysql/mysql_session.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

class CredentialStore;
class SessionWatch;
class Database;
class SshManager;
class SshTunnel;
struct ProfileSecrets;

// Where one MySQL session goes, as whom, with which TLS settings and time-out. It carries no
// default database: that is an argument of each connection.
struct MysqlTarget {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  std::optional<std::string> password;
  // Already tilde-expanded; when present the session uses it and never TLS.
  std::optional<std::string> socket;
  // The socket file the path led to when the endpoint was built: sessions, and the dump tool,
  // connect to this file and never follow the path again. Null when it could not be opened
  // then; sessions then go by the path, and the socket is never verified local.
  std::shared_ptr<const SocketFile> socket_file;
  TlsMode tls_mode = TlsMode::preferred;
  // As the user typed it; expanded when used.
  std::optional<std::string> tls_ca_path;
  // Bounds the whole attempt (TCP, TLS and login); at least one second.
  std::chrono::seconds connect_timeout{1};
  // Bounds each read and write once logged in; zero waits without a bound, as the export and
  // import sessions must (their statements may run long, and cancellation ends them).
  std::chrono::seconds wait_timeout{0};
  // Every session opened on the target is under it (see session_watch.h); null: none.
  std::shared_ptr<SessionWatch> watch;
  // Of a tunnelled profile: the MySQL server ("host:port") that the local end at host and port
  // forwards to, for the texts that name where a session went.
  std::optional<std::string> tunnel_to;
};

// Sessions of the short commands (connection tests, database lists, inspections, validation)
// wait at most max(30 s, the connect time-out) for each answer, and all of them together at
// most command_time_limit from now: a server that trickles its answers is not waited out.
void bound_session_waits(MysqlTarget& target);
// 4 x max(30 s, the connect time-out): 120 s for the usual profile, far above what a healthy
// server with thousands of tables needs for an inspection.
std::chrono::seconds command_time_limit(const MysqlTarget& target);
// The KILL QUERY of a cancel watch: a side connection to target that ends by itself after a
// few seconds, even against a server that froze; true when the server took it.
std::function<bool(std::uint64_t)> kill_query_sender(MysqlTarget target);
// A cancel of token ends every session opened on the target from now on (session_watch.h).
void watch_for_cancel(MysqlTarget& target, const CancellationToken& token);

// The MySQL target of one profile. Owns copies of everything it needs; dropping it drops the
// tunnel (which closes when its last owner lets go).
struct ProfileEndpoint {
  ConnectionProfile profile;
  MysqlTarget target;
  std::shared_ptr<SshTunnel> tunnel;
};

// Pins the socket file the target's socket path leads to now (socket_file); left unpinned when
// the path leads to no socket.
void pin_socket_file(MysqlTarget& target);

// "socket {}" or "{}:{}".
std::string target_text(const MysqlTarget& target);

// One session on the target, optionally with a default database.
Result<MysqlSession> connect_mysql(const MysqlTarget& target,
                                   const std::optional<std::string>& database = std::nullopt);
// Refuses a tunnel that has closed, then connect_mysql on the endpoint's target.
Result<MysqlSession> connect_endpoint(const ProfileEndpoint& endpoint,
                                      const std::optional<std::string>& database = std::nullopt);
// The polite close; callers ignore what it says.
void disconnect_mysql(MysqlSession& session);
// Stops the statement running on the session with that connection id, from a second session
// that gives up after `limit` (its connect, its reads and the whole of it).
Status kill_query(const MysqlTarget& target, std::uint64_t connection_id,
                  std::chrono::seconds limit);

// A stored SSH time-out of 0 is raised to one second.
std::chrono::seconds effective_ssh_timeout(std::uint32_t ssh_timeout_secs);

// Builds the endpoint from a profile and its secrets; opens the tunnel of an ssh_tunnel
// profile through ssh (null: not available), touches no network otherwise.
Result<ProfileEndpoint> build_endpoint(SshManager* ssh, const ConnectionProfile& profile,
                                       const ProfileSecrets& secrets,
                                       std::chrono::seconds ssh_timeout);

class ConnectionManager {
 public:
  // ssh may be null until the SSH client exists; tunnelled profiles then fail clearly.
  ConnectionManager(Database& database, const CredentialStore& credentials, SshManager* ssh);

  Database& database() const { return database_; }

  Result<ProfileEndpoint> build_endpoint(const ConnectionProfile& profile,
                                         const ProfileSecrets& secrets,
                                         std::chrono::seconds ssh_timeout) const;
  // Reads the profile's stored secrets, then build_endpoint.
  Result<ProfileEndpoint> open_endpoint(const ConnectionProfile& profile,
                                        std::uint32_t ssh_timeout_secs) const;

 private:
  Database& database_;
  const CredentialStore& credentials_;
  SshManager* ssh_;
};

}  // namespace tarnwell
