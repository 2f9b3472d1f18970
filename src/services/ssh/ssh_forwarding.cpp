/*
 * Tunnels local TCP connections to MySQL through one SSH session, all on a single dedicated
 * thread. open_forwarding starts that thread and waits on a future while set_up logs in, tries a
 * channel to MySQL and binds the listener; the thread then stays in Pump::run. Each round of that
 * loop polls the descriptors, lets libssh handle its traffic, accepts new clients and has
 * pump_forwarder move their bytes. After start-up the threads share two things: an eventfd that
 * asks the loop to stop, and the closed flag that tells when the session has ended.
 */
#include "services/ssh/ssh_forwarding.h"

#include "models/profile.h"
#include "util/errno_text.h"
#include "util/host.h"
#include "util/log.h"
#include "util/read_file.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive is declared there
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <list>
#include <sstream>
#include <vector>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::services::ssh_manager";
constexpr std::size_t kBufferSize = 8 * 1024;
// With nothing heard from the server, keep-alives go out at about 15, 30, 45 and 60 seconds; the
// fifth tick, at 75, pushes the count above kKeepAliveMax and disconnects.
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
constexpr int kKeepAliveMax = 4;
using Clock = std::chrono::steady_clock;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Needs profile.ssh to be set. Hosts are compared as text: "DB1" matches an SSH host "db1", but a
// name and an IP address of the same machine do not match and get the last hint. Each hint starts
// with a space because set_up appends it to a finished sentence.
std::string trial_hint(const ConnectionProfile& profile) {
  if (is_loopback_host(profile.mysql_host)) {
    return " Check that MySQL is running on the SSH server and listening on that port, and that "
           "the server allows TCP forwarding (AllowTcpForwarding).";
  }
  if (ascii_iequal(profile.mysql_host, profile.ssh->host)) {
    return " This is the SSH server's own address: if MySQL runs on that server, set the MySQL "
           "host to 127.0.0.1. Many hosts (for example AWS with an Elastic IP) cannot reach their "
           "own public IP.";
  }
  return " The MySQL host is resolved and dialled from the SSH server, not from this computer. If "
         "MySQL runs on the SSH server itself, use 127.0.0.1.";
}

// One accepted connection and its channel. The two directions end separately: a client that has
// finished sending leads to eof_sent, while replies keep flowing until local_shut. The destructor
// frees the raw channel pointer, so a Forwarder must be its sole owner.
struct Forwarder {
  UniqueFd local;
  std::uint16_t peer_port = 0;
  ssh_channel channel = nullptr;
  bool open = false;
  std::string up;    // read from the local socket, not yet written to the channel
  std::string down;  // read from the channel, not yet written to the local socket
  bool local_eof = false;
  bool eof_sent = false;
  bool channel_eof = false;
  bool local_shut = false;
  bool failed = false;

  ~Forwarder() {
    if (channel != nullptr) ssh_channel_free(channel);
  }
  bool done() const { return failed || (eof_sent && local_shut); }
};

