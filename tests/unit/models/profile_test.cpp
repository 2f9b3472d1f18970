/*
 * Follows a connection profile through its three forms: the JSON sent by the page, the
 * ProfileInput that is validated and normalised, and the ConnectionProfile written back as JSON or
 * as a short endpoint text. profile_input_from_json checks only shape and type, while
 * validate_profile_input applies the ranges and the rules that depend on the connection type. Most
 * cases take a valid base input, change one thing and compare the exact message. The last test
 * covers the loopback check that local connections depend on.
 */
#include "models/profile.h"

#include "profile_inputs.h"
#include "util/host.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

using nlohmann::json;

// These plain functions wrap the shared test inputs so that they can be handed to with() as the
// base of a case.
ProfileInput direct_input() {
  return testing::direct_profile_input();
}

ProfileInput tunnel_input() {
  return testing::tunnel_profile_input();
}

// The loopback host matters: a local input without a socket is refused for any other host, which
// would hide the rule a case wants to reach.
ProfileInput local_input() {
  ProfileInput input = direct_input();
  input.connection_type = ConnectionType::local;
  input.environment = Environment::local;
  input.mysql_host = "127.0.0.1";
  return input;
}

// Repeats a whole text, which std::string(n, c) cannot do for a letter of two bytes. The length
// tests need such letters to tell characters from bytes.
std::string repeat(std::string_view unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

// make is called inside the test, so the input is built only when its case runs. The field what
// doubles as the test's name and may therefore hold only letters, digits and underscores.
struct InvalidCase {
  std::string what;
  std::function<ProfileInput()> make;
  std::string message;
};

class InvalidInputTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidInputTest, GivesTheRuleMessage) {
  auto result = validate_profile_input(GetParam().make());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::validation);
  EXPECT_EQ(result.error().message, GetParam().message);
}

// Returns a maker that builds a fresh base on each call and applies the change to it. Both are
// captured by value because the maker outlives this call; the cases keep it until their test runs.
template <class F>
std::function<ProfileInput()> with(std::function<ProfileInput()> base, F change) {
  return [base, change] {
    ProfileInput input = base();
    change(input);
    return input;
  };
}

// Expected only for a host that is well formed but not loopback. "[::1]" fails earlier, on its
// characters, although is_loopback_host by itself accepts the brackets.
const std::string kLoopback =
    "Local connections must use a loopback address (127.0.0.1, ::1 or localhost) or a Unix "
    "socket. Use Direct TCP for other hosts.";

