/*
 * Opens an SSH connection, judges the server's host key and logs in, then hands back a session
 * whose handle owns the libssh session. connect_ssh dials TCP itself, passes the connected socket
 * to libssh for the key exchange, asks check_host_key for a verdict, and runs the configured login
 * (password, key file or agent) only when that verdict is trusted. The key exchange and the login
 * each run beside a Watchdog with its own deadline, and its result is read before libssh's,
 * because a socket it shut down looks like an ordinary failure. try_forward_channel works
 * afterwards on a connected handle and keeps time by polling instead.
 */
#include "services/ssh/ssh_session.h"

#include "services/ssh/known_hosts.h"
#include "services/ssh/ssh_manager.h"
#include "util/errno_text.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::services::ssh_manager";
using Clock = std::chrono::steady_clock;

// Never negative: a negative timeout would make poll wait without limit. Fractions are cut off, so
// 1.9 ms left gives 1, and 0.9 ms left gives 0, which counts as expired.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Shuts the socket down when the deadline passes, which makes any blocking libssh call on it
// return; libssh has no deadline of its own that spans a whole handshake or login.
class Watchdog {
 public:
  // The descriptor is only borrowed. It has to stay open until finish() has returned, or the
  // shutdown could hit an unrelated file that was given the same number.
  Watchdog(int fd, Clock::time_point deadline)
      : thread_([this, fd, deadline](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          // The predicate is constantly false, so the wait returns false both at the deadline and
          // on a stop request; stop_requested() tells the two apart. A spurious wake-up just
          // resumes the wait.
          if (!wake_.wait_until(lock, stop, deadline, [] { return false; }) &&
              !stop.stop_requested()) {
            fired_ = true;
            ::shutdown(fd, SHUT_RDWR);
          }
        }) {}
  ~Watchdog() { finish(); }

  // Stops watching; true when the deadline had passed.
  bool finish() {
    // Joining before fired_ is read means the thread can no longer write it or touch the socket. A
    // second call, such as the destructor's after an explicit finish(), finds nothing to join and
    // returns the same answer.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool fired_ = false;
  // Must stay the last member: the thread starts during construction and uses the mutex, the
  // condition variable and fired_, which therefore have to be built before it and destroyed after
  // it.
  std::jthread thread_;
};

// Check timed_out first, then fd, then error. An error left by an earlier address stays in place
// when a later one connects or times out, so a non-empty error alone does not mean failure.
struct TcpOutcome {
  UniqueFd fd;
  bool timed_out = false;
  std::string error;
};

// Tries the host's addresses in order until one connects or the deadline passes.
TcpOutcome tcp_connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  TcpOutcome outcome;
  addrinfo hints{};
  // Accepts IPv4 and IPv6 results alike, in the order the resolver returns them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    outcome.error = gai_strerror(rc);
    return outcome;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    // Non-blocking, so that connect returns at once and the wait can be bounded by poll.
    UniqueFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         address->ai_protocol));
    if (!fd) {
      outcome.error = errno_text(errno);
      continue;
    }
    int rc = ::connect(fd.get(), address->ai_addr, address->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd waiting{fd.get(), POLLOUT, 0};
      rc = ::poll(&waiting, 1, remaining_ms(deadline));
      // The deadline is shared by all addresses, so once it passes there is no time left for the
      // next one.
      if (rc == 0) {
        outcome.timed_out = true;
        return outcome;
      }
      // poll reports the socket ready for a failed connect as well as a successful one; SO_ERROR
      // holds the real result. A refused connection, for instance, gives error = ECONNREFUSED,
      // which becomes rc = -1 with errno set, so the check below handles immediate and delayed
      // failures the same way.
      int error = 0;
      socklen_t length = sizeof error;
      if (rc < 0) {
        error = errno;
      } else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
      rc = error == 0 ? 0 : -1;
      errno = error;
    }
    if (rc != 0) {
      // Overwritten by each failing address, so the caller sees the reason of the last one tried.
      outcome.error = errno_text(errno);
      continue;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    int on = 1;
    // Without this option small packets may be held back to be merged with later ones. Failure
    // costs only latency, so it is logged and the connection kept.
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      log::warn(kTarget, fmt::format("could not set TCP_NODELAY: {}", errno_text(errno)));
    }
    outcome.fd = std::move(fd);
    return outcome;
  }
  return outcome;
}

std::string session_error(ssh_session session) {
  return ssh_get_error(session);
}