// Moves what each side has ready, in both directions, as far as the other side takes it.
void pump_forwarder(Forwarder& f, ssh_session session, const std::string& host,
                    std::uint16_t port) {
  // The session is non-blocking, so SSH_AGAIN means that the server has not answered yet, and the
  // same call is repeated on later rounds. Meanwhile the client's bytes wait in the kernel.
  if (!f.open) {
    int rc = ssh_channel_open_forward(f.channel, host.c_str(), port, "127.0.0.1", f.peer_port);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      log::warn(kTarget, fmt::format("tunnel channel open failed: {}", ssh_get_error(session)));
      f.failed = true;
      return;
    }
    f.open = true;
  }
  char buffer[kBufferSize];
  while (!f.failed) {
    // Leftover bytes go out before the channel is read again, because the assign below overwrites
    // down. At most one buffer of 8192 bytes waits per direction, and a slow client thereby holds
    // back the reading of its own channel. MSG_NOSIGNAL turns a write to a closed peer into an
    // error instead of a SIGPIPE.
    if (!f.down.empty()) {
      ssize_t n = ::send(f.local.get(), f.down.data(), f.down.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) f.failed = true;
        break;
      }
      f.down.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (f.channel_eof) break;
    int n = ssh_channel_read_nonblocking(f.channel, buffer, sizeof buffer, 0);
    if (n > 0) {
      f.down.assign(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      if (ssh_channel_is_eof(f.channel)) f.channel_eof = true;
      break;
    } else {
      if (n == SSH_EOF) {
        f.channel_eof = true;
      } else {
        f.failed = true;
      }
      break;
    }
  }
  // The client sees the end only once down is drained, or it would lose the tail of the reply.
  // SHUT_WR leaves the other direction open for it to go on sending.
  if (!f.failed && f.channel_eof && f.down.empty() && !f.local_shut) {
    ::shutdown(f.local.get(), SHUT_WR);
    f.local_shut = true;
  }
  while (!f.failed) {
    if (!f.up.empty()) {
      // The window is what the server still allows on this channel. With 8192 bytes waiting and a
      // window of 3000, a full write leaves 5192 in up, and the next turn stops at window 0 until
      // the server grants more.
      std::uint32_t window = ssh_channel_window_size(f.channel);
      if (window == 0) break;
      auto size = static_cast<std::uint32_t>(std::min<std::size_t>(f.up.size(), window));
      int n = ssh_channel_write(f.channel, f.up.data(), size);
      if (n < 0) {
        f.failed = true;
        break;
      }
      f.up.erase(0, static_cast<std::size_t>(n));
      if (n == 0) break;
      continue;
    }
    if (f.local_eof) break;
    ssize_t n = ::recv(f.local.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      f.up.assign(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      f.local_eof = true;
    } else {
      if (errno != EAGAIN && errno != EWOULDBLOCK) f.failed = true;
      break;
    }
  }
  // EOF has to follow the last byte of up, since no data may be sent on the channel after it.
  if (!f.failed && f.local_eof && f.up.empty() && !f.eof_sent) {
    ssh_channel_send_eof(f.channel);
    f.eof_sent = true;
  }
}

bool session_ended(ssh_session session) {
  return ssh_is_connected(session) == 0 ||
         (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

// State used on the pump's thread. set_up fills it except for closed and wake, which
// open_forwarding's thread sets before run. The wake descriptor is borrowed: SshForwarding owns it
// and keeps it open until the thread is joined.
struct Pump {
  std::unique_ptr<SshHandle> handle;
  UniqueFd listener;
  sockaddr_in listen_address{};
  std::string mysql_host;
  std::uint16_t mysql_port = 0;
  std::string auth_method;
  std::shared_ptr<std::atomic<bool>> closed;
  int wake = -1;

  // Drains the accept queue, which relies on the listener being non-blocking: a blocking accept4
  // would hold up the whole loop.
  void accept_ready(std::list<Forwarder>& forwarders) {
    while (listener) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // These errors concern one call or one vanished client, so the listener stays. After
        // others it is dropped, as it could report itself ready again at once; existing forwarders
        // carry on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        log::warn(kTarget, fmt::format("tunnel accept failed: {}", errno_text(errno)));
        listener.reset();
        return;
      }
      UniqueFd socket(fd);
      // Loopback is reachable by every local user: only our own may use the tunnel.
      const bool loopback = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
      // A peer that is not found in the table yields nullopt, which compares unequal to the uid
      // and is refused too. On continue, socket goes out of scope and closes the connection.
      if (peer.sin_family != AF_INET || !loopback ||
          loopback_peer_uid(peer, listen_address) != geteuid()) {
        continue;
      }
      Forwarder& f = forwarders.emplace_back();
      f.local = std::move(socket);
      f.peer_port = ntohs(peer.sin_port);
      f.channel = ssh_channel_new(handle->get());
      if (f.channel == nullptr) {
        log::warn(kTarget,
                  fmt::format("tunnel channel open failed: {}", ssh_get_error(handle->get())));
        f.failed = true;
      }
    }
  }

  // Runs until wake becomes readable or poll fails. If the SSH session ends first, the loop goes
  // on without its descriptor and without a timeout, waiting for the owner to stop it.
  void run() {
    log::attach_ssh_library_logging();
    ssh_session session = handle->get();
    ssh_set_blocking(session, 0);
    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, session);
    std::list<Forwarder> forwarders;
    auto last_heard = Clock::now();
    auto next_tick = last_heard + kKeepAliveInterval;
    int silent = 0;

    while (true) {
      const bool live = !closed->load(std::memory_order_acquire);
      std::vector<pollfd> fds;
      fds.push_back({wake, POLLIN, 0});
      if (listener) fds.push_back({listener.get(), POLLIN, 0});
      const std::size_t ssh_index = fds.size();
      if (live) {
        short events = POLLIN;
        // A socket is writable most of the time, so asking for POLLOUT with nothing pending would
        // make poll return at once, over and over.
        if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) events |= POLLOUT;
        fds.push_back({handle->fd(), events, 0});
      }
      for (const Forwarder& f : forwarders) {
        short events = 0;
        // Bytes are asked for only when pump_forwarder can take them; poll would otherwise keep
        // reporting the same unread data.
        if (f.open && !f.local_eof && f.up.empty()) events |= POLLIN;
        if (!f.down.empty()) events |= POLLOUT;
        fds.push_back({f.local.get(), events, 0});
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
      // The clamp is for a tick already past: a negative timeout makes poll wait without limit,
      // which is wanted only once no keep-alives are due.
      int timeout = live ? static_cast<int>(std::max<std::int64_t>(wait.count(), 0)) : -1;
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      // The eventfd is not read here, so it stays readable and a stop request written between two
      // polls is still seen.
      if (fds[0].revents != 0) break;

      if (live && fds[ssh_index].revents != 0) {
        if (fds[ssh_index].revents & (POLLIN | POLLHUP | POLLERR)) {
          last_heard = Clock::now();
          next_tick = last_heard + kKeepAliveInterval;
          silent = 0;
        }
        ssh_event_dopoll(event, 0);
      }
      if (listener && fds[1].revents != 0) accept_ready(forwarders);
      // Each forwarder gets a turn whatever its own revents say, because channel data arrives on
      // the shared SSH socket and has no descriptor of its own.
      for (Forwarder& f : forwarders) {
        if (!f.failed) pump_forwarder(f, session, mysql_host, mysql_port);
      }

      if (live && Clock::now() >= next_tick) {
        next_tick = Clock::now() + kKeepAliveInterval;
        if (++silent > kKeepAliveMax) {
          log::warn(kTarget, "SSH keep-alive time-out: the server stopped answering");
          ssh_disconnect(session);
        } else {
          ssh_send_keepalive(session);
        }
      }
      if (live && session_ended(session)) {
        closed->store(true, std::memory_order_release);
        forwarders.clear();
      }
      // Only now: a connection that failed with the session is let go after the tunnel is marked
      // closed, so whoever sees it break finds the tunnel closed.
      forwarders.remove_if([](const Forwarder& f) { return f.done(); });
    }

    forwarders.clear();
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
    if (!session_ended(session)) {
      // The loop that would have flushed pending output no longer runs, so the session goes back
      // to blocking mode for the disconnect.
      ssh_set_blocking(session, 1);
      handle->disconnect("tunnel closed");
    }
    closed->store(true, std::memory_order_release);
  }
};