// The upper limits are tried one step beyond: 121 characters for a profile name, 65 for a
// database, 256 for a user and 601 seconds for the timeout. Other tests accept the name, the user
// and the timeout at 120, 255 and 600. A tunnel applies the same character rule to the MySQL host
// but calls it "Remote MySQL host" in the message.
INSTANTIATE_TEST_SUITE_P(
    Rules, InvalidInputTest,
    ::testing::Values(
        InvalidCase{"spaces_name", with(direct_input, [](auto& i) { i.name = "   "; }),
                    "Profile name is required"},
        InvalidCase{"long_name",
                    with(direct_input, [](auto& i) { i.name = repeat("\xD0\xB6", 121); }),
                    "Profile name is too long (max 120 characters)"},
        InvalidCase{"empty_name_and_port_zero",
                    with(direct_input,
                         [](auto& i) {
                           // Two rules are broken and the name is reported, so the name is checked
                           // before the port.
                           i.name = "";
                           i.mysql_port = 0;
                         }),
                    "Profile name is required"},
        InvalidCase{"system_default_database",
                    with(direct_input, [](auto& i) { i.default_database = " MySQL "; }),
                    "'MySQL' is a MySQL system schema and cannot be used"},
        InvalidCase{"long_default_database",
                    with(direct_input, [](auto& i) { i.default_database = std::string(65, 'd'); }),
                    "Database name must be at most 64 characters"},
        InvalidCase{"port_zero", with(direct_input, [](auto& i) { i.mysql_port = 0; }),
                    "MySQL port must be between 1 and 65535"},
        InvalidCase{"timeout_zero", with(direct_input, [](auto& i) { i.connect_timeout_secs = 0; }),
                    "Connection timeout must be between 1 and 600 seconds"},
        InvalidCase{"timeout_601",
                    with(direct_input, [](auto& i) { i.connect_timeout_secs = 601; }),
                    "Connection timeout must be between 1 and 600 seconds"},
        InvalidCase{"empty_user", with(direct_input, [](auto& i) { i.mysql_username = " "; }),
                    "MySQL username is required"},
        InvalidCase{"hyphen_user", with(direct_input, [](auto& i) { i.mysql_username = "-u"; }),
                    "MySQL username is invalid"},
        InvalidCase{"tab_user", with(direct_input, [](auto& i) { i.mysql_username = "a\tb"; }),
                    "MySQL username is invalid"},
        InvalidCase{"c1_user",
                    with(direct_input,
                         [](auto& i) {
                           // C2 85 is U+0085, a control character beyond ASCII, which is refused
                           // just like the tab. The literal is split because a "b" right after
                           // \x85 would be read as one more hex digit.
                           i.mysql_username =
                               "a\xC2\x85"
                               "b";
                         }),
                    "MySQL username is invalid"},
        InvalidCase{"long_user",
                    with(direct_input, [](auto& i) { i.mysql_username = std::string(256, 'u'); }),
                    "MySQL username is invalid"},
        InvalidCase{"empty_host", with(direct_input, [](auto& i) { i.mysql_host = ""; }),
                    "MySQL host is required"},
        InvalidCase{"long_host",
                    with(direct_input, [](auto& i) { i.mysql_host = std::string(254, 'h'); }),
                    "MySQL host is too long"},
        InvalidCase{"hyphen_host", with(direct_input, [](auto& i) { i.mysql_host = "-db"; }),
                    "MySQL host contains invalid characters"},
        InvalidCase{"space_host", with(direct_input, [](auto& i) { i.mysql_host = "db host"; }),
                    "MySQL host contains invalid characters"},
        InvalidCase{"unicode_host",
                    with(direct_input, [](auto& i) { i.mysql_host = "d\xC3\xA9.example"; }),
                    "MySQL host contains invalid characters"},
        InvalidCase{"local_private_address",
                    with(local_input, [](auto& i) { i.mysql_host = "192.168.1.10"; }), kLoopback},
        InvalidCase{"local_bracketed_ipv6",
                    with(local_input, [](auto& i) { i.mysql_host = "[::1]"; }),
                    "MySQL host contains invalid characters"},
        InvalidCase{"tunnel_bad_remote_host",
                    with(tunnel_input, [](auto& i) { i.mysql_host = "a b"; }),
                    "Remote MySQL host contains invalid characters"},
        InvalidCase{"tunnel_without_ssh", with(tunnel_input, [](auto& i) { i.ssh.reset(); }),
                    "SSH settings are required for SSH tunnel connections"},
        InvalidCase{"tunnel_empty_ssh_host",
                    with(tunnel_input, [](auto& i) { i.ssh->host = "  "; }),
                    "SSH host is required"},
        InvalidCase{"tunnel_hyphen_ssh_user",
                    with(tunnel_input, [](auto& i) { i.ssh->username = "-x"; }),
                    "SSH username is invalid"},
        InvalidCase{"tunnel_ssh_port_zero", with(tunnel_input, [](auto& i) { i.ssh->port = 0; }),
                    "SSH port must be between 1 and 65535"},
        InvalidCase{"tunnel_key_path_spaces",
                    with(tunnel_input,
                         [](auto& i) {
                           // The key path is required only for this method, so the method has to
                           // be set for the rule to apply. A path of spaces is empty once trimmed
                           // and counts as missing.
                           i.ssh->auth_method = SshAuthMethod::private_key;
                           i.ssh->private_key_path = "   ";
                         }),
                    "A private key path is required for key authentication"}),
    [](const auto& info) { return info.param.what; });

