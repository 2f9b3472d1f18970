/*
 * Tries out a connection profile over SSH or MySQL and answers with a JSON result. Both commands
 * go through run_test, which decodes the input, merges typed secrets with stored ones into a
 * TestProfile and hands that to the test itself. A failed login comes back as an error reply,
 * while an SSH login whose port forwarding fails is still a successful reply with ok set to false.
 * The MySQL test also records its outcome when the input names a saved profile, so the profile id
 * travels beside the resolved profile.
 */
#include "commands/connection_tests.h"

#include "commands/app_state.h"
#include "commands/command.h"
#include "models/settings.h"
#include "services/mysql/connection_manager.h"
#include "services/mysql/mysql_inspector.h"
#include "services/ssh/ssh_manager.h"
#include "services/ssh/ssh_session.h"
#include "storage/profiles.h"
#include "util/json.h"
#include "util/redact.h"
#include "util/time.h"

#include <fmt/format.h>

namespace tarnwell {

namespace {

// Picks the secret to test with. With nothing stored, as for a draft, keep yields no secret, just
// as clear does.
std::optional<std::string> resolve_secret(const SecretUpdate& update,
                                          const std::optional<std::string>& stored) {
  switch (update.action) {
    case SecretAction::keep:
      return stored;
    case SecretAction::set:
      // An empty typed value counts as no secret, so the matching has_ flag of the test profile
      // ends up false.
      if (update.value.empty()) return std::nullopt;
      // Registered before the value reaches any connection code, so that messages passed through
      // redact later can mask it.
      register_secret(update.value);
      return update.value;
    case SecretAction::clear:
      break;
  }
  return std::nullopt;
}

}  // namespace

Result<TestConnectionInput> test_connection_input_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return json_read::invalid_type(value, "struct TestConnectionInput");
  TestConnectionInput input;
  // An absent profileId and an explicit null both leave profile_id empty, which makes the test a
  // draft; other values go through read_text, whose error ends the decoding.
  if (const nlohmann::json* id = json_read::find(value, "profileId"); id && !id->is_null()) {
    TW_TRY(input.profile_id, json_read::read_text(*id));
  }
  const nlohmann::json* profile = json_read::find(value, "profile");
  if (profile == nullptr) return json_read::missing_field("profile");
  TW_TRY(input.profile, profile_input_from_json(*profile));
  return input;
}

Result<TestProfile> resolve_test_profile(Database& db, const CredentialStore& credentials,
                                         const TestConnectionInput& input) {
  TW_TRY(ProfileInput normalised, validate_profile_input(input.profile));
  // Stays empty for a draft, so secrets left on keep then resolve to none.
  ProfileSecrets stored;
  if (input.profile_id) {
    // An id without a row ends the test here, before the credential store is read.
    TW_TRY(ConnectionProfile saved, load_profile(db, *input.profile_id));
    TW_TRY(stored, load_profile_secrets(credentials, saved.id, saved.has_mysql_password,
                                        saved.has_ssh_password, saved.has_ssh_passphrase));
  }
  TestProfile test;
  test.secrets.mysql_password = resolve_secret(normalised.mysql_password, stored.mysql_password);
  test.secrets.ssh_password = resolve_secret(normalised.ssh_password, stored.ssh_password);
  test.secrets.ssh_key_passphrase =
      resolve_secret(normalised.ssh_passphrase, stored.ssh_key_passphrase);

  // Assigns just the ProfileFields base that both types share; the id, the has_ flags and the
  // timestamps are filled in separately below.
  static_cast<ProfileFields&>(test.profile) = static_cast<const ProfileFields&>(normalised);
  test.profile.id = input.profile_id.value_or("draft");
  // The flags follow the resolved secrets, not the saved row: with a stored password and a clear
  // update, the row says true but the test profile says false.
  test.profile.has_mysql_password = test.secrets.mysql_password.has_value();
  test.profile.has_ssh_password = test.secrets.ssh_password.has_value();
  test.profile.has_ssh_passphrase = test.secrets.ssh_key_passphrase.has_value();
  // Both times are the moment of the test, even for a saved profile, whose own created_at is not
  // carried over.
  test.profile.created_at = now_timestamp();
  test.profile.updated_at = test.profile.created_at;
  return test;
}

nlohmann::ordered_json ssh_test_result_to_json(const SshTestResult& result) {
  return nlohmann::ordered_json{{"ok", result.ok},
                                {"message", result.message},
                                {"hostKeyFingerprint", result.host_key_fingerprint},
                                {"hostKeySource", result.host_key_source},
                                {"authMethod", result.auth_method},
                                {"forwardOk", result.forward_ok},
                                {"forwardMessage", result.forward_message}};
}

