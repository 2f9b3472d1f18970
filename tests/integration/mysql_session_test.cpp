/*
 * Tests opening a MySQL session and running statements on it, mostly against live MariaDB servers
 * with and without TLS. connect_mysql turns a target into a session or an error whose kind and
 * wording are checked, and statements then run through the session's query and execute calls.
 * Where a real server would not misbehave on demand, a silent listener or a recording proxy takes
 * its place in the path. The last tests stop a running statement from another thread, which must
 * wait until the server shows that statement as running.
 */
#include "services/mysql/connection_manager.h"
#include "services/mysql/session_watch.h"

#include "mysql_fixture.h"
#include "mysql_proxy.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace tarnwell {
namespace {

using testing::mariadb_socket_target;
using testing::mariadb_tcp_target;

// Searching backwards from position 0 can match at the start alone, so the rest of the text is
// never scanned. An empty prefix matches any text.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

// One row of the TLS table: the settings of a connection, then its outcome. encrypted is read only
// when the row connects, kind and message_prefix only when it does not, so the rows leave the
// unused ones empty.
struct TlsCase {
  const char* name;
  bool tls_server;
  TlsMode mode;
  const char* ca_key;  // env key of the CA file, "" for none, "dir" for a folder
  bool connects;
  bool encrypted;
  ErrorKind kind;
  const char* message_prefix;
};

TEST(MysqlSessionTest, TlsModesAgainstPlainAndTlsServers) {
  TW_REQUIRE_MARIADB();
  // Each mode meets a server with TLS, one without, or both. preferred connects either way and
  // encrypts where it can, disabled stays plain even if TLS is offered, required refuses the plain
  // server, and verify_identity also needs a CA that vouches for the certificate.
  const TlsCase cases[] = {
      {"preferred/plain", false, TlsMode::preferred, "", true, false, {}, ""},
      {"preferred/tls", true, TlsMode::preferred, "", true, true, {}, ""},
      {"disabled/tls", true, TlsMode::disabled, "", true, false, {}, ""},
      {"required/plain", false, TlsMode::required, "", false, false, ErrorKind::mysql_connection,
       "MySQL driver error: "},
      {"required/tls", true, TlsMode::required, "", true, true, {}, ""},
      {"verify/right CA", true, TlsMode::verify_identity, "MARIADB_TLS_CA", true, true, {}, ""},
      {"verify/no CA", true, TlsMode::verify_identity, "", false, false,
       ErrorKind::mysql_connection, "Could not communicate with the MySQL server: "},
      {"verify/plain server", false, TlsMode::verify_identity, "MARIADB_TLS_CA", false, false,
       ErrorKind::mysql_connection, "Could not communicate with the MySQL server: "},
      {"verify/CA folder", true, TlsMode::verify_identity, "dir", false, false,
       ErrorKind::validation, "TLS CA file not found: "},
  };
  // Serves as the CA path of the last row: it exists but is a folder, so a check for mere
  // existence would let it through.
  testing::TempDir folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MysqlTarget target = mariadb_tcp_target(c.tls_server);
    target.tls_mode = c.mode;
    // Made a string_view so that the text is compared. Two const char pointers would be compared
    // by address.
    if (std::string_view(c.ca_key) == "dir") {
      target.tls_ca_path = folder.path();
    } else if (*c.ca_key) {
      target.tls_ca_path = testing::service(c.ca_key);
    }
    auto session = connect_mysql(target);
    // A failed ASSERT leaves the whole test, so later rows are not tried. The trace set above
    // names the row that stopped it.
    ASSERT_EQ(session.ok(), c.connects) << (session ? "" : session.error().message);
    if (session) {
      // The cipher is what shows encryption: in the preferred rows both servers accept the
      // connection, and only this tells them apart.
      EXPECT_EQ(session->tls_cipher().has_value(), c.encrypted);
      auto value = session->query_value("SELECT 1");
      ASSERT_TRUE(value.ok());
      EXPECT_EQ(value->value_or(""), "1");
      disconnect_mysql(*session);
    } else {
      EXPECT_EQ(session.error().kind, c.kind);
      EXPECT_TRUE(starts_with(session.error().message, c.message_prefix))
          << session.error().message;
      if (std::string_view(c.ca_key) == "dir") {
        // The prefix alone would not show that the path is reported in full.
        EXPECT_EQ(session.error().message, "TLS CA file not found: " + folder.path());
      }
    }
  }
}

