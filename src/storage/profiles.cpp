/*
 * Translates between rows of the profiles table and the profile structs, and runs the queries that
 * list, load, write, test-mark and delete them. Both ways of saving go through write_profile,
 * which binds one fixed numbering: the id as 1, the fields as 2 to 18, the secret flags as 19 to
 * 21 and the time as 22. The two SQL texts and the binding code must therefore change together.
 * Only flags saying that a secret exists pass through here, not the secrets. On reading, unknown
 * enumeration texts fall back to a default, while a wrong column type or an out-of-range number
 * fails the row.
 */
#include "storage/profiles.h"

#include "util/time.h"
#include "util/unicode.h"

#include <algorithm>

namespace tarnwell {

namespace {

// There are 23 columns for 22 parameters because ?22 fills both created_at and updated_at. In the
// conflict branch, excluded stands for the row that could not be inserted, so no value has to be
// bound a second time. A new column has to be added to the column list, the values, the conflict
// branch and kUpdate.
constexpr std::string_view kUpsert =
    "INSERT INTO profiles (id, name, description, environment, connection_type, mysql_host, "
    "mysql_port, mysql_username, default_database, socket_path, tls_mode, tls_ca_path, "
    "connect_timeout_secs, ssh_host, ssh_port, ssh_username, ssh_auth_method, "
    "ssh_private_key_path, has_mysql_password, has_ssh_password, has_ssh_passphrase, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17, ?18, ?19, ?20, ?21, ?22, ?22) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
    "description = excluded.description, environment = excluded.environment, "
    "connection_type = excluded.connection_type, mysql_host = excluded.mysql_host, "
    "mysql_port = excluded.mysql_port, mysql_username = excluded.mysql_username, "
    "default_database = excluded.default_database, socket_path = excluded.socket_path, "
    "tls_mode = excluded.tls_mode, tls_ca_path = excluded.tls_ca_path, "
    "connect_timeout_secs = excluded.connect_timeout_secs, ssh_host = excluded.ssh_host, "
    "ssh_port = excluded.ssh_port, ssh_username = excluded.ssh_username, "
    "ssh_auth_method = excluded.ssh_auth_method, "
    "ssh_private_key_path = excluded.ssh_private_key_path, "
    "has_mysql_password = excluded.has_mysql_password, "
    "has_ssh_password = excluded.has_ssh_password, "
    "has_ssh_passphrase = excluded.has_ssh_passphrase, updated_at = excluded.updated_at, "
    "last_tested_at = NULL, last_test_ok = NULL";

// The same columns as the upsert's update, for a row that must already exist.
constexpr std::string_view kUpdate =
    "UPDATE profiles SET name = ?2, description = ?3, environment = ?4, connection_type = ?5, "
    "mysql_host = ?6, mysql_port = ?7, mysql_username = ?8, default_database = ?9, "
    "socket_path = ?10, tls_mode = ?11, tls_ca_path = ?12, connect_timeout_secs = ?13, "
    "ssh_host = ?14, ssh_port = ?15, ssh_username = ?16, ssh_auth_method = ?17, "
    "ssh_private_key_path = ?18, has_mysql_password = ?19, has_ssh_password = ?20, "
    "has_ssh_passphrase = ?21, updated_at = ?22, last_tested_at = NULL, last_test_ok = NULL "
    "WHERE id = ?1";

// An unrecognised text counts as production, so such a profile still loads.
Environment environment_from_text(std::string_view text) {
  auto value = parse_environment(text);
  return value ? *value : Environment::production;
}

// The fallback also decides the SSH block: a row with an unknown type becomes direct_tcp, and
// profile_from_row then skips its ssh_ columns.
ConnectionType connection_type_from_text(std::string_view text) {
  auto value = parse_connection_type(text);
  return value ? *value : ConnectionType::direct_tcp;
}

// The fallback is the same mode that the schema gives the column by default.
TlsMode tls_mode_from_text(std::string_view text) {
  auto value = parse_tls_mode(text);
  return value ? *value : TlsMode::preferred;
}

// A NULL column and an unknown text both end as agent.
SshAuthMethod ssh_auth_method_from_text(const std::optional<std::string>& text) {
  auto value = text ? parse_ssh_auth_method(*text) : std::nullopt;
  return value ? *value : SshAuthMethod::agent;
}

// The ssh_ columns are nullable, so NULL gets a substitute here. A value of the wrong type or a
// port outside 0 to 65535 is still an error.
Result<SshConfig> ssh_from_row(const Statement& row) {
  SshConfig ssh;
  TW_TRY(auto host, row.optional_text("ssh_host"));
  TW_TRY(auto port, row.optional_port("ssh_port"));
  TW_TRY(auto username, row.optional_text("ssh_username"));
  TW_TRY(auto method, row.optional_text("ssh_auth_method"));
  TW_TRY(ssh.private_key_path, row.optional_text("ssh_private_key_path"));
  ssh.host = host.value_or("");
  // 22 is the standard SSH port. It replaces only NULL; a stored 0 is within the accepted range
  // and stays 0.
  ssh.port = port.value_or(22);
  ssh.username = username.value_or("");
  ssh.auth_method = ssh_auth_method_from_text(method);
  return ssh;
}

// Fills parameters 2 to 18 and leaves 1 and 19 to 22 to write_profile. The numbers must match both
// kUpsert and kUpdate.
Status bind_fields(Statement& statement, const ProfileFields& fields) {
  TW_CHECK(statement.bind(2, fields.name));
  TW_CHECK(statement.bind(3, fields.description));
  TW_CHECK(statement.bind(4, environment_text(fields.environment)));
  TW_CHECK(statement.bind(5, connection_type_text(fields.connection_type)));
  TW_CHECK(statement.bind(6, fields.mysql_host));
  TW_CHECK(statement.bind(7, std::int64_t{fields.mysql_port}));
  TW_CHECK(statement.bind(8, fields.mysql_username));
  TW_CHECK(statement.bind_optional(9, fields.default_database));
  TW_CHECK(statement.bind_optional(10, fields.socket_path));
  TW_CHECK(statement.bind(11, tls_mode_text(fields.tls_mode)));
  TW_CHECK(statement.bind_optional(12, fields.tls_ca_path));
  TW_CHECK(statement.bind(13, std::int64_t{fields.connect_timeout_secs}));
  // Writing depends on whether the SSH block is present, reading on the connection type. A block
  // saved with another type is stored but not returned by profile_from_row.
  if (fields.ssh) {
    TW_CHECK(statement.bind(14, fields.ssh->host));
    TW_CHECK(statement.bind(15, std::int64_t{fields.ssh->port}));
    TW_CHECK(statement.bind(16, fields.ssh->username));
    TW_CHECK(statement.bind(17, ssh_auth_method_text(fields.ssh->auth_method)));
    TW_CHECK(statement.bind_optional(18, fields.ssh->private_key_path));
  } else {
    // Covers the five ssh_ columns. Saving a profile without the block overwrites SSH settings
    // stored earlier with NULL.
    for (int index = 14; index <= 18; ++index) TW_CHECK(statement.bind_null(index));
  }
  return ok_status();
}

}  // namespace

Result<ConnectionProfile> profile_from_row(const Statement& row) {
  ConnectionProfile p;
  TW_TRY(p.id, row.text("id"));
  TW_TRY(p.name, row.text("name"));
  TW_TRY(p.description, row.text("description"));
  TW_TRY(auto environment, row.text("environment"));
  p.environment = environment_from_text(environment);
  TW_TRY(auto connection_type, row.text("connection_type"));
  p.connection_type = connection_type_from_text(connection_type);
  TW_TRY(p.mysql_host, row.text("mysql_host"));
  TW_TRY(p.mysql_port, row.port("mysql_port"));
  TW_TRY(p.mysql_username, row.text("mysql_username"));
  TW_TRY(p.default_database, row.optional_text("default_database"));
  TW_TRY(p.socket_path, row.optional_text("socket_path"));
  TW_TRY(auto tls_mode, row.text("tls_mode"));
  p.tls_mode = tls_mode_from_text(tls_mode);
  TW_TRY(p.tls_ca_path, row.optional_text("tls_ca_path"));
  // Checked against the unsigned 32-bit range, so a negative stored value fails the row instead of
  // turning into a huge time-out.
  TW_TRY(p.connect_timeout_secs, row.unsigned32("connect_timeout_secs"));
  // Tests the parsed type, not the stored text. In rows of another type the ssh_ columns are not
  // even read, so bad values there do no harm to the load.
  if (p.connection_type == ConnectionType::ssh_tunnel) {
    TW_TRY(auto ssh, ssh_from_row(row));
    p.ssh = std::move(ssh);
  }
  TW_TRY(p.has_mysql_password, row.flag("has_mysql_password"));
  TW_TRY(p.has_ssh_password, row.flag("has_ssh_password"));
  TW_TRY(p.has_ssh_passphrase, row.flag("has_ssh_passphrase"));
  TW_TRY(p.created_at, row.text("created_at"));
  TW_TRY(p.updated_at, row.text("updated_at"));
  TW_TRY(p.last_tested_at, row.optional_text("last_tested_at"));
  // Has three states: NULL means that no test has been recorded since the profile was last saved,
  // because both write statements reset it.
  TW_TRY(p.last_test_ok, row.optional_flag("last_test_ok"));
  TW_TRY(p.server_version, row.optional_text("server_version"));
  return p;
}

// Sorts twice: SQL orders by id, then the names are sorted in memory with compare_names. With ids
// a1 and b1 named "Prod" and "prod", the names compare equal and a1 stays in front.
Result<std::vector<ConnectionProfile>> query_profiles(Database& db) {
  auto connection = db.lock();
  TW_TRY(auto statement, prepare(connection, "SELECT * FROM profiles ORDER BY id"));
  std::vector<ConnectionProfile> profiles;
  while (true) {
    TW_TRY(bool has_row, statement.step());
    if (!has_row) break;
    // A single row that cannot be mapped fails the whole listing.
    TW_TRY(auto profile, profile_from_row(statement));
    profiles.push_back(std::move(profile));
  }
  // Stable, so that names the collation counts equal keep the order of their ids.
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const auto& a, const auto& b) { return compare_names(a.name, b.name) < 0; });
  return profiles;
}