// Only a leading "~/" or "~\" is replaced: "~/.ssh/id" becomes the home folder plus ".ssh/id",
// while "~bob/id" comes back unchanged. Both characters are dropped because joining a path that
// starts with a slash would discard the home folder. With no home folder known, the path is
// returned as given.
std::string expand_home(const std::string& path) {
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    if (auto home = home_folder()) return (*home / path.substr(2)).string();
  }
  return path;
}

AppError auth_error(std::string text) {
  return app_error_from_string(ErrorKind::ssh_auth, std::move(text));
}

// The hint follows the full stop directly, so callers begin it with a space.
AppError rejected(const SshConfig& config, std::string_view what, std::string_view hint) {
  return auth_error(fmt::format("SSH authentication failed for {}@{} using {}.{}", config.username,
                                config.host, what, hint));
}

// On success returns the label that ends up in SshSession::auth_method. The null user name makes
// libssh use the one connect_ssh set in the session options.
Result<std::string> login_with_password(ssh_session session, const SshConfig& config,
                                        const SshCredentials& credentials) {
  if (!credentials.password) return auth_error("No SSH password is stored for this profile");
  int rc = ssh_userauth_password(session, nullptr, credentials.password->c_str());
  if (rc == SSH_AUTH_SUCCESS) return std::string("password");
  if (rc == SSH_AUTH_ERROR) {
    return auth_error(fmt::format("SSH password authentication error: {}", session_error(session)));
  }
  // Every result other than success and SSH_AUTH_ERROR lands here, so a server that asks for a
  // further method after the password is also reported as a rejection.
  return rejected(config, "a password", " Check the SSH username and password.");
}

// Records that libssh asked for a passphrase: the key is encrypted and none was given.
int note_passphrase_wanted(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  // A negative result makes the import fail instead of trying an empty passphrase; the flag then
  // lets login_with_key tell an encrypted key from a damaged one.
  return -1;
}

// A type of its own, so that the variant returned by read_key_file can tell the file's contents
// from the reason of a failure; two plain strings could not be told apart by type.
struct KeyText {
  std::string text;
};

// A key file is small: only a regular file of at most 1 MiB is read, so a device, a folder or
// a FIFO without a writer fails at once instead of filling memory or waiting forever.
std::variant<KeyText, std::string> read_key_file(const std::string& path) {
  constexpr off_t kMaxKeyBytes = 1 << 20;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The checks use fstat on this descriptor, so they describe
  // the very file that is read, even if the path is replaced meanwhile.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errno_text(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errno_text(errno);
  if (!S_ISREG(info.st_mode)) return std::string("not a regular file");
  // The limit is 1,048,576 bytes; a file of exactly that size is still accepted.
  if (info.st_size > kMaxKeyBytes) return std::string("the file is larger than 1 MiB");
  KeyText key;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    if (n == 0) break;
    key.text.append(buffer, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (key.text.size() > static_cast<std::size_t>(kMaxKeyBytes)) {
      return std::string("the file is larger than 1 MiB");
    }
  }
  return key;
}

// Reads the key file, decodes it with the stored passphrase if there is one, then offers the key
// to the server. A missing path is a validation error; the later failures are ssh_auth errors,
// worded by the step that failed.
Result<std::string> login_with_key(ssh_session session, const SshConfig& config,
                                   const SshCredentials& credentials) {
  if (!config.private_key_path) {
    return app_error_from_str(ErrorKind::validation, "No private key path configured");
  }
  const std::string path = expand_home(*config.private_key_path);
  auto text = read_key_file(path);
  if (auto* reason = std::get_if<std::string>(&text)) {
    return auth_error(fmt::format("Could not load private key {}: {}", path, *reason));
  }
  bool passphrase_wanted = false;
  ssh_key key = nullptr;
  // Null, not an empty string, when no passphrase is stored: that is what leads libssh to call
  // note_passphrase_wanted for an encrypted key.
  const char* passphrase = credentials.passphrase ? credentials.passphrase->c_str() : nullptr;
  int rc = ssh_pki_import_privkey_base64(std::get<KeyText>(text).text.c_str(), passphrase,
                                         note_passphrase_wanted, &passphrase_wanted, &key);
  // Takes ownership before rc is looked at, so each return below frees the key. After a failed
  // import the pointer is null and the deleter does not run.
  std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> owned(key, ssh_key_free);
  if (rc != SSH_OK) {
    if (passphrase_wanted) {
      return auth_error(
          "The private key is encrypted. Save its passphrase in the profile or load it into your "
          "SSH agent.");
    }
    return auth_error(fmt::format("Could not load private key {}: {}", path,
                                  credentials.passphrase
                                      ? "the key could not be decrypted with the stored passphrase"
                                      : "the key could not be decoded"));
  }
  // libssh picks the RSA signature hash from the server's server-sig-algs list itself.
  rc = ssh_userauth_publickey(session, nullptr, key);
  if (rc == SSH_AUTH_SUCCESS) return fmt::format("private key ({})", path);
  if (rc == SSH_AUTH_ERROR) {
    return auth_error(fmt::format("SSH key authentication error: {}", session_error(session)));
  }
  return rejected(config, "the private key",
                  " Make sure the public key is in the server's authorized_keys.");
}

