// The profile commands: list, read, save, copy and delete connection profiles. A save writes
// the secrets to the credential store first and then the row; a new profile whose save fails
// leaves no secret behind.
#pragma once

#include "commands/command.h"
#include "error.h"
#include "models/profile.h"
#include "services/credential_store.h"
#include "storage/sqlite.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

Result<std::vector<ConnectionProfile>> list_profiles(Database& db);
Result<ConnectionProfile> get_profile(Database& db, std::string_view id);

// The save core of save_profile and duplicate_profile: validates, applies the three secret
// updates (SSH secrets are cleared for profiles without SSH settings), writes the row and
// answers it as stored. Without an id the profile is new and gets a fresh UUID; with one, the
// row must exist (not_found otherwise) and is only updated. Saves, copies and deletes of one id
// run one at a time.
Result<ConnectionProfile> save_profile_record(Database& db, const CredentialStore& store,
                                              const std::optional<std::string>& id,
                                              ProfileInput input);

// "{name} (copy)" under a new id, with its own copies of the stored secrets.
Result<ConnectionProfile> duplicate_profile(Database& db, const CredentialStore& store,
                                            std::string_view id);

// Deletes the secrets, then the row; a failure at the secrets leaves the row.
Status delete_profile(Database& db, const CredentialStore& store, std::string_view id);

// Start-up, before any command runs: removes the application's keyring items whose profile id
// has no row (left by a save cut short before its row was written) and logs how many. A keyring
// that cannot be used skips the sweep.
void sweep_orphaned_secrets(Database& db, const CredentialStore& store);

nlohmann::ordered_json profiles_to_json(const std::vector<ConnectionProfile>& profiles);

// The command tasks: arguments id (get, delete, duplicate) and id with input (save).
Reply list_profiles_command(CommandContext& context);
Reply get_profile_command(CommandContext& context);
Reply save_profile_command(CommandContext& context);
Reply delete_profile_command(CommandContext& context);
Reply duplicate_profile_command(CommandContext& context);

}  // namespace tarnwell