Result<ConnectionProfile> load_profile(Database& db, std::string_view id) {
  auto connection = db.lock();
  TW_TRY(auto statement, prepare(connection, "SELECT * FROM profiles WHERE id = ?1"));
  TW_CHECK(statement.bind(1, id));
  TW_TRY(bool has_row, statement.step());
  // Reached only when the query ran and found nothing; a failing step has already returned its own
  // storage error.
  if (!has_row) return app_error_from_str(ErrorKind::not_found, "Connection profile not found");
  return profile_from_row(statement);
}

namespace {

// Shared by the upsert and the strict update, which differ only in their SQL. The answer is the
// number of rows written, which is how update_profile notices a missing id.
Result<std::int64_t> write_profile(Database& db, std::string_view sql, std::string_view id,
                                   const ProfileFields& fields, SecretFlags flags,
                                   std::string_view now) {
  auto connection = db.lock();
  TW_TRY(auto statement, prepare(connection, sql));
  TW_CHECK(statement.bind(1, id));
  TW_CHECK(bind_fields(statement, fields));
  TW_CHECK(statement.bind(19, std::int64_t{flags.mysql_password}));
  TW_CHECK(statement.bind(20, std::int64_t{flags.ssh_password}));
  TW_CHECK(statement.bind(21, std::int64_t{flags.ssh_passphrase}));
  TW_CHECK(statement.bind(22, now));
  return statement.execute();
}

}  // namespace

