/*
 * Runs SSH logins, host-key checks and MySQL tunnels against a real sshd and, for two of the
 * tunnel tests, a real MariaDB. A login passes the host-key check first and authentication second,
 * so tests about login or tunnels begin with trust_server_key(), which records the server's key
 * through the same refusal and trust steps that the first test checks in detail. The manager, key
 * database and scratch folder come from the base fixture and are shared by the helpers within a
 * test. Failures are checked by error kind and mostly by message text, so rewording a message in
 * the services means changing it here too.
 */
#include "services/credential_store.h"
#include "services/mysql/connection_manager.h"
#include "services/ssh/ssh_forwarding.h"
#include "services/ssh/ssh_manager.h"
#include "services/ssh/ssh_session.h"
#include "services/ssh/ssh_tunnel.h"
#include "storage/sqlite.h"
#include "util/redact.h"

#include "mysql_fixture.h"
#include "ssh_fixture.h"
#include "test_env.h"
#include "tunnel_drop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarnwell {
namespace {

// One list serves all the tests here, so a test that logs in with a password still asks for the
// key and agent settings.
#define TW_REQUIRE_SSHD()                                                                    \
  TW_REQUIRE_SERVICES("sshd", "SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_PASSWORD", "SSH_KEY", \
                      "SSH_KEY_PASSPHRASE", "SSH_AUTH_SOCK", "SSH_HOST_KEY_ED25519_PUB",     \
                      "SSH_KNOWN_HOSTS", "SSH_OTHER_USER")

using Clock = std::chrono::steady_clock;
// Limit handed to nearly all connection attempts. The login test also uses half of it, 5 s, as its
// bound for failing fast.
constexpr auto kTimeout = std::chrono::seconds(10);

// A file that cannot be opened yields an empty string, not an error, so a wrong path shows up
// later as a failed comparison.
std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// "type base64" of an OpenSSH public-key file.
std::string key_line(const std::string& pub_path) {
  // Extraction stops at blanks, so a trailing comment is dropped: "ssh-ed25519 AAAA me@box"
  // becomes "ssh-ed25519 AAAA". That is the form a known_hosts line needs after its host name.
  std::istringstream fields(read_file(pub_path));
  std::string type, base64;
  fields >> type >> base64;
  return type + " " + base64;
}

// Runs the command through the shell and returns its standard output. Error output is captured
// only when the command itself ends in 2>&1, and the exit status is dropped, so callers must judge
// success by the text or by files the command leaves.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// std::stoi throws if the setting is not a number, which fails the test at once.
std::uint16_t ssh_port() {
  return static_cast<std::uint16_t>(std::stoi(testing::service("SSH_PORT")));
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // A null value removes the variable for the lifetime of the object, which is different from
  // setting it to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before, so it is removed again instead of
    // being left behind as an empty one.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor reads it again, so the name must outlive the
  // object; the callers pass literals. The value has no such limit, because setenv copies it.
  const char* name_;
  std::optional<std::string> old_;
};

// GoogleTest builds a new fixture object for each test, so a test that needs the server's key
// trusted has to arrange it itself.
class SshTest : public testing::HostKeyStoreTest {
 protected:
  // The key path is filled in only for the private-key method; for the others it keeps its
  // default. Tests change the returned copy to build their variants.
  SshConfig config(SshAuthMethod method = SshAuthMethod::password) const {
    SshConfig ssh;
    ssh.host = testing::service("SSH_HOST");
    ssh.port = ssh_port();
    ssh.username = testing::service("SSH_USER");
    ssh.auth_method = method;
    if (method == SshAuthMethod::private_key) ssh.private_key_path = testing::service("SSH_KEY");
    return ssh;
  }
  // The credentials are filled by position, login password first and key passphrase second, with
  // std::nullopt for the one not stored.
  SshCredentials password() const { return {testing::service("SSH_PASSWORD"), std::nullopt}; }
  SshCredentials passphrase() const {
    return {std::nullopt, testing::service("SSH_KEY_PASSPHRASE")};
  }

