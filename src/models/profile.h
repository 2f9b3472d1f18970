// Connection profiles: the stored record (never holding a secret), the input the interface
// sends to save or test one, their JSON forms and the rules that check and normalise an input.
#pragma once

#include "error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

enum class Environment { local, development, staging, production };
enum class ConnectionType { local, direct_tcp, ssh_tunnel };
enum class TlsMode { disabled, preferred, required, verify_identity };
enum class SshAuthMethod { agent, private_key, password };

std::string_view environment_text(Environment value);
std::string_view connection_type_text(ConnectionType value);
std::string_view tls_mode_text(TlsMode value);
std::string_view ssh_auth_method_text(SshAuthMethod value);

// Exact, case-sensitive matches of the texts above.
std::optional<Environment> parse_environment(std::string_view text);
std::optional<ConnectionType> parse_connection_type(std::string_view text);
std::optional<TlsMode> parse_tls_mode(std::string_view text);
std::optional<SshAuthMethod> parse_ssh_auth_method(std::string_view text);

struct SshConfig {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  SshAuthMethod auth_method = SshAuthMethod::agent;
  std::optional<std::string> private_key_path;

  bool operator==(const SshConfig&) const = default;
};

enum class SecretAction { keep, set, clear };

// A change to one stored secret; value is used only by set (an empty value deletes).
struct SecretUpdate {
  SecretAction action = SecretAction::keep;
  std::string value;

  static SecretUpdate keep() { return {}; }
  static SecretUpdate set(std::string value) { return {SecretAction::set, std::move(value)}; }
  static SecretUpdate clear() { return {SecretAction::clear, {}}; }
};

// The editable fields, shared by a stored profile and the input that saves one.
struct ProfileFields {
  std::string name;
  std::string description;
  Environment environment = Environment::local;
  ConnectionType connection_type = ConnectionType::direct_tcp;
  std::string mysql_host;
  std::uint16_t mysql_port = 3306;
  std::string mysql_username;
  std::optional<std::string> default_database;
  std::optional<std::string> socket_path;
  TlsMode tls_mode = TlsMode::preferred;
  std::optional<std::string> tls_ca_path;
  std::uint32_t connect_timeout_secs = 10;
  std::optional<SshConfig> ssh;
};

// A stored profile; the flags say which of its secrets the credential store holds.
struct ConnectionProfile : ProfileFields {
  std::string id;
  bool has_mysql_password = false;
  bool has_ssh_password = false;
  bool has_ssh_passphrase = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_tested_at;
  std::optional<bool> last_test_ok;
  std::optional<std::string> server_version;
};

struct ProfileInput : ProfileFields {
  SecretUpdate mysql_password;
  SecretUpdate ssh_password;
  SecretUpdate ssh_passphrase;
};

// Writes the key "environment" with the environment's text.
void serialize_environment(nlohmann::ordered_json& object, Environment environment);
// All five keys, privateKeyPath null when absent.
nlohmann::ordered_json ssh_config_to_json(const SshConfig& ssh);
// The 22 keys in their fixed order, absent values as null.
nlohmann::ordered_json profile_to_json(const ConnectionProfile& profile);

// Argument readers over parsed JSON (parse_json_strict). A failure is json_read_error with the
// reader's text, for the argument extraction to wrap ("invalid args `{}` for command `{}`: {}").
Result<SecretUpdate> secret_update_from_json(const nlohmann::json& value);
Result<SshConfig> ssh_config_from_json(const nlohmann::json& value);
Result<ProfileInput> profile_input_from_json(const nlohmann::json& value);

// Trims a present text; an empty result is absent.
std::optional<std::string> trim_optional(const std::optional<std::string>& text);
Status validate_user_name(std::string_view label, std::string_view value);
Status validate_host_name(std::string_view label, std::string_view value);
// Trimmed texts, empty optionals absent, fields the connection type does not use removed.
Result<ProfileInput> validate_profile_input(ProfileInput input);

// "socket {}", "{}:{}" or "{}:{} via {}@{}:{}" as the connection type dictates.
std::string endpoint_text(const ConnectionProfile& profile);

}  // namespace tarnwell
