/*
 * Relays MySQL connections to a loopback server, one acceptor thread handing each connection to a
 * pump thread of its own. A pump polls both sockets and, in the modes that act after login,
 * follows packet boundaries to find the first command. The mutex guards the recorded bytes, the
 * forwarded count and the accept hook, which the threads share with the test. One stop pipe ends
 * all the threads.
 */
#include "mysql_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace tarnwell::testing {

namespace {

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would otherwise end the
    // whole test process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

MysqlProxy::MysqlProxy(std::uint16_t server_port, Mode mode, std::uint64_t bytes_per_second)
    : server_port_(server_port), mode_(mode), bytes_per_second_(bytes_per_second) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 8);
  // sin_port was left 0, so the kernel picked a free port at bind, and getsockname tells which.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  start();
}

MysqlProxy::MysqlProxy(const std::string& socket_path, std::uint16_t server_port, Mode mode)
    : server_port_(server_port), mode_(mode), bytes_per_second_(0), socket_path_(socket_path) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() adds no NUL; the zeroed last byte, left untouched, ends the path.
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 8);
  start();
}

// The pipe has to exist before the thread starts, since accept_loop polls its read end.
void MysqlProxy::start() {
  (void)!::pipe2(stop_, O_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The byte is never read, so the pipe stays readable and this single write wakes the acceptor and
// every pump.
MysqlProxy::~MysqlProxy() {
  (void)!::write(stop_[1], "x", 1);
  // The acceptor goes first because it adds to pumps_; once it has ended, the vector can be walked
  // without a lock.
  acceptor_.join();
  for (auto& pump : pumps_) pump.join();
  ::close(listener_);
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  ::close(stop_[0]);
  ::close(stop_[1]);
}

std::string MysqlProxy::client_bytes() const {
  std::lock_guard lock(mutex_);
  return client_bytes_;
}

std::uint64_t MysqlProxy::forwarded() const {
  std::lock_guard lock(mutex_);
  return forwarded_;
}

bool MysqlProxy::wait_forwarded(std::uint64_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting too, so bytes passed on before the call count.
  return forwarded_changed_.wait_for(lock, timeout, [&] { return forwarded_ >= bytes; });
}

void MysqlProxy::on_accept(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_accept_ = std::move(hook);
}

void MysqlProxy::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Stop is looked at before the listener, so a client still queued at shutdown is not taken on.
    if (fds[1].revents) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // The hook is copied and run with the mutex free, so it may itself call client_bytes() or
      // on_accept() without a deadlock.
      hook = on_accept_;
    }
    if (hook) hook();
    int server = connect_loopback(server_port_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    // The mode is read once here; a later set_mode() leaves this connection as it is.
    pumps_.emplace_back(
        [this, client, server, mode = mode_.load()] { pump(client, server, mode); });
  }
}