  // Trusts the key the server presents, the way the interface does after the first refusal.
  void trust_server_key() {
    // This attempt is meant to fail: the refusal carries the host, port and fingerprint that
    // trust_host_key needs. The ASSERT macros require a void function and return from this helper
    // alone, so the failure is recorded but the calling test runs on.
    auto first = connect_ssh(*manager_, config(), password(), kTimeout);
    ASSERT_FALSE(first);
    ASSERT_EQ(first.error().kind, ErrorKind::ssh_unknown_host_key) << first.error().message;
    const auto& data = *first.error().data;
    auto trusted =
        trust_host_key(*manager_, data["host"].get<std::string>(),
                       data["port"].get<std::uint16_t>(), data["fingerprint"].get<std::string>());
    ASSERT_TRUE(trusted) << trusted.error().message;
  }

  ConnectionProfile tunnel_profile(std::uint16_t mysql_port) const {
    ConnectionProfile profile;
    profile.id = "draft";
    profile.name = "Tunnel test";
    profile.connection_type = ConnectionType::ssh_tunnel;
    profile.mysql_host = "127.0.0.1";
    profile.mysql_port = mysql_port;
    profile.mysql_username = testing::service("MARIADB_USER");
    profile.ssh = config();
    return profile;
  }
};

TEST_F(SshTest, FirstContactIsRefusedWithThePresentedKeyAndSucceedsOnceTrusted) {
  TW_REQUIRE_SSHD();
  SshConfig ssh = config();
  auto first = connect_ssh(*manager_, ssh, password(), kTimeout);
  ASSERT_FALSE(first);
  ASSERT_EQ(first.error().kind, ErrorKind::ssh_unknown_host_key) << first.error().message;
  const std::string fingerprint = testing::service("SSH_HOST_KEY_ED25519_SHA256");
  EXPECT_EQ(first.error().message,
            "The SSH host key for " + ssh.host + ":" + std::to_string(ssh.port) +
                " is not trusted yet (ssh-ed25519 " + fingerprint +
                "). Verify the fingerprint with the server administrator before trusting it.");
  // Asserted before the next line dereferences it, since an error need not carry data.
  ASSERT_TRUE(first.error().data);
  const nlohmann::json& data = *first.error().data;
  EXPECT_EQ(data, nlohmann::json(
                      {{"host", ssh.host},
                       {"port", ssh.port},
                       {"algorithm", "ssh-ed25519"},
                       {"fingerprint", fingerprint},
                       {"publicKey", key_line(testing::service("SSH_HOST_KEY_ED25519_PUB"))}}));
  // The fingerprint is what OpenSSH shows for the host key.
  EXPECT_NE(run("ssh-keygen -lf " + testing::service("SSH_HOST_KEY_ED25519_PUB") + " -E sha256")
                .find(fingerprint),
            std::string::npos);
  // The refusal leaves the presented key with the manager, where trusting can pick it up by host,
  // port and fingerprint. Once trusted, it is no longer held as pending.
  ASSERT_TRUE(manager_->presented(ssh.host, ssh.port));

  auto trusted = trust_host_key(*manager_, ssh.host, ssh.port, fingerprint);
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_FALSE(manager_->presented(ssh.host, ssh.port));

  auto second = connect_ssh(*manager_, ssh, password(), kTimeout);
  ASSERT_TRUE(second) << second.error().message;
  // Tells which store vouched for the key: "app" for the application's own list, "known_hosts" for
  // the OpenSSH file.
  EXPECT_EQ(second->host_key_source, "app");
  EXPECT_EQ(second->auth_method, "password");
  EXPECT_EQ(second->host_key_fingerprint, "");

  auto listed = list_trusted_host_keys(*db_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].fingerprint, fingerprint);
}

