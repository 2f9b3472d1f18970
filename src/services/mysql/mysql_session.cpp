/*
 * Sends SQL through the MariaDB client library and turns the answers into rows of optional strings
 * or into AppErrors. A method that runs a statement refuses a closed session, returns the error of
 * a fired watch, and marks the statement as in flight so that another thread can end it. It then
 * sends, reads the whole answer and converts failures, mostly through statement_error, which puts
 * the watch's error and a time-out ahead of the library's text. The handle and its socket's
 * registration with the watch belong together: the socket must leave the watch before the handle
 * is closed.
 */
#include "services/mysql/mysql_session.h"

#include "services/mysql/session_watch.h"
#include "util/format.h"
#include "util/sentences.h"

#include <errmsg.h>
#include <mysql.h>

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace tarnwell {

namespace {

// Splits library errors from server errors, which decides in query_batch whether an error fails
// the call or only one answer. 2013 and 5001 count as the library's, 1064 and 3024 as the
// server's.
bool is_client_error(unsigned int number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || (number >= 5000 && number <= 5999);
}

// Transport and TLS failures, as opposed to the library's protocol and usage rules.
bool is_io_error(unsigned int number) {
  switch (number) {
    case CR_SOCKET_CREATE_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SERVER_LOST:
    case CR_SSL_CONNECTION_ERROR:
    case CR_SERVER_LOST_EXTENDED:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case CR_ERR_NET_UNCOMPRESS:
      return true;
    default:
      return false;
  }
}

std::string_view hint_for(unsigned int number) {
  switch (number) {
    case 1045:
    case 1698:
      return "Check the MySQL username and password for this profile.";
    case 1044:
      return "The account is not allowed to access this database.";
    case 1049:
      return "The database does not exist.";
    case 1142:
    case 1227:
    case 1370:
      return "The account lacks a required privilege.";
    default:
      return "";
  }
}

// Must run right after the failing call, since the next library call on the handle can overwrite
// the error. The texts are copied, so the result may outlive the handle.
MysqlError error_of(MYSQL* handle) {
  MysqlError error;
  error.number = mysql_errno(handle);
  error.sqlstate = mysql_sqlstate(handle);
  error.message = mysql_error(handle);
  return error;
}

MysqlError error_of(MYSQL_STMT* stmt) {
  MysqlError error;
  error.number = mysql_stmt_errno(stmt);
  error.sqlstate = mysql_stmt_sqlstate(stmt);
  error.message = mysql_stmt_error(stmt);
  return error;
}

struct ResultFree {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

struct StmtClose {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtClose>;

// Reads every row of a text-protocol result.
std::vector<SqlRow> read_rows(MYSQL_RES* result) {
  std::vector<SqlRow> rows;
  unsigned int columns = mysql_num_fields(result);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    // The lengths belong to the row just fetched and are asked for again after each fetch. They
    // are needed because a value may contain zero bytes, where a C string would end early.
    unsigned long* lengths = mysql_fetch_lengths(result);
    SqlRow out;
    out.reserve(columns);
    for (unsigned int i = 0; i < columns; ++i) {
      if (row[i] == nullptr) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(row[i], lengths[i]));
      }
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

// A CALL can answer with several results even without multi-statements; reading them all
// keeps the session in step for the next statement.
Status drain_more_results(MYSQL* m) {
  while (mysql_more_results(m)) {
    int next = mysql_next_result(m);
    if (next > 0) return mysql_error_text(error_of(m));
    if (next < 0) break;
    // A result without rows, such as the closing status of a CALL, is stored as null, which
    // ResultPtr ignores; rows are freed at the end of each pass.
    ResultPtr extra(mysql_store_result(m));
  }
  return ok_status();
}

// Fills one placeholder binding with pointers into param and is_null, copying neither. Both must
// stay at the same address until mysql_stmt_execute has returned.
void bind_param(MYSQL_BIND& bind, const SqlParam& param, my_bool& is_null) {
  std::memset(&bind, 0, sizeof bind);
  if (std::holds_alternative<std::nullptr_t>(param)) {
    is_null = 1;
    bind.buffer_type = MYSQL_TYPE_NULL;
    bind.is_null = &is_null;
  } else if (const auto* text = std::get_if<std::string>(&param)) {
    bind.buffer_type = MYSQL_TYPE_STRING;
    // The struct wants a writable pointer, though a parameter's buffer is only read.
    bind.buffer = const_cast<char*>(text->data());
    bind.buffer_length = text->size();
  } else if (const auto* signed_value = std::get_if<std::int64_t>(&param)) {
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = const_cast<std::int64_t*>(signed_value);
  } else {
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = const_cast<std::uint64_t*>(&std::get<std::uint64_t>(param));
    // Without this flag a value above 9223372036854775807 would reach the server as a negative
    // number.
    bind.is_unsigned = 1;
  }
}

// A statement in flight on a watched session, from its start to the end of its answer.
struct StatementMark {
  // Without a registered socket the watch is dropped here, so begin and end are skipped and begun
  // stays true. Only a watch that has already fired makes it false, and then the destructor has
  // nothing to end.
  StatementMark(SessionWatch* watch, WatchedSocket* socket, WatchedSocket::Phase phase)
      : watch(socket ? watch : nullptr), socket(socket) {
    if (this->watch) begun = this->watch->begin(*socket, phase);
  }
  ~StatementMark() {
    if (watch && begun) watch->end(*socket);
  }
  StatementMark(const StatementMark&) = delete;
  StatementMark& operator=(const StatementMark&) = delete;

  SessionWatch* watch;
  WatchedSocket* socket;
  bool begun = true;
};

}  // namespace

// The order of the tests matters. invalid_options wins whatever the number, and 0 must be caught
// before is_client_error, which would leave it to be reported as a server error.
AppError mysql_error_text(const MysqlError& error) {
  if (error.invalid_options) {
    return app_error_from_string(ErrorKind::validation,
                                 "Invalid MySQL connection options: " + error.message);
  }
  if (error.number == 0) {
    return app_error_from_string(ErrorKind::mysql_connection, "MySQL error: " + error.message);
  }
  if (!is_client_error(error.number)) {
    ErrorKind kind = (error.number == 1044 || error.number == 1045 || error.number == 1698)
                         ? ErrorKind::mysql_auth
                         : ErrorKind::mysql_query;
    return app_error_from_string(
        kind, join_sentences(fmt::format("MySQL error {} ({}): {}", error.number, error.sqlstate,
                                         error.message),
                             hint_for(error.number)));
  }
  if (is_io_error(error.number)) {
    return app_error_from_string(ErrorKind::mysql_connection,
                                 "Could not communicate with the MySQL server: " + error.message);
  }
  return app_error_from_string(ErrorKind::mysql_connection, "MySQL driver error: " + error.message);
}

void MysqlSession::Closer::operator()(st_mysql* handle) const {
  mysql_close(handle);
}

MysqlSession::MysqlSession(Handle handle, std::chrono::seconds wait_timeout)
    : handle_(std::move(handle)), wait_timeout_(wait_timeout) {}

// The registration moves along with the handle: the watch keeps tracking the same WatchedSocket,
// so no leave and enter is needed. The source keeps no handle, and its destructor has nothing to
// close.
MysqlSession::MysqlSession(MysqlSession&& other) noexcept
    : handle_(std::move(other.handle_)),
      watch_(std::move(other.watch_)),
      watched_(std::move(other.watched_)),
      wait_timeout_(other.wait_timeout_),
      timed_out_(other.timed_out_),
      affected_rows_(other.affected_rows_) {}

MysqlSession& MysqlSession::operator=(MysqlSession&& other) noexcept {
  if (this != &other) {
    // Assigning handle_ would close the old descriptor while the watch still knew it, and the
    // watch could then shut down an unrelated connection that had been given the same number.
    close();
    handle_ = std::move(other.handle_);
    watch_ = std::move(other.watch_);
    watched_ = std::move(other.watched_);
    wait_timeout_ = other.wait_timeout_;
    timed_out_ = other.timed_out_;
    affected_rows_ = other.affected_rows_;
  }
  return *this;
}

MysqlSession::~MysqlSession() {
  close();
}

// A closed session or a null watch counts as success. When enter refuses because the watch has
// fired, watch_ stays set while watched_ is null, so the next statement still returns the watch's
// error.
bool MysqlSession::set_watch(std::shared_ptr<SessionWatch> watch) {
  if (watch_ && watched_) watch_->leave(watched_);
  watched_.reset();
  watch_ = std::move(watch);
  if (!watch_ || !handle_) return true;
  watched_ = watch_->enter(mysql_get_socket(handle_.get()), mysql_thread_id(handle_.get()));
  return watched_ != nullptr;
}

std::optional<AppError> MysqlSession::watch_error() const {
  if (watch_ && watch_->fired()) return watch_->error();
  return std::nullopt;
}

void MysqlSession::close() {
  // The watch may shut the socket down only while the descriptor is still this session's.
  if (watch_ && watched_) watch_->leave(watched_);
  watched_.reset();
  handle_.reset();
}

MysqlError MysqlSession::last_error() const {
  // A closed session has no handle to ask, so the error is built by hand with a number that
  // mysql_error_text reports as a communication failure.
  if (!handle_) return MysqlError{CR_SERVER_GONE_ERROR, "HY000", "The session is closed", false};
  return error_of(handle_.get());
}

AppError MysqlSession::statement_error(const MysqlError& error,
                                       std::chrono::steady_clock::time_point started) {
  // A fired watch ends a statement by a kill or by shutting the socket down, which the library
  // reports as an ordinary failure. Asking the watch first keeps the real reason.
  if (auto watched = watch_error()) return std::move(*watched);
  // The library reports a read or write that ran out of its time-out as a lost connection.
  const bool lost = error.number == CR_SERVER_LOST || error.number == CR_ERR_NET_READ ||
                    error.number == CR_ERR_NET_WRITE || error.number == CR_SERVER_GONE_ERROR;
  // Once a wait has run out the connection is gone, and so is every later statement on it.
  if (wait_timeout_.count() > 0 && lost &&
      (timed_out_ || std::chrono::steady_clock::now() - started >= wait_timeout_)) {
    // With a time-out of 30 s, error 2013 after 31 s sets the flag. The next statement fails at
    // once with 2006, far below 30 s, and the flag still gives it the time-out message.
    timed_out_ = true;
    return app_error_from_string(
        ErrorKind::mysql_connection,
        fmt::format("Timed out waiting for the MySQL server after {}s", wait_timeout_.count()));
  }
  return mysql_error_text(error);
}

Status MysqlSession::send_query(std::string_view sql,
                                std::chrono::steady_clock::time_point started) {
  MYSQL* m = handle_.get();
  // Sending and waiting are separate calls so that the phase can change between them. A single
  // mysql_real_query would hide that moment from the watch, which treats the two phases
  // differently.
  const int sent = mysql_send_query(m, sql.data(), static_cast<unsigned long>(sql.size()));
  if (watched_) SessionWatch::sent(*watched_);
  if (sent != 0 || mysql_read_query_result(m) != 0) return statement_error(error_of(m), started);
  return ok_status();
}

Status MysqlSession::execute(std::string_view sql) {
  if (!handle_) return mysql_error_text(last_error());
  // Asked before the mark because a session refused by its watch has no registered socket, and
  // StatementMark would let it pass.
  if (auto watched = watch_error()) return std::move(*watched);
  StatementMark mark(watch_.get(), watched_.get(), WatchedSocket::sending);
  if (!mark.begun) return watch_->error();
  MYSQL* m = handle_.get();
  const auto started = std::chrono::steady_clock::now();
  TW_CHECK(send_query(sql, started));
  // A statement may still answer with rows (SELECT, SHOW); they are read and dropped so the
  // session stays in sync.
  ResultPtr result(mysql_store_result(m));
  // A null result means either that there is no result set or that reading it failed. A field
  // count other than 0 says rows were due, so it failed.
  if (!result && mysql_field_count(m) != 0) return statement_error(error_of(m), started);
  // Taken before draining, since each further result replaces the count on the handle.
  affected_rows_ = result ? 0 : mysql_affected_rows(m);
  return drain_more_results(m);
}

Result<std::vector<SqlRow>> MysqlSession::query(std::string_view sql) {
  if (!handle_) return mysql_error_text(last_error());
  if (auto watched = watch_error()) return std::move(*watched);
  StatementMark mark(watch_.get(), watched_.get(), WatchedSocket::sending);
  if (!mark.begun) return watch_->error();
  MYSQL* m = handle_.get();
  const auto started = std::chrono::steady_clock::now();
  TW_CHECK(send_query(sql, started));
  ResultPtr result(mysql_store_result(m));
  if (!result && mysql_field_count(m) != 0) return statement_error(error_of(m), started);
  std::vector<SqlRow> rows;
  if (result) {
    rows = read_rows(result.get());
  } else {
    affected_rows_ = mysql_affected_rows(m);
  }
  TW_CHECK(drain_more_results(m));
  return rows;
}

Result<std::vector<Result<std::vector<SqlRow>>>> MysqlSession::query_batch(
    const std::vector<std::string>& statements) {
  // Far below the max_allowed_packet servers keep (16 MiB by default, 1 MiB on older ones); a
  // single longer statement still goes alone.
  constexpr std::size_t kTripBytes = 64 * 1024;
  std::vector<Result<std::vector<SqlRow>>> answers;
  // Comes before the session checks, so an empty batch succeeds even on a closed session.
  if (statements.empty()) return answers;
  if (!handle_) return mysql_error_text(last_error());
  if (auto watched = watch_error()) return std::move(*watched);
  StatementMark mark(watch_.get(), watched_.get(), WatchedSocket::sending);
  if (!mark.begun) return watch_->error();
  MYSQL* m = handle_.get();
  if (mysql_set_server_option(m, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) {
    return mysql_error_text(error_of(m));
  }
  // Switches the option off on every way out. Being declared after mark, it is destroyed first, so
  // this exchange with the server still happens while the session is marked busy.
  struct SingleAgain {
    MYSQL* m;
    ~SingleAgain() { mysql_set_server_option(m, MYSQL_OPTION_MULTI_STATEMENTS_OFF); }
  } single_again{m};
  answers.reserve(statements.size());
  while (answers.size() < statements.size()) {
    // The number of answers doubles as the position of the next statement to send.
    const std::size_t first = answers.size();
    std::string trip = statements[first];
    std::size_t count = 1;
    // The first statement is taken whatever its size. Three statements of 30000 bytes travel as
    // two and one: 30000 + 30000 is below 65536, but 60002 + 30000 is not.
    while (first + count < statements.size() &&
           trip.size() + statements[first + count].size() < kTripBytes) {
      trip += ";\n";
      trip += statements[first + count++];
    }
    const auto started = std::chrono::steady_clock::now();
    const int sent = mysql_send_query(m, trip.data(), static_cast<unsigned long>(trip.size()));
    if (watched_) SessionWatch::sent(*watched_);
    if (sent != 0) return statement_error(error_of(m), started);
    // The server stops at a statement's error: the rest of the trip is sent again.
    for (int status = mysql_read_query_result(m); answers.size() < first + count;) {
      if (status != 0) {
        const MysqlError error = error_of(m);
        // A library error fails the whole call and drops the answers gathered so far, while a
        // server error becomes this statement's answer. If the third of five statements fails,
        // answers holds three entries and the next trip starts with the fourth.
        if (is_client_error(error.number)) return statement_error(error, started);
        answers.emplace_back(mysql_error_text(error));
        break;
      }
      ResultPtr result(mysql_store_result(m));
      if (!result && mysql_field_count(m) != 0) return statement_error(error_of(m), started);
      // Results are matched to statements by position alone, so each statement is expected to give
      // exactly one. A statement without rows gets an empty list.
      answers.emplace_back(result ? read_rows(result.get()) : std::vector<SqlRow>{});
      if (!mysql_more_results(m)) break;
      status = mysql_next_result(m);
    }
    if (answers.size() == first) return mysql_error_text(error_of(m));
  }
  return answers;
}

Result<SqlValue> MysqlSession::query_value(std::string_view sql) {
  TW_TRY(auto rows, query(sql));
  // No row and a NULL give the same absent value; a caller that must tell them apart needs query.
  if (rows.empty() || rows.front().empty()) return SqlValue{};
  return std::move(rows.front().front());
}

Result<std::optional<std::uint64_t>> MysqlSession::query_number(std::string_view sql) {
  TW_TRY(auto value, query_value(sql));
  if (!value) return std::optional<std::uint64_t>{};
  return parse_unsigned(*value);
}

Result<std::vector<SqlRow>> MysqlSession::query_prepared(std::string_view sql,
                                                         const std::vector<SqlParam>& params) {
  if (!handle_) return mysql_error_text(last_error());
  if (auto watched = watch_error()) return std::move(*watched);
  // Starts as waiting because prepare, execute and fetch exchange several messages, with no single
  // end of sending to mark. A cancelling watch therefore tries its kill first instead of shutting
  // the socket down at once.
  StatementMark mark(watch_.get(), watched_.get(), WatchedSocket::waiting);
  if (!mark.begun) return watch_->error();
  const auto started = std::chrono::steady_clock::now();
  // Declared after mark, so on every return path the statement is closed while the session still
  // counts as busy.
  StmtPtr stmt(mysql_stmt_init(handle_.get()));
  if (!stmt) return mysql_error_text(error_of(handle_.get()));
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    return statement_error(error_of(stmt.get()), started);
  }
  // The library reads as many bindings as there are placeholders, so a shorter array would be read
  // past its end. Two placeholders with one value stop here.
  if (mysql_stmt_param_count(stmt.get()) != params.size()) {
    return mysql_error_text(MysqlError{
        CR_PARAMS_NOT_BOUND, "HY000",
        fmt::format("The statement takes {}, {} given",
                    counted(mysql_stmt_param_count(stmt.get()), "parameter", "parameters"),
                    params.size()),
        false});
  }
  // Sized once and not grown afterwards, because the bindings keep pointers into param_nulls.
  std::vector<MYSQL_BIND> param_binds(params.size());
  std::vector<my_bool> param_nulls(params.size(), 0);
  for (std::size_t i = 0; i < params.size(); ++i) {
    bind_param(param_binds[i], params[i], param_nulls[i]);
  }
  if (!params.empty() && mysql_stmt_bind_param(stmt.get(), param_binds.data()) != 0) {
    return statement_error(error_of(stmt.get()), started);
  }
  if (mysql_stmt_execute(stmt.get()) != 0) return statement_error(error_of(stmt.get()), started);

  unsigned int columns = mysql_stmt_field_count(stmt.get());
  std::vector<SqlRow> rows;
  if (columns == 0) {
    affected_rows_ = mysql_stmt_affected_rows(stmt.get());
    return rows;
  }
  // Every column is fetched as text: first with an empty buffer to learn its length, then
  // column by column into a buffer of that size.
  std::vector<MYSQL_BIND> result_binds(columns);
  std::vector<unsigned long> lengths(columns, 0);
  std::vector<my_bool> nulls(columns, 0);
  for (unsigned int i = 0; i < columns; ++i) {
    std::memset(&result_binds[i], 0, sizeof(MYSQL_BIND));
    result_binds[i].buffer_type = MYSQL_TYPE_STRING;
    // Each fetch writes through these pointers, so lengths and nulls describe the current row
    // only.
    result_binds[i].length = &lengths[i];
    result_binds[i].is_null = &nulls[i];
  }
  if (mysql_stmt_bind_result(stmt.get(), result_binds.data()) != 0) {
    return statement_error(error_of(stmt.get()), started);
  }
  while (true) {
    int fetched = mysql_stmt_fetch(stmt.get());
    if (fetched == MYSQL_NO_DATA) break;
    // Only 1 means failure. Fetching into empty buffers can also report MYSQL_DATA_TRUNCATED,
    // which is expected here and must not end the loop.
    if (fetched == 1) return statement_error(error_of(stmt.get()), started);
    SqlRow row;
    row.reserve(columns);
    for (unsigned int i = 0; i < columns; ++i) {
      if (nulls[i]) {
        row.emplace_back(std::nullopt);
        continue;
      }
      std::string value(lengths[i], '\0');
      // An empty value needs no second fetch. For a value of five bytes, the first fetch has set
      // the length to 5 and this one copies those bytes from offset 0.
      if (lengths[i] > 0) {
        MYSQL_BIND column{};
        unsigned long length = 0;
        column.buffer_type = MYSQL_TYPE_STRING;
        column.buffer = value.data();
        column.buffer_length = value.size();
        column.length = &length;
        if (mysql_stmt_fetch_column(stmt.get(), &column, i, 0) != 0) {
          return statement_error(error_of(stmt.get()), started);
        }
      }
      row.emplace_back(std::move(value));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::uint64_t MysqlSession::connection_id() const {
  return handle_ ? mysql_thread_id(handle_.get()) : 0;
}

int MysqlSession::socket_fd() const {
  return handle_ ? static_cast<int>(mysql_get_socket(handle_.get())) : -1;
}

std::uint64_t MysqlSession::affected_rows() const {
  return affected_rows_;
}

std::optional<std::string> MysqlSession::tls_cipher() const {
  if (!handle_) return std::nullopt;
  const char* cipher = mysql_get_ssl_cipher(handle_.get());
  if (cipher == nullptr) return std::nullopt;
  return std::string(cipher);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone '+' is absent rather than 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap around. After 1844674407370955161, a
    // final 5 gives the largest 64-bit value and passes; a final 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tarnwell
