#include "services/mysql/connection_manager.h"

#include "platform/user_folders.h"

#include "services/credential_store.h"
#include "services/mysql/session_watch.h"
#include "services/ssh/ssh_tunnel.h"
#include "util/errno_text.h"
#include "util/log.h"
#include "util/unicode.h"

#include <errmsg.h>
#include <mysql.h>

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwell {

namespace {

constexpr std::string_view kLogTarget = "tarnwell_lib::services::connection_manager";
// The side connection of a cancel must itself end, even against the server that froze.
constexpr std::chrono::seconds kKillWait{3};

// The authentication plugins a session may use: none of them sends the password in the clear
// (mysql_clear_password and dialog are left out).
constexpr const char* kAllowedAuthPlugins =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";

enum class TlsChoice { none, unverified, verified };

struct TlsOptions {
  TlsChoice choice = TlsChoice::none;
  std::optional<std::string> ca_file;
};

void init_library_once() {
  // Installs the client library and, with it, its TLS provider before the first handshake.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Result<TlsOptions> build_tls_opts(const MysqlTarget& target, bool verify) {
  if (!verify) return TlsOptions{TlsChoice::unverified, std::nullopt};
  if (!target.tls_ca_path) return TlsOptions{TlsChoice::verified, std::nullopt};
  std::string path = expand_tilde(*target.tls_ca_path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return app_error_from_string(ErrorKind::validation, "TLS CA file not found: " + path);
  }
  return TlsOptions{TlsChoice::verified, std::move(path)};
}

// Every session, whatever its profile: no LOCAL INFILE, no cleartext login, TCP really TCP.
// Multi-statements stay off by leaving out their client flag (setting the option turns them
// on whatever its value); the explicit password of run_connect keeps MYSQL_PWD out.
Status build_mysql_opts(MYSQL* m, const MysqlTarget& target, const TlsOptions& tls) {
  auto refused = [](std::string_view what) -> Status {
    return mysql_error_text(
        MysqlError{0, "", fmt::format("the client library refused {}", what), true});
  };
  unsigned int no = 0;
  my_bool yes_flag = 1;
  my_bool no_flag = 0;
  if (mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no)) return refused("local_infile");
  if (mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuthPlugins)) {
    return refused("restricted_auth");
  }
  unsigned int protocol = target.socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  if (mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol)) return refused("protocol");
  if (mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0)) return refused("nonblock");
  if (target.wait_timeout.count() > 0) {
    auto seconds = static_cast<unsigned int>(target.wait_timeout.count());
    if (mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &seconds)) return refused("read_timeout");
    if (mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &seconds)) return refused("write_timeout");
  }
  switch (tls.choice) {
    case TlsChoice::none:
      break;
    case TlsChoice::unverified:
      // The library downgrades silently to plaintext here, before or after the login: required
      // mode checks the server's greeting first and the cipher after.
      if (mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes_flag)) return refused("ssl_enforce");
      if (mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no_flag)) {
        return refused("ssl_verify_server_cert");
      }
      break;
    case TlsChoice::verified:
      // Verifying the certificate is also what makes the library refuse a server without TLS
      // before it sends the login.
      if (mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes_flag)) return refused("ssl_enforce");
      if (mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes_flag)) {
        return refused("ssl_verify_server_cert");
      }
      if (tls.ca_file && mysql_optionsv(m, MYSQL_OPT_SSL_CA, tls.ca_file->c_str())) {
        return refused("ssl_ca");
      }
      break;
  }
  return ok_status();
}

short poll_events(int status) {
  short events = 0;
  if (status & MYSQL_WAIT_READ) events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
  return events;
}

enum class AttemptEnd { connected, failed, timed_out, no_tls_offered, watch_fired };