TEST_F(SshTest, AKeyOtherThanTheTrustedOneIsAMismatch) {
  TW_REQUIRE_SSHD();
  SshConfig ssh = config();
  // Builds a well-formed Ed25519 key blob that is not the server's: a 4-byte length of 11, the
  // 11-character type name and a 4-byte length of 32 make 19 bytes, then 32 filler bytes follow.
  // The explicit 19 is needed because the literal contains zero bytes, at the first of which a
  // plain C string would end.
  PresentedHostKey other = presented_key_from_blob(
      ssh.host, ssh.port,
      std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'x'));
  // trust_host_key gets just a fingerprint, so the made-up key is first planted as if the server
  // had presented it.
  manager_->remember_presented(other);
  ASSERT_TRUE(trust_host_key(*manager_, ssh.host, ssh.port, other.fingerprint));

  auto refused = connect_ssh(*manager_, ssh, password(), kTimeout);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::ssh_host_key_mismatch);
  EXPECT_NE(
      refused.error().message.find("does not match the key recorded in keys trusted in "
                                   "Tarnwell. This could indicate a man-in-the-middle attack."),
      std::string::npos)
      << refused.error().message;
  ASSERT_TRUE(refused.error().data);
  // The error reports the key the server really sent, not the planted one that is on record.
  EXPECT_EQ((*refused.error().data)["fingerprint"],
            testing::service("SSH_HOST_KEY_ED25519_SHA256"));
  // A mismatching key is never offered for trust.
  EXPECT_FALSE(manager_->presented(ssh.host, ssh.port));
}

TEST_F(SshTest, KnownHostsEntriesPlainAndHashedAreHonoured) {
  TW_REQUIRE_SSHD();
  // The app trusts no key here, so a login can succeed only through the known_hosts file.
  for (bool hashed : {false, true}) {
    SCOPED_TRACE(hashed ? "hashed" : "plain");
    // Written afresh in each pass, because ssh-keygen -H rewrites the file in place.
    write_known_hosts(read_file(testing::service("SSH_KNOWN_HOSTS")));
    if (hashed) {
      run("ssh-keygen -q -H -f " + dir_.file("known_hosts") + " 2>&1");
      // Hashed host names start with "|1|" in OpenSSH's format. This proves the conversion took
      // place; otherwise the second pass would just repeat the plain case. rfind with position 0
      // is a test for a prefix.
      ASSERT_EQ(read_file(dir_.file("known_hosts")).rfind("|1|", 0), 0u);
    }
    auto session = connect_ssh(*manager_, config(), password(), kTimeout);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(session->host_key_source, "known_hosts");
  }
}

TEST_F(SshTest, AChangedKeyInKnownHostsNamesItsLineEvenWhenTheAppTrustsTheKey) {
  TW_REQUIRE_SSHD();
  // The app's list accepts the server's real key, so the refusal below shows that a conflicting
  // known_hosts entry outweighs it.
  trust_server_key();
  // Makes a second key pair to stand as the conflicting entry. The empty -N keeps ssh-keygen from
  // asking for a passphrase; the public half lands in other.pub.
  run("ssh-keygen -q -t ed25519 -N '' -f " + dir_.file("other") + " 2>&1");
  const std::string name = "[" + testing::service("SSH_HOST") + "]:" + testing::service("SSH_PORT");
  write_known_hosts("# one\n# two\n# three\n" + name + " " + key_line(dir_.file("other.pub")) +
                    "\n");
  auto refused = connect_ssh(*manager_, config(), password(), kTimeout);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::ssh_host_key_mismatch);
  EXPECT_NE(refused.error().message.find(dir_.file("known_hosts") + " (line 1)"), std::string::npos)
      << refused.error().message;
}

