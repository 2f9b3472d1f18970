/*
 * Keeps profile secrets in the OS credential store and builds the account names they are filed
 * under. The first probe's outcome is remembered for the process and decides whether
 * open_credential_store hands out a working store or one that answers storage requests with the
 * probe's error. The profile functions accept either through the CredentialStore interface, turn a
 * profile id and a kind into an account, and use the caller's stored flags to avoid needless
 * calls. Secrets are registered with the redactor as they pass through.
 */
#include "services/credential_store.h"

#include "platform/credential_backend.h"
#include "util/log.h"
#include "util/redact.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

namespace tarnwell {

namespace {

// The probe's outcome is a line of the start-up, filtered with it.
constexpr std::string_view kStartUpTarget = "tarnwell_lib";
// The application's bundle identifier names every item.
constexpr std::string_view kService = "com.brenmoor.tarnwell";

// Both the deletion of a profile's secrets and the parsing of account names walk this list. A kind
// added to the enum but not here would be left behind on deletion and not recognised in an
// account.
constexpr std::array<SecretKind, 3> kKinds = {SecretKind::mysql_password, SecretKind::ssh_password,
                                              SecretKind::ssh_key_passphrase};

// The words must fit the sentence in credential_store_error: the read step gives "Could not read
// from the secure credential store".
std::string_view verb_of(platform::CredentialStep step) {
  switch (step) {
    case platform::CredentialStep::open:
      return "open";
    case platform::CredentialStep::read:
      return "read from";
    case platform::CredentialStep::write:
      return "write to";
    case platform::CredentialStep::remove:
      return "delete from";
  }
  // Reached only by a value outside the enumerators; the function still has to return some text.
  return "open";
}

// Serves the calls that answer no data: an empty optional means success. The reads carry their
// failure in a variant and unpack it themselves.
Status from_failure(const std::optional<platform::CredentialFailure>& failure) {
  if (!failure) return ok_status();
  return credential_store_error(verb_of(failure->step), failure->description);
}

CredentialStoreProbe run_probe() {
  // A returned text means failure, an empty optional a usable backend.
  if (auto failure = platform::probe_credential_backend()) {
    AppError error = app_error_from_string(ErrorKind::credential_store,
                                           "The OS credential store is unavailable: " + *failure);
    log::error(kStartUpTarget, "credential store unavailable: " + error.message);
    return {error};
  }
  return {std::nullopt};
}

}  // namespace

AppError credential_store_error(std::string_view verb, std::string_view failure) {
  return app_error_from_string(
      ErrorKind::credential_store,
      fmt::format("Could not {} the secure credential store: {}. Secrets are never stored in "
                  "plaintext; make sure your OS keychain / Secret Service is available and "
                  "unlocked.",
                  verb, failure));
}

// Three outcomes stay apart: a backend failure becomes an error, while a missing item is a success
// holding an empty optional.
Result<std::optional<std::string>> KeychainStore::get(std::string_view account) const {
  auto outcome = platform::read_credential(kService, account, store_id_);
  if (auto* failure = std::get_if<platform::CredentialFailure>(&outcome)) {
    return credential_store_error(verb_of(failure->step), failure->description);
  }
  return std::get<std::optional<std::string>>(std::move(outcome));
}

Status KeychainStore::set(std::string_view account, std::string_view secret) const {
  return from_failure(platform::write_credential(kService, account, store_id_, secret));
}

// The item is named by service and account alone; store_id_ is not passed here, unlike in the
// other calls.
Status KeychainStore::remove(std::string_view account) const {
  return from_failure(platform::delete_credential(kService, account));
}

Result<std::vector<std::string>> KeychainStore::accounts() const {
  auto outcome = platform::list_credential_accounts(kService, store_id_);
  if (auto* failure = std::get_if<platform::CredentialFailure>(&outcome)) {
    return credential_store_error(verb_of(failure->step), failure->description);
  }
  return std::get<std::vector<std::string>>(std::move(outcome));
}

std::string_view KeychainStore::backend_name() const {
  return platform::kCredentialBackendName;
}

// Builds a fresh error from the stored probe message for each refused operation.
AppError UnavailableStore::failure() const {
  return app_error_from_str(ErrorKind::credential_store, message_);
}

Result<std::optional<std::string>> UnavailableStore::get(std::string_view) const {
  return failure();
}

Status UnavailableStore::set(std::string_view, std::string_view) const {
  return failure();
}

Status UnavailableStore::remove(std::string_view) const {
  return failure();
}

Result<std::vector<std::string>> UnavailableStore::accounts() const {
  return failure();
}

std::string_view UnavailableStore::backend_name() const {
  return "unavailable";
}

const CredentialStoreProbe& probe_credential_store() {
  // Initialisation of a local static is thread-safe, so concurrent first callers wait for one
  // probe, and the returned reference stays valid for later use.
  static const CredentialStoreProbe probe = run_probe();
  return probe;
}

std::shared_ptr<CredentialStore> open_credential_store(std::string store_id) {
  const auto& probe = probe_credential_store();
  // The remembered outcome is not tested again, so a backend that becomes available later is not
  // picked up until the process restarts.
  if (probe.failure) return std::make_shared<UnavailableStore>(probe.failure->message);
  return std::make_shared<KeychainStore>(std::move(store_id));
}

// These texts are part of the stored account names: changing one would cut existing items off from
// their profiles.
std::string_view secret_kind_text(SecretKind kind) {
  switch (kind) {
    case SecretKind::mysql_password:
      return "mysql-password";
    case SecretKind::ssh_password:
      return "ssh-password";
    case SecretKind::ssh_key_passphrase:
      return "ssh-key-passphrase";
  }
  return "mysql-password";
}

std::string secret_account(std::string_view profile_id, SecretKind kind) {
  return fmt::format("profile:{}:{}", profile_id, secret_kind_text(kind));
}

// Undoes secret_account. For "profile:a:b:ssh-password" the prefix goes, the last colon is at
// index 3 of the rest, and the answer is "a:b".
std::optional<std::string> secret_account_profile(std::string_view account) {
  constexpr std::string_view prefix = "profile:";
  if (!account.starts_with(prefix)) return std::nullopt;
  account.remove_prefix(prefix.size());
  // Searching from the end lets an id contain colons, since no kind text has one. A colon at index
  // 0 means an empty id, which is refused.
  const std::size_t colon = account.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (SecretKind kind : kKinds) {
    if (account.substr(colon + 1) == secret_kind_text(kind)) {
      return std::string(account.substr(0, colon));
    }
  }
  return std::nullopt;
}

Result<std::optional<std::string>> read_profile_secret(const CredentialStore& store,
                                                       std::string_view profile_id, bool stored,
                                                       SecretKind kind) {
  if (!stored) return std::optional<std::string>();
  TW_TRY(auto secret, store.get(secret_account(profile_id, kind)));
  // Registered before it is handed out, so the redactor knows the value before a caller can log
  // it.
  if (secret) register_secret(*secret);
  return secret;
}

Result<ProfileSecrets> load_profile_secrets(const CredentialStore& store,
                                            std::string_view profile_id, bool has_mysql_password,
                                            bool has_ssh_password, bool has_ssh_passphrase) {
  ProfileSecrets secrets;
  TW_TRY(secrets.mysql_password,
         read_profile_secret(store, profile_id, has_mysql_password, SecretKind::mysql_password));
  TW_TRY(secrets.ssh_password,
         read_profile_secret(store, profile_id, has_ssh_password, SecretKind::ssh_password));
  TW_TRY(secrets.ssh_key_passphrase, read_profile_secret(store, profile_id, has_ssh_passphrase,
                                                         SecretKind::ssh_key_passphrase));
  return secrets;
}

Result<bool> apply_secret_update(const CredentialStore& store, std::string_view profile_id,
                                 SecretKind kind, const SecretUpdate& update, bool previous) {
  const std::string account = secret_account(profile_id, kind);
  if (update.action == SecretAction::keep) return previous;
  // Setting an empty value falls through and is handled as a clear.
  if (update.action == SecretAction::set && !update.value.empty()) {
    // The store goes first: if it refuses, the error returns before the flag can become true.
    TW_CHECK(store.set(account, update.value));
    register_secret(update.value);
    return true;
  }
  // Nothing is held, so nothing is asked: profiles without secrets work without a keyring.
  if (!previous) return false;
  TW_CHECK(store.remove(account));
  return false;
}

Status delete_profile_secrets(const CredentialStore& store, std::string_view profile_id) {
  // No stored flags are consulted, so this needs a working store even for a profile that holds no
  // secrets.
  for (SecretKind kind : kKinds) {
    TW_CHECK(store.remove(secret_account(profile_id, kind)));
  }
  return ok_status();
}

}  // namespace tarnwell
