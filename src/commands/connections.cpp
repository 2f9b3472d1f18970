#include "commands/connections.h"

#include "commands/app_state.h"
#include "storage/profiles.h"
#include "util/time.h"
#include "util/uuid.h"

#include <array>
#include <utility>

namespace tarnwell {

namespace {

struct KindUpdate {
  SecretKind kind;
  SecretUpdate update;
  bool previous;
};

nlohmann::json profile_reply(const ConnectionProfile& profile) {
  return nlohmann::json(profile_to_json(profile));
}

}  // namespace

Result<std::vector<ConnectionProfile>> list_profiles(Database& db) {
  return query_profiles(db);
}

Result<ConnectionProfile> get_profile(Database& db, std::string_view id) {
  return load_profile(db, id);
}

Result<ConnectionProfile> save_profile_record(Database& db, const CredentialStore& store,
                                              const std::optional<std::string>& id,
                                              ProfileInput input) {
  TW_TRY(ProfileInput normalized, validate_profile_input(std::move(input)));

  std::optional<ConnectionProfile> previous;
  std::string profile_id;
  if (id) {
    TW_TRY(auto loaded, load_profile(db, *id));
    previous = std::move(loaded);
    profile_id = *id;
  } else {
    profile_id = new_uuid_v4();
  }
  const bool is_new = !previous;

  // A profile that stops using SSH loses its stored SSH secrets.
  const bool uses_ssh = normalized.ssh.has_value();
  const std::array<KindUpdate, 3> updates = {
      KindUpdate{SecretKind::mysql_password, normalized.mysql_password,
                 previous && previous->has_mysql_password},
      KindUpdate{SecretKind::ssh_password,
                 uses_ssh ? normalized.ssh_password : SecretUpdate::clear(),
                 previous && previous->has_ssh_password},
      KindUpdate{SecretKind::ssh_key_passphrase,
                 uses_ssh ? normalized.ssh_passphrase : SecretUpdate::clear(),
                 previous && previous->has_ssh_passphrase},
  };

  std::array<bool, 3> flags{};
  bool wrote_secret = false;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const auto& [kind, update, previous_flag] = updates[i];
    auto flag = apply_secret_update(store, profile_id, kind, update, previous_flag);
    if (!flag) {
      // No keyring item may outlive a save under an id that no row ever gets.
      if (is_new && wrote_secret) (void)delete_profile_secrets(store, profile_id);
      return std::move(flag).error();
    }
    flags[i] = *flag;
    wrote_secret = wrote_secret || *flag;
  }

  auto stored = upsert_profile(db, profile_id, normalized,
                               SecretFlags{flags[0], flags[1], flags[2]}, now_timestamp());
  if (!stored) {
    if (is_new) (void)delete_profile_secrets(store, profile_id);
    return std::move(stored).error();
  }
  return load_profile(db, profile_id);
}

Result<ConnectionProfile> duplicate_profile(Database& db, const CredentialStore& store,
                                            std::string_view id) {
  TW_TRY(auto profile, load_profile(db, id));
  TW_TRY(auto secrets, load_profile_secrets(store, profile.id, profile.has_mysql_password,
                                            profile.has_ssh_password, profile.has_ssh_passphrase));
  auto copied = [](std::optional<std::string>& secret) {
    return secret ? SecretUpdate::set(std::move(*secret)) : SecretUpdate::clear();
  };
  ProfileInput input;
  static_cast<ProfileFields&>(input) = profile;
  input.name = profile.name + " (copy)";
  input.mysql_password = copied(secrets.mysql_password);
  input.ssh_password = copied(secrets.ssh_password);
  input.ssh_passphrase = copied(secrets.ssh_key_passphrase);
  return save_profile_record(db, store, std::nullopt, std::move(input));
}

Status delete_profile(Database& db, const CredentialStore& store, std::string_view id) {
  TW_TRY(auto profile, load_profile(db, id));
  TW_CHECK(delete_profile_secrets(store, profile.id));
  TW_TRY(auto deleted, delete_profile_row(db, profile.id));
  if (deleted == 0) return app_error_from_str(ErrorKind::not_found, "Connection profile not found");
  return ok_status();
}

nlohmann::ordered_json profiles_to_json(const std::vector<ConnectionProfile>& profiles) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& profile : profiles) array.push_back(profile_to_json(profile));
  return array;
}

Reply list_profiles_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  return reply_from(list_profiles(*context.state->db), [](const auto& profiles) {
    return nlohmann::json(profiles_to_json(profiles));
  });
}

Reply get_profile_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  CommandArgs args(context);
  auto id = args.required<std::string>("id", decode_string);
  if (!args.ok()) return args.rejection();
  return reply_from(get_profile(*context.state->db, id), profile_reply);
}

Reply save_profile_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  CommandArgs args(context);
  auto id = args.optional<std::string>("id", decode_string);
  auto input = args.required<ProfileInput>("input", profile_input_from_json);
  if (!args.ok()) return args.rejection();
  const AppState& state = *context.state;
  return reply_from(save_profile_record(*state.db, *state.credentials, id, std::move(input)),
                    profile_reply);
}

Reply delete_profile_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  CommandArgs args(context);
  auto id = args.required<std::string>("id", decode_string);
  if (!args.ok()) return args.rejection();
  auto deleted = delete_profile(*context.state->db, *context.state->credentials, id);
  if (!deleted) return Reply::failure(deleted.error());
  return Reply::success(nullptr);
}

Reply duplicate_profile_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  CommandArgs args(context);
  auto id = args.required<std::string>("id", decode_string);
  if (!args.ok()) return args.rejection();
  return reply_from(duplicate_profile(*context.state->db, *context.state->credentials, id),
                    profile_reply);
}

}  // namespace tarnwell