TEST_F(SshTest, ARevokedKeyIsRefusedEvenWhenTheAppTrustsIt) {
  TW_REQUIRE_SSHD();
  trust_server_key();
  // The revoked key is the very one the server presents and the app has just trusted.
  const std::string key = key_line(testing::service("SSH_HOST_KEY_ED25519_PUB"));
  const std::string name = "[" + testing::service("SSH_HOST") + "]:" + testing::service("SSH_PORT");
  struct Case {
    const char* name;
    std::string file;
    int line;
  };
  // The host pattern * covers any server. The cases vary what surrounds the marker: a byte that is
  // not valid UTF-8, a key field that is not base64, and doubled blanks. None of these may make
  // the parser give up and miss the revocation.
  const Case cases[] = {
      {"a plain revocation", "@revoked * " + key, 1},
      {"beside a Latin-1 comment", "# caf\xe9\n@revoked * " + key, 1},
      {"after a malformed key for the host", name + " ssh-ed25519 not*base64\n@revoked * " + key,
       2},
      {"written with two blanks", "@revoked  *  " + key, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_known_hosts(c.file + "\n");
    auto refused = connect_ssh(*manager_, config(), password(), kTimeout);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::ssh_host_key_mismatch);
    // A revocation shares its error kind with an ordinary mismatch, so the message is what tells
    // them apart.
    EXPECT_NE(refused.error().message.find("SSH HOST KEY REVOKED"), std::string::npos)
        << refused.error().message;
    EXPECT_NE(refused.error().message.find(dir_.file("known_hosts") + " (line " +
                                           std::to_string(c.line) + ")"),
              std::string::npos)
        << refused.error().message;
  }
}

TEST_F(SshTest, LoginMethodsAndTheirFailures) {
  TW_REQUIRE_SSHD();
  // With the host key settled, the outcomes below come from the login step and not from the
  // host-key check.
  trust_server_key();
  const std::string key = testing::service("SSH_KEY");
  const std::string user = testing::service("SSH_USER");
  const std::string host = testing::service("SSH_HOST");
  struct Case {
    const char* name;
    SshAuthMethod method;
    SshCredentials credentials;
    std::optional<std::string> key_path;
    std::string outcome;  // the auth_method label, or the error message
    bool ok;
  };
  // The paths in this table are only text at this point; the FIFO and the large file are created
  // after it and before the loop.
  const Case cases[] = {
      {"password", SshAuthMethod::password, password(), std::nullopt, "password", true},
      {"wrong password",
       SshAuthMethod::password,
       {"not-the-password", std::nullopt},
       std::nullopt,
       "SSH authentication failed for " + user + "@" + host +
           " using a password. Check the SSH username and password.",
       false},
      {"no password",
       SshAuthMethod::password,
       {},
       std::nullopt,
       "No SSH password is stored for this profile",
       false},
      {"key with passphrase", SshAuthMethod::private_key, passphrase(), key,
       "private key (" + key + ")", true},
      {"key without passphrase",
       SshAuthMethod::private_key,
       {},
       key,
       "The private key is encrypted. Save its passphrase in the profile or load it into your SSH "
       "agent.",
       false},
      {"key with wrong passphrase",
       SshAuthMethod::private_key,
       {std::nullopt, "wrong-phrase"},
       key,
       "Could not load private key " + key +
           ": the key could not be decrypted with the stored passphrase",
       false},
      {"missing key file",
       SshAuthMethod::private_key,
       {},
       dir_.file("absent"),
       "Could not load private key " + dir_.file("absent") + ": No such file or directory",
       false},
      {"agent", SshAuthMethod::agent, {}, std::nullopt, "SSH agent (tarnwell-test-key)", true},
      {"a device",
       SshAuthMethod::private_key,
       {},
       "/dev/zero",
       "Could not load private key /dev/zero: not a regular file",
       false},
      {"a FIFO without a writer",
       SshAuthMethod::private_key,
       {},
       dir_.file("fifo"),
       "Could not load private key " + dir_.file("fifo") + ": not a regular file",
       false},
      {"a folder",
       SshAuthMethod::private_key,
       {},
       dir_.path(),
       "Could not load private key " + dir_.path() + ": not a regular file",
       false},
      {"2 MiB of text",
       SshAuthMethod::private_key,
       {},
       dir_.file("large"),
       "Could not load private key " + dir_.file("large") + ": the file is larger than 1 MiB",
       false},
  };
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The file type must therefore be checked without waiting, which the time limit in the loop
  // confirms.
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  // 2 << 20 is 2,097,152 bytes, twice the 1 MiB limit. The stream is a temporary, so the file is
  // flushed and closed at the end of this statement, before a login reads it.
  std::ofstream(dir_.file("large")) << std::string(2 << 20, 'k');
  // Points the agent case at the test agent; the guard stays in force until the test ends.
  ScopedEnv agent("SSH_AUTH_SOCK", testing::service("SSH_AUTH_SOCK").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SshConfig ssh = config(c.method);
    // Replaces the path that config() chose, and clears it for cases that have none.
    ssh.private_key_path = c.key_path;
    const auto started = Clock::now();
    auto session = connect_ssh(*manager_, ssh, c.credentials, kTimeout);
    // A key that cannot be read fails at once, well inside the login deadline.
    EXPECT_LT(Clock::now() - started, kTimeout / 2);
    if (c.ok) {
      ASSERT_TRUE(session) << session.error().message;
      EXPECT_EQ(session->auth_method, c.outcome);
    } else {
      ASSERT_FALSE(session);
      // Unreadable key files count as authentication errors as well, not as connection errors.
      EXPECT_EQ(session.error().kind, ErrorKind::ssh_auth);
      EXPECT_EQ(session.error().message, c.outcome);
    }
  }
}