TEST(ValidateProfileInputTest, RefusesNulInEveryTextAndSecret) {
  // The length is passed because a C string would stop at the NUL and leave only "a". It is 1 + 1
  // + 16 = 18: the letter, the NUL and "secret-after-nul".
  const std::string nul("a\0secret-after-nul", 18);
  struct Case {
    const char* label;
    std::function<void(ProfileInput&)> change;
  };
  // The list covers fields that a tunnel does not use, such as the socket path, which is dropped
  // for this type elsewhere. The NUL must be refused before such a field is dropped. The secrets
  // are checked whichever SSH method is chosen.
  const Case cases[] = {
      {"Profile name", [&](ProfileInput& i) { i.name = nul; }},
      {"Description", [&](ProfileInput& i) { i.description = nul; }},
      {"MySQL host", [&](ProfileInput& i) { i.mysql_host = nul; }},
      {"MySQL username", [&](ProfileInput& i) { i.mysql_username = nul; }},
      {"Default database", [&](ProfileInput& i) { i.default_database = nul; }},
      {"Socket path", [&](ProfileInput& i) { i.socket_path = "/run/" + nul; }},
      {"TLS CA path", [&](ProfileInput& i) { i.tls_ca_path = "/etc/" + nul; }},
      {"SSH host", [&](ProfileInput& i) { i.ssh->host = nul; }},
      {"SSH username", [&](ProfileInput& i) { i.ssh->username = nul; }},
      {"Private key path", [&](ProfileInput& i) { i.ssh->private_key_path = "/k/" + nul; }},
      {"MySQL password", [&](ProfileInput& i) { i.mysql_password = SecretUpdate::set(nul); }},
      {"SSH password", [&](ProfileInput& i) { i.ssh_password = SecretUpdate::set(nul); }},
      {"SSH key passphrase", [&](ProfileInput& i) { i.ssh_passphrase = SecretUpdate::set(nul); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A local profile with a socket checks no host; a tunnel holds every SSH field.
    ProfileInput input = tunnel_input();
    // Key authentication with a proper path makes the input valid before the change, so the NUL is
    // the only thing that can be refused.
    input.ssh->auth_method = SshAuthMethod::private_key;
    input.ssh->private_key_path = "/home/u/.ssh/id_ed25519";
    c.change(input);
    auto result = validate_profile_input(input);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::validation);
    // An exact match on the label and fixed text also shows that the value, which may be a
    // password, is not repeated in the message.
    EXPECT_EQ(result.error().message, std::string(c.label) + " contains invalid characters");
  }
  // The same rule for the one type that does use the socket path. The part before the NUL looks
  // like a normal path, and it must not be accepted on that account.
  ProfileInput local = local_input();
  local.socket_path = "/run/mysqld/mysqld.sock" + nul;
  auto refused = validate_profile_input(local);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Socket path contains invalid characters");
}

// 120 Cyrillic letters take 240 bytes, so a limit counted in bytes would refuse this name.
TEST(ValidateProfileInputTest, CountsCharactersNotBytes) {
  ProfileInput input = direct_input();
  input.name = repeat("\xD0\xB6", 120);
  auto result = validate_profile_input(input);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->name, input.name);
}

