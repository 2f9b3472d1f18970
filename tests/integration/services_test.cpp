// Proves that the services of scripts/test-services are what the other integration and e2e tests
// assume: accounts, TLS chain, SSH auth methods and forwarding, the keyring and the display.
#include "test_env.h"

#include <gtk/gtk.h>
#include <libsecret/secret.h>
#include <libssh/libssh.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tarnwell::testing {
namespace {

// Closes the handle whether or not the connection succeeded, since a failed connect still leaves a
// handle that owns its error text.
struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Mysql = std::unique_ptr<MYSQL, MysqlClose>;

// An empty socket means TCP, and then port must hold a number; with a socket set, port is ignored.
// An empty ca leaves the CA option unset.
struct Login {
  std::string user;
  std::string password;
  std::string port;
  std::string socket;
  std::string ca;
  bool verify = false;
};

// Connects with libmariadb; on failure the handle is kept so the error can be read.
Mysql connect_mysql(const Login& login) {
  Mysql m(mysql_init(nullptr));
  unsigned int timeout = 10;
  // Options take effect only if they are set before mysql_real_connect, so all of them come first.
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (!login.ca.empty()) mysql_optionsv(m.get(), MYSQL_OPT_SSL_CA, login.ca.c_str());
  if (login.verify) {
    my_bool on = 1;
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  }
  // libmariadb treats "localhost" as the Unix socket, so TCP logins name 127.0.0.1. The port is
  // parsed only for TCP because std::stoul throws on the empty port that socket logins carry.
  const bool by_socket = !login.socket.empty();
  // The result is not looked at here: callers read mysql_errno on the returned handle, where 0
  // means connected.
  mysql_real_connect(m.get(), by_socket ? "localhost" : "127.0.0.1", login.user.c_str(),
                     login.password.c_str(), nullptr,
                     by_socket ? 0 : static_cast<unsigned>(std::stoul(login.port)),
                     by_socket ? login.socket.c_str() : nullptr, 0);
  return m;
}

// Gives the first column of the first row. A failed query comes back as "error: ..." text, so a
// comparison in a test fails with the server's message in view; NULL and an empty result both give
// "".
std::string query_one(MYSQL* m, const char* sql) {
  if (mysql_query(m, sql) != 0) return std::string("error: ") + mysql_error(m);
  MYSQL_RES* res = mysql_store_result(m);
  if (!res) return "no result";
  MYSQL_ROW row = mysql_fetch_row(res);
  // The row points into the result, so the value is copied before the result is freed.
  std::string value = row && row[0] ? row[0] : "";
  mysql_free_result(res);
  return value;
}

TEST(Services, MariadbAccountsOverTcpAndSocket) {
  TW_REQUIRE_SERVICES("MariaDB", "MARIADB_PORT", "MARIADB_SOCKET", "MARIADB_TLS_PORT",
                      "MARIADB_USER", "MARIADB_PASSWORD", "MARIADB_RESTRICTED_USER");
  struct Case {
    const char* name;
    Login login;
    const char* current_user;
  };
  const std::string user = service("MARIADB_USER");
  const std::string password = service("MARIADB_PASSWORD");
  const Case cases[] = {
      {"plain tcp", {user, password, service("MARIADB_PORT")}, "@127.0.0.1"},
      {"plain socket", {user, password, "", service("MARIADB_SOCKET")}, "@localhost"},
      {"tls server tcp", {user, password, service("MARIADB_TLS_PORT")}, "@127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mysql m = connect_mysql(c.login);
    ASSERT_EQ(mysql_errno(m.get()), 0u) << mysql_error(m.get());
    EXPECT_EQ(query_one(m.get(), "SELECT CURRENT_USER()"), user + c.current_user);
    EXPECT_NE(query_one(m.get(), "SELECT VERSION()").find("MariaDB"), std::string::npos);
  }

  // The restricted account must be able to read mysql.user yet be denied a new database, on both
  // servers. 1044 is the server's access-denied-to-database error, which tells a missing privilege
  // from a syntax or connection error.
  for (const char* port_key : {"MARIADB_PORT", "MARIADB_TLS_PORT"}) {
    SCOPED_TRACE(port_key);
    Mysql m = connect_mysql({service("MARIADB_RESTRICTED_USER"),
                             service("MARIADB_RESTRICTED_PASSWORD"), service(port_key)});
    ASSERT_EQ(mysql_errno(m.get()), 0u) << mysql_error(m.get());
    EXPECT_EQ(query_one(m.get(), "SELECT COUNT(*) > 0 FROM mysql.user"), "1");
    EXPECT_EQ(mysql_query(m.get(), "CREATE DATABASE tw_restricted_must_fail"), 1);
    EXPECT_EQ(mysql_errno(m.get()), 1044u) << mysql_error(m.get());
  }

  // The added letter makes sure the password differs from the real one; 1045 is the server's
  // refusal of a login.
  Mysql wrong = connect_mysql({user, password + "x", service("MARIADB_PORT")});
  EXPECT_EQ(mysql_errno(wrong.get()), 1045u);
}

TEST(Services, MariadbTlsVerifiesAgainstItsCaOnly) {
  TW_REQUIRE_SERVICES("MariaDB with TLS", "MARIADB_TLS_PORT", "MARIADB_TLS_CA",
                      "MARIADB_TLS_WRONG_CA", "MARIADB_PORT");
  const std::string user = service("MARIADB_USER");
  const std::string password = service("MARIADB_PASSWORD");
  const std::string tls_port = service("MARIADB_TLS_PORT");

  Mysql good = connect_mysql({user, password, tls_port, "", service("MARIADB_TLS_CA"), true});
  ASSERT_EQ(mysql_errno(good.get()), 0u) << mysql_error(good.get());
  // A cipher is present only on an encrypted session, so this rules out a connection that
  // succeeded in plain text.
  ASSERT_NE(mysql_get_ssl_cipher(good.get()), nullptr);
  EXPECT_NE(query_one(good.get(), "SHOW SESSION STATUS LIKE 'Ssl_version'"), "");

  struct Case {
    const char* name;
    std::string port;
    std::string ca;
  };
  // One case fails because the certificate does not chain to the given CA, the other because the
  // server offers no TLS at all. Both must end in 2026, the client's TLS error, which shows that
  // verification never falls back to an unencrypted login.
  const Case refused[] = {
      {"tls server, wrong CA", tls_port, service("MARIADB_TLS_WRONG_CA")},
      {"plain server, verification asked", service("MARIADB_PORT"), service("MARIADB_TLS_CA")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Mysql m = connect_mysql({user, password, c.port, "", c.ca, true});
    EXPECT_EQ(mysql_errno(m.get()), 2026u) << mysql_error(m.get());
  }
}

struct SshFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SshSession = std::unique_ptr<ssh_session_struct, SshFree>;
struct SshKeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;

// Returns a session that is connected but not yet authenticated, and whose host key has not been
// checked. ASSERT macros cannot be used in a function that returns a value, so a failure is
// recorded and null returned; callers must assert on the pointer.
SshSession ssh_connected() {
  SshSession s(ssh_new());
  const std::string host = service("SSH_HOST");
  const int port = std::stoi(service("SSH_PORT"));
  const std::string user = service("SSH_USER");
  const std::string known_hosts = service("SSH_KNOWN_HOSTS");
  // libssh reads these options through untyped pointers, so the types matter: int for the port and
  // the flag, long for the timeout.
  const int no = 0;
  const long timeout = 10;
  // Keeps ssh_connect from reading the SSH configuration files of the account running the tests,
  // which could change host, keys or options.
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port);
  ssh_options_set(s.get(), SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_connect(s.get()) != SSH_OK) {
    ADD_FAILURE() << "ssh_connect: " << ssh_get_error(s.get());
    return nullptr;
  }
  return s;
}

TEST(Services, SshdHostKeysMatchTheKnownHostsFile) {
  TW_REQUIRE_SERVICES("sshd", "SSH_HOST", "SSH_PORT", "SSH_KNOWN_HOSTS",
                      "SSH_HOST_KEY_ED25519_SHA256");
  SshSession s = ssh_connected();
  ASSERT_TRUE(s);
  EXPECT_EQ(ssh_session_is_known_server(s.get()), SSH_KNOWN_HOSTS_OK);

  ssh_key raw = nullptr;
  ASSERT_EQ(ssh_get_server_publickey(s.get(), &raw), SSH_OK);
  // From here the key is released on each exit, including a failed assertion below.
  SshKey key(raw);
  unsigned char* hash = nullptr;
  size_t len = 0;
  ASSERT_EQ(ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len), 0);
  char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  // The key type depends on what client and server negotiated, so the expected fingerprint is
  // chosen by the key actually received.
  const std::string expected = ssh_key_type(key.get()) == SSH_KEYTYPE_ED25519
                                   ? service("SSH_HOST_KEY_ED25519_SHA256")
                                   : service("SSH_HOST_KEY_RSA_SHA256");
  EXPECT_EQ(std::string(fingerprint), expected);
  ssh_string_free_char(fingerprint);
}

TEST(Services, SshdAcceptsKeyPasswordAndAgentAndForwards) {
  TW_REQUIRE_SERVICES("sshd", "SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_PASSWORD", "SSH_KEY",
                      "SSH_KEY_PASSPHRASE", "SSH_AUTH_SOCK", "MARIADB_PORT");
  // An empty passphrase must fail to open the key; otherwise the key login below would not prove
  // that the passphrase is used. The pointer stays null on failure, which ssh_key_free accepts.
  ssh_key no_passphrase = nullptr;
  EXPECT_EQ(
      ssh_pki_import_privkey_file(service("SSH_KEY").c_str(), "", nullptr, nullptr, &no_passphrase),
      SSH_ERROR)
      << "the test key must need its passphrase";
  ssh_key_free(no_passphrase);

  enum class Method { key, password, agent };
  // Each method gets its own session, because authentication belongs to the session and an earlier
  // success would hide a later failure.
  for (Method method : {Method::key, Method::password, Method::agent}) {
    SCOPED_TRACE(static_cast<int>(method));
    SshSession s = ssh_connected();
    ASSERT_TRUE(s);
    int rc = SSH_AUTH_ERROR;
    switch (method) {
      case Method::key: {
        ssh_key raw = nullptr;
        ASSERT_EQ(ssh_pki_import_privkey_file(service("SSH_KEY").c_str(),
                                              service("SSH_KEY_PASSPHRASE").c_str(), nullptr,
                                              nullptr, &raw),
                  SSH_OK);
        SshKey key(raw);
        // The null user name makes libssh use the one set as SSH_OPTIONS_USER in ssh_connected.
        rc = ssh_userauth_publickey(s.get(), nullptr, key.get());
        break;
      }
      case Method::password:
        rc = ssh_userauth_password(s.get(), nullptr, service("SSH_PASSWORD").c_str());
        break;
      case Method::agent:
        ssh_options_set(s.get(), SSH_OPTIONS_IDENTITY_AGENT, service("SSH_AUTH_SOCK").c_str());
        rc = ssh_userauth_agent(s.get(), nullptr);
        break;
    }
    ASSERT_EQ(rc, SSH_AUTH_SUCCESS) << ssh_get_error(s.get());

    if (method == Method::key) {
      // TCP forwarding to the plain MariaDB: its greeting starts with protocol version 10.
      ssh_channel channel = ssh_channel_new(s.get());
      // The first address is resolved by the SSH server, so it means that machine's loopback; the
      // last two arguments only describe the originator.
      ASSERT_EQ(ssh_channel_open_forward(channel, "127.0.0.1", std::stoi(service("MARIADB_PORT")),
                                         "127.0.0.1", 0),
                SSH_OK)
          << ssh_get_error(s.get());
      char greeting[256];
      int n = ssh_channel_read_timeout(channel, greeting, sizeof greeting, 0, 10000);
      // A MariaDB packet opens with a 3-byte length and a 1-byte sequence number, so the protocol
      // version is at index 4. The length check also catches a timeout or a read error, where n is
      // zero or negative.
      ASSERT_GT(n, 5);
      EXPECT_EQ(greeting[4], 10);
      ssh_channel_close(channel);
      ssh_channel_free(channel);
    }
  }

  // A fresh session, so the refusal cannot be affected by the logins above.
  SshSession wrong = ssh_connected();
  ASSERT_TRUE(wrong);
  EXPECT_EQ(ssh_userauth_password(wrong.get(), nullptr, (service("SSH_PASSWORD") + "x").c_str()),
            SSH_AUTH_DENIED);
}

TEST(Services, SecondLocalAccountExists) {
  TW_REQUIRE_SERVICES("a second local account", "SSH_OTHER_USER", "SSH_OTHER_UID");
  // The second account is of use only if its uid differs from the one running the tests.
  EXPECT_NE(std::stoul(service("SSH_OTHER_UID")), static_cast<unsigned long>(getuid()));
}

// The null name ends the attribute list. With SECRET_SCHEMA_NONE the schema name takes part in
// matching, so items stored under other schemas are not found.
const SecretSchema kTestSchema = {
    "com.brenmoor.tarnwell.test",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

TEST(Services, KeyringStoresLooksUpAndClearsASecret) {
  TW_REQUIRE_SERVICES("Secret Service keyring", "DBUS_SESSION_BUS_ADDRESS");
  // libsecret connects to the session bus on first use, so the address must be in the environment
  // before the first call.
  setenv("DBUS_SESSION_BUS_ADDRESS", service("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
  // The process id keeps test processes running at the same time from reading or clearing each
  // other's item.
  const std::string account = "services-test-" + std::to_string(getpid());
  // Non-ASCII text checks that UTF-8 survives the round trip: 10 characters in 13 bytes. The
  // literal is split after \xa9 because the "c" that follows is a hex digit and would be read as
  // part of the escape.
  const char* secret =
      "s\xc3\xa9"
      "cret-\xe2\x82\xac"
      "-1";

  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(
      &kTestSchema, SECRET_COLLECTION_DEFAULT, "tarnwell test", secret, nullptr, &error, "service",
      "tarnwell-test", "account", account.c_str(), nullptr);
  ASSERT_TRUE(stored) << (error ? error->message : "");

  gchar* found = secret_password_lookup_sync(&kTestSchema, nullptr, &error, "service",
                                             "tarnwell-test", "account", account.c_str(), nullptr);
  // A lookup that finds nothing returns null without an error, so the error is checked first to
  // tell a failed call from a missing item.
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, secret);
  secret_password_free(found);

  // Clearing reports true only if an item was removed; the lookup after it confirms that the item
  // is gone.
  EXPECT_TRUE(secret_password_clear_sync(&kTestSchema, nullptr, &error, "service", "tarnwell-test",
                                         "account", account.c_str(), nullptr));
  found = secret_password_lookup_sync(&kTestSchema, nullptr, &error, "service", "tarnwell-test",
                                      "account", account.c_str(), nullptr);
  EXPECT_EQ(found, nullptr);
  if (error) g_error_free(error);
}

TEST(Services, DisplayOpens) {
  TW_REQUIRE_SERVICES("Xvfb display", "DISPLAY", "XAUTHORITY");
  setenv("DISPLAY", service("DISPLAY").c_str(), 1);
  setenv("XAUTHORITY", service("XAUTHORITY").c_str(), 1);
  // Without a session bus GTK would autolaunch one on the display, outliving the test.
  setenv("NO_AT_BRIDGE", "1", 1);
  if (auto bus = service_value("DBUS_SESSION_BUS_ADDRESS")) {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
  }
  // The environment must be complete before this call, which opens the display. gtk_init_check
  // returns false on failure, where gtk_init would end the whole test process.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GdkDisplay* display = gdk_display_get_default();
  ASSERT_NE(display, nullptr);
  // Makes sure GTK opened the display of the test services and not another one, such as the
  // desktop of whoever runs the tests.
  EXPECT_EQ(std::string(gdk_display_get_name(display)), service("DISPLAY"));
}

}  // namespace
}  // namespace tarnwell::testing