TEST_F(SshTest, AgentThatCannotBeReached) {
  TW_REQUIRE_SSHD();
  trust_server_key();
  // The null entry removes the variable, the other names a socket that does not exist. The cast
  // gives both list entries the same type, without which the list's type could not be deduced.
  for (const char* socket : {static_cast<const char*>(nullptr), "/nonexistent/agent.sock"}) {
    ScopedEnv agent("SSH_AUTH_SOCK", socket);
    auto session = connect_ssh(*manager_, config(SshAuthMethod::agent), {}, kTimeout);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, ErrorKind::ssh_auth);
    // Only the beginning is compared, since the reason after the colon depends on the case.
    EXPECT_EQ(session.error().message.rfind("Could not connect to the SSH agent (is SSH_AUTH_SOCK "
                                            "set and the agent running?): ",
                                            0),
              0u)
        << session.error().message;
  }
}

TEST_F(SshTest, ATypedPasswordNeverShowsInAnError) {
  TW_REQUIRE_SSHD();
  trust_server_key();
  const std::string typed = "Typed-Secret-7731";
  // Registered before the login, so the secret is already known when the error text is produced.
  register_secret(typed);
  SshConfig ssh = config();
  ssh.username = typed;  // texts that quote the user name must still hide the secret
  auto session = connect_ssh(*manager_, ssh, {typed, std::nullopt}, kTimeout);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message.find(typed), std::string::npos) << session.error().message;
}

TEST_F(SshTest, UnreachableAndSilentServers) {
  TW_REQUIRE_SSHD();
  // Nothing listens on this port, so the connection is refused straight away. Neither half of this
  // test gets as far as a host key, hence no trust step.
  const std::uint16_t port = testing::unused_loopback_port();
  SshConfig ssh = config();
  ssh.port = port;
  auto refused = connect_ssh(*manager_, ssh, password(), kTimeout);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::ssh_connection);
  EXPECT_EQ(refused.error().message, "Could not connect to SSH server " + ssh.host + ":" +
                                         std::to_string(port) + ": Connection refused");

  // A server that accepts TCP but never says a word.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel pick a free one; getsockname reads it back further
  // down.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes TCP handshakes for a listening socket by itself, up to the backlog. With
  // no accept call the client is connected but waits in vain for the SSH banner.
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  ssh.port = ntohs(address.sin_port);
  // The short limit keeps the test quick and is the "1s" expected in the message. The socket is
  // closed before the assertions, so a failing one cannot leak it.
  auto timed_out = connect_ssh(*manager_, ssh, password(), std::chrono::seconds(1));
  ::close(silent);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ErrorKind::ssh_connection);
  EXPECT_EQ(timed_out.error().message, "Timed out connecting to SSH server " + ssh.host + ":" +
                                           std::to_string(ssh.port) + " after 1s");
}

