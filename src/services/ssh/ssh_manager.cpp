/*
 * Decides whether a server's host key is accepted, and keeps the keys the user has chosen to
 * trust. check_host_key compares the presented key with two records, the ssh_known_hosts table and
 * the user's known_hosts file, and returns a verdict. To trust a key, it must first be stored by
 * remember_presented; trust_host_key then takes it out by its fingerprint and inserts it into the
 * table. The map of presented keys is guarded by its own mutex, while table access goes through
 * the database lock. Host names are lowered by lower_host before they serve as keys in either
 * place.
 */
#include "services/ssh/ssh_manager.h"

#include "platform/user_folders.h"

#include "services/ssh/known_hosts.h"
#include "storage/sqlite.h"
#include "util/log.h"
#include "util/time.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::services::ssh_manager";

// "DB1" on port 22 gives "db1:22". The port comes last, so an IPv6 host with colons of its own
// stays unambiguous.
std::string presented_map_key(std::string_view host, std::uint16_t port) {
  return fmt::format("{}:{}", lower_host(host), port);
}

// Gives the form OpenSSH prints: the 32-byte digest encodes to 44 Base64 characters, and dropping
// the one "=" leaves 43 after the prefix. Fingerprints are compared as text, so this form must
// stay stable.
std::string sha256_fingerprint(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  std::string encoded =
      base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

HostKeyVerdict trusted(std::string source) {
  HostKeyVerdict verdict;
  verdict.form = HostKeyVerdict::Form::trusted;
  verdict.source = std::move(source);
  return verdict;
}

// recorded_in names the record that speaks against the key; it is empty for an unknown key, which
// no record contradicts.
HostKeyVerdict refused(HostKeyVerdict::Form form, PresentedHostKey key, std::string recorded_in) {
  HostKeyVerdict verdict;
  verdict.form = form;
  verdict.key = std::move(key);
  verdict.recorded_in = std::move(recorded_in);
  return verdict;
}

}  // namespace

nlohmann::ordered_json presented_host_key_value(const PresentedHostKey& key) {
  return nlohmann::ordered_json{{"host", key.host},
                                {"port", key.port},
                                {"algorithm", key.algorithm},
                                {"fingerprint", key.fingerprint},
                                {"publicKey", key.public_key}};
}

// A malformed blob still gets a fingerprint, but its algorithm and public_key stay empty.
// Otherwise public_key is the type, a space and the Base64 blob, as in known_hosts lines.
PresentedHostKey presented_key_from_blob(std::string_view host, std::uint16_t port,
                                         std::string_view blob) {
  PresentedHostKey key;
  key.host = std::string(host);
  key.port = port;
  key.algorithm = key_blob_type(blob);
  key.fingerprint = sha256_fingerprint(blob);
  if (!key.algorithm.empty()) key.public_key = key.algorithm + " " + base64_encode(blob);
  return key;
}

nlohmann::ordered_json trusted_host_key_to_json(const TrustedHostKey& key) {
  return nlohmann::ordered_json{{"host", key.host},
                                {"port", key.port},
                                {"algorithm", key.algorithm},
                                {"fingerprint", key.fingerprint},
                                {"addedAt", key.added_at}};
}

SshManager::SshManager(std::shared_ptr<Database> db,
                       std::optional<std::filesystem::path> known_hosts)
    : db_(std::move(db)), known_hosts_(std::move(known_hosts)) {}

// One key is kept per host and port, so a later one replaces the earlier.
void SshManager::remember_presented(const PresentedHostKey& key) {
  std::string map_key = presented_map_key(key.host, key.port);
  std::lock_guard lock(presented_mutex_);
  presented_.insert_or_assign(std::move(map_key), key);
}

// Succeeds once per remembered key: a match removes the entry. With a different fingerprint the
// entry stays, so a key that was replaced since the user saw it cannot be taken by its old
// fingerprint.
std::optional<PresentedHostKey> SshManager::take_presented(std::string_view host,
                                                           std::uint16_t port,
                                                           std::string_view fingerprint) {
  const std::string map_key = presented_map_key(host, port);
  std::lock_guard lock(presented_mutex_);
  auto found = presented_.find(map_key);
  if (found == presented_.end() || found->second.fingerprint != fingerprint) return std::nullopt;
  PresentedHostKey key = std::move(found->second);
  presented_.erase(found);
  return key;
}

