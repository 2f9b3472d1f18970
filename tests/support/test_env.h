// The services started by scripts/test-services, as the tests see them.
//
// `scripts/test-services start` writes KEY=VALUE lines to .test-services/env at the top of the
// tree (or to $TARNWELL_TEST_ENV). The keys:
//   MARIADB_HOST MARIADB_PORT MARIADB_SOCKET MARIADB_USER MARIADB_PASSWORD MARIADB_ROOT_SOCKET
//     the plain server: a password account (all privileges, TCP and socket); root by socket.
//   MARIADB_TLS_HOST MARIADB_TLS_PORT MARIADB_TLS_SOCKET MARIADB_TLS_CA MARIADB_TLS_WRONG_CA
//     the TLS server (same account names and password); its CA, and a CA that did not sign it.
//   MARIADB_RESTRICTED_USER MARIADB_RESTRICTED_PASSWORD  an account with SELECT only, both servers.
//   SSH_HOST SSH_PORT SSH_USER SSH_PASSWORD SSH_KEY SSH_KEY_PASSPHRASE SSH_AUTH_SOCK
//   SSH_HOST_KEY_ED25519_PUB SSH_HOST_KEY_RSA_PUB SSH_KNOWN_HOSTS SSH_OTHER_USER
//     the sshd (TCP forwarding allowed), its account, a key with passphrase, the agent holding
//     that key, the host public keys, a known_hosts file listing them, and a second local
//     account for peer-ownership tests.
//   DBUS_SESSION_BUS_ADDRESS KEYRING_HOME  the private session bus with an unlocked keyring.
//   DISPLAY XAUTHORITY  the Xvfb display.
//   TEST_SERVICES_DIR  the folder holding all of the above.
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