std::uint16_t mariadb_port() {
  return static_cast<std::uint16_t>(std::stoi(testing::service("MARIADB_PORT")));
}

// The first bytes a client gets from 127.0.0.1:port, read by command as the given user.
std::string first_bytes_as(const std::string& user, std::uint16_t port) {
  // /dev/tcp is a bash feature that opens a TCP connection as descriptor 3. At most 4 bytes are
  // read within 5 seconds and printed as hex; when none arrive, od prints nothing.
  const std::string client = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                             "; timeout 5 head -c 4 <&3 | od -An -tx1";
  // runuser works only for root, so the tests using this must run as root. With errors merged into
  // the output, a refused connection gives bash's message, and an empty result means that the
  // connection opened and ended without data.
  return run("runuser -u " + user + " -- bash -c '" + client + "' 2>&1");
}

using testing::kill_server_side;
using testing::own_ssh_connections;

// Adds nothing to SshTest but a suite name of its own, so the tunnel tests can be filtered
// separately.
class TunnelTest : public SshTest {};

TEST_F(TunnelTest, MysqlThroughTheTunnelAndTheTunnelsLifecycle) {
  TW_REQUIRE_SSHD();
  TW_REQUIRE_MARIADB();
  trust_server_key();
  auto tunnel = open_forwarding(*manager_, tunnel_profile(mariadb_port()), password(), kTimeout);
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  // A second tunnel from the same profile must get a local port of its own instead of clashing
  // with the first.
  auto other = open_forwarding(*manager_, tunnel_profile(mariadb_port()), password(), kTimeout);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_NE((*tunnel)->local_port(), (*other)->local_port());
  EXPECT_EQ((*tunnel)->auth_method(), "password");

  // Takes the account from the direct MariaDB target and redirects it to the tunnel's local end.
  MysqlTarget target = testing::mariadb_tcp_target();
  target.host = "127.0.0.1";
  target.port = (*tunnel)->local_port();
  // The second round shows that the tunnel outlives the disconnect of its first client.
  for (int i = 0; i < 2; ++i) {
    auto session = connect_mysql(target);
    ASSERT_TRUE(session) << session.error().message;
    auto value = session->query_value("SELECT 40 + 2");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(**value, "42");
    disconnect_mysql(*session);
  }

  // Another local user's connection is closed before a byte is forwarded; ours gets the greeting.
  EXPECT_EQ(first_bytes_as(testing::service("SSH_OTHER_USER"), (*tunnel)->local_port()), "");
  // The test process is root too, so this client counts as the tunnel's own user and gets MySQL's
  // greeting.
  EXPECT_NE(first_bytes_as("root", (*tunnel)->local_port()), "");

  // Dropping the tunnel closes its listener.
  const std::uint16_t dropped_port = (*other)->local_port();
  // Resets the pointer held inside the result, which destroys the tunnel. Its port was copied
  // beforehand, as the object can no longer be asked.
  other->reset();
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(dropped_port);
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(probe);
  // The first tunnel must be unaffected when its sibling goes.
  EXPECT_FALSE((*tunnel)->is_closed());
}