Status upsert_profile(Database& db, std::string_view id, const ProfileFields& fields,
                      SecretFlags flags, std::string_view now) {
  // The count is ignored because a successful upsert writes one row whether it inserts or updates.
  TW_CHECK(write_profile(db, kUpsert, id, fields, flags, now));
  return ok_status();
}

Status update_profile(Database& db, std::string_view id, const ProfileFields& fields,
                      SecretFlags flags, std::string_view now) {
  TW_TRY(auto changed, write_profile(db, kUpdate, id, fields, flags, now));
  // SQLite counts the rows that the WHERE clause matches, even when the new values equal the old
  // ones. Zero therefore means that the id is missing, not that nothing differed.
  if (changed == 0) return app_error_from_str(ErrorKind::not_found, "Connection profile not found");
  return ok_status();
}

// COALESCE takes its first argument that is not NULL. With "8.0" stored, a test that passes no
// version keeps "8.0", and one that passes "8.4" replaces it. The time and the outcome are
// overwritten in either case.
Status record_test_result(Database& db, std::string_view id, bool ok,
                          const std::optional<std::string>& server_version) {
  auto connection = db.lock();
  TW_TRY(auto statement, prepare(connection,
                                 "UPDATE profiles SET last_tested_at = ?2, last_test_ok = ?3, "
                                 "server_version = COALESCE(?4, server_version) WHERE id = ?1"));
  TW_CHECK(statement.bind(1, id));
  TW_CHECK(statement.bind(2, now_timestamp()));
  TW_CHECK(statement.bind(3, std::int64_t{ok ? 1 : 0}));
  TW_CHECK(statement.bind_optional(4, server_version));
  TW_CHECK(statement.execute());
  return ok_status();
}

// No foreign key refers to profiles, so operations that used the profile keep their rows, with the
// profile names and endpoints copied into them.
Result<std::int64_t> delete_profile_row(Database& db, std::string_view id) {
  auto connection = db.lock();
  return execute_with_id(connection, "DELETE FROM profiles WHERE id = ?1", id);
}

}  // namespace tarnwell
