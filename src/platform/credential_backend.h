// The OS credential store on Linux: the Secret Service over the session bus (libsecret).
// Items are named by the attributes service and account; the secret is UTF-8 text. Each item
// also carries the attribute store, the id of the data folder that wrote it: several data
// folders share one keyring, and each may only sweep away its own items. Items written before
// the attribute existed have none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwell::platform {

// The step of a round trip that failed: reaching the service, or the item operation itself.
enum class CredentialStep { open, read, write, remove };

struct CredentialFailure {
  CredentialStep step;
  std::string description;
};

// What the store reports by name, for app_info and the diagnostics.
inline constexpr std::string_view kCredentialBackendName = "Secret Service";

// Connects to the session bus and opens a session with the Secret Service; the failure's
// description when that is impossible.
std::optional<std::string> probe_credential_backend();

// The item of this store, else one without a store; an item of another store is not read. No
// item gives an empty optional, distinct from a failure.
std::variant<std::optional<std::string>, CredentialFailure> read_credential(
    std::string_view service, std::string_view account, std::string_view store);
// Creates the item, or replaces the secret of an existing one; an item of the account without
// a store is then deleted, so its older secret is not left behind.
std::optional<CredentialFailure> write_credential(std::string_view service,
                                                  std::string_view account, std::string_view store,
                                                  std::string_view secret);
// The account of every item under the service that carries this store, locked items included.
std::variant<std::vector<std::string>, CredentialFailure> list_credential_accounts(
    std::string_view service, std::string_view store);
// Every item of the account, whatever its store; a missing item counts as success.
std::optional<CredentialFailure> delete_credential(std::string_view service,
                                                   std::string_view account);

}  // namespace tarnwell::platform