TEST(MysqlSessionTest, WrongCaIsRefusedAndSocketIgnoresTls) {
  TW_REQUIRE_MARIADB();
  MysqlTarget wrong = mariadb_tcp_target(true);
  wrong.tls_mode = TlsMode::verify_identity;
  wrong.tls_ca_path = testing::service("MARIADB_TLS_WRONG_CA");
  // Without a wrong CA set up, this half is passed over and the socket half below still runs.
  if (!wrong.tls_ca_path->empty()) {
    auto session = connect_mysql(wrong);
    ASSERT_FALSE(session.ok());
    EXPECT_TRUE(
        starts_with(session.error().message, "Could not communicate with the MySQL server: "));
  }
  // Socket sessions never use TLS, so a CA that does not exist is never looked at.
  MysqlTarget socket = mariadb_socket_target();
  socket.tls_mode = TlsMode::verify_identity;
  socket.tls_ca_path = "/nonexistent/ca.pem";
  auto session = connect_mysql(socket);
  ASSERT_TRUE(session.ok()) << session.error().message;
  EXPECT_FALSE(session->tls_cipher().has_value());
}

// Several statements a trip, more trips than one, a statement's error costing only its own
// answer, and a session that takes one statement at a time again afterwards.
TEST(MysqlSessionTest, ABatchAnswersEachStatementInItsOrder) {
  TW_REQUIRE_MARIADB();
  auto session = connect_mysql(mariadb_tcp_target());
  ASSERT_TRUE(session.ok()) << session.error().message;
  std::vector<std::string> statements;
  // Makes each statement over 1000 bytes long, so the 1200 together come to more than 1.2 MB and
  // do not fit one small packet.
  const std::string padding(1000, 'x');
  for (int i = 0; i < 1200; ++i) {
    // True for i = 7, 507 and 1007, since each leaves 7 when divided by 500. The failures are
    // spread over the batch, with good statements before and after each one.
    statements.push_back(i % 500 == 7 ? "SELECT * FROM no_such_schema_here.t"
                                      : fmt::format("SELECT {}, '{}'", i, padding));
  }
  auto answers = session->query_batch(statements);
  ASSERT_TRUE(answers.ok()) << answers.error().message;
  // The failed statements keep their places. Without an answer for each, every index after 7 would
  // be off by one.
  ASSERT_EQ(answers->size(), statements.size());
  for (int i = 0; i < 1200; ++i) {
    const auto& answer = (*answers)[i];
    if (i % 500 == 7) {
      ASSERT_FALSE(answer.ok()) << i;
      EXPECT_NE(answer.error().message.find("1146"), std::string::npos) << answer.error().message;
      continue;
    }
    ASSERT_TRUE(answer.ok()) << i << ": " << answer.error().message;
    ASSERT_EQ(answer->size(), 1u);
    // Each good statement selects its own index, so an answer that slipped to another position is
    // noticed at once.
    EXPECT_EQ(answer->front().at(0), std::to_string(i));
  }
  // Two statements in one string must be refused again after the batch, or text slipped into a
  // later statement could run as a second one. The query after it shows that the refusal leaves
  // the session usable.
  EXPECT_FALSE(session->execute("SELECT 1; SELECT 2").ok());
  EXPECT_EQ(*session->query_value("SELECT 42"), SqlValue("42"));
}

TEST(MysqlSessionTest, LocalhostOverTcpStaysTcp) {
  TW_REQUIRE_MARIADB();
  MysqlTarget target = mariadb_tcp_target();
  // MySQL client libraries on Unix take the name localhost to mean the default socket, whatever
  // the port. A profile that asks for TCP must not end up there.
  target.host = "localhost";
  auto session = connect_mysql(target);
  ASSERT_TRUE(session.ok()) << session.error().message;
  // The server sees a TCP peer (address and port), never the socket's "localhost".
  auto host = session->query_value(
      "SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()");
  ASSERT_TRUE(host.ok());
  EXPECT_TRUE(starts_with(host->value_or(""), "127.0.0.1:")) << host->value_or("NULL");
}

