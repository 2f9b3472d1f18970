/*
 * Tests the way from a saved connection profile to a MySQL session. The first group turns profiles
 * into endpoints without any network and checks hosts, sockets, timeouts and the tunnel's
 * preconditions. The second makes real connection attempts that must fail, on loopback, on socket
 * files and on unknown hosts, and compares the whole error text. Expected texts are built from the
 * port, paths and resolver answers found at run time.
 */
#include "services/mysql/connection_manager.h"

#include "services/credential_store.h"

#include "test_env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tarnwell {
namespace {

// The port and the timeout differ from the usual defaults, so a value that was not copied from the
// profile shows up in the checks.
ConnectionProfile local_profile(std::string host) {
  ConnectionProfile profile;
  profile.id = "p1";
  profile.name = "Local";
  profile.connection_type = ConnectionType::local;
  profile.mysql_host = std::move(host);
  profile.mysql_port = 3307;
  profile.mysql_username = "app";
  profile.tls_mode = TlsMode::verify_identity;
  profile.tls_ca_path = "~/ca.pem";
  profile.connect_timeout_secs = 7;
  return profile;
}

Result<ProfileEndpoint> build(const ConnectionProfile& profile, ProfileSecrets secrets = {}) {
  // The null first argument is enough for local and direct profiles. A tunnel profile with
  // complete SSH settings fails on it with an internal error.
  return build_endpoint(nullptr, profile, secrets, std::chrono::seconds(20));
}

TEST(BuildEndpointTest, LocalTcpHostsBecomeLoopbackOnlyForTheWordLocalhost) {
  struct Case {
    const char* host;
    const char* expected;
  };
  // Only the whole word is replaced, in upper or lower case; a trailing dot or a leading space
  // leaves the host as given. The MySQL client libraries take the name localhost on Unix as a
  // request for the socket, so an address is needed to get TCP.
  const Case cases[] = {{"LocalHost", "127.0.0.1"},
                        {"localhost", "127.0.0.1"},
                        {"localhost.", "localhost."},
                        {" localhost", " localhost"},
                        {"::1", "::1"},
                        {"127.0.0.1", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto endpoint = build(local_profile(c.host));
    ASSERT_TRUE(endpoint.ok());
    EXPECT_EQ(endpoint->target.host, c.expected);
    EXPECT_EQ(endpoint->target.port, 3307);
    EXPECT_FALSE(endpoint->target.socket.has_value());
  }
}

TEST(BuildEndpointTest, CopiesTheProfile) {
  auto profile = local_profile("db");
  profile.connection_type = ConnectionType::direct_tcp;
  profile.mysql_host = "localhost";
  auto endpoint = build(profile, ProfileSecrets{std::string("pw-1234"), {}, {}});
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(endpoint->target.host, "localhost");
  EXPECT_EQ(endpoint->target.user, "app");
  EXPECT_EQ(endpoint->target.password, "pw-1234");
  EXPECT_EQ(endpoint->target.tls_mode, TlsMode::verify_identity);
  EXPECT_EQ(endpoint->target.tls_ca_path, "~/ca.pem");
  EXPECT_EQ(endpoint->target.connect_timeout, std::chrono::seconds(7));
  EXPECT_EQ(endpoint->profile.name, "Local");
  EXPECT_EQ(endpoint->tunnel, nullptr);

  auto without = build(profile);
  ASSERT_TRUE(without.ok());
  // No saved password stays distinct from an empty one.
  EXPECT_FALSE(without->target.password.has_value());

  // Zero seconds is raised to one.
  profile.connect_timeout_secs = 0;
  EXPECT_EQ(build(profile)->target.connect_timeout, std::chrono::seconds(1));
}

TEST(BuildEndpointTest, SocketPathIsExpanded) {
  const char* saved = std::getenv("HOME");
  // Copied into a string before HOME is changed, since setenv may invalidate the pointer that
  // getenv returned.
  std::string home = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  auto profile = local_profile("localhost");
  profile.socket_path = "~/run/mysqld.sock";
  auto endpoint = build(profile);
  ::setenv("HOME", home.c_str(), 1);
  // The assertions come after HOME has been put back, because a failing one leaves the test at
  // once and would carry the changed value into later tests.
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(endpoint->target.socket, "/home/someone/run/mysqld.sock");
  // With a socket path set, the host is not rewritten to the loopback address.
  EXPECT_EQ(endpoint->target.host, "localhost");
  EXPECT_EQ(target_text(endpoint->target), "socket /home/someone/run/mysqld.sock");
}

TEST(BuildEndpointTest, TunnelProfiles) {
  auto profile = local_profile("db.internal");
  profile.connection_type = ConnectionType::ssh_tunnel;
  // The profile asks for a tunnel but has no SSH settings, which is reported as a fault of the
  // profile. Once they are filled in below, the error kind changes to internal.
  auto missing = build(profile);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::validation);
  EXPECT_EQ(missing.error().message, "This profile does not use an SSH tunnel");

  profile.ssh = SshConfig{"bastion", 22, "me", SshAuthMethod::agent, std::nullopt};
  auto unavailable = build(profile);
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().kind, ErrorKind::internal);
}

TEST(BuildEndpointTest, SshTimeoutOfZeroBecomesOneSecond) {
  EXPECT_EQ(effective_ssh_timeout(0), std::chrono::seconds(1));
  EXPECT_EQ(effective_ssh_timeout(20), std::chrono::seconds(20));
}

