// A MariaDB server of one test's own, started from the seed data folder of
// scripts/test-services on a port and folder of its own, so that the test may freeze it with
// SIGSTOP and resume it with SIGCONT, or start it with options of its own; the shared servers
// are never frozen and keep their settings.
#pragma once

#include "services/mysql/connection_manager.h"
#include "test_env.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell::testing {

class PrivateMariadb {
 public:
  // Starts the server (with server_options added to its command line) and creates a
  // passwordless account `user` with every privilege over 127.0.0.1; failure() says why when it
  // could not.
  // launcher: a program (and its arguments) the server is started through; it must exec
  // mariadbd with the arguments that follow its own.
  explicit PrivateMariadb(std::string user, std::vector<std::string> server_options = {},
                          std::vector<std::string> launcher = {});
  ~PrivateMariadb();
  PrivateMariadb(const PrivateMariadb&) = delete;
  PrivateMariadb& operator=(const PrivateMariadb&) = delete;

  bool running() const { return pid_ > 0 && failure_.empty(); }
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  // The account over TCP.
  MysqlTarget target() const;
  // The server's Unix socket.
  std::string socket() const { return dir_.file("mysqld.sock"); }

  void freeze();
  void resume();
  // Stops the server and starts it again on its data and port; false (with failure()) when it
  // does not come back.
  bool restart();

 private:
  bool start_on(std::uint16_t port);
  void stop();

  std::string user_;
  std::vector<std::string> server_options_;
  std::vector<std::string> launcher_;
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string failure_;
};

}  // namespace tarnwell::testing
