// Connection tests of a profile as edited, saved or never saved ("draft"): typed secrets are
// used for the test and never stored; secrets left on "keep" come from the credential store.
#pragma once

#include "error.h"
#include "models/profile.h"
#include "services/credential_store.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tarnwell {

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

Reply test_ssh_connection_command(CommandContext& context);

}  // namespace tarnwell