// Validation returns a cleaned copy. Outer spaces and tabs go, the inner space of "app user"
// stays, and an optional text made of spaces only becomes unset.
TEST(ValidateProfileInputTest, NormalisesTextsAndDropsUnusedFields) {
  ProfileInput input = direct_input();
  input.name = "  Prod  ";
  input.description = " main ";
  input.mysql_host = " db.example.com\t";
  input.mysql_username = " app user ";
  input.default_database = "   ";
  // A direct connection uses neither a socket nor SSH, so both are dropped from the result even
  // though they are well formed.
  input.socket_path = "/run/mysqld.sock";
  input.tls_ca_path = " /etc/ca.pem ";
  // The CA path is kept although TLS is disabled, unlike the socket and SSH fields; the mode does
  // not decide which TLS fields survive.
  input.tls_mode = TlsMode::disabled;
  input.ssh = SshConfig{"h", 22, "u", SshAuthMethod::agent, std::nullopt};
  // The secret update passes through with its action and value unchanged.
  input.mysql_password = SecretUpdate::set("pw");
  auto result = validate_profile_input(input);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->name, "Prod");
  EXPECT_EQ(result->description, "main");
  EXPECT_EQ(result->mysql_host, "db.example.com");
  EXPECT_EQ(result->mysql_username, "app user");
  EXPECT_FALSE(result->default_database.has_value());
  EXPECT_FALSE(result->socket_path.has_value());
  EXPECT_FALSE(result->ssh.has_value());
  EXPECT_EQ(result->tls_ca_path, "/etc/ca.pem");
  EXPECT_EQ(result->tls_mode, TlsMode::disabled);
  EXPECT_EQ(result->mysql_password.action, SecretAction::set);
  EXPECT_EQ(result->mysql_password.value, "pw");
}

TEST(ValidateProfileInputTest, LocalWithSocketSkipsTheHostRules) {
  ProfileInput input = local_input();
  input.socket_path = " /run/mysqld/mysqld.sock ";
  // With a socket the host plays no part in connecting, so an empty one is accepted and filled in
  // as "localhost".
  input.mysql_host = "";
  input.ssh = SshConfig{"h", 22, "u", SshAuthMethod::agent, std::nullopt};
  auto result = validate_profile_input(input);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->mysql_host, "localhost");
  EXPECT_EQ(result->socket_path, "/run/mysqld/mysqld.sock");
  EXPECT_FALSE(result->ssh.has_value());

  // A private address is refused for a local profile without a socket. With one the loopback rule
  // is skipped, and the host is kept as it was given.
  input.mysql_host = "192.168.1.10";
  result = validate_profile_input(input);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->mysql_host, "192.168.1.10");
}

TEST(ValidateProfileInputTest, LocalAcceptsLoopbackHosts) {
  for (std::string host : {"LOCALHOST", "127.0.0.2", "::1"}) {
    ProfileInput input = local_input();
    input.mysql_host = host;
    auto result = validate_profile_input(input);
    EXPECT_TRUE(result.ok()) << host << ": " << result.error().message;
  }
}

TEST(ValidateProfileInputTest, TunnelKeepsSshAndDropsSocketAndUnusedKeyPath) {
  ProfileInput input = tunnel_input();
  input.socket_path = "/tmp/s";
  input.ssh->host = " bastion ";
  input.ssh->username = " deploy ";
  // The method of tunnel_input is not key authentication, so the path is dropped from the result.
  // The second half switches the method, and the path is then kept.
  input.ssh->private_key_path = "/root/.ssh/id";
  auto result = validate_profile_input(input);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_FALSE(result->socket_path.has_value());
  ASSERT_TRUE(result->ssh.has_value());
  EXPECT_EQ(result->ssh->host, "bastion");
  EXPECT_EQ(result->ssh->username, "deploy");
  EXPECT_FALSE(result->ssh->private_key_path.has_value());

  input.ssh->auth_method = SshAuthMethod::private_key;
  // Only the spaces are removed. The tilde stays as typed, so whoever opens the key has to expand
  // it.
  input.ssh->private_key_path = " ~/.ssh/id_ed25519 ";
  result = validate_profile_input(input);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->ssh->private_key_path, "~/.ssh/id_ed25519");
}

