/*
 * Manages connection profiles whose data lives in two places, a database row and up to three
 * secrets in the credential store. No transaction spans the two, so the code relies on the order
 * of its writes, on a lock per profile id and on a sweep at start-up. The commands decode their
 * arguments, call the matching function and turn its Result into a Reply. Creating, editing and
 * copying all end in save_profile_record, so validation and secret handling are the same for the
 * three.
 */
#include "commands/connections.h"

#include "commands/app_state.h"
#include "storage/profiles.h"
#include "util/format.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::commands::connections";

// One step for apply_secret_update. previous is what the row says about the secret so far, not the
// result of a look into the credential store, and it is false for a new profile.
struct KindUpdate {
  SecretKind kind;
  SecretUpdate update;
  bool previous;
};

nlohmann::ordered_json profile_reply(const ConnectionProfile& profile) {
  return profile_to_json(profile);
}

// One writer per profile id: saves, copies and deletes of one id hold its lock across the row
// and the secrets, so both always come from the same request and a second delete finds no row.
class ProfileLock {
 public:
  // Finds or creates the mutex for this id, then waits for it. The mutex is not recursive, so code
  // holding a ProfileLock must not take another for the same id.
  explicit ProfileLock(std::string id) : id_(std::move(id)) {
    {
      std::lock_guard registry(registry_mutex());
      auto& slot = registry_map()[id_];
      // Gives null both for a new entry and for one whose last owner is gone; in either case a
      // fresh mutex takes the slot.
      mutex_ = slot.lock();
      if (!mutex_) {
        mutex_ = std::make_shared<std::mutex>();
        slot = mutex_;
      }
    }
    // Waits after the registry mutex is released; otherwise a slow save of one profile would hold
    // up locks on all other ids.
    mutex_->lock();
  }
  ~ProfileLock() {
    mutex_->unlock();
    std::lock_guard registry(registry_mutex());
    // Dropped under the registry mutex, so that the expired check below is reliable. If another
    // caller waits for the same id, its shared pointer keeps the entry; if not, the entry is
    // erased and the map does not grow with the ids used.
    mutex_.reset();
    auto found = registry_map().find(id_);
    if (found != registry_map().end() && found->second.expired()) registry_map().erase(found);
  }
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

 private:
  static std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<std::string, std::weak_ptr<std::mutex>>& registry_map() {
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    return locks;
  }

  std::string id_;
  std::shared_ptr<std::mutex> mutex_;
};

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
  // Runs before the lock and before any write, so rejected input changes neither the secrets nor
  // the row.
  TW_TRY(ProfileInput normalized, validate_profile_input(std::move(input)));

  std::optional<ConnectionProfile> previous;
  std::string profile_id;
  // Declared out here so that a lock taken in the branch below lasts until the function returns.
  // It stays empty for a new profile, whose fresh id no other request knows yet.
  std::optional<ProfileLock> lock;
  if (id) {
    lock.emplace(*id);
    // Loaded under the lock, so the has_ flags used below cannot be outdated by another save of
    // the same id.
    TW_TRY(auto loaded, load_profile(db, *id));
    previous = std::move(loaded);
    profile_id = *id;
  } else {
    profile_id = new_uuid_v4();
  }
  const bool is_new = !previous;

  // A profile that stops using SSH loses its stored SSH secrets.
  const bool uses_ssh = normalized.ssh.has_value();
  // The order matters: flags is filled by index and handed to SecretFlags by position, so a
  // reordered entry would set the wrong flag on the row.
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
    // Tells the cleanup above whether there is something to remove. If a new profile's MySQL
    // password is stored and its SSH password then fails, this is true and the first secret is
    // deleted; if the very first update fails, it is still false.
    wrote_secret = wrote_secret || *flag;
  }

  const SecretFlags stored_flags{flags[0], flags[1], flags[2]};
  // Only a new profile inserts: an update never brings back a row deleted meanwhile.
  auto stored = is_new ? upsert_profile(db, profile_id, normalized, stored_flags, now_timestamp())
                       : update_profile(db, profile_id, normalized, stored_flags, now_timestamp());
  if (!stored) {
    if (is_new) (void)delete_profile_secrets(store, profile_id);
    return std::move(stored).error();
  }
  // Reads the row back instead of building the answer from the input, so the caller sees the flags
  // and times as stored. An update still holds its lock here.
  return load_profile(db, profile_id);
}

