// Targets and fixture schemas on the MariaDB servers of scripts/test-services.
#pragma once

#include "services/mysql/connection_manager.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::testing {

// The password account on the plain server over TCP (tls: the TLS server).
MysqlTarget mariadb_tcp_target(bool tls = false);
// The same account over the plain server's Unix socket.
MysqlTarget mariadb_socket_target();

// A session on the plain server with every privilege; fails the test when it cannot connect.
MysqlSession admin_session(bool tls = false);
// Runs each statement on the session, failing the test on the first error.
void run_sql(MysqlSession& session, const std::vector<std::string>& statements);

// A passwordless account with every privilege, from 127.0.0.1 and localhost, made anew; and
// its removal (quiet when it is not there).
void create_full_account(MysqlSession& admin, const std::string& user);
void drop_account(MysqlSession& admin, const std::string& user);

// Fills db with the clone fixture: plain, binary (BLOB, VARBINARY) and 4-byte UTF-8 tables, a
// bulk table of several megabytes, a view, a procedure, a function, a trigger and an event.
void create_clone_fixture(const std::string& db);

// A database with a unique name that is dropped when the object goes away.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(std::string_view prefix, bool tls = false);
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool tls_;
};

}  // namespace tarnwell::testing

#define TW_REQUIRE_MARIADB()                                                                       \
  TW_REQUIRE_SERVICES("MariaDB", "MARIADB_HOST", "MARIADB_PORT", "MARIADB_SOCKET", "MARIADB_USER", \
                      "MARIADB_PASSWORD", "MARIADB_TLS_PORT", "MARIADB_TLS_CA")