TEST_F(TunnelTest, AMysqlHostTheServerCannotReach) {
  TW_REQUIRE_SSHD();
  trust_server_key();
  const std::uint16_t port = testing::unused_loopback_port();

  // The failure is expected from opening the tunnel itself, so the MySQL address is tried before a
  // tunnel is handed out, not at the first query.
  auto tunnel = open_forwarding(*manager_, tunnel_profile(port), password(), kTimeout);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().kind, ErrorKind::ssh_connection);
  // The message is checked in two parts, this beginning and the advice near its end, because the
  // reason between them comes from the failed attempt.
  const std::string start =
      "Connected to " + testing::service("SSH_USER") + "@" + testing::service("SSH_HOST") +
      ", but the SSH server could not reach MySQL at 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(tunnel.error().message.rfind(start, 0), 0u) << tunnel.error().message;
  EXPECT_NE(tunnel.error().message.find(". Check that MySQL is running on the SSH server"),
            std::string::npos)
      << tunnel.error().message;
}

TEST_F(TunnelTest, AnEndpointThroughTheTunnelAndItsSessionEndingUnderIt) {
  TW_REQUIRE_SSHD();
  TW_REQUIRE_MARIADB();
  trust_server_key();
  ConnectionProfile profile = tunnel_profile(mariadb_port());
  ProfileSecrets secrets;
  secrets.mysql_password = testing::service("MARIADB_PASSWORD");
  secrets.ssh_password = testing::service("SSH_PASSWORD");
  // Snapshot taken before the tunnel exists; comparing it with a later one singles out the
  // tunnel's SSH connection.
  const auto before = own_ssh_connections();
  auto endpoint = build_endpoint(manager_.get(), profile, secrets, kTimeout);
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  EXPECT_EQ(endpoint->target.host, "127.0.0.1");
  ASSERT_TRUE(endpoint->tunnel);
  EXPECT_EQ(endpoint->target.port, endpoint->tunnel->local_port());
  {
    auto session = connect_endpoint(*endpoint);
    ASSERT_TRUE(session) << session.error().message;
    auto databases = session->query("SHOW DATABASES");
    ASSERT_TRUE(databases) << databases.error().message;
    EXPECT_FALSE(databases->empty());
    disconnect_mysql(*session);
  }

  std::string ours;
  for (const std::string& local : own_ssh_connections()) {
    if (!before.count(local)) ours = local;
  }
  ASSERT_FALSE(ours.empty());
  // Ends the SSH connection from the server's side while the tunnel object here is still held.
  kill_server_side(ours);
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  // The tunnel notices the loss in its own time, so its state is polled every 20 ms for up to 20
  // s. The assertion after the loop decides whether it closed or time ran out.
  while (!endpoint->tunnel->is_closed() && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(endpoint->tunnel->is_closed());
  // The endpoint still holds its tunnel, so connecting can name the real cause instead of a vague
  // MySQL error.
  auto refused = connect_endpoint(*endpoint);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The SSH tunnel for 'Tunnel test' was closed unexpectedly");
  // New local connections are still accepted, but nothing reaches them.
  EXPECT_EQ(first_bytes_as("root", endpoint->tunnel->local_port()), "");

  // Once the tunnel is dropped its local end refuses, and the text names that end, which is
  // where the client went, and the server it led to.
  EXPECT_EQ(endpoint->target.tunnel_to, "127.0.0.1:" + std::to_string(mariadb_port()));
  // connect_mysql gets only this copied target and no tunnel object to consult. The explanation in
  // its error must therefore come from tunnel_to, while target.port remains the local port that
  // was dialled.
  const MysqlTarget target = endpoint->target;
  endpoint->tunnel.reset();
  auto gone = connect_mysql(target);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message,
            fmt::format("Could not communicate with the MySQL server: Can't connect to server on "
                        "127.0.0.1:{} (the SSH tunnel to 127.0.0.1:{}): Connection refused",
                        target.port, mariadb_port()));
}

}  // namespace
}  // namespace tarnwell