// The limits themselves are allowed: 600 seconds and 255 bytes of user name. The host shows that
// an IPv6 address may carry a zone such as %eth0.
TEST(ValidateProfileInputTest, AcceptsBoundaryValues) {
  ProfileInput input = direct_input();
  input.connect_timeout_secs = 600;
  input.mysql_host = "fe80::1%eth0";
  input.mysql_username = std::string(255, 'u');
  EXPECT_TRUE(validate_profile_input(input).ok());
}

// A valid document that deliberately leaves out description, tlsMode, sshPassphrase and the other
// optional texts, so the reader's defaults can be seen. The key "extra" shows that unknown keys
// are tolerated.
json full_input_json() {
  return json{{"name", "Prod"},
              {"environment", "production"},
              {"connectionType", "ssh_tunnel"},
              {"mysqlHost", "10.0.0.5"},
              {"mysqlPort", 3306},
              {"mysqlUsername", "app"},
              {"connectTimeoutSecs", 10},
              {"ssh",
               {{"host", "bastion"},
                {"port", 2222},
                {"username", "deploy"},
                {"authMethod", "private_key"},
                {"privateKeyPath", "/k"}}},
              {"mysqlPassword", {{"action", "set"}, {"value", "s3cret"}}},
              {"sshPassword", {{"action", "clear"}}},
              {"extra", 1}};
}

// An absent secret reads as keep, which is different from clear: a page that sends nothing about a
// passphrase does not ask for its removal. An absent TLS mode becomes preferred.
TEST(ProfileInputReaderTest, ReadsAndDefaults) {
  auto result = profile_input_from_json(full_input_json());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->description, "");
  EXPECT_EQ(result->tls_mode, TlsMode::preferred);
  EXPECT_EQ(result->connection_type, ConnectionType::ssh_tunnel);
  ASSERT_TRUE(result->ssh.has_value());
  EXPECT_EQ(result->ssh->port, 2222);
  EXPECT_EQ(result->ssh->auth_method, SshAuthMethod::private_key);
  EXPECT_EQ(result->ssh->private_key_path, "/k");
  EXPECT_EQ(result->mysql_password.action, SecretAction::set);
  EXPECT_EQ(result->mysql_password.value, "s3cret");
  EXPECT_EQ(result->ssh_password.action, SecretAction::clear);
  EXPECT_EQ(result->ssh_passphrase.action, SecretAction::keep);
  EXPECT_FALSE(result->default_database.has_value());
}

// Each change edits the valid document in place, so a case shows only what differs from it.
struct ReaderCase {
  std::string what;
  std::function<void(json&)> change;
  std::string message;  // empty: accepted
};

class ProfileInputReaderCaseTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ProfileInputReaderCaseTest, RefusesOrAccepts) {
  // A new document for each case, since the change modifies it.
  json value = full_input_json();
  GetParam().change(value);
  auto result = profile_input_from_json(value);
  if (GetParam().message.empty()) {
    EXPECT_TRUE(result.ok()) << result.error().message;
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, GetParam().message);
  }
}