TEST(MysqlSessionTest, NoPasswordNeverFallsBackToMysqlPwd) {
  TW_REQUIRE_MARIADB();
  MysqlTarget target = mariadb_tcp_target();
  // Copied out before the reset destroys it, as the right password is what the environment
  // variable has to hold.
  std::string password = *target.password;
  target.password.reset();
  ::setenv("MYSQL_PWD", password.c_str(), 1);
  auto session = connect_mysql(target);
  ::unsetenv("MYSQL_PWD");
  // The variable is already unset at this point. A failing ASSERT leaves the function at once, and
  // the password would otherwise stay in the environment for the tests that follow.
  ASSERT_FALSE(session.ok());
  // MYSQL_PWD holds the right password: only an empty one sent makes the login fail.
  EXPECT_EQ(session.error().kind, ErrorKind::mysql_auth);
  EXPECT_TRUE(starts_with(session.error().message, "MySQL error 1045 (28000): "))
      << session.error().message;
}

TEST(MysqlSessionTest, WrongPasswordIsAnAuthErrorWithHint) {
  TW_REQUIRE_MARIADB();
  MysqlTarget target = mariadb_tcp_target();
  target.password = "not-the-password";
  auto session = connect_mysql(target);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().kind, ErrorKind::mysql_auth);
  const std::string& message = session.error().message;
  // The server's text comes first and the hint is appended to it. The middle, with user and host,
  // varies with the set-up, so start and end are checked separately.
  EXPECT_TRUE(starts_with(message, "MySQL error 1045 (28000): Access denied for user")) << message;
  // The server's sentence ends before the hint begins.
  EXPECT_TRUE(
      message.ends_with("(using password: YES). Check the MySQL username and password for "
                        "this profile."))
      << message;
}

// A listener whose backlog completes the TCP handshake but that never sends a greeting.
class SilentListener {
 public:
  // Order matters: the address is bound, then listened on, then read back. The connections are
  // never accepted, since the kernel finishes the handshake for those waiting in the queue.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one. That keeps the test from colliding
    // with a port in use.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // The port the kernel chose, turned from network to host byte order.
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Needs no MariaDB, as nothing ever answers. Both attempts use the same listener, and each is left
// waiting for a greeting that does not come.
TEST(MysqlSessionTest, SilentServerTimesOutWithTheProfileTimeout) {
  SilentListener listener;
  MysqlTarget target;
  target.host = "127.0.0.1";
  target.port = listener.port();
  target.user = "nobody";
  // Short enough to keep the test quick, and visible in the first message as "after 1s", which
  // shows that the target's own timeout applied.
  target.connect_timeout = std::chrono::seconds(1);
  const std::string where = "127.0.0.1:" + std::to_string(listener.port());

  target.tls_mode = TlsMode::disabled;
  auto plain = connect_mysql(target);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind, ErrorKind::mysql_connection);
  EXPECT_EQ(plain.error().message, "Timed out connecting to MySQL at " + where + " after 1s");

  target.tls_mode = TlsMode::preferred;
  auto preferred = connect_mysql(target);
  ASSERT_FALSE(preferred.ok());
  // The whole text is compared, and with TLS preferred it ends at the address, without the
  // duration the plain attempt reports.
  EXPECT_EQ(preferred.error().message, "Timed out connecting to MySQL at " + where);
}

// With TLS required, a server without TLS must be left before the login crosses in
// plaintext: a recording proxy in front of the plain server sees nothing from the client.
TEST(MysqlSessionTest, TlsRequiredSendsNothingToAServerWithoutTls) {
  TW_REQUIRE_MARIADB();
  for (TlsMode mode : {TlsMode::required, TlsMode::verify_identity}) {
    SCOPED_TRACE(tls_mode_text(mode));
    // A new proxy for each mode, so the bytes recorded in one round cannot be taken for those of
    // the next.
    testing::MysqlProxy proxy(mariadb_tcp_target().port, testing::MysqlProxy::Mode::forward);
    MysqlTarget target = mariadb_tcp_target();
    target.port = proxy.port();
    target.tls_mode = mode;
    // The right CA is given, so that verify_identity has no other reason to fail than the missing
    // TLS.
    target.tls_ca_path = testing::service("MARIADB_TLS_CA");
    auto session = connect_mysql(target);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().kind, ErrorKind::mysql_connection);
    EXPECT_NE(session.error().message.find("TLS"), std::string::npos) << session.error().message;
    // In the MySQL protocol the server speaks first. An empty record therefore means that the
    // client left after the greeting, without sending even the user name.
    EXPECT_EQ(proxy.client_bytes(), "") << "the client answered the greeting";
  }
  // The proxy itself passes a login through.
  testing::MysqlProxy proxy(mariadb_tcp_target().port, testing::MysqlProxy::Mode::forward);
  MysqlTarget target = mariadb_tcp_target();
  target.port = proxy.port();
  target.tls_mode = TlsMode::disabled;
  auto session = connect_mysql(target);
  ASSERT_TRUE(session.ok()) << session.error().message;
  // The counterpart to the empty records above: an unencrypted login carries the user name in
  // clear, so finding it shows that the proxy does record what a client sends.
  EXPECT_NE(proxy.client_bytes().find(target.user), std::string::npos);
}

