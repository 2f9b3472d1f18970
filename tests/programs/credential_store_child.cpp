// Runs the credential-store start-up and a few saves in a process of its own, so a test can
// give it a session bus without a Secret Service (libsecret binds one bus per process).
// Usage: tarnwell_credential_store_child <data folder> <result file>. The log goes to stdout.
#include "commands/connections.h"
#include "services/credential_store.h"
#include "storage/sqlite.h"
#include "util/log.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>

using namespace tarnwell;

namespace {

ProfileInput input_of(ConnectionType type) {
  ProfileInput input;
  input.name = std::string("child ") + std::string(connection_type_text(type));
  input.environment = Environment::development;
  input.connection_type = type;
  input.mysql_host = "127.0.0.1";
  input.mysql_port = 3306;
  input.mysql_username = "app";
  input.connect_timeout_secs = 5;
  if (type == ConnectionType::ssh_tunnel) {
    input.ssh = SshConfig{"127.0.0.1", 22, "deploy", SshAuthMethod::agent, std::nullopt};
  }
  return input;
}

nlohmann::json outcome(const Result<ConnectionProfile>& result) {
  if (result) return {{"ok", true}, {"profile", nlohmann::json(profile_to_json(*result))}};
  return {{"ok", false}, {"error", serialize_app_error(result.error())}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tarnwell_credential_store_child <data folder> <result file>\n";
    return 2;
  }
  log::init_from_env();
  const CredentialStoreProbe& probe = probe_credential_store();
  // A second start-up step asking again must neither probe nor log again.
  const CredentialStoreProbe& again = probe_credential_store();

  nlohmann::json report;
  report["sameStore"] = probe.store == again.store;
  report["backend"] = std::string(probe.store->backend_name());
  report["probeError"] = probe.failure ? serialize_app_error(*probe.failure) : nullptr;

  auto db = open_store(std::string(argv[1]) + "/tarnwell.db");
  if (!db) {
    std::cerr << db.error().message << "\n";
    return 1;
  }
  const CredentialStore& store = *probe.store;
  report["tunnelWithoutSecrets"] =
      outcome(save_profile_record(**db, store, std::nullopt, input_of(ConnectionType::ssh_tunnel)));
  report["directWithoutSecrets"] =
      outcome(save_profile_record(**db, store, std::nullopt, input_of(ConnectionType::direct_tcp)));
  ProfileInput with_password = input_of(ConnectionType::ssh_tunnel);
  with_password.mysql_password = SecretUpdate::set("child-Secret-pw-1");
  report["tunnelWithPassword"] =
      outcome(save_profile_record(**db, store, std::nullopt, std::move(with_password)));
  auto listed = list_profiles(**db);
  report["storedProfiles"] = listed ? static_cast<int>(listed->size()) : -1;

  std::ofstream(argv[2]) << report.dump();
  return 0;
}
