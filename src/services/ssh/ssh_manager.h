// The SSH host-key manager: which host keys are trusted (the app's table, then the user's
// known_hosts file), the keys servers recently presented that are not trusted yet, and the
// trust, list and remove operations on the table.
#pragma once

#include "error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

class Database;

struct PresentedHostKey {
  std::string host;  // as configured, not lower-cased
  std::uint16_t port = 22;
  std::string algorithm;
  std::string fingerprint;  // "SHA256:" and the unpadded Base64 of the blob's digest
  std::string public_key;   // "type base64", empty when the key could not be encoded

  bool operator==(const PresentedHostKey&) const = default;
};

// {host, port, algorithm, fingerprint, publicKey}: the data of the two host-key errors.
nlohmann::ordered_json presented_host_key_value(const PresentedHostKey& key);

// A PresentedHostKey built from a public-key blob as the server sent it.
PresentedHostKey presented_key_from_blob(std::string_view host, std::uint16_t port,
                                         std::string_view blob);

struct TrustedHostKey {
  std::string host;
  std::uint16_t port = 22;
  std::string algorithm;
  std::string public_key;  // read from the row, never sent
  std::string fingerprint;
  std::string added_at;
};

// {host, port, algorithm, fingerprint, addedAt}.
nlohmann::ordered_json trusted_host_key_to_json(const TrustedHostKey& key);

struct TrustedKeyRow {
  std::string algorithm;
  std::string public_key;
  std::string fingerprint;
};

struct HostKeyVerdict {
  enum class Form { trusted, unknown, mismatch, revoked };
  Form form = Form::unknown;
  std::string source;  // trusted: "app" or "known_hosts"
  PresentedHostKey key;
  // mismatch and revoked: where the other (or the revoking) record is.
  std::string recorded_in;
};

class SshManager {
 public:
  SshManager(std::shared_ptr<Database> db, std::optional<std::filesystem::path> known_hosts);

  const std::optional<std::filesystem::path>& known_hosts_path() const { return known_hosts_; }
  Database& database() const { return *db_; }

  // Files the key under its lower-cased host and port, replacing what was there.
  void remember_presented(const PresentedHostKey& key);
  // Takes the entry out when its fingerprint equals fingerprint byte for byte.
  std::optional<PresentedHostKey> take_presented(std::string_view host, std::uint16_t port,
                                                 std::string_view fingerprint);
  std::optional<PresentedHostKey> presented(std::string_view host, std::uint16_t port) const;

 private:
  std::shared_ptr<Database> db_;
  std::optional<std::filesystem::path> known_hosts_;
  mutable std::mutex presented_mutex_;
  std::map<std::string, PresentedHostKey, std::less<>> presented_;
};

// The home folder: HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_folder();
// A manager whose known_hosts path is the home folder's .ssh/known_hosts.
std::shared_ptr<SshManager> new_ssh_manager(std::shared_ptr<Database> db);

// Unicode lower case, as the table and the presented-key map store hosts.
std::string lower_host(std::string_view host);

Result<std::vector<TrustedKeyRow>> query_trusted_keys(Database& db, std::string_view host,
                                                      std::uint16_t port);

// The verdict on a host key the server presented (its public-key blob).
HostKeyVerdict check_host_key(const SshManager& manager, std::string_view host, std::uint16_t port,
                              std::string_view blob);

// Moves a recently presented key into the table; answers the key as presented.
Result<PresentedHostKey> trust_host_key(SshManager& manager, std::string_view host,
                                        std::uint16_t port, std::string_view fingerprint);
Result<std::vector<TrustedHostKey>> list_trusted_host_keys(Database& db);
Status remove_trusted_host_key(Database& db, std::string_view host, std::uint16_t port,
                               std::string_view fingerprint);

}  // namespace tarnwell