// Logs in first, then tries a channel to the MySQL host from the SSH server's side. A failed login
// returns an error, but a refused or timed-out channel returns a filled result, so the caller
// still sees the host key and the login method.
Result<SshTestResult> test_ssh_connection(SshManager& ssh, const TestProfile& test,
                                          std::chrono::seconds timeout) {
  const ConnectionProfile& profile = test.profile;
  if (!profile.ssh) {
    return app_error_from_str(ErrorKind::validation, "This profile does not use an SSH tunnel");
  }
  const SshConfig& config = *profile.ssh;
  TW_TRY(SshSession session,
         connect_ssh(ssh, config, {test.secrets.ssh_password, test.secrets.ssh_key_passphrase},
                     timeout));
  TW_TRY(auto rows, query_trusted_keys(ssh.database(), config.host, config.port));

  SshTestResult result;
  // The first trusted key on record for this host and port is reported; without a row, the
  // fingerprint from the session itself is used.
  result.host_key_fingerprint = rows.empty() ? session.host_key_fingerprint : rows[0].fingerprint;
  result.host_key_source = session.host_key_source;
  result.auth_method = session.auth_method;
  // The full timeout is passed again, not what the login left of it, so with 10 seconds the whole
  // test may run longer than 10.
  TrialChannel trial =
      try_forward_channel(*session.handle, profile.mysql_host, profile.mysql_port, timeout);
  switch (trial.outcome) {
    case TrialChannel::Outcome::opened:
      result.forward_ok = true;
      result.forward_message =
          fmt::format("Port forwarding to {}:{} works", profile.mysql_host, profile.mysql_port);
      break;
    case TrialChannel::Outcome::failed:
      // The text contains an error from the SSH side, so it goes through redact. forward_ok keeps
      // its default of false here and on a timeout.
      result.forward_message = redact(fmt::format(
          "The SSH server refused to forward to {}:{}: {}. Check the remote MySQL host/port and "
          "that AllowTcpForwarding is enabled.",
          profile.mysql_host, profile.mysql_port, trial.error));
      break;
    case TrialChannel::Outcome::timed_out:
      result.forward_message = "Timed out opening a forwarding channel";
      break;
  }
  // The cases above set fields and break instead of returning, so the session is closed after a
  // failed trial too.
  session.handle->disconnect("test complete");
  // A login alone does not make the test pass, because the profile needs the tunnel to reach
  // MySQL.
  result.ok = result.forward_ok;
  result.message =
      result.forward_ok
          ? redact(fmt::format("Connected to {}@{}:{}", config.username, config.host, config.port))
          : "SSH login succeeded but port forwarding failed";
  return result;
}

// ok can be a constant because a failed test is returned as an error and does not become a
// MysqlTestResult.
nlohmann::ordered_json mysql_test_result_to_json(const MysqlTestResult& result) {
  return nlohmann::ordered_json{{"ok", true},
                                {"message", result.message},
                                {"server", server_info_to_json(result.server)},
                                {"durationMs", result.duration_ms},
                                {"viaTunnel", result.via_tunnel},
                                {"databaseCount", result.database_count}};
}

Result<MysqlTestResult> test_mysql_connection(const ConnectionManager& connections,
                                              const TestProfile& test,
                                              const std::optional<std::string>& profile_id,
                                              std::chrono::seconds timeout) {
  // Taken before the endpoint is built, so the duration includes the setup of a tunnel and not
  // just the MySQL login.
  const auto started = std::chrono::steady_clock::now();
  // Notes the failure on the saved profile and passes the error on. The outcome of the recording
  // is dropped, so that it cannot replace the error the user needs to see.
  auto failed = [&](AppError error) -> Result<MysqlTestResult> {
    if (profile_id) (void)record_test_result(connections.database(), *profile_id, false, {});
    return error;
  };
  MysqlTestResult result;
  {
    auto endpoint = connections.build_endpoint(test.profile, test.secrets, timeout);
    if (!endpoint) return failed(std::move(endpoint).error());
    // Changes the target in place, so it has to run before connect_endpoint uses the endpoint.
    bound_session_waits(endpoint->target);
    result.via_tunnel = endpoint->tunnel != nullptr;
    auto session = connect_endpoint(*endpoint);
    if (!session) return failed(std::move(session).error());
    auto info = query_server_info(*session);
    if (!info) return failed(std::move(info).error());
    result.server = std::move(*info);
    auto databases = list_server_databases(*session);
    // A failed listing does not fail the test, since login and server query already worked; a
    // count of 0 can therefore also mean that the list could not be read.
    result.database_count = databases ? databases->size() : 0;
    disconnect_mysql(*session);
  }
  // Measured after the block above has ended, so releasing the session and the endpoint counts as
  // well.
  result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  if (profile_id) {
    (void)record_test_result(connections.database(), *profile_id, true, result.server.version);
  }
  result.message = redact(fmt::format("Connected to {} as {}",
                                      server_label(result.server.flavor, result.server.version),
                                      result.server.current_user));
  return result;
}

namespace {

// Reads the setting anew for each test, so a changed timeout applies from the next test on.
std::chrono::seconds ssh_timeout(const AppState& state) {
  return effective_ssh_timeout(
      state.settings->read([](const AppSettings& settings) { return settings.ssh_timeout_secs; }));
}

}  // namespace

// Reads the input, resolves it and hands the test profile to run.
template <class Run>
Reply run_test(CommandContext& context, Run run) {
  CommandArgs args(context);
  auto input = args.required<TestConnectionInput>("input", test_connection_input_from_json);
  // Decoding problems are gathered in args, so input must not be used before this check. It also
  // comes before the state check: malformed input is rejected even when the state is missing.
  if (!args.ok()) return args.rejection();
  if (!context.state) return state_missing(context);
  AppState& state = *context.state;
  auto test = resolve_test_profile(*state.db, *state.credentials, input);
  if (!test) return Reply::failure(test.error());
  return run(state, input, *test);
}

Reply test_mysql_connection_command(CommandContext& context) {
  return run_test(
      context, [](AppState& state, const TestConnectionInput& input, const TestProfile& test) {
        return reply_from(
            test_mysql_connection(*state.connections, test, input.profile_id, ssh_timeout(state)),
            mysql_test_result_to_json);
      });
}

// The input parameter is left unnamed because the SSH test works from the resolved profile alone
// and records no outcome under the profile id.
Reply test_ssh_connection_command(CommandContext& context) {
  return run_test(context,
                  [](AppState& state, const TestConnectionInput&, const TestProfile& test) {
                    return reply_from(test_ssh_connection(*state.ssh, test, ssh_timeout(state)),
                                      ssh_test_result_to_json);
                  });
}

}  // namespace tarnwell
