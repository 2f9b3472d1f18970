/*
 * Turns connection profiles into JSON, reads an input for one back from JSON, and checks and
 * tidies that input before it is used. Reading and checking are separate passes:
 * profile_input_from_json settles presence, type and integer width, then validate_profile_input
 * applies the rules on content and on how fields combine. Both stop at the first failure, so the
 * order of their steps decides which error a caller sees. Enums travel as texts from constant
 * tables that serve both directions, and those tables are the only state the functions share.
 */
#include "models/profile.h"

#include "models/database_name.h"
#include "util/host.h"
#include "util/json.h"
#include "util/unicode.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

namespace tarnwell {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// In each of these tables a text's position is the numeric value of its enumerator: "staging" sits
// at index 2 and Environment::staging is 2. Reordering a table or its enum alone would still
// compile but change what existing texts mean. The entry at index 0 also serves as the fallback in
// enum_text.
constexpr std::array<std::string_view, 4> kEnvironments = {"local", "development", "staging",
                                                           "production"};
constexpr std::array<std::string_view, 3> kConnectionTypes = {"local", "direct_tcp", "ssh_tunnel"};
constexpr std::array<std::string_view, 4> kTlsModes = {"disabled", "preferred", "required",
                                                       "verify_identity"};
constexpr std::array<std::string_view, 3> kSshAuthMethods = {"agent", "private_key", "password"};
constexpr std::array<std::string_view, 3> kSecretActions = {"keep", "set", "clear"};

// A linear scan whose matching index is cast straight to the enum, so N must not exceed the number
// of enumerators. "Production" with a capital matches nothing and gives nullopt.
template <class Enum, std::size_t N>
std::optional<Enum> parse_enum(const std::array<std::string_view, N>& texts,
                               std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// An index past the end yields the first text instead of reading out of bounds: index 7 in a table
// of four returns texts[0]. The table must therefore hold at least one entry.
template <std::size_t N>
std::string_view enum_text(const std::array<std::string_view, N>& texts, std::size_t index) {
  return index < N ? texts[index] : texts[0];
}

using json_read::find;
using json_read::invalid_type;
using json_read::missing_field;
using json_read::read_text;
using json_read::read_unsigned;

// Differs from parse_enum in that a mismatch comes back as the reader's error, not as an empty
// optional.
template <class Enum, std::size_t N>
Result<Enum> read_enum(const json& value, const std::array<std::string_view, N>& texts) {
  TW_TRY(auto index, json_read::read_variant(value, texts));
  return static_cast<Enum>(index);
}

// A missing key is refused; null is refused by the type check.
Result<const json*> required(const json& object, std::string_view key) {
  const json* value = find(object, key);
  if (!value) return missing_field(key);
  return value;
}

Result<std::string> required_text(const json& object, std::string_view key) {
  TW_TRY(const json* value, required(object, key));
  return read_text(*value);
}

// The cast relies on read_unsigned holding the number to the limit passed in; without that, 65536
// would wrap to 0. Zero itself gets through here, and validate_profile_input refuses it for ports.
Result<std::uint16_t> required_u16(const json& object, std::string_view key) {
  TW_TRY(const json* value, required(object, key));
  TW_TRY(auto number, read_unsigned(*value, std::numeric_limits<std::uint16_t>::max(), "u16"));
  return static_cast<std::uint16_t>(number);
}

Result<std::uint32_t> required_u32(const json& object, std::string_view key) {
  TW_TRY(const json* value, required(object, key));
  TW_TRY(auto number, read_unsigned(*value, std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(number);
}

// The compiler can't tell whether texts belongs to Enum, because tables of equal length share one
// type: kEnvironments and kTlsModes are interchangeable to it. Callers must pair them correctly.
template <class Enum, std::size_t N>
Result<Enum> required_enum(const json& object, std::string_view key,
                           const std::array<std::string_view, N>& texts) {
  TW_TRY(const json* value, required(object, key));
  return read_enum<Enum>(*value, texts);
}

// Missing and null both read as absent.
Result<std::optional<std::string>> optional_text(const json& object, std::string_view key) {
  const json* value = find(object, key);
  if (!value || value->is_null()) return std::optional<std::string>();
  // An empty string still counts as present at this stage; trim_optional turns it into an absent
  // value during validation.
  TW_TRY(auto text, read_text(*value));
  return std::optional<std::string>(std::move(text));
}

// Leaving the key out means keep, so a caller that doesn't mention a secret can't wipe it. An
// explicit null is not the same as leaving it out: it goes to secret_update_from_json and fails
// the object check there.
Result<SecretUpdate> secret_field(const json& object, std::string_view key) {
  const json* value = find(object, key);
  if (!value) return SecretUpdate::keep();
  return secret_update_from_json(*value);
}

AppError invalid(std::string message) {
  return app_error_from_string(ErrorKind::validation, std::move(message));
}

// Works on code points because the range 0x80 to 0x9F also occurs as continuation bytes in
// ordinary UTF-8 letters. "À" is the bytes C3 80, so a test on bytes would refuse it, while its
// code point U+00C0 passes.
bool has_control_character(std::string_view text) {
  for (char32_t c : code_points(text)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// Plain ASCII ranges keep the answer independent of the locale. The colon admits IPv6 addresses
// such as ::1 and the percent sign admits a zone, as in fe80::1%eth0, but square brackets are not
// accepted.
bool host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' ||
         c == '-' || c == '.' || c == ':' || c == '_';
}

}  // namespace

std::string_view environment_text(Environment value) {
  return enum_text(kEnvironments, static_cast<std::size_t>(value));
}
std::string_view connection_type_text(ConnectionType value) {
  return enum_text(kConnectionTypes, static_cast<std::size_t>(value));
}
std::string_view tls_mode_text(TlsMode value) {
  return enum_text(kTlsModes, static_cast<std::size_t>(value));
}
std::string_view ssh_auth_method_text(SshAuthMethod value) {
  return enum_text(kSshAuthMethods, static_cast<std::size_t>(value));
}

// This and the three parsers below report an unknown text as nullopt, whereas the text functions
// above fall back to the first entry for an unknown value.
std::optional<Environment> parse_environment(std::string_view text) {
  return parse_enum<Environment>(kEnvironments, text);
}
std::optional<ConnectionType> parse_connection_type(std::string_view text) {
  return parse_enum<ConnectionType>(kConnectionTypes, text);
}
std::optional<TlsMode> parse_tls_mode(std::string_view text) {
  return parse_enum<TlsMode>(kTlsModes, text);
}
std::optional<SshAuthMethod> parse_ssh_auth_method(std::string_view text) {
  return parse_enum<SshAuthMethod>(kSshAuthMethods, text);
}

void serialize_environment(ordered_json& object, Environment environment) {
  object["environment"] = environment_text(environment);
}

ordered_json ssh_config_to_json(const SshConfig& ssh) {
  ordered_json object = ordered_json::object();
  object["host"] = ssh.host;
  object["port"] = ssh.port;
  object["username"] = ssh.username;
  object["authMethod"] = ssh_auth_method_text(ssh.auth_method);
  object["privateKeyPath"] = nullable(ssh.private_key_path);
  return object;
}

// ordered_json keeps insertion order, so the sequence of assignments is the order of the keys in
// the output. That includes the key written by serialize_environment, whose place depends on where
// it is called.
ordered_json profile_to_json(const ConnectionProfile& profile) {
  ordered_json object = ordered_json::object();
  object["id"] = profile.id;
  object["name"] = profile.name;
  object["description"] = profile.description;
  serialize_environment(object, profile.environment);
  object["connectionType"] = connection_type_text(profile.connection_type);
  object["mysqlHost"] = profile.mysql_host;
  object["mysqlPort"] = profile.mysql_port;
  object["mysqlUsername"] = profile.mysql_username;
  object["defaultDatabase"] = nullable(profile.default_database);
  object["socketPath"] = nullable(profile.socket_path);
  object["tlsMode"] = tls_mode_text(profile.tls_mode);
  object["tlsCaPath"] = nullable(profile.tls_ca_path);
  object["connectTimeoutSecs"] = profile.connect_timeout_secs;
  // Both arms are ordered_json so that the conditional has a single type; nullptr becomes JSON
  // null.
  object["ssh"] = profile.ssh ? ssh_config_to_json(*profile.ssh) : ordered_json(nullptr);
  object["hasMysqlPassword"] = profile.has_mysql_password;
  object["hasSshPassword"] = profile.has_ssh_password;
  object["hasSshPassphrase"] = profile.has_ssh_passphrase;
  object["createdAt"] = profile.created_at;
  object["updatedAt"] = profile.updated_at;
  object["lastTestedAt"] = nullable(profile.last_tested_at);
  // Tests whether a result exists, not what it is, so a stored false is written as false and only
  // an absent result becomes null.
  object["lastTestOk"] =
      profile.last_test_ok ? ordered_json(*profile.last_test_ok) : ordered_json(nullptr);
  object["serverVersion"] = nullable(profile.server_version);
  return object;
}

Result<SecretUpdate> secret_update_from_json(const json& value) {
  if (!value.is_object()) return invalid_type(value, "internally tagged enum SecretUpdate");
  TW_TRY(auto action, required_enum<SecretAction>(value, "action", kSecretActions));
  // For keep and clear the "value" key is neither read nor checked, so
  // {"action":"clear","value":5} is accepted and the 5 is dropped. Only set requires a text.
  if (action != SecretAction::set) return SecretUpdate{action, {}};
  TW_TRY(auto secret, required_text(value, "value"));
  return SecretUpdate::set(std::move(secret));
}

// The defaults in SshConfig, such as port 22, do not fill gaps here: every key except
// privateKeyPath must be present.
Result<SshConfig> ssh_config_from_json(const json& value) {
  if (!value.is_object()) return invalid_type(value, "struct SshConfig");
  SshConfig ssh;
  TW_TRY(ssh.host, required_text(value, "host"));
  TW_TRY(ssh.port, required_u16(value, "port"));
  TW_TRY(ssh.username, required_text(value, "username"));
  TW_TRY(ssh.auth_method, required_enum<SshAuthMethod>(value, "authMethod", kSshAuthMethods));
  TW_TRY(ssh.private_key_path, optional_text(value, "privateKeyPath"));
  return ssh;
}

Result<ProfileInput> profile_input_from_json(const json& value) {
  if (!value.is_object()) return invalid_type(value, "struct ProfileInput");
  ProfileInput input;
  TW_TRY(input.name, required_text(value, "name"));
  // A missing description stays empty, but a null one goes to read_text and is refused, unlike the
  // optional_text fields below, where null means absent.
  if (const json* description = find(value, "description")) {
    TW_TRY(input.description, read_text(*description));
  }
  TW_TRY(input.environment, required_enum<Environment>(value, "environment", kEnvironments));
  TW_TRY(input.connection_type,
         required_enum<ConnectionType>(value, "connectionType", kConnectionTypes));
  TW_TRY(input.mysql_host, required_text(value, "mysqlHost"));
  TW_TRY(input.mysql_port, required_u16(value, "mysqlPort"));
  TW_TRY(input.mysql_username, required_text(value, "mysqlUsername"));
  TW_TRY(input.default_database, optional_text(value, "defaultDatabase"));
  TW_TRY(input.socket_path, optional_text(value, "socketPath"));
  // When the key is missing, the default from ProfileFields, preferred, stays in place.
  if (const json* tls_mode = find(value, "tlsMode")) {
    TW_TRY(input.tls_mode, read_enum<TlsMode>(*tls_mode, kTlsModes));
  }
  TW_TRY(input.tls_ca_path, optional_text(value, "tlsCaPath"));
  TW_TRY(input.connect_timeout_secs, required_u32(value, "connectTimeoutSecs"));
  // Missing and null both leave ssh absent. Whether that is acceptable depends on the connection
  // type, which validate_profile_input decides.
  if (const json* ssh = find(value, "ssh"); ssh && !ssh->is_null()) {
    TW_TRY(auto config, ssh_config_from_json(*ssh));
    input.ssh = std::move(config);
  }
  TW_TRY(input.mysql_password, secret_field(value, "mysqlPassword"));
  TW_TRY(input.ssh_password, secret_field(value, "sshPassword"));
  TW_TRY(input.ssh_passphrase, secret_field(value, "sshPassphrase"));
  return input;
}

// Folding blank into absent lets later code test presence alone: a socket path of three spaces
// becomes nullopt, so a local profile is then judged by its host.
std::optional<std::string> trim_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trim_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Does not trim, so callers pass text that is already trimmed. The length is in bytes: 255 pass,
// while 128 two-byte letters make 256 and fail. The empty test must come first because front() on
// an empty view is undefined. A leading '-' is refused, as command-line programs commonly take
// such a word for an option.
Status validate_user_name(std::string_view label, std::string_view value) {
  if (value.empty()) return invalid(fmt::format("{} is required", label));
  if (value.size() >= 256 || has_control_character(value) || value.front() == '-') {
    return invalid(fmt::format("{} is invalid", label));
  }
  return ok_status();
}

// Trims a private copy, so " db1 " is accepted but the caller's text keeps its spaces. Code that
// stores the host has to trim it itself, as validate_profile_input does before calling this.
Status validate_host_name(std::string_view label, std::string_view value) {
  std::string host = trim_whitespace(value);
  if (host.empty()) return invalid(fmt::format("{} is required", label));
  if (host.size() > 253) return invalid(fmt::format("{} is too long", label));
  for (char c : host) {
    if (!host_character(c)) return invalid(fmt::format("{} contains invalid characters", label));
  }
  if (host.front() == '-') return invalid(fmt::format("{} contains invalid characters", label));
  return ok_status();
}

namespace {

// A NUL would be stored whole but used only up to itself (paths, hosts), or make a secret
// unreadable; the message names the field, never the value.
Status refuse_nul(const ProfileInput& input) {
  const auto check = [](std::string_view label, std::string_view value) -> Status {
    if (value.find('\0') != std::string_view::npos) {
      return invalid(fmt::format("{} contains invalid characters", label));
    }
    return ok_status();
  };
  // An absent value passes, since there is nothing to inspect.
  const auto check_optional = [&](std::string_view label, const std::optional<std::string>& value) {
    return value ? check(label, *value) : ok_status();
  };
  TW_CHECK(check("Profile name", input.name));
  TW_CHECK(check("Description", input.description));
  TW_CHECK(check("MySQL host", input.mysql_host));
  TW_CHECK(check("MySQL username", input.mysql_username));
  TW_CHECK(check_optional("Default database", input.default_database));
  TW_CHECK(check_optional("Socket path", input.socket_path));
  TW_CHECK(check_optional("TLS CA path", input.tls_ca_path));
  // Runs whatever the connection type, so a NUL in the SSH host fails even a direct_tcp input,
  // whose SSH block would later be dropped.
  if (input.ssh) {
    TW_CHECK(check("SSH host", input.ssh->host));
    TW_CHECK(check("SSH username", input.ssh->username));
    TW_CHECK(check_optional("Private key path", input.ssh->private_key_path));
  }
  // Checked without looking at the action. Updates read from JSON as keep or clear carry an empty
  // value and so pass.
  TW_CHECK(check("MySQL password", input.mysql_password.value));
  TW_CHECK(check("SSH password", input.ssh_password.value));
  TW_CHECK(check("SSH key passphrase", input.ssh_passphrase.value));
  return ok_status();
}

}  // namespace

// Takes the input by value, edits that copy and returns it, so a caller must go on with the result
// and not with what it passed in. Secrets are left untrimmed, because spaces can be part of a
// password.
Result<ProfileInput> validate_profile_input(ProfileInput input) {
  TW_CHECK(refuse_nul(input));
  input.name = trim_whitespace(input.name);
  if (input.name.empty()) return invalid("Profile name is required");
  // Counts code points after trimming: 120 letters "é" pass although they take 240 bytes, and
  // surrounding blanks do not use up the limit.
  if (code_point_count(input.name) > 120) {
    return invalid("Profile name is too long (max 120 characters)");
  }
  input.description = trim_whitespace(input.description);
  input.mysql_host = trim_whitespace(input.mysql_host);
  input.mysql_username = trim_whitespace(input.mysql_username);
  input.default_database = trim_optional(input.default_database);
  input.socket_path = trim_optional(input.socket_path);
  input.tls_ca_path = trim_optional(input.tls_ca_path);
  if (input.default_database) TW_CHECK(validate_database_name(*input.default_database));
  // The 16-bit type already caps the port at 65535, which leaves 0 as the one bad value. The test
  // also applies to profiles that connect through a socket.
  if (input.mysql_port == 0) return invalid("MySQL port must be between 1 and 65535");
  if (input.connect_timeout_secs < 1 || input.connect_timeout_secs > 600) {
    return invalid("Connection timeout must be between 1 and 600 seconds");
  }
  TW_CHECK(validate_user_name("MySQL username", input.mysql_username));

  // The local and direct_tcp cases return from inside the switch; only ssh_tunnel breaks out to
  // the code below it. Fields a type doesn't use are cleared, not refused, so leftovers from
  // another type don't block an input.
  switch (input.connection_type) {
    case ConnectionType::local:
      input.ssh.reset();
      // A socket path takes precedence: the host format and loopback checks are skipped, and an
      // empty host is filled in so that the field is not left blank.
      if (input.socket_path) {
        if (input.mysql_host.empty()) input.mysql_host = "localhost";
        return input;
      }
      TW_CHECK(validate_host_name("MySQL host", input.mysql_host));
      if (!is_loopback_host(input.mysql_host)) {
        return invalid(
            "Local connections must use a loopback address (127.0.0.1, ::1 or localhost) or a "
            "Unix socket. Use Direct TCP for other hosts.");
      }
      return input;
    case ConnectionType::direct_tcp:
      input.ssh.reset();
      input.socket_path.reset();
      TW_CHECK(validate_host_name("MySQL host", input.mysql_host));
      return input;
    case ConnectionType::ssh_tunnel:
      break;
  }

  input.socket_path.reset();
  TW_CHECK(validate_host_name("Remote MySQL host", input.mysql_host));
  if (!input.ssh) return invalid("SSH settings are required for SSH tunnel connections");
  // A reference into input, so the edits below land in the value returned. It must follow the
  // presence check, because dereferencing an empty optional is undefined.
  SshConfig& ssh = *input.ssh;
  ssh.host = trim_whitespace(ssh.host);
  ssh.username = trim_whitespace(ssh.username);
  ssh.private_key_path = trim_optional(ssh.private_key_path);
  TW_CHECK(validate_host_name("SSH host", ssh.host));
  TW_CHECK(validate_user_name("SSH username", ssh.username));
  if (ssh.port == 0) return invalid("SSH port must be between 1 and 65535");
  // The path has already been through trim_optional, so this one test covers both a missing and a
  // blank path.
  if (ssh.auth_method == SshAuthMethod::private_key && !ssh.private_key_path) {
    return invalid("A private key path is required for key authentication");
  }
  // A path left over from key authentication is dropped for agent and password, so a stored path
  // implies the private_key method.
  if (ssh.auth_method != SshAuthMethod::private_key) ssh.private_key_path.reset();
  return input;
}

std::string endpoint_text(const ConnectionProfile& profile) {
  switch (profile.connection_type) {
    // A local profile without a socket path leaves the switch and gets the plain host and port
    // form at the end.
    case ConnectionType::local:
      if (profile.socket_path) return "socket " + *profile.socket_path;
      break;
    case ConnectionType::direct_tcp:
      break;
    case ConnectionType::ssh_tunnel: {
      // value_or supplies a default SshConfig when the block is absent, so the function still
      // returns a text: "db:3306 via @:22". With a full block it reads like "db:3306 via
      // ann@gate:22".
      const SshConfig ssh = profile.ssh.value_or(SshConfig{});
      return fmt::format("{}:{} via {}@{}:{}", profile.mysql_host, profile.mysql_port, ssh.username,
                         ssh.host, ssh.port);
    }
  }
  return fmt::format("{}:{}", profile.mysql_host, profile.mysql_port);
}

}  // namespace tarnwell