// One entry of the agent's list: blob is the public key in SSH wire form, comment the agent's
// label for it, which appears in the login method's text.
struct AgentIdentity {
  std::string blob;
  std::string comment;
};

// Big-endian, as the agent protocol requires: 1 is appended as 00 00 00 01.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// Reads a big-endian number and moves the view past it; with fewer than four bytes the view stays
// as it was. The bytes 00 00 01 00 give 256. The cast to an unsigned byte keeps values from 0x80
// up from being sign-extended and setting the higher bits.
std::optional<std::uint32_t> take_u32(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | std::uint8_t(in[i]);
  in.remove_prefix(4);
  return value;
}

// A length prefix followed by that many bytes. The length is checked against what is left, so a
// prefix of 100 with 10 bytes remaining gives nullopt instead of reading past the end. By then the
// prefix is consumed, so the caller has to give up on the whole message.
std::optional<std::string> take_string(std::string_view& in) {
  auto length = take_u32(in);
  if (!length || *length > in.size()) return std::nullopt;
  std::string value(in.substr(0, *length));
  in.remove_prefix(*length);
  return value;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Fills exactly size bytes. It returns false on an error, on a receive timeout and when the peer
// closes early; out may then be partly written.
bool recv_all(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens our own connection to the agent's Unix socket. The Watchdog shuts down only the SSH
// socket, so this one needs time limits of its own.
Result<UniqueFd> connect_agent(const std::string& path, Clock::time_point deadline) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length must be strictly below the size of sun_path: address starts zeroed, and the byte
  // left over serves as the terminating zero.
  if (!fd || path.size() >= sizeof address.sun_path) {
    return app_error_from_string(ErrorKind::ssh_auth,
                                 fd ? "the socket path is too long" : errno_text(errno));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  timeval wait{};
  // Whole seconds and at least 1, because a zero timeout means no limit here: 5,400 ms left gives
  // 5 s, 300 ms gives 1 s. The limit applies to each single send or receive, not to their sum.
  wait.tv_sec = std::max(1, remaining_ms(deadline) / 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return app_error_from_string(ErrorKind::ssh_auth,
                                 fmt::format("connect({}): {}", path, errno_text(errno)));
  }
  return fd;
}

// SSH_AGENTC_REQUEST_IDENTITIES (11), answered by SSH_AGENT_IDENTITIES_ANSWER (12).
Result<std::vector<AgentIdentity>> list_agent_identities(int fd) {
  std::string request;
  // The length counts only what follows it, here the single type byte, so the request is 00 00 00
  // 01 0B.
  put_u32(request, 1);
  request.push_back(11);
  char header[4];
  if (!send_all(fd, request) || !recv_all(fd, header, sizeof header)) {
    return app_error_from_string(ErrorKind::ssh_auth, errno_text(errno));
  }
  std::string_view header_view(header, sizeof header);
  const std::uint32_t length = *take_u32(header_view);
  // Checked before the body is allocated, so a bad length cannot claim more than 262,144 bytes.
  // Zero is refused because the type byte in[0] is read below.
  if (length == 0 || length > 256 * 1024) {
    return app_error_from_str(ErrorKind::ssh_auth, "the agent sent a malformed answer");
  }
  std::string body(length, '\0');
  if (!recv_all(fd, body.data(), body.size())) {
    return app_error_from_string(ErrorKind::ssh_auth, errno_text(errno));
  }
  std::string_view in = body;
  if (in[0] != 12) return app_error_from_str(ErrorKind::ssh_auth, "the agent refused the request");
  in.remove_prefix(1);
  auto count = take_u32(in);
  if (!count) return app_error_from_str(ErrorKind::ssh_auth, "the agent sent a malformed answer");
  std::vector<AgentIdentity> identities;
  // The count comes from the agent and is not used to reserve memory. If it is higher than the
  // entries present, take_string runs out of bytes and the answer is refused as malformed.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto blob = take_string(in);
    auto comment = take_string(in);
    if (!blob || !comment) {
      return app_error_from_str(ErrorKind::ssh_auth, "the agent sent a malformed answer");
    }
    identities.push_back({std::move(*blob), std::move(*comment)});
  }
  return identities;
}

// Lists the identities over its own agent connection, asks the server which of them it would
// accept, then lets libssh sign in through the agent. Failures to reach or list the agent are
// wrapped so the message names the step. The deadline serves only the agent socket's timeouts; the
// calls to the server rely on the caller's Watchdog.
Result<std::string> authenticate_with_agent(ssh_session session, const SshConfig& config,
                                            Clock::time_point deadline) {
  const char* socket_path = std::getenv("SSH_AUTH_SOCK");
  Result<UniqueFd> agent =
      socket_path == nullptr || *socket_path == '\0'
          ? Result<UniqueFd>(app_error_from_str(ErrorKind::ssh_auth, "SSH_AUTH_SOCK is not set"))
      : !is_valid_utf8(socket_path) ? Result<UniqueFd>(app_error_from_str(
                                          ErrorKind::ssh_auth, "SSH_AUTH_SOCK is not valid text"))
                                    : connect_agent(socket_path, deadline);
  if (!agent) {
    return auth_error(fmt::format(
        "Could not connect to the SSH agent (is SSH_AUTH_SOCK set and the agent running?): {}",
        agent.error().message));
  }
  auto identities = list_agent_identities(agent->get());
  if (!identities) {
    return auth_error(
        fmt::format("Could not list SSH agent identities: {}", identities.error().message));
  }
  if (identities->empty()) {
    return auth_error("The SSH agent has no identities loaded (try `ssh-add`).");
  }
  // libssh opens its own connection to the agent; this points it at the same socket the list was
  // read from.
  ssh_options_set(session, SSH_OPTIONS_IDENTITY_AGENT, socket_path);

  // libssh signs through the agent but does not say which identity it used; asking the server
  // about each identity in the agent's order finds the one it will accept.
  const AgentIdentity* accepted = nullptr;
  for (const AgentIdentity& identity : *identities) {
    ssh_key key = nullptr;
    const std::string type = key_blob_type(identity.blob);
    if (ssh_pki_import_pubkey_base64(base64_encode(identity.blob).c_str(),
                                     ssh_key_type_from_name(type.c_str()), &key) != SSH_OK) {
      // One key type that libssh cannot import does not end the search; the next identity is
      // tried.
      log::debug(kTarget, fmt::format("agent identity rejected: unsupported key type {}", type));
      continue;
    }
    std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> owned(key, ssh_key_free);
    // Only asks whether the key would do; nothing is signed and the user is not logged in yet.
    int rc = ssh_userauth_try_publickey(session, nullptr, key);
    if (rc == SSH_AUTH_SUCCESS) {
      accepted = &identity;
      break;
    }
    if (rc == SSH_AUTH_ERROR) {
      log::debug(kTarget, fmt::format("agent identity rejected: {}", session_error(session)));
    }
  }
  // This call performs the actual login. When no identity was accepted it is skipped, as the
  // outcome is already known.
  if (accepted != nullptr && ssh_userauth_agent(session, nullptr) == SSH_AUTH_SUCCESS) {
    return fmt::format("SSH agent ({})", accepted->comment);
  }
  return auth_error(
      fmt::format("SSH authentication failed for {}@{}: none of the SSH agent's identities were "
                  "accepted.",
                  config.username, config.host));
}

// The host key as raw wire bytes, the form check_host_key takes. libssh exports it as Base64, so
// it is decoded again. Both the key and the text are owned by guards that free them with libssh's
// own functions.
std::optional<std::string> server_key_blob(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return std::nullopt;
  std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> owned(key, ssh_key_free);
  char* encoded = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &encoded) != SSH_OK) return std::nullopt;
  std::unique_ptr<char, decltype(&ssh_string_free_char)> text(encoded, ssh_string_free_char);
  return base64_decode(encoded);
}

