// The host-key and SSH test commands through the real dispatcher (tarnwell-harness).
#include "harness_client.h"
#include "ssh_fixture.h"
#include "storage/sqlite.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace tarnwell::testing {
namespace {

using nlohmann::json;

// Drives the application's commands through a separate harness process and checks the JSON answers
// for SSH host keys, tunnels and key files against a live sshd and MariaDB. Each test starts one
// process whose home, data and configuration lie in the fixture's temporary directory, so trusted
// keys and known_hosts begin empty. The calls within a test share that state and their order
// matters: in the first, the key is refused as unknown, then trusted, used and removed. The
// database is opened directly only after the process has finished.
class SshCommandsTest : public ::testing::Test {
 protected:
  // Besides the directories, the D-Bus address and the display are set to unusable values, so the
  // process does not reach the desktop session of whoever runs the tests.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()},
            {"XDG_DATA_HOME", home_.file("data")},
            {"XDG_CONFIG_HOME", home_.file("config")},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
            {"DISPLAY", ""}};
  }

  // Builds an unsaved draft, hence the null profileId. `mysql_port` is the tunnel's target, so a
  // caller can make forwarding alone fail by passing a closed port. `ssh_password` is an action
  // object: typed() sets a value, and {"action": "keep"} sends none.
  json input(const std::string& type, std::uint16_t mysql_port, const json& ssh_password) const {
    json profile = {{"name", "Draft tunnel"},
                    {"environment", "development"},
                    {"connectionType", type},
                    {"mysqlHost", "127.0.0.1"},
                    {"mysqlPort", mysql_port},
                    {"mysqlUsername", "tester"},
                    {"connectTimeoutSecs", 5},
                    {"ssh",
                     {{"host", service("SSH_HOST")},
                      {"port", std::stoi(service("SSH_PORT"))},
                      {"username", service("SSH_USER")},
                      {"authMethod", "password"},
                      {"privateKeyPath", nullptr}}},
                    {"sshPassword", ssh_password}};
    return {{"input", {{"profileId", nullptr}, {"profile", profile}}}};
  }
  json typed(const std::string& secret) const { return {{"action", "set"}, {"value", secret}}; }

  // Outlives the harness, which is a local of the test body, so the directory is there for as long
  // as the process object is.
  TempDir home_;
};