Result<ConnectionProfile> duplicate_profile(Database& db, const CredentialStore& store,
                                            std::string_view id) {
  ConnectionProfile profile;
  ProfileSecrets secrets;
  {
    // Row and secrets are read under one lock, so a save at the same moment cannot mix old
    // settings with new passwords. It can end with this block because the copy is written under
    // another id.
    ProfileLock lock{std::string(id)};
    TW_TRY(profile, load_profile(db, id));
    TW_TRY(secrets, load_profile_secrets(store, profile.id, profile.has_mysql_password,
                                         profile.has_ssh_password, profile.has_ssh_passphrase));
  }
  // A missing secret becomes clear, not keep, since a new profile has nothing to keep. The value
  // is moved out, so each secret can be converted just once.
  auto copied = [](std::optional<std::string>& secret) {
    return secret ? SecretUpdate::set(std::move(*secret)) : SecretUpdate::clear();
  };
  ProfileInput input;
  static_cast<ProfileFields&>(input) = profile;
  // Copying a copy adds the suffix again: "Staging" becomes "Staging (copy)" and then "Staging
  // (copy) (copy)". The longer name goes through validation like a typed one.
  input.name = profile.name + " (copy)";
  input.mysql_password = copied(secrets.mysql_password);
  input.ssh_password = copied(secrets.ssh_password);
  input.ssh_passphrase = copied(secrets.ssh_key_passphrase);
  return save_profile_record(db, store, std::nullopt, std::move(input));
}

Status delete_profile(Database& db, const CredentialStore& store, std::string_view id) {
  // Held until the return, so a save of this id cannot store new secrets between their removal and
  // that of the row.
  ProfileLock lock{std::string(id)};
  TW_TRY(auto profile, load_profile(db, id));
  // Only the secrets the row says are held: a profile without any deletes without a keyring.
  const std::array<KindUpdate, 3> held = {
      KindUpdate{SecretKind::mysql_password, SecretUpdate::clear(), profile.has_mysql_password},
      KindUpdate{SecretKind::ssh_password, SecretUpdate::clear(), profile.has_ssh_password},
      KindUpdate{SecretKind::ssh_key_passphrase, SecretUpdate::clear(), profile.has_ssh_passphrase},
  };
  for (const auto& [kind, update, flag] : held) {
    // Leaves the function at the first failure. The row is still there then, so the profile stays
    // visible and the delete can be tried again.
    TW_CHECK(apply_secret_update(store, profile.id, kind, update, flag));
  }
  TW_TRY(auto deleted, delete_profile_row(db, profile.id));
  // The row was found above, so a count of 0 means it was removed in between by something that
  // does not take ProfileLock.
  if (deleted == 0) return app_error_from_str(ErrorKind::not_found, "Connection profile not found");
  return ok_status();
}

// Takes no ProfileLock, which is why it must not overlap with commands: a new profile being saved
// has secrets but no row yet, and they would be removed here as orphans.
void sweep_orphaned_secrets(Database& db, const CredentialStore& store) {
  auto accounts = store.accounts();
  if (!accounts) return;
  auto profiles = query_profiles(db);
  // Must stop here: going on with an empty id set would make the secrets of existing profiles look
  // orphaned.
  if (!profiles) {
    log::warn(kTarget, fmt::format("orphaned secrets not swept: {}", profiles.error().message));
    return;
  }
  std::set<std::string> ids;
  for (const auto& profile : *profiles) ids.insert(profile.id);
  std::size_t removed = 0;
  for (const std::string& account : *accounts) {
    auto id = secret_account_profile(account);
    // Accounts that yield no profile id are left alone, as are those whose profile still exists.
    if (!id || ids.contains(*id)) continue;
    // A failed removal is neither counted nor logged; the item stays for the next sweep.
    if (store.remove(account)) ++removed;
  }
  if (removed > 0)
    log::info(kTarget,
              fmt::format("removed {}", counted(removed, "orphaned secret", "orphaned secrets")));
}

nlohmann::ordered_json profiles_to_json(const std::vector<ConnectionProfile>& profiles) {
  // Created explicitly as an array, so that no profiles gives [] and not null.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& profile : profiles) array.push_back(profile_to_json(profile));
  return array;
}

Reply list_profiles_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  return reply_from(list_profiles(*context.state->db),
                    [](const auto& profiles) { return profiles_to_json(profiles); });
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
  // Leaving out the id is what turns this command from an update into the creation of a profile.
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
  // A delete has no record left to answer with, so success carries null.
  return Reply::success(nullptr);
}

// Answers with the new copy and not the original, which is how the caller learns the new id.
Reply duplicate_profile_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  CommandArgs args(context);
  auto id = args.required<std::string>("id", decode_string);
  if (!args.ok()) return args.rejection();
  return reply_from(duplicate_profile(*context.state->db, *context.state->credentials, id),
                    profile_reply);
}

}  // namespace tarnwell