struct Setup {
  std::uint16_t port = 0;
  std::string auth_method;
};

// The port is bound only after the trial channel has succeeded, so a tunnel that cannot reach
// MySQL does not open a listener. The timeout is passed whole to the login and to the trial, not
// split between them.
Result<std::unique_ptr<Pump>> set_up(SshManager& manager, const ConnectionProfile& profile,
                                     const SshCredentials& credentials,
                                     std::chrono::seconds timeout) {
  const SshConfig& ssh = *profile.ssh;
  TW_TRY(SshSession session, connect_ssh(manager, ssh, credentials, timeout));
  TrialChannel trial =
      try_forward_channel(*session.handle, profile.mysql_host, profile.mysql_port, timeout);
  if (trial.outcome == TrialChannel::Outcome::failed) {
    return app_error_from_string(
        ErrorKind::ssh_connection,
        fmt::format("Connected to {}@{}, but the SSH server could not reach MySQL at {}:{}: {}.{}",
                    ssh.username, ssh.host, profile.mysql_host, profile.mysql_port, trial.error,
                    trial_hint(profile)));
  }
  if (trial.outcome == TrialChannel::Outcome::timed_out) {
    return app_error_from_string(
        ErrorKind::ssh_connection,
        fmt::format("Connected to {}@{}, but the SSH server timed out reaching MySQL at {}:{}.{}",
                    ssh.username, ssh.host, profile.mysql_host, profile.mysql_port,
                    trial_hint(profile)));
  }

  auto pump = std::make_unique<Pump>();
  pump->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!pump->listener ||
      ::setsockopt(pump->listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(pump->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(pump->listener.get(), 128) != 0) {
    return io_error_errno("Could not bind a local port for the SSH tunnel", errno);
  }
  // sin_port was left at 0, so the kernel chose a free port. The address read back supplies the
  // port for the caller and the one loopback_peer_uid searches for.
  socklen_t length = sizeof pump->listen_address;
  if (::getsockname(pump->listener.get(), reinterpret_cast<sockaddr*>(&pump->listen_address),
                    &length) != 0 ||
      pump->listen_address.sin_family != AF_INET) {
    return io_error_errno("Could not read tunnel address", errno);
  }
  pump->handle = std::move(session.handle);
  pump->auth_method = std::move(session.auth_method);
  pump->mysql_host = profile.mysql_host;
  pump->mysql_port = profile.mysql_port;
  return pump;
}

std::string proc_address(const sockaddr_in& address) {
  // The kernel prints the address as the raw 32-bit value and the port in host order.
  return fmt::format("{:08X}:{:04X}", address.sin_addr.s_addr, ntohs(address.sin_port));
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, const sockaddr_in& local) {
  std::istringstream table(read_whole_file("/proc/net/tcp").value_or(""));
  // The names are swapped on purpose: in the client socket's own row, the client's address is the
  // local one. The unswapped pair would find this process's accepted socket and so return our own
  // uid instead of the client's.
  const std::string want_local = proc_address(peer);
  const std::string want_remote = proc_address(local);
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits;
    uid_t uid = 0;
    if (!(fields >> slot >> local_address >> remote_address >> state >> queues >> timer >>
          retransmits >> uid)) {
      continue;
    }
    if (local_address == want_local && remote_address == want_remote) return uid;
  }
  return std::nullopt;
}

