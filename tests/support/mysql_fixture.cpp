/*
 * Turns the service settings into connection targets, opens sessions on them and builds accounts
 * and schemas through run_sql. Trouble is reported as a GoogleTest failure and not thrown, so a
 * caller runs on after a failed helper. ScratchDatabase opens one admin session to create its
 * database and another to drop it, holding none in between.
 */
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
  // TW_REQUIRE_MARIADB does not demand MARIADB_TLS_HOST, so without it the TLS server is looked
  // for on the plain server's host.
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
    // ASSERT_TRUE returns from this function alone: later statements are skipped, but the caller
    // continues.
    ASSERT_TRUE(status.ok()) << statement << ": " << status.error().message;
  }
}

void create_full_account(MysqlSession& admin, const std::string& user) {
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    run_sql(admin, {fmt::format("DROP USER IF EXISTS '{}'@'{}'", user, host),
                    fmt::format("CREATE USER '{}'@'{}'", user, host),
                    fmt::format("GRANT ALL ON *.* TO '{}'@'{}'", user, host)});
  }
}

void drop_account(MysqlSession& admin, const std::string& user) {
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    (void)admin.execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", user, host));
  }
}

ScratchDatabase::ScratchDatabase(std::string_view prefix, bool tls) : tls_(tls) {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test programs apart and the counter keeps objects within one
  // apart: prefix "clone" in process 4242 gives clone_4242_0, then clone_4242_1.
  name_ = fmt::format("{}_{}_{}", prefix, ::getpid(), counter++);
  auto session = admin_session(tls_);
  // A killed run never reaches its destructor, and process ids are reused, so the name may already
  // exist.
  run_sql(session, {fmt::format("DROP DATABASE IF EXISTS `{}`", name_),
                    fmt::format("CREATE DATABASE `{}`", name_)});
}

ScratchDatabase::~ScratchDatabase() {
  auto session = admin_session(tls_);
  if (session.is_open()) (void)session.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
}

// A bulk payload is 32 MD5 digits, 0 to 96 fillers and 40 SHA1 digits, so 72 to 168 characters,
// within VARCHAR(200). The seq_ table comes from MariaDB's Sequence engine.
void create_clone_fixture(const std::string& db) {
  // Objects are created the way users create them, in a session bound to the schema: names
  // qualified with the schema would stay in trigger and routine texts of the dump.
  auto bound = connect_mysql(mariadb_tcp_target(), db);
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  auto& s = *bound;
  // Order matters: plain_rows is filled before t_upper exists, so 'one' stays in lower case, and
  // it precedes the view that selects from it.
  run_sql(
      s, {
             "CREATE TABLE plain_rows (id INT PRIMARY KEY, name VARCHAR(40))",
             "INSERT INTO plain_rows VALUES (1, 'one'), (2, 'two''s')",
             "CREATE TABLE binary_data (id INT PRIMARY KEY, b BLOB, v VARBINARY(16))",
             "INSERT INTO binary_data VALUES (1, UNHEX('00FF0A0D275C22E29C93'), 0x000102), "
             "(2, REPEAT(UNHEX('00FF'), 5000), NULL)",
             "CREATE TABLE utf8_text (id INT PRIMARY KEY, t TEXT) DEFAULT CHARSET=utf8mb4 "
             "COLLATE=utf8mb4_unicode_ci",
             "INSERT INTO utf8_text VALUES (1, 'emoji \xF0\x9F\x98\x80 clef \xF0\x9D\x84\x9E')",
             "CREATE VIEW v_rows AS SELECT id, name FROM plain_rows",
             "CREATE PROCEDURE p_count() SELECT COUNT(*) FROM plain_rows",
             "CREATE FUNCTION f_twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2",
             "CREATE TRIGGER t_upper BEFORE INSERT ON plain_rows FOR EACH ROW SET NEW.name = "
             "UPPER(NEW.name)",
             "CREATE EVENT e_tick ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1",
             // Several megabytes, so a compressed export spans many deflate blocks.
             "CREATE TABLE bulk_rows (id INT PRIMARY KEY, payload VARCHAR(200))",
             "INSERT INTO bulk_rows SELECT seq, CONCAT(MD5(seq), REPEAT('x', seq % 97), SHA1(seq)) "
             "FROM seq_1_to_40000",
         });
}

}  // namespace tarnwell::testing