TEST_F(SshCommandsTest, TrustTestListAndRemoveThroughTheDispatcher) {
  TW_REQUIRE_SERVICES("sshd", "SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_PASSWORD",
                      "SSH_HOST_KEY_ED25519_SHA256", "MARIADB_PORT", "MARIADB_USER",
                      "MARIADB_PASSWORD");
  HarnessProcess harness(env());
  const std::uint16_t mysql_port = static_cast<std::uint16_t>(std::stoi(service("MARIADB_PORT")));
  const json test = input("ssh_tunnel", mysql_port, typed(service("SSH_PASSWORD")));

  // The ordered form is kept because plain json sorts its keys: copied into `first`, the record
  // would start with algorithm and fingerprint instead of host and port.
  auto refused_answer = harness.ordered_answer(harness.send("test_ssh_connection", test));
  ASSERT_TRUE(refused_answer);
  const json first = *refused_answer;
  ASSERT_FALSE(first["ok"].get<bool>()) << first.dump();
  ASSERT_EQ(first["error"]["code"], "ssh_unknown_host_key") << first.dump();
  // The presented key reaches the page with its keys in the record's order.
  std::vector<std::string> keys;
  for (auto it = (*refused_answer)["error"]["data"].begin();
       it != (*refused_answer)["error"]["data"].end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"host", "port", "algorithm", "fingerprint", "publicKey"}));
  // This record feeds the later trust, comparison and removal calls, so they all speak of the key
  // the server really presented.
  const json key = first["error"]["data"];
  EXPECT_EQ(key["fingerprint"], service("SSH_HOST_KEY_ED25519_SHA256"));

  // Sent before the valid request, so that a wrong fingerprint is tried while the key is still
  // untrusted.
  json wrong = harness.call(
      "trust_host_key",
      {{"host", key["host"]}, {"port", key["port"]}, {"fingerprint", "SHA256:not-it"}});
  EXPECT_EQ(wrong["error"]["code"], "validation");
  // 70000 is above 65535 and does not fit a port. The error is then a plain string, not an object
  // with a code as in the call before.
  json bad_port =
      harness.call("trust_host_key",
                   {{"host", key["host"]}, {"port", 70000}, {"fingerprint", key["fingerprint"]}});
  EXPECT_FALSE(bad_port["ok"].get<bool>());
  EXPECT_TRUE(bad_port["error"].is_string());

  json trusted = harness.call(
      "trust_host_key",
      {{"host", key["host"]}, {"port", key["port"]}, {"fingerprint", key["fingerprint"]}});
  ASSERT_TRUE(trusted["ok"].get<bool>()) << trusted.dump();
  // The request names just host, port and fingerprint, yet the answer has to hold the full record
  // with algorithm and public key.
  EXPECT_EQ(trusted["value"], key);

  // The same request as the refused one, so the trust stored in between is what makes it pass.
  json passed = harness.call("test_ssh_connection", test);
  ASSERT_TRUE(passed["ok"].get<bool>()) << passed.dump();
  EXPECT_EQ(passed["value"], json({{"ok", true},
                                   {"message", "Connected to " + service("SSH_USER") + "@" +
                                                   service("SSH_HOST") + ":" + service("SSH_PORT")},
                                   {"hostKeyFingerprint", key["fingerprint"]},
                                   {"hostKeySource", "app"},
                                   {"authMethod", "password"},
                                   {"forwardOk", true},
                                   {"forwardMessage", "Port forwarding to 127.0.0.1:" +
                                                          std::to_string(mysql_port) + " works"}}));

  // The MySQL test of a draft runs through the tunnel and stores nothing.
  json mysql_test = test;
  // The SSH test passed with the name "tester" and no MySQL password, but this command logs in to
  // the database and needs a real account.
  mysql_test["input"]["profile"]["mysqlUsername"] = service("MARIADB_USER");
  mysql_test["input"]["profile"]["mysqlPassword"] = typed(service("MARIADB_PASSWORD"));
  json mysql = harness.call("test_mysql_connection", mysql_test);
  ASSERT_TRUE(mysql["ok"].get<bool>()) << mysql.dump();
  EXPECT_EQ(mysql["value"]["viaTunnel"], true);
  EXPECT_TRUE(mysql["value"]["databaseCount"].is_number_unsigned());
  // The test servers are MariaDB.
  EXPECT_EQ(mysql["value"]["message"].get<std::string>().rfind("Connected to MariaDB ", 0), 0u);

  const std::uint16_t closed = unused_loopback_port();
  json refused = harness.call("test_ssh_connection",
                              input("ssh_tunnel", closed, typed(service("SSH_PASSWORD"))));
  // The command itself succeeds, so the outer ok is true; the failed forwarding is reported by the
  // ok inside the value.
  ASSERT_TRUE(refused["ok"].get<bool>()) << refused.dump();
  EXPECT_EQ(refused["value"]["ok"], false);
  EXPECT_EQ(refused["value"]["forwardOk"], false);
  EXPECT_EQ(refused["value"]["message"], "SSH login succeeded but port forwarding failed");
  EXPECT_EQ(refused["value"]["hostKeySource"], "app");

  json direct =
      harness.call("test_ssh_connection", input("direct_tcp", mysql_port, {{"action", "keep"}}));
  EXPECT_EQ(direct["error"],
            json({{"code", "validation"}, {"message", "This profile does not use an SSH tunnel"}}));

  // A typed password that the server refuses shows in no answer and no log line.
  const std::string secret = "Typed-Wrong-Password-4417";
  // The host key is still trusted here, so the attempt gets as far as the password and fails with
  // ssh_auth.
  json denied = harness.call("test_ssh_connection", input("ssh_tunnel", mysql_port, typed(secret)));
  EXPECT_EQ(denied["error"]["code"], "ssh_auth");
  EXPECT_EQ(denied.dump().find(secret), std::string::npos);

  json listed = harness.call("list_trusted_host_keys");
  ASSERT_TRUE(listed["ok"].get<bool>()) << listed.dump();
  // A single entry shows that the two refused trust calls stored nothing.
  ASSERT_EQ(listed["value"].size(), 1u);
  EXPECT_FALSE(listed["value"][0].contains("publicKey"));
  EXPECT_EQ(listed["value"][0]["fingerprint"], key["fingerprint"]);

  json removed = harness.call(
      "remove_trusted_host_key",
      {{"host", key["host"]}, {"port", key["port"]}, {"fingerprint", key["fingerprint"]}});
  EXPECT_EQ(removed["value"], nullptr);
  EXPECT_EQ(harness.call("list_trusted_host_keys")["value"], json::array());
  // The process has to end before its database is opened below and its output is searched, so that
  // both are complete.
  EXPECT_EQ(harness.finish(), 0);
  auto store = open_store(home_.file("data") + "/com.brenmoor.tarnwell/tarnwell.db");
  ASSERT_TRUE(store) << store.error().message;
  auto connection = (*store)->lock();
  auto count = prepare(connection, "SELECT COUNT(*) AS n FROM profiles");
  ASSERT_TRUE(count && count->step().value_or(false));
  // The default of -1 keeps a failed read from passing as a count of zero.
  EXPECT_EQ(count->integer("n").value_or(-1), 0);
  EXPECT_EQ(harness.error_output().find(secret), std::string::npos);
  for (const json& record : harness.records()) {
    EXPECT_EQ(record.dump().find(secret), std::string::npos);
  }
}