AppError connection_error(const SshConfig& config, std::string_view text) {
  return app_error_from_string(
      ErrorKind::ssh_connection,
      fmt::format("Could not connect to SSH server {}:{}: {}", config.host, config.port, text));
}

// Turns any verdict but trusted into the error for the caller, with the presented key attached as
// data. connect_ssh has handled trusted before, so the default branch stands for a mismatch.
AppError refused_key_error(const HostKeyVerdict& verdict, SshManager& manager) {
  const PresentedHostKey& key = verdict.key;
  std::string message;
  ErrorKind kind = ErrorKind::ssh_host_key_mismatch;
  switch (verdict.form) {
    case HostKeyVerdict::Form::unknown:
      // Filing the key is what lets trust_host_key find it later by host, port and fingerprint.
      // Mismatched and revoked keys are not filed here, so refusing them does not offer them for
      // trust.
      manager.remember_presented(key);
      kind = ErrorKind::ssh_unknown_host_key;
      message = fmt::format(
          "The SSH host key for {}:{} is not trusted yet ({} {}). Verify the fingerprint with the "
          "server administrator before trusting it.",
          key.host, key.port, key.algorithm, key.fingerprint);
      break;
    case HostKeyVerdict::Form::revoked:
      // Keeps the mismatch kind set above; only the message tells a revoked key from a changed
      // one.
      message = fmt::format(
          "SSH HOST KEY REVOKED for {}:{}. The server presented {} {}, which is marked as revoked "
          "in {}. The connection was refused.",
          key.host, key.port, key.algorithm, key.fingerprint, verdict.recorded_in);
      break;
    default:
      message = fmt::format(
          "SSH HOST KEY MISMATCH for {}:{}. The server presented {} {}, which does not match the "
          "key recorded in {}. This could indicate a man-in-the-middle attack. The connection was "
          "refused.",
          key.host, key.port, key.algorithm, key.fingerprint, verdict.recorded_in);
      break;
  }
  return with_error_data(app_error_from_string(kind, std::move(message)),
                         presented_host_key_value(key));
}

}  // namespace