TEST(MysqlSessionTest, AServerSilentAfterTheLoginTimesOutWithTheWaitTimeout) {
  TW_REQUIRE_MARIADB();
  testing::MysqlProxy proxy(mariadb_tcp_target().port,
                            testing::MysqlProxy::Mode::silent_after_login);
  MysqlTarget target = mariadb_tcp_target();
  target.port = proxy.port();
  target.tls_mode = TlsMode::disabled;
  // Separate from the connect timeout: the login still succeeds, and this one limits the wait for
  // the answer to a statement.
  target.wait_timeout = std::chrono::seconds(2);
  auto session = connect_mysql(target);
  ASSERT_TRUE(session.ok()) << session.error().message;
  const auto started = std::chrono::steady_clock::now();
  auto value = session->query_value("SELECT 1");
  ASSERT_FALSE(value.ok());
  // A generous limit over the 2 seconds, so a busy machine does not fail the test while a wait
  // without a timeout still does.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(value.error().kind, ErrorKind::mysql_connection);
  EXPECT_EQ(value.error().message, "Timed out waiting for the MySQL server after 2s");
}

TEST(MysqlSessionTest, StatementsOnASession) {
  TW_REQUIRE_MARIADB();
  testing::ScratchDatabase db("tw_session");
  auto session = connect_mysql(mariadb_tcp_target(), db.name());
  ASSERT_TRUE(session.ok()) << session.error().message;
  testing::run_sql(*session, {"CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20), note TEXT)"});
  ASSERT_TRUE(session->execute("INSERT INTO t VALUES (1, 'a', NULL), (2, 'b', 'x')").ok());
  EXPECT_EQ(session->affected_rows(), 2u);

  auto id = session->query_number("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id.ok());
  // The id kept by the session must be the server's own, because the kill tests below find the
  // statement by it.
  EXPECT_EQ(id->value_or(0), session->connection_id());

  // Binds an integer and a string in one statement. Both rows pass, as the ids are 1 and 2 and
  // neither name is zz. Numbers come back as text, so the first id is compared with "1".
  auto rows = session->query_prepared(
      "SELECT id, name, note FROM t WHERE id >= ? AND name <> ? "
      "ORDER BY id",
      {std::int64_t{1}, std::string("zz")});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][0], SqlValue("1"));
  // NULL is an SqlValue without content, distinct from an empty string. The first row has no note,
  // the second has x.
  EXPECT_EQ((*rows)[0][2], SqlValue());
  EXPECT_EQ((*rows)[1][2], SqlValue("x"));

  // The operator <=> treats two NULLs as equal, so the bound null finds row a. With a plain = the
  // comparison would give NULL and no row would match.
  auto none = session->query_prepared("SELECT name FROM t WHERE note <=> ?", {nullptr});
  ASSERT_TRUE(none.ok()) << none.error().message;
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ((*none)[0][0], SqlValue("a"));

  auto unknown = session->query("SELECT * FROM missing_table");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, ErrorKind::mysql_query);
  EXPECT_TRUE(starts_with(unknown.error().message, "MySQL error 1146 (42S02): "));
  EXPECT_TRUE(unknown.error().message.ends_with("doesn't exist"));

  // A procedure's several results are all read, so the session stays usable.
  testing::run_sql(*session, {"CREATE PROCEDURE two() BEGIN SELECT 1; SELECT 2; END"});
  auto first = session->query("CALL two()");
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The first result is the one returned: one row from SELECT 1. The second is not appended to it.
  EXPECT_EQ(first->size(), 1u);
  EXPECT_TRUE(session->query_value("SELECT 3").ok());

  // Multi-statements and LOCAL INFILE are off on every session.
  EXPECT_FALSE(session->query("SELECT 1; SELECT 2").ok());
  auto local = session->execute("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE t");
  EXPECT_FALSE(local.ok());
}

