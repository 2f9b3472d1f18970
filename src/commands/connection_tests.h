// Connection tests of a profile as edited, saved or never saved ("draft"): typed secrets are
// used for the test and never stored; secrets left on "keep" come from the credential store.
#pragma once

#include "error.h"
#include "models/inspection.h"
#include "models/profile.h"
#include "services/credential_store.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tarnwell {

class ConnectionManager;
class Database;
class SshManager;
struct CommandContext;
struct Reply;

struct TestConnectionInput {
  std::optional<std::string> profile_id;
  ProfileInput profile;
};

Result<TestConnectionInput> test_connection_input_from_json(const nlohmann::json& value);

struct TestProfile {
  ConnectionProfile profile;
  ProfileSecrets secrets;
};

// Validates the input, reads the saved profile's stored secrets when it names one, and
// registers every typed secret with the redactor. Writes nothing.
Result<TestProfile> resolve_test_profile(Database& db, const CredentialStore& credentials,
                                         const TestConnectionInput& input);

struct SshTestResult {
  bool ok = false;
  std::string message;
  std::string host_key_fingerprint;
  std::string host_key_source;
  std::string auth_method;
  bool forward_ok = false;
  std::string forward_message;
};

nlohmann::ordered_json ssh_test_result_to_json(const SshTestResult& result);

Result<SshTestResult> test_ssh_connection(SshManager& ssh, const TestProfile& test,
                                          std::chrono::seconds timeout);

struct MysqlTestResult {
  std::string message;
  ServerInfo server;
  std::uint64_t duration_ms = 0;
  bool via_tunnel = false;
  std::uint64_t database_count = 0;
};

nlohmann::ordered_json mysql_test_result_to_json(const MysqlTestResult& result);

// Opens a session exactly as a clone would and reads the server's facts; the outcome is
// recorded on the saved profile (a draft records nothing).
Result<MysqlTestResult> test_mysql_connection(const ConnectionManager& connections,
                                              const TestProfile& test,
                                              const std::optional<std::string>& profile_id,
                                              std::chrono::seconds timeout);

Reply test_ssh_connection_command(CommandContext& context);
Reply test_mysql_connection_command(CommandContext& context);

}  // namespace tarnwell