// Takes ownership of the session: from here on only the destructor may free it.
SshHandle::SshHandle(ssh_session_struct* session) : session_(session) {}

SshHandle::~SshHandle() {
  if (session_ != nullptr) ssh_free(session_);
}

int SshHandle::fd() const {
  return ssh_get_fd(session_);
}

void SshHandle::disconnect(std::string_view description) {
  // Has to come before ssh_disconnect, which sends the message. The copy supplies the terminating
  // zero that a string_view does not promise. The session itself is still freed by the destructor.
  ssh_session_set_disconnect_message(session_, std::string(description).c_str());
  ssh_disconnect(session_);
}

Result<SshSession> connect_ssh(SshManager& manager, const SshConfig& config,
                               const SshCredentials& credentials, std::chrono::seconds timeout) {
  log::attach_ssh_library_logging();
  const auto deadline = Clock::now() + timeout;
  auto timed_out = [&] {
    return app_error_from_string(ErrorKind::ssh_connection,
                                 fmt::format("Timed out connecting to SSH server {}:{} after {}s",
                                             config.host, config.port, timeout.count()));
  };

  ssh_session raw = ssh_new();
  if (raw == nullptr) return connection_error(config, "the SSH library could not start a session");
  // Wrapped at once, so every early return below frees the session.
  auto handle = std::make_unique<SshHandle>(raw);
  // Never read ~/.ssh/config or the system configuration: they can redirect the connection
  // or run a proxy command.
  bool no = false;
  ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(raw, SSH_OPTIONS_HOST, config.host.c_str());
  unsigned int port = config.port;
  ssh_options_set(raw, SSH_OPTIONS_PORT, &port);
  ssh_options_set(raw, SSH_OPTIONS_USER, config.username.c_str());
  // libssh orders its host-key algorithms by what these files record (our own check decides
  // on the key); the system-wide file plays no part in that check, so it is not read either.
  const auto& known_hosts = manager.known_hosts_path();
  // Both options name the user's file; setting the second replaces the system-wide path.
  if (known_hosts) {
    ssh_options_set(raw, SSH_OPTIONS_KNOWNHOSTS, known_hosts->c_str());
    ssh_options_set(raw, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known_hosts->c_str());
  }
  long timeout_secs = static_cast<long>(timeout.count());
  ssh_options_set(raw, SSH_OPTIONS_TIMEOUT, &timeout_secs);
  // New session keys are negotiated after 1 << 30 = 1,073,741,824 bytes or after 3,600 seconds,
  // whichever comes first.
  std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
  ssh_options_set(raw, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
  std::uint32_t rekey_secs = 3600;
  ssh_options_set(raw, SSH_OPTIONS_REKEY_TIME, &rekey_secs);
  // libssh 0.10 offers no option for the group-exchange sizes it asks for (2048, 2048, 8192
  // bits), nor for a channel's initial window (64,000 bytes, topped up to 1,280,000) or its
  // packet size (32,768): they are constants compiled into the library.

  TcpOutcome tcp = tcp_connect(config.host, config.port, deadline);
  if (tcp.timed_out) return timed_out();
  if (!tcp.fd) return connection_error(config, tcp.error);
  // The number is kept for the watchdogs, since release() leaves tcp.fd empty. Given a connected
  // socket, libssh does not dial by itself, which keeps the TCP step under our deadline.
  const int fd = tcp.fd.get();
  socket_t given = tcp.fd.release();  // the session closes it from here on
  ssh_options_set(raw, SSH_OPTIONS_FD, &given);
  {
    Watchdog watchdog(fd, deadline);
    int rc = ssh_connect(raw);
    // libssh's own timer can beat the watchdog by a hair; past the deadline it is our timeout.
    if (watchdog.finish() || (rc != SSH_OK && Clock::now() >= deadline)) return timed_out();
    if (rc != SSH_OK) return connection_error(config, session_error(raw));
  }

  // No login without a verdict on the host key.
  auto blob = server_key_blob(raw);
  if (!blob) return connection_error(config, "the server's host key could not be read");
  HostKeyVerdict verdict = check_host_key(manager, config.host, config.port, *blob);
  if (verdict.form != HostKeyVerdict::Form::trusted) return refused_key_error(verdict, manager);

  // The login gets the full timeout afresh: with 10 seconds, a connection that took 9 still leaves
  // 10 to log in.
  const auto login_deadline = Clock::now() + timeout;
  // Declared after handle, so it is destroyed first if the function is left early, and the thread
  // ends before the session closes the socket.
  Watchdog watchdog(fd, login_deadline);
  Result<std::string> method = std::string();
  switch (config.auth_method) {
    case SshAuthMethod::password:
      method = login_with_password(raw, config, credentials);
      break;
    case SshAuthMethod::private_key:
      method = login_with_key(raw, config, credentials);
      break;
    case SshAuthMethod::agent:
      method = authenticate_with_agent(raw, config, login_deadline);
      break;
  }
  // Comes before the login's own result, because a login cut off by the shutdown would otherwise
  // be blamed on the credentials or the agent.
  if (watchdog.finish()) return auth_error("Timed out during SSH authentication");
  if (!method) return std::move(method).error();

  SshSession session;
  session.host_key_source = verdict.source;
  session.auth_method = std::move(*method);
  // Ownership moves to the caller here; on every earlier return the session is freed along with
  // handle.
  session.handle = std::move(handle);
  return session;
}

// Repeats a non-blocking open until the server answers or time runs out. While the answer is
// pending, each call with the same channel continues the open already begun. The caller must be
// the handle's only user, since the session's blocking mode is changed meanwhile.
TrialChannel try_forward_channel(SshHandle& handle, std::string_view host, std::uint16_t port,
                                 std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ssh_session session = handle.get();
  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr) return {TrialChannel::Outcome::failed, session_error(session)};
  const std::string target(host);
  // Starts as timed_out, so leaving the loop when no time is left needs no further assignment.
  TrialChannel result{TrialChannel::Outcome::timed_out, {}};
  ssh_set_blocking(session, 0);
  while (true) {
    int rc = ssh_channel_open_forward(channel, target.c_str(), port, "127.0.0.1", 0);
    if (rc == SSH_OK) {
      result.outcome = TrialChannel::Outcome::opened;
      break;
    }
    if (rc == SSH_ERROR) {
      result = {TrialChannel::Outcome::failed, session_error(session)};
      break;
    }
    // Tested after the attempt, so even a zero timeout makes one try.
    const int wait = remaining_ms(deadline);
    if (wait == 0) break;
    // A short wait also lets libssh flush what it could not send at once.
    pollfd waiting{handle.fd(), POLLIN, 0};
    ::poll(&waiting, 1, std::min(wait, 100));
  }
  // Every exit from the loop passes here. The blocking mode belongs to the whole session, and
  // later users of the handle would otherwise get unfinished results from calls they expect to
  // wait.
  ssh_set_blocking(session, 1);
  // Only an opened channel has a far end to close; the channel object is freed in every case.
  if (result.outcome == TrialChannel::Outcome::opened) ssh_channel_close(channel);
  ssh_channel_free(channel);
  return result;
}

}  // namespace tarnwell