// Revocations and key files through the real start-up: the user's known_hosts under HOME.
TEST_F(SshCommandsTest, RevokedKeysAndUnreadableKeyFilesThroughTheDispatcher) {
  TW_REQUIRE_SERVICES("sshd", "SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_PASSWORD",
                      "SSH_HOST_KEY_ED25519_PUB", "MARIADB_PORT");
  // A public key file holds type, base64 and often a comment; reading two words drops the comment.
  std::ifstream pub(service("SSH_HOST_KEY_ED25519_PUB"));
  std::string type, base64;
  pub >> type >> base64;
  const std::string key = type + " " + base64;
  const std::string name = "[" + service("SSH_HOST") + "]:" + service("SSH_PORT");
  std::filesystem::create_directories(home_.file(".ssh"));
  const std::string known_hosts = home_.file(".ssh/known_hosts");
  const std::uint16_t mysql_port = static_cast<std::uint16_t>(std::stoi(service("MARIADB_PORT")));
  // Started once for all the file contents below, so known_hosts has to be read again for each
  // connection test.
  HarnessProcess harness(env());

  // Each text accepts the key first and revokes it for all hosts last, and the revocation has to
  // win. The obstacles in between must not stop the reading: a byte that is not UTF-8, a key that
  // is not base64, and doubled spaces around the pattern.
  const std::string variants[] = {
      "# caf\xe9\n" + name + " " + key + "\n@revoked * " + key,
      name + " " + key + "\n" + name + " ssh-ed25519 not*base64\n@revoked * " + key,
      name + " " + key + "\n@revoked  *  " + key,
  };
  for (const auto& text : variants) {
    SCOPED_TRACE(text);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call. Opening it also clears the previous variant.
    std::ofstream(known_hosts, std::ios::binary) << text << "\n";
    json refused = harness.call("test_ssh_connection",
                                input("ssh_tunnel", mysql_port, typed(service("SSH_PASSWORD"))));
    EXPECT_EQ(refused["error"]["code"], "ssh_host_key_mismatch") << refused.dump();
  }

  // The server's key is trusted through known_hosts; the login then reads the key file.
  std::ofstream(known_hosts) << name << " " << key << "\n";
  const std::string fifo = home_.file("fifo");
  // Opening a FIFO without a writer blocks, and /dev/zero has no end, so a plain read of either
  // path would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(path);
    // Key login needs no typed password, so nothing is sent for it.
    json test = input("ssh_tunnel", mysql_port, {{"action", "keep"}});
    test["input"]["profile"]["ssh"]["authMethod"] = "private_key";
    test["input"]["profile"]["ssh"]["privateKeyPath"] = path;
    const auto started = std::chrono::steady_clock::now();
    json failed = harness.call("test_ssh_connection", test);
    // Bounds the time so that a slow refusal fails too; a call that hung for good would not get
    // this far.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(failed["error"],
              json({{"code", "ssh_auth"},
                    {"message", "Could not load private key " + path + ": not a regular file"}}));
  }
  EXPECT_EQ(harness.finish(), 0);
}

}  // namespace
}  // namespace tarnwell::testing
