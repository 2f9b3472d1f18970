// The services started by scripts/test-services, as the tests see them.
//
// `scripts/test-services start` writes KEY=VALUE lines to .test-services/env at the top of the
// tree (or to $TARNWELL_TEST_ENV). Values are raw: no quotes, no escapes. Passwords are new for
// every run and hold shell and SQL punctuation ('!', '-'). The keys:
//   MARIADB_HOST MARIADB_PORT MARIADB_SOCKET MARIADB_USER MARIADB_PASSWORD MARIADB_ROOT_SOCKET
//     the plain server: a password account (all privileges, TCP and socket); the OS account
//     that started the services (root under CI) logs in by socket without a password.
//   MARIADB_TLS_HOST MARIADB_TLS_PORT MARIADB_TLS_SOCKET MARIADB_TLS_ROOT_SOCKET MARIADB_TLS_CA
//   MARIADB_TLS_WRONG_CA
//     the TLS server (same account names and password, socket login likewise); its CA, and a CA
//     that did not sign it. The server certificate names IP:127.0.0.1 and DNS:localhost.
//   MARIADB_LOWER_HOST MARIADB_LOWER_PORT MARIADB_LOWER_SOCKET
//     a third server started with --lower-case-table-names=1 (same accounts, socket login);
//     it alone knows the collation utf8mb4_tarnwell_test_ci.
//   MARIADB_BINLOG_HOST MARIADB_BINLOG_PORT MARIADB_BINLOG_SOCKET
//     a fourth server that writes a binary log (--log-bin, a server-id), with
//     log_bin_trust_function_creators off (same accounts, socket login).
//   MARIADB_RESTRICTED_USER MARIADB_RESTRICTED_PASSWORD  an account with SELECT only, both servers.
//     Both servers default to utf8mb4; the accounts exist for 127.0.0.1 and localhost.
//   TLS_CA TLS_SERVER_CERT TLS_SERVER_KEY  the same CA and server certificate, for any local
//     TLS server a test runs itself.
//   SSH_HOST SSH_PORT SSH_USER SSH_PASSWORD SSH_KEY SSH_KEY_PASSPHRASE SSH_AUTH_SOCK
//   SSH_HOST_KEY_ED25519_PUB SSH_HOST_KEY_RSA_PUB SSH_KNOWN_HOSTS SSH_OTHER_USER
//     the sshd (TCP forwarding allowed; only SSH_USER may log in), its account, a key with
//     passphrase, the agent holding that key, the paths of the host public keys, a known_hosts
//     file listing them as [127.0.0.1]:port and [localhost]:port, and a second local account
//     (no login) for peer-ownership tests.
//   SSH_HOST_KEY_ED25519_SHA256 SSH_HOST_KEY_RSA_SHA256  the host keys' "SHA256:..." fingerprints.
//   SSH_OTHER_UID  the uid of SSH_OTHER_USER.
//   DBUS_SESSION_BUS_ADDRESS KEYRING_HOME  the private session bus with an unlocked keyring.
//   XDG_RUNTIME_DIR  a private (0700) runtime folder, the one the keyring uses.
//   DISPLAY XAUTHORITY  the Xvfb display and its cookie file.
//   TEST_SERVICES_DIR  the folder holding all of the above.
// Nothing is exported to the test processes: a test sets what it needs (setenv of DISPLAY,
// XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, SSH_AUTH_SOCK) from these values. Give GTK the session
// bus too, or it autolaunches one of its own on the display.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::testing {

// The value of one key of the env file, if the file exists and has it.
std::optional<std::string> service_value(std::string_view key);
// Same, but an empty string when absent.
std::string service(std::string_view key);
// True when every listed key is present.
bool have_services(std::initializer_list<std::string_view> keys);
// Under CI=true a missing service is a failure; by hand the test is skipped.
bool ci_requires_services();

// Restores TMPDIR, as it was when the object was made, when it goes away.
class TmpdirGuard {
 public:
  TmpdirGuard();
  ~TmpdirGuard();
  TmpdirGuard(const TmpdirGuard&) = delete;
  TmpdirGuard& operator=(const TmpdirGuard&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A fresh private folder that is removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace tarnwell::testing

// Skips or fails the current test (from its body) unless every key is present.
#define TW_REQUIRE_SERVICES(what, ...)                                                         \
  do {                                                                                         \
    if (!::tarnwell::testing::have_services({__VA_ARGS__})) {                                  \
      if (::tarnwell::testing::ci_requires_services()) {                                       \
        FAIL() << "service missing: " << (what) << " (run scripts/test-services start)";       \
      } else {                                                                                 \
        GTEST_SKIP() << "service missing: " << (what) << " (run scripts/test-services start)"; \
      }                                                                                        \
    }                                                                                          \
  } while (0)