TEST(MysqlSessionTest, KillQueryFromASecondSession) {
  TW_REQUIRE_MARIADB();
  auto session = connect_mysql(mariadb_tcp_target());
  ASSERT_TRUE(session.ok()) << session.error().message;
  // Read before the thread starts and passed by value. The session itself is busy in the main
  // thread from then on and must not be used from two threads.
  std::uint64_t id = session->connection_id();
  std::thread killer([id] {
    // Waits until the sleep is running before stopping it.
    for (int i = 0; i < 200; ++i) {
      // A connection of its own for each try, up to 200 tries with 20 ms between them. If none can
      // be made the thread gives up, and the sleep then runs its 30 seconds and answers 0, which
      // fails the check below.
      auto watcher = connect_mysql(mariadb_tcp_target());
      if (!watcher) return;
      auto state = watcher->query_value(
          "SELECT INFO FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id));
      // A kill sent before the sleep has begun would find no statement to stop, and the sleep
      // would then run to its end.
      if (state.ok() && state->value_or("").find("SLEEP") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(kill_query(mariadb_tcp_target(), id, std::chrono::seconds(5)).ok());
  });
  auto slept = session->query_value("SELECT SLEEP(30)");
  killer.join();
  // MariaDB ends the interrupted statement with 1317; MySQL lets SLEEP answer 1.
  if (slept.ok()) {
    EXPECT_EQ(slept->value_or(""), "1");
  } else {
    EXPECT_TRUE(starts_with(slept.error().message, "MySQL error 1317 ")) << slept.error().message;
  }
}

// An account the server lets hold one connection: the KILL QUERY of a cancel is refused
// (1226), so the cancel shuts the session's socket down at once instead of waiting out the
// grace, here longer than the statement.
TEST(MysqlSessionTest, ACancelWhoseKillIsRefusedEndsTheStatementAtOnce) {
  TW_REQUIRE_MARIADB();
  auto admin = testing::admin_session();
  // The process id keeps test programs running side by side from dropping each other's account.
  const std::string one = "tw_kill1_" + std::to_string(::getpid());
  testing::run_sql(admin,
                   {fmt::format("DROP USER IF EXISTS '{}'@'127.0.0.1'", one),
                    fmt::format("CREATE USER '{}'@'127.0.0.1' WITH MAX_USER_CONNECTIONS 1", one)});
  MysqlTarget target = mariadb_tcp_target();
  // The new account has no password, so the one in the target is cleared as well. Its one allowed
  // connection is taken by the session below, which leaves none for the kill.
  target.user = one;
  target.password.reset();
  CancellationToken token;
  // Shared by value with the callback, which the watch keeps and may call from another thread. It
  // therefore has to outlive any single scope and be atomic.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  auto send = kill_query_sender(target);
  // The watch has to be in the target before connecting, as the session is made from it. The
  // callback wraps the real sender just to note a refusal, and passes its answer on unchanged,
  // since that answer decides what the cancel does next.
  target.watch = SessionWatch::on_cancel(
      token,
      [send, refused](std::uint64_t id) {
        const bool taken = send(id);
        refused->store(!taken);
        return taken;
      },
      std::chrono::hours(1));
  auto session = connect_mysql(target);
  ASSERT_TRUE(session.ok()) << session.error().message;
  const std::uint64_t id = session->connection_id();
  std::thread canceller([&] {
    // Once the sleep runs, as the server shows it.
    for (;;) {
      // Asks through the admin session, as the restricted account has no connection to spare. The
      // main thread must leave admin alone until the join. The loop ends when the sleep is seen or
      // the query fails.
      auto state = admin.query_value("SELECT INFO FROM information_schema.PROCESSLIST WHERE ID = " +
                                     std::to_string(id));
      if (!state.ok() || state->value_or("").find("SLEEP") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    token.cancel();
  });
  auto slept = session->query_value("SELECT SLEEP(60)");
  canceller.join();
  EXPECT_TRUE(refused->load());
  ASSERT_FALSE(slept.ok()) << "the sleep ran to its end";
  // The socket was shut down under the statement, which by itself would look like a lost
  // connection. The error has to say cancelled all the same, so that callers can tell a stop they
  // asked for from a failure.
  EXPECT_EQ(slept.error().kind, ErrorKind::cancelled) << slept.error().message;
  // Ends the account's one session before the account is dropped.
  session->close();
  (void)admin.execute(fmt::format("DROP USER IF EXISTS '{}'@'127.0.0.1'", one));
}

}  // namespace
}  // namespace tarnwell