// Returns a copy, since a reference into the map could change or vanish once the lock is released.
std::optional<PresentedHostKey> SshManager::presented(std::string_view host,
                                                      std::uint16_t port) const {
  const std::string map_key = presented_map_key(host, port);
  std::lock_guard lock(presented_mutex_);
  auto found = presented_.find(map_key);
  if (found == presented_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = home_dir()) return std::filesystem::path(*home);
  return std::nullopt;
}

// Without a home folder the path stays empty, and check_host_key goes by the table alone.
std::shared_ptr<SshManager> new_ssh_manager(std::shared_ptr<Database> db) {
  std::optional<std::filesystem::path> known_hosts;
  if (auto home = home_folder()) known_hosts = *home / ".ssh" / "known_hosts";
  return std::make_shared<SshManager>(std::move(db), std::move(known_hosts));
}

// The root locale keeps the result the same on every system; under Turkish rules "I" would become
// a dotless i and miss rows stored elsewhere. Inserts, lookups and deletes on the table all pass
// through here, so a change would orphan rows already stored.
std::string lower_host(std::string_view host) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(host.data(), static_cast<int32_t>(host.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

// May return several rows for one host, of different key types; the caller picks out the type it
// needs. The database stays locked until the rows have been copied out.
Result<std::vector<TrustedKeyRow>> query_trusted_keys(Database& db, std::string_view host,
                                                      std::uint16_t port) {
  auto connection = db.lock();
  TW_TRY(auto statement,
         prepare(connection,
                 "SELECT algorithm, public_key, fingerprint FROM ssh_known_hosts WHERE host = ?1 "
                 "AND port = ?2"));
  TW_CHECK(statement.bind(1, lower_host(host)));
  TW_CHECK(statement.bind(2, std::int64_t{port}));
  std::vector<TrustedKeyRow> rows;
  while (true) {
    TW_TRY(const bool row, statement.step());
    if (!row) break;
    TW_TRY(auto algorithm, statement.text("algorithm"));
    TW_TRY(auto public_key, statement.text("public_key"));
    TW_TRY(auto fingerprint, statement.text("fingerprint"));
    rows.push_back({std::move(algorithm), std::move(public_key), std::move(fingerprint)});
  }
  return rows;
}

// A row in the table with another fingerprint refuses at once. A matching row is only noted,
// because known_hosts may still object: a key trusted in the app but marked @revoked in the file
// is refused as revoked.
HostKeyVerdict check_host_key(const SshManager& manager, std::string_view host, std::uint16_t port,
                              std::string_view blob) {
  PresentedHostKey key = presented_key_from_blob(host, port, blob);

  auto rows = query_trusted_keys(manager.database(), host, port);
  // A failed query counts as a mismatch, not as unknown, so an error is not mistaken for a host
  // seen for the first time.
  if (!rows) {
    log::error(kTarget, fmt::format("host key verification failed: {}", rows.error().message));
    key.public_key.clear();
    return refused(HostKeyVerdict::Form::mismatch, std::move(key), "verification error");
  }
  bool app_trusts = false;
  for (const TrustedKeyRow& row : *rows) {
    // A record of another type says nothing about this key: with only an ssh-ed25519 row, a
    // presented ssh-rsa key ends as unknown unless known_hosts lists it, not as a mismatch.
    if (row.algorithm != key.algorithm) continue;
    if (row.fingerprint != key.fingerprint) {
      return refused(HostKeyVerdict::Form::mismatch, std::move(key), "keys trusted in Tarnwell");
    }
    app_trusts = true;
  }

  const auto& path = manager.known_hosts_path();
  // The error_code overload is used so that a failing lookup does not throw.
  std::error_code exists_error;
  if (path && std::filesystem::exists(*path, exists_error)) {
    auto listed = check_known_hosts(*path, host, port, blob);
    if (!listed) {
      log::warn(kTarget, fmt::format("could not read known_hosts: {}", listed.error().message));
    } else {
      if (!listed->unreadable_lines.empty()) {
        log::warn(kTarget,
                  fmt::format("could not read known_hosts: {} line {} cannot be parsed and was "
                              "skipped",
                              path->string(), fmt::join(listed->unreadable_lines, ", ")));
      }
      const std::string where = fmt::format("{} (line {})", path->string(), listed->line);
      switch (listed->kind) {
        case KnownHostsMatch::Kind::revoked:
          return refused(HostKeyVerdict::Form::revoked, std::move(key), where);
        case KnownHostsMatch::Kind::other:
          return refused(HostKeyVerdict::Form::mismatch, std::move(key), where);
        case KnownHostsMatch::Kind::holds:
          return trusted("known_hosts");
        case KnownHostsMatch::Kind::none:
          break;
      }
    }
  }
  // Reached when known_hosts gave no verdict, so a match in the table now decides.
  if (app_trusts) return trusted("app");
  return refused(HostKeyVerdict::Form::unknown, std::move(key), {});
}

// Only a key the server has presented can be trusted, and the stored values come from that key,
// not from the caller. It is taken before the insert, so after a database error it has to be
// presented again.
Result<PresentedHostKey> trust_host_key(SshManager& manager, std::string_view host,
                                        std::uint16_t port, std::string_view fingerprint) {
  auto key = manager.take_presented(host, port, fingerprint);
  if (!key) {
    return app_error_from_str(ErrorKind::validation,
                              "This host key was not presented by the server in a recent "
                              "connection attempt. Connect again and review the fingerprint.");
  }
  auto connection = manager.database().lock();
  TW_TRY(auto statement,
         prepare(connection,
                 "INSERT INTO ssh_known_hosts (host, port, algorithm, public_key, fingerprint, "
                 "added_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  TW_CHECK(statement.bind(1, lower_host(key->host)));
  TW_CHECK(statement.bind(2, std::int64_t{key->port}));
  TW_CHECK(statement.bind(3, key->algorithm));
  TW_CHECK(statement.bind(4, key->public_key));
  TW_CHECK(statement.bind(5, key->fingerprint));
  TW_CHECK(statement.bind(6, now_timestamp()));
  auto inserted = statement.execute();
  if (!inserted) {
    // The low byte of an extended code is the primary one: SQLITE_CONSTRAINT_UNIQUE, 2067, masks
    // to 19, SQLITE_CONSTRAINT. As this is a plain INSERT, the conflicting row is left as it was.
    if ((sqlite3_extended_errcode(connection.handle()) & 0xff) == SQLITE_CONSTRAINT) {
      return app_error_from_str(ErrorKind::ssh_host_key_mismatch,
                                "A different host key of this type is already trusted for this "
                                "host. Remove it first if the key was legitimately rotated.");
    }
    return std::move(inserted).error();
  }
  return std::move(*key);
}

// One unreadable column fails the whole call; no partial list is returned.
Result<std::vector<TrustedHostKey>> list_trusted_host_keys(Database& db) {
  auto connection = db.lock();
  TW_TRY(auto statement, prepare(connection,
                                 "SELECT host, port, algorithm, public_key, fingerprint, added_at "
                                 "FROM ssh_known_hosts ORDER BY host, port"));
  std::vector<TrustedHostKey> keys;
  while (true) {
    TW_TRY(const bool row, statement.step());
    if (!row) break;
    TrustedHostKey key;
    TW_TRY(key.host, statement.text("host"));
    TW_TRY(key.port, statement.port("port"));
    TW_TRY(key.algorithm, statement.text("algorithm"));
    TW_TRY(key.public_key, statement.text("public_key"));
    TW_TRY(key.fingerprint, statement.text("fingerprint"));
    TW_TRY(key.added_at, statement.text("added_at"));
    keys.push_back(std::move(key));
  }
  return keys;
}

// The fingerprint is part of the condition, so the host's other keys stay. Deleting a key that is
// not stored also returns success, as the number of rows is not checked.
Status remove_trusted_host_key(Database& db, std::string_view host, std::uint16_t port,
                               std::string_view fingerprint) {
  if (fingerprint.empty()) {
    return app_error_from_str(ErrorKind::validation, "Fingerprint is required");
  }
  auto connection = db.lock();
  TW_TRY(auto statement,
         prepare(connection,
                 "DELETE FROM ssh_known_hosts WHERE host = ?1 AND port = ?2 AND fingerprint = ?3"));
  TW_CHECK(statement.bind(1, lower_host(host)));
  TW_CHECK(statement.bind(2, std::int64_t{port}));
  TW_CHECK(statement.bind(3, fingerprint));
  TW_CHECK(statement.execute());
  return ok_status();
}

}  // namespace tarnwell
