// Profile secrets live only in the OS credential store; a profile row records which exist.
// Every secret read or written here is registered with the redactor.
#pragma once

#include "error.h"
#include "models/profile.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // No item gives an empty optional.
  virtual Result<std::optional<std::string>> get(std::string_view account) const = 0;
  virtual Status set(std::string_view account, std::string_view secret) const = 0;
  // A missing item counts as success.
  virtual Status remove(std::string_view account) const = 0;
  // The accounts of all the application's items.
  virtual Result<std::vector<std::string>> accounts() const = 0;
  virtual std::string_view backend_name() const = 0;
};

// The Secret Service, items under the application's bundle identifier, each marked with the id
// of the data folder whose store writes it (credential_store_id): the accounts it answers are
// only those of its own items.
class KeychainStore final : public CredentialStore {
 public:
  explicit KeychainStore(std::string store_id) : store_id_(std::move(store_id)) {}
  Result<std::optional<std::string>> get(std::string_view account) const override;
  Status set(std::string_view account, std::string_view secret) const override;
  Status remove(std::string_view account) const override;
  Result<std::vector<std::string>> accounts() const override;
  std::string_view backend_name() const override;

 private:
  std::string store_id_;
};

// Kept for the whole process when the start-up probe failed: every operation fails with the
// probe's message. Secrets are never kept anywhere else instead.
class UnavailableStore final : public CredentialStore {
 public:
  explicit UnavailableStore(std::string message) : message_(std::move(message)) {}
  Result<std::optional<std::string>> get(std::string_view account) const override;
  Status set(std::string_view account, std::string_view secret) const override;
  Status remove(std::string_view account) const override;
  Result<std::vector<std::string>> accounts() const override;
  std::string_view backend_name() const override;

 private:
  AppError failure() const;
  std::string message_;
};

// "Could not {verb} the secure credential store: {failure}. Secrets are never stored ...".
AppError credential_store_error(std::string_view verb, std::string_view failure);

struct CredentialStoreProbe {
  // Set when the store is unavailable: "The OS credential store is unavailable: {}".
  std::optional<AppError> failure;
};

// Runs the probe once per process and remembers the outcome; a failure is logged once at
// error level as "credential store unavailable: {}".
const CredentialStoreProbe& probe_credential_store();

// The store of one data folder: a KeychainStore under store_id, or after a failed probe an
// UnavailableStore with the probe's message.
std::shared_ptr<CredentialStore> open_credential_store(std::string store_id);

enum class SecretKind { mysql_password, ssh_password, ssh_key_passphrase };

// "mysql-password", "ssh-password", "ssh-key-passphrase".
std::string_view secret_kind_text(SecretKind kind);
// "profile:{id}:{kind}".
std::string secret_account(std::string_view profile_id, SecretKind kind);

struct ProfileSecrets {
  std::optional<std::string> mysql_password;
  std::optional<std::string> ssh_password;
  std::optional<std::string> ssh_key_passphrase;
};

// Asks the store only when the stored flag is set.
Result<std::optional<std::string>> read_profile_secret(const CredentialStore& store,
                                                       std::string_view profile_id, bool stored,
                                                       SecretKind kind);
// The three kinds in order; the first failure stops.
Result<ProfileSecrets> load_profile_secrets(const CredentialStore& store,
                                            std::string_view profile_id, bool has_mysql_password,
                                            bool has_ssh_password, bool has_ssh_passphrase);
// Applies one update and answers the kind's new stored flag ("keep" answers previous). A
// clear (or an empty set) of a kind not held (previous false) makes no store call.
Result<bool> apply_secret_update(const CredentialStore& store, std::string_view profile_id,
                                 SecretKind kind, const SecretUpdate& update, bool previous);
// The profile id of an account of the form "profile:{id}:{kind}"; none for any other account.
std::optional<std::string> secret_account_profile(std::string_view account);
// Deletes the three kinds in order; the first failure stops (earlier deletions stay).
Status delete_profile_secrets(const CredentialStore& store, std::string_view profile_id);

}  // namespace tarnwell