TEST(BoundSessionWaitsTest, AtLeastThirtySecondsOrTheConnectTimeout) {
  // The wait is the larger of 30 seconds and the connect timeout: 1 gives 30, while 45 stays 45.
  const std::pair<int, int> cases[] = {{1, 30}, {30, 30}, {45, 45}, {600, 600}};
  for (const auto& [connect, wait] : cases) {
    MysqlTarget target;
    target.connect_timeout = std::chrono::seconds(connect);
    EXPECT_EQ(target.wait_timeout.count(), 0) << "no bound unless asked for";
    bound_session_waits(target);
    EXPECT_EQ(target.wait_timeout.count(), wait) << connect;
  }
}

// A loopback port that nothing listens on: bound once by the system's choice, then let go.
std::uint16_t closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  // The port stays 0 from the initialiser, which lets the system pick a free one at bind;
  // getsockname then tells which.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Real refusals through the session code: the text says where the session went and why, in
// words, after the prefix of every I/O error.
TEST(ConnectMysqlTest, ARefusedConnectionNamesWhereItWentAndWhy) {
  testing::TempDir dir;
  const std::string not_a_socket = dir.file("plain-file.sock");
  std::ofstream(not_a_socket) << "x";
  const std::uint16_t port = closed_loopback_port();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    MysqlTarget target;
    std::string message;
  };
  MysqlTarget tcp;
  tcp.host = "127.0.0.1";
  tcp.port = port;
  tcp.tls_mode = TlsMode::disabled;
  // The same closed port as before, so only the added words about the tunnel differ in the
  // message.
  MysqlTarget tunnel_end = tcp;
  tunnel_end.tunnel_to = "db.internal:3306";
  MysqlTarget missing_socket;
  missing_socket.socket = dir.file("no-such.sock");
  MysqlTarget file_socket;
  file_socket.socket = not_a_socket;
  // A socket file nothing listens on any more, pinned: the text names the path, not the
  // descriptor the connection went through.
  const std::string stale = dir.file("stale.sock");
  {
    UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zero from the initialiser still
    // ends the path.
    stale.copy(address.sun_path, sizeof address.sun_path - 1);
    // Binding creates the file, and closing the descriptor at the end of this block does not
    // remove it. Nobody ever listened, so a connection is refused rather than told that the path
    // is missing.
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  MysqlTarget pinned_socket;
  pinned_socket.socket = stale;
  // Pinning needs the file to exist, so it comes after the bind. The next check makes sure that
  // the case really goes through the pinned file.
  pin_socket_file(pinned_socket);
  ASSERT_NE(pinned_socket.socket_file, nullptr);
  const std::string prefix =
      "Could not communicate with the MySQL server: Can't connect to server on ";
  // Linux answers a connection to a regular file with the same refusal as a socket without a
  // listener, while a missing path has its own reason. Preferred TLS must give the same text as
  // disabled TLS when the port is closed.
  const Case cases[] = {
      {"closed port", tcp, prefix + at + ": Connection refused"},
      {"preferred TLS",
       [&] {
         MysqlTarget t = tcp;
         t.tls_mode = TlsMode::preferred;
         return t;
       }(),
       prefix + at + ": Connection refused"},
      {"tunnel's local end", tunnel_end,
       prefix + at + " (the SSH tunnel to db.internal:3306): Connection refused"},
      {"missing socket", missing_socket,
       prefix + "socket " + dir.file("no-such.sock") + ": No such file or directory"},
      {"file, not a socket", file_socket,
       prefix + "socket " + not_a_socket + ": Connection refused"},
      {"pinned socket nothing listens on", pinned_socket,
       prefix + "socket " + stale + ": Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so each is copied before the user and timeout they share are filled in.
    MysqlTarget target = c.target;
    target.user = "app";
    target.connect_timeout = std::chrono::seconds(10);
    auto session = connect_mysql(target);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().kind, ErrorKind::mysql_connection);
    EXPECT_EQ(session.error().message, c.message);
  }
}

// A host the resolver does not know: the library gives the resolver's code as a number, the text
// gives it in the resolver's own words.
TEST(ConnectMysqlTest, AnUnknownHostSaysWhyInWords) {
  for (const char* host : {"127.0.0.", "no-such-host.invalid"}) {
    SCOPED_TRACE(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Asks the resolver directly, because the code for an unknown host can differ between systems;
    // the expected text below is built from this answer.
    const int code = getaddrinfo(host, "3306", &hints, &found);
    if (found) freeaddrinfo(found);
    // Some networks answer for any name. The test then stops here with a clear reason instead of
    // failing later on the message.
    ASSERT_NE(code, 0) << "the host resolves here";
    MysqlTarget target;
    target.host = host;
    target.port = 3306;
    target.user = "app";
    target.tls_mode = TlsMode::disabled;
    target.connect_timeout = std::chrono::seconds(10);
    auto session = connect_mysql(target);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().kind, ErrorKind::mysql_connection);
    EXPECT_EQ(session.error().message,
              std::string("Could not communicate with the MySQL server: Unknown server host '") +
                  host + "': " + gai_strerror(code));
  }
}

}  // namespace
}  // namespace tarnwell
