#include "mysql_fixture.h"

#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>

namespace tarnwell::testing {

MysqlTarget mariadb_tcp_target(bool tls) {
  MysqlTarget target;
  target.host = service(tls ? "MARIADB_TLS_HOST" : "MARIADB_HOST");
  if (target.host.empty()) target.host = service("MARIADB_HOST");
  target.port = static_cast<std::uint16_t>(
      std::atoi(service(tls ? "MARIADB_TLS_PORT" : "MARIADB_PORT").c_str()));
  target.user = service("MARIADB_USER");
  target.password = service("MARIADB_PASSWORD");
  target.tls_mode = TlsMode::disabled;
  target.connect_timeout = std::chrono::seconds(10);
  return target;
}

MysqlTarget mariadb_socket_target() {
  MysqlTarget target = mariadb_tcp_target();
  target.host = "localhost";
  target.socket = service("MARIADB_SOCKET");
  return target;
}

MysqlSession admin_session(bool tls) {
  auto session = connect_mysql(mariadb_tcp_target(tls));
  if (!session) {
    ADD_FAILURE() << "admin session: " << session.error().message;
    return MysqlSession(nullptr);
  }
  return std::move(session).value();
}

void run_sql(MysqlSession& session, const std::vector<std::string>& statements) {
  for (const auto& statement : statements) {
    auto status = session.execute(statement);
    ASSERT_TRUE(status.ok()) << statement << ": " << status.error().message;
  }
}

ScratchDatabase::ScratchDatabase(std::string_view prefix, bool tls) : tls_(tls) {
  static std::atomic<int> counter{0};
  name_ = fmt::format("{}_{}_{}", prefix, ::getpid(), counter++);
  auto session = admin_session(tls_);
  run_sql(session, {fmt::format("DROP DATABASE IF EXISTS `{}`", name_),
                    fmt::format("CREATE DATABASE `{}`", name_)});
}

ScratchDatabase::~ScratchDatabase() {
  auto session = admin_session(tls_);
  if (session.is_open()) (void)session.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
}

}  // namespace tarnwell::testing
