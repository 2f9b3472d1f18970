// A loopback TCP proxy in front of a real MySQL server that records what clients send, and can
// play a server that completes the login and then never answers, or answers one byte every two
// seconds.
#pragma once

#include <atomic>
#include <cstdint>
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
  };

  MysqlProxy(std::uint16_t server_port, Mode mode);
  ~MysqlProxy();
  MysqlProxy(const MysqlProxy&) = delete;
  MysqlProxy& operator=(const MysqlProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The mode of the connections accepted from now on.
  void set_mode(Mode mode) { mode_.store(mode); }
  // Everything clients have sent so far, over all connections.
  std::string client_bytes() const;

 private:
  void accept_loop();
  void pump(int client, int server, Mode mode);

  std::uint16_t server_port_;
  std::atomic<Mode> mode_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::string client_bytes_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace tarnwell::testing