// poll on the socket and, when there is one, the watch's descriptor; -2 once the watch fired.
int poll_socket(pollfd& socket, const SessionWatch* watch, int wait_ms) {
  pollfd fds[2] = {socket, {watch ? watch->fd() : -1, POLLIN, 0}};
  const int polled = ::poll(fds, watch ? 2 : 1, wait_ms);
  if (polled > 0 && watch && fds[1].revents != 0) return -2;
  socket.revents = fds[0].revents;
  return polled;
}

enum class TlsOffer { incomplete, offered, not_offered };

// Reads the server's greeting without taking it off the socket: its capability flags say
// whether the server offers TLS. Anything that is not a greeting is left to the library.
TlsOffer peek_tls_offer(int fd) {
  constexpr unsigned kClientSsl = 0x0800;
  unsigned char bytes[1024];
  const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? TlsOffer::incomplete : TlsOffer::offered;
  const auto size = static_cast<std::size_t>(n);
  if (size < 5) return size == 0 ? TlsOffer::offered : TlsOffer::incomplete;
  const std::size_t payload = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
  // Protocol 10 greeting: version text up to a NUL, thread id, 8 bytes of scramble, a filler,
  // then the low capability bytes.
  if (bytes[4] != 10) return TlsOffer::offered;
  const void* nul = std::memchr(bytes + 5, 0, size - 5);
  if (nul == nullptr) return size == sizeof bytes ? TlsOffer::offered : TlsOffer::incomplete;
  const std::size_t flags_at = static_cast<const unsigned char*>(nul) - bytes + 1 + 4 + 8 + 1;
  if (flags_at + 2 > payload + 4) return TlsOffer::offered;
  if (flags_at + 2 > size) return TlsOffer::incomplete;
  const unsigned flags = bytes[flags_at] | (bytes[flags_at + 1] << 8);
  return (flags & kClientSsl) ? TlsOffer::offered : TlsOffer::not_offered;
}