// The reader checks that a number fits its type and leaves ranges to validation. 65536 is one more
// than a u16 holds and is refused here, while port 0 is read and refused only by
// validate_profile_input. A field with a default, such as description or tlsMode, may be absent
// but not null.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileInputReaderCaseTest,
    ::testing::Values(
        ReaderCase{"missing_name", [](json& v) { v.erase("name"); }, "missing field `name`"},
        ReaderCase{"null_name", [](json& v) { v["name"] = nullptr; },
                   "invalid type: null, expected a string"},
        ReaderCase{"null_description", [](json& v) { v["description"] = nullptr; },
                   "invalid type: null, expected a string"},
        ReaderCase{"capital_environment", [](json& v) { v["environment"] = "Production"; },
                   "unknown variant `Production`, expected one of `local`, `development`, "
                   "`staging`, `production`"},
        ReaderCase{"port_too_big", [](json& v) { v["mysqlPort"] = 65536; },
                   "invalid value: integer `65536`, expected u16"},
        ReaderCase{"port_negative", [](json& v) { v["mysqlPort"] = -1; },
                   "invalid value: integer `-1`, expected u16"},
        ReaderCase{"port_float", [](json& v) { v["mysqlPort"] = 3306.5; },
                   "invalid type: floating point `3306.5`, expected u16"},
        ReaderCase{"port_zero", [](json& v) { v["mysqlPort"] = 0; }, ""},
        ReaderCase{"timeout_missing", [](json& v) { v.erase("connectTimeoutSecs"); },
                   "missing field `connectTimeoutSecs`"},
        ReaderCase{"null_tls_mode", [](json& v) { v["tlsMode"] = nullptr; },
                   "invalid type: null, expected a string"},
        ReaderCase{"null_optional_texts",
                   [](json& v) {
                     // These four are optional, so null is as good as leaving the key out.
                     v["defaultDatabase"] = nullptr;
                     v["socketPath"] = nullptr;
                     v["tlsCaPath"] = nullptr;
                     v["ssh"] = nullptr;
                   },
                   ""},
        ReaderCase{"ssh_missing_host", [](json& v) { v["ssh"].erase("host"); },
                   "missing field `host`"},
        ReaderCase{"ssh_null_auth", [](json& v) { v["ssh"]["authMethod"] = nullptr; },
                   "invalid type: null, expected a string"},
        ReaderCase{"ssh_port_too_big", [](json& v) { v["ssh"]["port"] = 70000; },
                   "invalid value: integer `70000`, expected u16"},
        ReaderCase{"ssh_null_key_path", [](json& v) { v["ssh"]["privateKeyPath"] = nullptr; }, ""},
        ReaderCase{"secret_null", [](json& v) { v["sshPassphrase"] = nullptr; },
                   "invalid type: null, expected internally tagged enum SecretUpdate"},
        // A secret sent in the wrong shape is never echoed back.
        ReaderCase{"secret_bare_string", [](json& v) { v["mysqlPassword"] = "hunter22"; },
                   "invalid type: string, expected internally tagged enum SecretUpdate"},
        ReaderCase{"secret_no_action", [](json& v) { v["mysqlPassword"] = json::object(); },
                   "missing field `action`"},
        ReaderCase{"secret_capital_action",
                   [](json& v) {
                     // Action names are matched in exact case. The message repeats the action,
                     // which is not secret, but not the value beside it.
                     v["mysqlPassword"] = {{"action", "Set"}, {"value", "x"}};
                   },
                   "unknown variant `Set`, expected one of `keep`, `set`, `clear`"},
        ReaderCase{"secret_set_without_value",
                   [](json& v) {
                     // Only set needs a value, and its absence is an error of its own, so it
                     // cannot pass for an empty password.
                     v["mysqlPassword"] = {{"action", "set"}};
                   },
                   "missing field `value`"},
        ReaderCase{"secret_set_empty_value",
                   [](json& v) {
                     // An empty value is present and is a string, so the reader accepts it.
                     v["mysqlPassword"] = {{"action", "set"}, {"value", ""}};
                   },
                   ""},
        ReaderCase{"secret_extra_keys",
                   [](json& v) {
                     // With keep the value is not looked at, so even the number 5, which is no
                     // string, does no harm.
                     v["mysqlPassword"] = {{"action", "keep"}, {"value", 5}};
                   },
                   ""}),
    [](const auto& info) { return info.param.what; });

TEST(ProfileInputReaderTest, RefusesANonObject) {
  auto result = profile_input_from_json(json::array());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "invalid type: sequence, expected struct ProfileInput");
}

