// Sessions on the test server for the policy's server tests: what the server makes of a text is
// what the policy's reading is checked against.
#pragma once

#include "test_env.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::sql_guard {

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Mysql = std::unique_ptr<MYSQL, MysqlClose>;
struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// flags: CLIENT_MULTI_STATEMENTS to see how many statements the server finds in one text.
inline Mysql connect(unsigned long flags = 0) {
  Mysql m(mysql_init(nullptr));
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  std::string host = testing::service("MARIADB_HOST");
  std::string user = testing::service("MARIADB_USER");
  std::string password = testing::service("MARIADB_PASSWORD");
  unsigned port = static_cast<unsigned>(std::stoul(testing::service("MARIADB_PORT")));
  if (!mysql_real_connect(m.get(), host.c_str(), user.c_str(), password.c_str(), nullptr, port,
                          nullptr, flags)) {
    ADD_FAILURE() << "connect: " << mysql_error(m.get());
    return nullptr;
  }
  return m;
}

// The error text, or empty on success.
inline std::string exec(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return mysql_error(m);
  std::unique_ptr<MYSQL_RES, ResultFree> result(mysql_store_result(m));
  while (mysql_more_results(m) && mysql_next_result(m) == 0) {
    std::unique_ptr<MYSQL_RES, ResultFree> more(mysql_store_result(m));
  }
  return {};
}

inline std::vector<std::vector<std::string>> rows(MYSQL* m, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(m);
    return out;
  }
  std::unique_ptr<MYSQL_RES, ResultFree> result(mysql_store_result(m));
  if (!result) return out;
  unsigned fields = mysql_num_fields(result.get());
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    unsigned long* lengths = mysql_fetch_lengths(result.get());
    std::vector<std::string> values;
    for (unsigned i = 0; i < fields; ++i) {
      values.push_back(row[i] ? std::string(row[i], lengths[i]) : std::string("NULL"));
    }
    out.push_back(std::move(values));
  }
  return out;
}

inline std::string value(MYSQL* m, const std::string& sql) {
  auto r = rows(m, sql);
  return r.empty() || r[0].empty() ? "<none>" : r[0][0];
}

// A destination database of its own, dropped afterwards, with a session set up as the importer
// sets up its own.
class Destination {
 public:
  explicit Destination(const std::string& name) : name_(name), session_(connect()) {
    if (!session_) return;
    exec(session_.get(), "DROP DATABASE IF EXISTS `" + name_ + "`");
    EXPECT_EQ(exec(session_.get(), "CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4"), "");
    EXPECT_EQ(exec(session_.get(), "SET SESSION sql_mode='NO_AUTO_VALUE_ON_ZERO'"), "");
    EXPECT_EQ(exec(session_.get(), "USE `" + name_ + "`"), "");
  }
  ~Destination() {
    if (session_) exec(session_.get(), "DROP DATABASE IF EXISTS `" + name_ + "`");
  }
  MYSQL* session() const { return session_.get(); }

 private:
  std::string name_;
  Mysql session_;
};

// The server's answer to a SELECT: its value, or "error".
inline std::string answer(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return "error";
  std::unique_ptr<MYSQL_RES, ResultFree> result(mysql_store_result(m));
  MYSQL_ROW row = result ? mysql_fetch_row(result.get()) : nullptr;
  return row && row[0] ? row[0] : "NULL";
}

inline uint32_t server_version(MYSQL* m) {
  return static_cast<uint32_t>(mysql_get_server_version(m));
}

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Runs `sql` on a session with multi-statements on; false when the server ran more than one
// statement of it. An error counts as one.
inline bool runs_as_one_statement(MYSQL* multi, std::string_view sql) {
  if (mysql_real_query(multi, sql.data(), sql.size()) != 0) return true;
  std::unique_ptr<MYSQL_RES, ResultFree> result(mysql_store_result(multi));
  const bool one = !mysql_more_results(multi);
  while (mysql_more_results(multi) && mysql_next_result(multi) == 0) {
    std::unique_ptr<MYSQL_RES, ResultFree> more(mysql_store_result(multi));
  }
  return one;
}

}  // namespace tarnwell::sql_guard
