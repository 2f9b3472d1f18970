#include "services/mysql/connection_manager.h"

#include "services/credential_store.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnwell {
namespace {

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
  return build_endpoint(nullptr, profile, secrets, std::chrono::seconds(20));
}

TEST(BuildEndpointTest, LocalTcpHostsBecomeLoopbackOnlyForTheWordLocalhost) {
  struct Case {
    const char* host;
    const char* expected;
  };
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
  EXPECT_FALSE(without->target.password.has_value());

  profile.connect_timeout_secs = 0;
  EXPECT_EQ(build(profile)->target.connect_timeout, std::chrono::seconds(1));
}

TEST(BuildEndpointTest, SocketPathIsExpanded) {
  const char* saved = std::getenv("HOME");
  std::string home = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  auto profile = local_profile("localhost");
  profile.socket_path = "~/run/mysqld.sock";
  auto endpoint = build(profile);
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(endpoint->target.socket, "/home/someone/run/mysqld.sock");
  EXPECT_EQ(endpoint->target.host, "localhost");
  EXPECT_EQ(target_text(endpoint->target), "socket /home/someone/run/mysqld.sock");
}

TEST(BuildEndpointTest, TunnelProfiles) {
  auto profile = local_profile("db.internal");
  profile.connection_type = ConnectionType::ssh_tunnel;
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
  const std::pair<int, int> cases[] = {{1, 30}, {30, 30}, {45, 45}, {600, 600}};
  for (const auto& [connect, wait] : cases) {
    MysqlTarget target;
    target.connect_timeout = std::chrono::seconds(connect);
    EXPECT_EQ(target.wait_timeout.count(), 0) << "no bound unless asked for";
    bound_session_waits(target);
    EXPECT_EQ(target.wait_timeout.count(), wait) << connect;
  }
}

}  // namespace
}  // namespace tarnwell