// Leaves the optional texts, the test time and the server version unset, so that the writer has to
// show how it writes missing values.
ConnectionProfile sample_profile() {
  ConnectionProfile p;
  p.id = "5f0c6f5e-1b7a-4b7e-9a57-0c1d2e3f4a5b";
  p.name = "Prod";
  p.environment = Environment::staging;
  p.connection_type = ConnectionType::ssh_tunnel;
  p.mysql_host = "10.0.0.5";
  p.mysql_port = 3307;
  p.mysql_username = "app";
  p.connect_timeout_secs = 15;
  p.ssh = SshConfig{"bastion", 2222, "deploy", SshAuthMethod::password, std::nullopt};
  p.has_mysql_password = true;
  p.created_at = "2026-01-02T03:04:05.006Z";
  p.updated_at = "2026-01-02T03:04:05.006Z";
  // Set to false while the test time stays unset: the expected text must show false here and null
  // there, which keeps "failed" apart from "not tested".
  p.last_test_ok = false;
  return p;
}

// Compared as text, so the order counts. For secrets the written profile holds only yes or no
// flags, of which one is true here.
TEST(ProfileWriterTest, WritesTheKeysInOrderWithNulls) {
  const std::string expected =
      R"({"id":"5f0c6f5e-1b7a-4b7e-9a57-0c1d2e3f4a5b","name":"Prod","description":"",)"
      R"("environment":"staging","connectionType":"ssh_tunnel","mysqlHost":"10.0.0.5",)"
      R"("mysqlPort":3307,"mysqlUsername":"app","defaultDatabase":null,"socketPath":null,)"
      R"("tlsMode":"preferred","tlsCaPath":null,"connectTimeoutSecs":15,)"
      R"("ssh":{"host":"bastion","port":2222,"username":"deploy","authMethod":"password",)"
      R"("privateKeyPath":null},"hasMysqlPassword":true,"hasSshPassword":false,)"
      R"("hasSshPassphrase":false,"createdAt":"2026-01-02T03:04:05.006Z",)"
      R"("updatedAt":"2026-01-02T03:04:05.006Z","lastTestedAt":null,"lastTestOk":false,)"
      R"("serverVersion":null})";
  EXPECT_EQ(profile_to_json(sample_profile()).dump(), expected);

  ConnectionProfile direct = sample_profile();
  direct.ssh.reset();
  EXPECT_TRUE(profile_to_json(direct)["ssh"].is_null());
  // operator[] on the temporary object above would add a missing key as null and hide its absence.
  // Counting the 22 keys on a fresh object shows that "ssh" really is written.
  EXPECT_EQ(profile_to_json(direct).size(), 22u);
}

TEST(EndpointTextTest, NamesTheEndpoint) {
  ConnectionProfile p = sample_profile();
  EXPECT_EQ(endpoint_text(p), "10.0.0.5:3307 via deploy@bastion:2222");
  // A tunnel without SSH settings still gives a text: user and host are empty and the port falls
  // back to 22, hence "@:22".
  p.ssh.reset();
  EXPECT_EQ(endpoint_text(p), "10.0.0.5:3307 via @:22");
  p.connection_type = ConnectionType::direct_tcp;
  EXPECT_EQ(endpoint_text(p), "10.0.0.5:3307");
  p.connection_type = ConnectionType::local;
  EXPECT_EQ(endpoint_text(p), "10.0.0.5:3307");
  // For a local profile the socket takes the place of host and port. Without one, as just before,
  // the text is the same as for a direct connection.
  p.socket_path = "/run/mysqld/mysqld.sock";
  EXPECT_EQ(endpoint_text(p), "socket /run/mysqld/mysqld.sock");
}

// The check trims spaces, accepts brackets and ignores case, so it is more lenient than the host
// rule in validation, which refuses brackets.
TEST(LoopbackHostTest, AcceptsOnlyLoopback) {
  for (std::string host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "[::1]", " ::1 "}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (std::string host : {"0.0.0.0", "192.168.1.10", "::ffff:127.0.0.1", "localhost.", "", "127.1",
                           "::1%lo", "128.0.0.1"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace tarnwell
