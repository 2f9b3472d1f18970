// A loopback TCP proxy in front of a real MySQL server that records what clients send, and can
// play a server that completes the login and then never answers, answers one byte every two
// seconds, or takes what clients send at a fixed rate. It can listen on a Unix socket instead,
// as a forwarded socket does (ssh -L /path.sock:host:3306, socat).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::testing {

class MysqlProxy {
 public:
  enum class Mode {
    forward,              // pass everything both ways
    silent_after_login,   // swallow the client's first command and everything after it
    trickle_after_login,  // pass the commands, hand their answers back one byte every 2 s
    throttled,            // pass client bytes on at `bytes_per_second`, keeping no copy of them
  };

  MysqlProxy(std::uint16_t server_port, Mode mode, std::uint64_t bytes_per_second = 0);
  // Listens on a Unix socket bound at socket_path, removed again by the destructor.
  MysqlProxy(const std::string& socket_path, std::uint16_t server_port, Mode mode = Mode::forward);
  ~MysqlProxy();
  MysqlProxy(const MysqlProxy&) = delete;
  MysqlProxy& operator=(const MysqlProxy&) = delete;

  // 0 for a proxy on a Unix socket.
  std::uint16_t port() const { return port_; }
  // The mode of the connections accepted from now on.
  void set_mode(Mode mode) { mode_.store(mode); }
  // Called on the accepting thread with each connection accepted, before it is passed on.
  void on_accept(std::function<void()> hook);
  // Everything clients have sent so far, over all connections.
  // Throttled connections keep no copy: a huge statement would double the process's memory.
  std::string client_bytes() const;
  // How many client bytes have been passed on to the server, over all connections.
  std::uint64_t forwarded() const;
  // Waits until at least `bytes` client bytes have been passed on; false when `timeout` passed.
  bool wait_forwarded(std::uint64_t bytes, std::chrono::milliseconds timeout) const;

 private:
  void start();
  void accept_loop();
  void pump(int client, int server, Mode mode);

  std::uint16_t server_port_;
  std::atomic<Mode> mode_;
  std::uint64_t bytes_per_second_;
  int listener_ = -1;
  std::string socket_path_;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable forwarded_changed_;
  std::string client_bytes_;
  std::uint64_t forwarded_ = 0;
  std::function<void()> on_accept_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace tarnwell::testing