// Owns both sockets and closes them on leaving, which happens when either side closes, a send
// fails or the stop pipe is written.
void MysqlProxy::pump(int client, int server, Mode mode) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTrickleGap = std::chrono::seconds(2);
  // A rate of 0 means no throttling: bytes then pass straight through, and the division by rate
  // below is never reached.
  const bool throttled = mode == Mode::throttled && bytes_per_second_ > 0;
  const double rate = static_cast<double>(bytes_per_second_);
  // At most 50 ms of credit, so an idle spell (the client reading its file) buys no burst.
  const double most_credit = std::max(rate / 20, 16384.0);
  // Credit is the number of bytes that may go out now, growing with time. At 1,000,000 bytes a
  // second it tops out at 50,000; at 100,000 a twentieth is only 5,000, so the floor of 16,384
  // applies.
  double credit = 0;
  auto credited_at = Clock::now();
  auto forward = [&](const char* data, std::size_t size) {
    if (!send_all(server, data, size)) return false;
    {
      std::lock_guard lock(mutex_);
      forwarded_ += size;
    }
    forwarded_changed_.notify_all();
    return true;
  };
  bool silent = false;
  bool trickling = false;
  std::string pending;  // client bytes not yet forwarded: whole packets until the login is over
  std::string held;     // server bytes not yet handed on while trickling
  auto next_byte = Clock::now();
  char buffer[16384];
  while (true) {
    if (throttled) {
      const auto now = Clock::now();
      credit = std::min(most_credit,
                        credit + rate * std::chrono::duration<double>(now - credited_at).count());
      credited_at = now;
      const auto n = std::min(pending.size(), static_cast<std::size_t>(credit));
      if (n > 0) {
        if (!forward(pending.data(), n)) break;
        pending.erase(0, n);
        credit -= static_cast<double>(n);
      }
    }
    // While throttled bytes wait, the client is not read, so that its send backs up.
    const bool backlog = throttled && !pending.empty();
    int wait_ms = -1;
    if (!held.empty()) {
      // An overdue byte must give 0, since poll takes a negative timeout as waiting forever.
      wait_ms = static_cast<int>(std::max<long long>(
          0,
          std::chrono::duration_cast<std::chrono::milliseconds>(next_byte - Clock::now()).count()));
    }
    if (backlog) {
      // Sleeps until the credit covers what is pending or reaches its cap. With 20,000 bytes
      // pending, no credit and a rate of 100,000, 16,384 bytes are short and the wait is 163 ms.
      // At least 1 ms keeps the loop from spinning.
      const double short_by = std::min(static_cast<double>(pending.size()), most_credit) - credit;
      wait_ms = std::max(1, static_cast<int>(short_by / rate * 1000));
    }
    // poll skips negative descriptors, which is how a backlogged client or a silenced server goes
    // unread.
    pollfd fds[3] = {{backlog ? -1 : client, POLLIN, 0},
                     {silent ? -1 : server, POLLIN, 0},
                     {stop_[0], POLLIN, 0}};
    if (::poll(fds, 3, wait_ms) < 0) continue;
    if (fds[2].revents) break;
    if (!held.empty() && Clock::now() >= next_byte) {
      if (!send_all(client, held.data(), 1)) break;
      held.erase(0, 1);
      next_byte = Clock::now() + kTrickleGap;
    }
    if (fds[1].revents) {
      ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (trickling) {
        // Only the first byte of an empty queue starts the clock; later arrivals join without
        // delaying the byte already due.
        if (held.empty()) next_byte = Clock::now() + kTrickleGap;
        held.append(buffer, static_cast<std::size_t>(n));
      } else if (!send_all(client, buffer, static_cast<std::size_t>(n))) {
        break;
      }
    }
    if (fds[0].revents) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (!throttled) {
        std::lock_guard lock(mutex_);
        client_bytes_.append(buffer, static_cast<std::size_t>(n));
      }
      // Swallowed bytes still show in client_bytes(), but not in forwarded().
      if (silent) continue;
      pending.append(buffer, static_cast<std::size_t>(n));
      if (throttled) continue;
      if (mode == Mode::forward || mode == Mode::throttled || trickling) {
        if (!forward(pending.data(), pending.size())) break;
        pending.clear();
        continue;
      }
      // A packet numbered 0 from the client starts a command: the login is over.
      while (pending.size() >= 4) {
        // A packet header is a 3-byte little-endian length and a sequence number: 05 00 00 03
        // means 5 payload bytes, number 3, so 9 bytes go on. The server's greeting takes number 0,
        // so the client's login packets start at 1.
        const std::size_t length = static_cast<unsigned char>(pending[0]) |
                                   (static_cast<unsigned char>(pending[1]) << 8) |
                                   (static_cast<unsigned char>(pending[2]) << 16);
        if (pending[3] == 0) {
          if (mode == Mode::silent_after_login) {
            silent = true;
            pending.clear();
          } else {
            trickling = true;
            if (!forward(pending.data(), pending.size())) break;
            pending.clear();
          }
          break;
        }
        // The rest of the packet has yet to arrive; it stays in pending for the next read.
        if (pending.size() < 4 + length) break;
        if (!forward(pending.data(), 4 + length)) break;
        pending.erase(0, 4 + length);
      }
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace tarnwell::testing