// Drives the library's non-blocking connect so that one deadline bounds name lookup, TCP,
// TLS and the login together. With require_tls_offer the greeting is checked before the
// library may answer it: the library would fall back to plaintext and send the login.
AttemptEnd run_connect(MYSQL* m, const MysqlTarget& target,
                       const std::optional<std::string>& database, bool require_tls_offer) {
  using Clock = std::chrono::steady_clock;
  if (target.watch && target.watch->fired()) return AttemptEnd::watch_fired;
  const auto deadline = Clock::now() + target.connect_timeout;
  const std::string empty;
  const char* host = target.socket ? "localhost" : target.host.c_str();
  const char* password = target.password ? target.password->c_str() : empty.c_str();
  std::optional<std::string> socket = target.socket;
  if (target.socket_file) socket = target.socket_file->connect_path();
  MYSQL* connected = nullptr;
  int status = mysql_real_connect_start(
      &connected, m, host, target.user.c_str(), password, database ? database->c_str() : nullptr,
      socket ? 0 : target.port, socket ? socket->c_str() : nullptr, 0);
  bool greeting_checked = !require_tls_offer;
  while (status != 0) {
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return AttemptEnd::timed_out;
    int wait_ms = static_cast<int>(std::min<long long>(remaining, 60'000));
    if (!greeting_checked) {
      // Whatever the library waits for (the TCP connect first), the greeting comes first.
      pollfd greeting{mysql_get_socket(m), POLLIN, 0};
      int polled = poll_socket(greeting, target.watch.get(), wait_ms);
      if (polled == -2) return AttemptEnd::watch_fired;
      if (polled < 0 && errno != EINTR) return AttemptEnd::failed;
      if (polled <= 0) continue;
      switch (peek_tls_offer(greeting.fd)) {
        case TlsOffer::not_offered:
          return AttemptEnd::no_tls_offered;
        case TlsOffer::incomplete:
          // The rest of the greeting is on its way; the socket stays readable meanwhile.
          ::poll(nullptr, 0, 5);
          continue;
        case TlsOffer::offered:
          greeting_checked = true;
          wait_ms = 0;
          break;
      }
    }
    if (status & MYSQL_WAIT_TIMEOUT) {
      wait_ms = std::min<int>(wait_ms, static_cast<int>(mysql_get_timeout_value_ms(m)));
    }
    pollfd fd{mysql_get_socket(m), poll_events(status), 0};
    int polled = poll_socket(fd, target.watch.get(), wait_ms);
    if (polled == -2) return AttemptEnd::watch_fired;
    if (polled < 0) {
      if (errno == EINTR) continue;
      return AttemptEnd::failed;
    }
    int ready = 0;
    if (polled == 0) {
      if (!(status & MYSQL_WAIT_TIMEOUT)) continue;
      ready = MYSQL_WAIT_TIMEOUT;
    } else {
      if (fd.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (fd.revents & (POLLOUT | POLLERR)) ready |= MYSQL_WAIT_WRITE;
      if (fd.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    }
    status = mysql_real_connect_cont(&connected, m, ready);
  }
  return connected ? AttemptEnd::connected : AttemptEnd::failed;
}

// The number the library puts in parentheses at the end of a connect failure: where the
// parenthesis opens and the number, or none.
std::optional<std::pair<std::size_t, int>> trailing_code(const std::string& text) {
  const auto open = text.rfind('(');
  if (open == std::string::npos) return std::nullopt;
  std::size_t at = open + 1;
  const bool negative = at < text.size() && text[at] == '-';
  if (negative) ++at;
  const std::size_t digits = at;
  int code = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && code < 100000) {
    code = code * 10 + (text[at++] - '0');
  }
  if (at == digits || at >= text.size() || (text[at] != ')' && text[at] != ' ')) {
    return std::nullopt;
  }
  return std::make_pair(open, negative ? -code : code);
}

// The library tells a connect that failed as "Can't connect to server on '127.0.0.1' (111)": the
// host without the port and the system's reason as a number. The text says where the session
// went (for a tunnel, the local end the client really reached) and the reason in words. A host
// that does not resolve comes as "Unknown server host 'x' (-2)", the resolver's code, which
// gai_strerror puts in words.
MysqlError naming_place_and_reason(MysqlError error, const MysqlTarget& target) {
  const bool unknown_host = error.number == CR_UNKNOWN_HOST;
  if (!unknown_host && error.number != CR_CONNECTION_ERROR && error.number != CR_CONN_HOST_ERROR) {
    return error;
  }
  const auto code = trailing_code(error.message);
  if (!code) return error;
  if (unknown_host) {
    std::string_view before = std::string_view(error.message).substr(0, code->first);
    while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
    error.message = fmt::format("{}: {}", before, gai_strerror(code->second));
    return error;
  }
  if (code->second < 0) return error;
  std::string place = target_text(target);
  if (target.tunnel_to && !target.socket) {
    place += fmt::format(" (the SSH tunnel to {})", *target.tunnel_to);
  }
  error.message = fmt::format("Can't connect to server on {}: {}", place, errno_text(code->second));
  return error;
}

AppError tls_not_offered() {
  return mysql_error_text(MysqlError{CR_UNKNOWN_ERROR, "HY000",
                                     "TLS is required, but the server does not support it", false});
}

Result<MysqlSession> connect_with_timeout(const MysqlTarget& target,
                                          const std::optional<std::string>& database,
                                          const TlsOptions& tls, bool timeout_names_seconds) {
  MysqlSession::Handle handle(mysql_init(nullptr));
  if (!handle) {
    return mysql_error_text(MysqlError{CR_OUT_OF_MEMORY, "HY000", "out of memory", false});
  }
  TW_CHECK(build_mysql_opts(handle.get(), target, tls));
  const bool tls_required = target.tls_mode == TlsMode::required && !target.socket;
  switch (run_connect(handle.get(), target, database, tls_required)) {
    case AttemptEnd::connected:
      break;
    case AttemptEnd::no_tls_offered:
      return tls_not_offered();
    case AttemptEnd::watch_fired:
      return target.watch->error();
    case AttemptEnd::timed_out:
      log::debug(kLogTarget, "MySQL connection attempt timed out",
                 {{"target", target_text(target)}});
      if (!timeout_names_seconds) {
        return app_error_from_string(ErrorKind::mysql_connection,
                                     "Timed out connecting to MySQL at " + target_text(target));
      }
      return app_error_from_string(
          ErrorKind::mysql_connection,
          fmt::format("Timed out connecting to MySQL at {} after {}s", target_text(target),
                      target.connect_timeout.count()));
    case AttemptEnd::failed:
      return mysql_error_text(
          naming_place_and_reason(MysqlSession(std::move(handle)).last_error(), target));
  }
  MysqlSession session(std::move(handle), target.wait_timeout);
  if (!session.set_watch(target.watch)) return target.watch->error();
  // A second guard behind the greeting check: the session really is encrypted.
  if (tls_required && !session.tls_cipher()) {
    disconnect_mysql(session);
    return tls_not_offered();
  }
  return session;
}

}  // namespace

void bound_session_waits(MysqlTarget& target) {
  target.wait_timeout = std::max(std::chrono::seconds(30), target.connect_timeout);
  const auto limit = command_time_limit(target);
  target.watch = SessionWatch::with_deadline(
      limit, app_error_from_string(
                 ErrorKind::mysql_connection,
                 fmt::format("Timed out waiting for the MySQL server after {}s", limit.count())));
}

std::chrono::seconds command_time_limit(const MysqlTarget& target) {
  return 4 * std::max(std::chrono::seconds(30), target.connect_timeout);
}

std::function<bool(std::uint64_t)> kill_query_sender(MysqlTarget target) {
  // Not under the watch it serves, which has fired by then.
  target.watch.reset();
  return [target = std::move(target)](std::uint64_t connection_id) {
    return kill_query(target, connection_id, kKillWait).ok();
  };
}

void watch_for_cancel(MysqlTarget& target, const CancellationToken& token) {
  target.watch = SessionWatch::on_cancel(token, kill_query_sender(target));
}

void pin_socket_file(MysqlTarget& target) {
  target.socket_file.reset();
  if (!target.socket) return;
  // A path that leads to no socket now is left to the connect to report.
  if (auto pinned = SocketFile::open(*target.socket)) {
    target.socket_file = std::make_shared<const SocketFile>(std::move(*pinned));
  }
}

std::string target_text(const MysqlTarget& target) {
  if (target.socket) return "socket " + *target.socket;
  return fmt::format("{}:{}", target.host, target.port);
}

Result<MysqlSession> connect_mysql(const MysqlTarget& target,
                                   const std::optional<std::string>& database) {
  init_library_once();
  if (target.socket) return connect_with_timeout(target, database, TlsOptions{}, true);
  switch (target.tls_mode) {
    case TlsMode::disabled:
      return connect_with_timeout(target, database, TlsOptions{}, true);
    case TlsMode::required: {
      TW_TRY(auto tls, build_tls_opts(target, false));
      return connect_with_timeout(target, database, tls, true);
    }
    case TlsMode::verify_identity: {
      TW_TRY(auto tls, build_tls_opts(target, true));
      return connect_with_timeout(target, database, tls, true);
    }
    case TlsMode::preferred:
      break;
  }
  // Preferred: the library falls back to plaintext by itself when the server offers no TLS,
  // within the same attempt, so one deadline covers both.
  TW_TRY(auto tls, build_tls_opts(target, false));
  return connect_with_timeout(target, database, tls, false);
}

Result<MysqlSession> connect_endpoint(const ProfileEndpoint& endpoint,
                                      const std::optional<std::string>& database) {
  if (endpoint.tunnel && endpoint.tunnel->is_closed()) {
    return app_error_from_string(
        ErrorKind::ssh_connection,
        fmt::format("The SSH tunnel for '{}' was closed unexpectedly", endpoint.profile.name));
  }
  return connect_mysql(endpoint.target, database);
}

void disconnect_mysql(MysqlSession& session) {
  session.close();
}

Status kill_query(const MysqlTarget& target, std::uint64_t connection_id,
                  std::chrono::seconds limit) {
  MysqlTarget side = target;
  side.connect_timeout = std::min(side.connect_timeout, limit);
  side.wait_timeout = limit;
  side.watch = SessionWatch::with_deadline(
      limit, app_error_from_str(ErrorKind::mysql_connection, "KILL QUERY got no answer"));
  TW_TRY(auto session, connect_mysql(side));
  auto status = session.execute(fmt::format("KILL QUERY {}", connection_id));
  disconnect_mysql(session);
  return status;
}

std::chrono::seconds effective_ssh_timeout(std::uint32_t ssh_timeout_secs) {
  return std::chrono::seconds(std::max<std::uint32_t>(ssh_timeout_secs, 1));
}

ConnectionManager::ConnectionManager(Database& database, const CredentialStore& credentials,
                                     SshManager* ssh)
    : database_(database), credentials_(credentials), ssh_(ssh) {}

Result<ProfileEndpoint> build_endpoint(SshManager* ssh, const ConnectionProfile& profile,
                                       const ProfileSecrets& secrets,
                                       std::chrono::seconds ssh_timeout) {
  ProfileEndpoint endpoint;
  MysqlTarget& target = endpoint.target;
  target.host = profile.mysql_host;
  target.port = profile.mysql_port;
  target.user = profile.mysql_username;
  target.password = secrets.mysql_password;
  target.tls_mode = profile.tls_mode;
  target.tls_ca_path = profile.tls_ca_path;
  target.connect_timeout =
      std::chrono::seconds(std::max<std::uint32_t>(profile.connect_timeout_secs, 1));
  switch (profile.connection_type) {
    case ConnectionType::direct_tcp:
      break;
    case ConnectionType::local:
      if (profile.socket_path) {
        target.socket = expand_tilde(*profile.socket_path);
        // Followed once, here: what the path leads to later reaches none of this endpoint's
        // sessions.
        pin_socket_file(target);
      } else if (ascii_iequals(target.host, "localhost")) {
        // The library would take the name "localhost" as its socket; a TCP profile stays TCP.
        target.host = "127.0.0.1";
      }
      break;
    case ConnectionType::ssh_tunnel: {
      if (!profile.ssh) {
        return app_error_from_str(ErrorKind::validation, "This profile does not use an SSH tunnel");
      }
      if (ssh == nullptr) {
        return app_error_from_str(ErrorKind::internal, "SSH tunnels are not available yet");
      }
      TW_TRY(auto tunnel,
             open_tunnel(*ssh, profile, secrets, std::max(ssh_timeout, std::chrono::seconds(1))));
      target.tunnel_to = fmt::format("{}:{}", profile.mysql_host, profile.mysql_port);
      target.host = "127.0.0.1";
      target.port = tunnel->local_port();
      endpoint.tunnel = std::move(tunnel);
      break;
    }
  }
  endpoint.profile = profile;
  return endpoint;
}

Result<ProfileEndpoint> ConnectionManager::build_endpoint(const ConnectionProfile& profile,
                                                          const ProfileSecrets& secrets,
                                                          std::chrono::seconds ssh_timeout) const {
  return tarnwell::build_endpoint(ssh_, profile, secrets, ssh_timeout);
}

Result<ProfileEndpoint> ConnectionManager::open_endpoint(const ConnectionProfile& profile,
                                                         std::uint32_t ssh_timeout_secs) const {
  TW_TRY(auto secrets, load_profile_secrets(credentials_, profile.id, profile.has_mysql_password,
                                            profile.has_ssh_password, profile.has_ssh_passphrase));
  return build_endpoint(profile, secrets, effective_ssh_timeout(ssh_timeout_secs));
}

}  // namespace tarnwell
