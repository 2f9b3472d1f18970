// One open MySQL session over MariaDB Connector/C, owned by the code that opened it, and the
// statements the inspector, the importer and the engine run on it. Sessions are opened by
// connect_mysql (connection_manager.h); there is no pool.
#pragma once

#include "error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct st_mysql;

namespace tarnwell {

class SessionWatch;
struct WatchedSocket;

// An error as the client library reports it. Numbers below 2000 and from 3000 up come from the
// server's error packet; 2000-2999 are the library's own.
struct MysqlError {
  unsigned int number = 0;
  std::string sqlstate;
  std::string message;
  // The options could not be applied (mysql_optionsv refused one).
  bool invalid_options = false;
};

// The one conversion of a library error into an AppError, with a hint for the server errors a
// user can act on. The message is redacted.
AppError mysql_error_text(const MysqlError& error);

// NULL is absent; every other value is its text form as the server sent it (bytes, not
// necessarily UTF-8).
using SqlValue = std::optional<std::string>;
using SqlRow = std::vector<SqlValue>;
using SqlParam = std::variant<std::nullptr_t, std::string, std::int64_t, std::uint64_t>;

class MysqlSession {
 public:
  struct Closer {
    void operator()(st_mysql* handle) const;
  };
  using Handle = std::unique_ptr<st_mysql, Closer>;

  // wait_timeout: the read and write time-out the session was opened with (zero: none); a
  // statement that runs out of it fails with "Timed out waiting for the MySQL server after {}s".
  explicit MysqlSession(Handle handle, std::chrono::seconds wait_timeout = {});
  MysqlSession(MysqlSession&& other) noexcept;
  MysqlSession& operator=(MysqlSession&& other) noexcept;
  ~MysqlSession();

  // Puts the session under a watch (null: under none) that may shut its socket down from
  // another thread; once that watch has fired, statements fail with its error. False when the
  // watch has already fired.
  bool set_watch(std::shared_ptr<SessionWatch> watch);
  bool watched() const { return watch_ != nullptr; }

  // Runs one statement through the text protocol and discards any result rows.
  Status execute(std::string_view sql);
  // Runs one statement through the text protocol and returns all rows.
  Result<std::vector<SqlRow>> query(std::string_view sql);
  // The first column of the first row; absent when there is no row or it is NULL.
  Result<SqlValue> query_value(std::string_view sql);
  // query_value read as an unsigned decimal; absent for no row, NULL or a value that is not one.
  Result<std::optional<std::uint64_t>> query_number(std::string_view sql);
  // A prepared statement with '?' placeholders bound to params; all rows, values as text.
  Result<std::vector<SqlRow>> query_prepared(std::string_view sql,
                                             const std::vector<SqlParam>& params);

  // Runs the statements in as few round trips as their size allows (each trip several of them
  // at once, the session taking several statements only meanwhile) and returns each one's rows
  // or error, in their order. A statement's error costs only its own answer; an error of the
  // session fails the call.
  Result<std::vector<Result<std::vector<SqlRow>>>> query_batch(
      const std::vector<std::string>& statements);

  // The server's id of this session (CONNECTION_ID()), the target of KILL QUERY.
  std::uint64_t connection_id() const;
  // The descriptor of the session's socket; -1 once closed.
  int socket_fd() const;
  // Rows changed, inserted or deleted by the last statement run by execute.
  std::uint64_t affected_rows() const;
  // The TLS cipher in use, absent on a plaintext session.
  std::optional<std::string> tls_cipher() const;
  // The library's last error on this session.
  MysqlError last_error() const;

  bool is_open() const { return handle_ != nullptr; }
  // The polite close: sends the protocol's quit command, then closes. Closing twice is fine.
  void close();

 private:
  AppError statement_error(const MysqlError& error, std::chrono::steady_clock::time_point started);

  // Sends one statement and reads the head of its answer; the caller has marked the statement
  // for the watch, and this marks the end of the send.
  Status send_query(std::string_view sql, std::chrono::steady_clock::time_point started);
  // The watch's error once it has fired, else absent.
  std::optional<AppError> watch_error() const;

  Handle handle_;
  std::shared_ptr<SessionWatch> watch_;
  std::shared_ptr<WatchedSocket> watched_;
  std::chrono::seconds wait_timeout_{};
  bool timed_out_ = false;
  std::uint64_t affected_rows_ = 0;
};

// Reads a decimal unsigned number with an optional leading '+'; absent on anything else or on
// overflow of 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace tarnwell