// The order matters: wake the loop, join it, and only then let the members go, since the pump
// polls wake_ by number. No thread is joinable if opening failed before one was started.
SshForwarding::~SshForwarding() {
  std::uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0) {
    log::warn(kTarget, fmt::format("could not stop the SSH tunnel: {}", errno_text(errno)));
  }
  if (pump_.joinable()) pump_.join();
}

Result<std::unique_ptr<SshForwarding>> open_forwarding(SshManager& manager,
                                                       const ConnectionProfile& profile,
                                                       const SshCredentials& credentials,
                                                       std::chrono::seconds timeout) {
  if (!profile.ssh) {
    return app_error_from_str(ErrorKind::validation, "This profile does not use an SSH tunnel");
  }
  std::unique_ptr<SshForwarding> forwarding(new SshForwarding());
  forwarding->wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!forwarding->wake_) return io_error_errno("Could not start the SSH tunnel", errno);
  forwarding->closed_ = std::make_shared<std::atomic<bool>>(false);

  // The session is made, used and freed on the pump's thread only.
  std::promise<Result<Setup>> ready;
  auto setup = ready.get_future();
  // profile and credentials are copied because the thread outlives this call. manager is a
  // reference, used for set_up, whose outcome is awaited below before returning.
  forwarding->pump_ =
      std::thread([&manager, profile, credentials, timeout, closed = forwarding->closed_,
                   wake = forwarding->wake_.get(), ready = std::move(ready)]() mutable {
        auto pump = set_up(manager, profile, credentials, timeout);
        if (!pump) {
          ready.set_value(std::move(pump).error());
          return;
        }
        (*pump)->closed = closed;
        (*pump)->wake = wake;
        ready.set_value(Setup{ntohs((*pump)->listen_address.sin_port), (*pump)->auth_method});
        (*pump)->run();
      });
  // Blocks until the tunnel is ready or has failed. On failure, destroying forwarding joins the
  // thread, which has already left set_up.
  auto result = setup.get();
  if (!result) return std::move(result).error();
  forwarding->local_port_ = result->port;
  forwarding->auth_method_ = std::move(result->auth_method);
  return forwarding;
}

}  // namespace tarnwell
