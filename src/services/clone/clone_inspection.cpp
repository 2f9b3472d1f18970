/*
 * Reads what a clone must know about its source and its destination, and derives the checks that
 * compare the two. Each inspection opens a session, gathers server facts, objects and rights,
 * disconnects, and only then fills its record from local values. The server's name folding decides
 * how a database is looked up, which name its grants are matched against and when two names count
 * as one. The later checks work on the finished records; those that need more from the server take
 * a session from the caller.
 */
#include "services/clone/clone_inspection.h"

#include "services/mysql/mysql_inspector.h"
#include "services/mysql/name_folding.h"
#include "util/format.h"
#include "util/unicode.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tarnwell {

namespace {

// What the source account needs beyond reading tables, in the order a refusal names them.
const std::vector<std::string> kSourceReads = {"TRIGGER", "EVENT"};

// True for any setting other than 0, such as 1 or 2. A server whose setting is unknown counts as
// case-sensitive.
bool lower_case_names(const ServerInfo& server) {
  return server.lower_case_table_names && *server.lower_case_table_names != 0;
}

struct VersionedTables {
  std::vector<std::string> all;
  std::vector<std::string> transaction_precise;
};

// The schema's system-versioned tables, and those of them whose history the dump tool cannot
// export.
Result<VersionedTables> read_versioned_tables(MysqlSession& session, std::string_view schema,
                                              bool thorough) {
  VersionedTables tables;
  TW_TRY(tables.all, list_versioned_tables(session, schema, thorough));
  // The second query is skipped when the schema has no versioned tables, since its result could
  // only be empty.
  if (!tables.all.empty()) {
    TW_TRY(tables.transaction_precise, list_transaction_precise_tables(session, schema));
  }
  return tables;
}

// Absent when the settings cannot be read.
std::optional<BinaryLogRules> read_binary_log_rules(MysqlSession& session,
                                                    const std::vector<std::string>& grant_lines) {
  auto rows = session.query("SELECT @@GLOBAL.log_bin, @@GLOBAL.log_bin_trust_function_creators");
  // A failed query, a short row or a NULL value all give no rules rather than an error, so an
  // inspection goes on without them. A caller must keep "unknown" apart from "off".
  if (!rows || rows->empty() || rows->front().size() < 2) return std::nullopt;
  const SqlRow& row = rows->front();
  if (!row[0] || !row[1]) return std::nullopt;
  return BinaryLogRules{*row[0] == "1", *row[1] == "1",
                        holds_global_privilege(grant_lines, "SUPER")};
}

}  // namespace

Result<SourceInspection> inspect_source(const ProfileEndpoint& endpoint,
                                        std::string_view database) {
  TW_TRY(auto session, connect_endpoint(endpoint));
  TW_TRY(auto server, query_server_info(session));
  // The lookup ignores letter case only when the server does. The reads below use the name it
  // returns, which can differ in case from the requested one: asking for "Shop" may find "shop".
  TW_TRY(auto schema, query_schema_charset(session, database, lower_case_names(server)));
  if (!schema) {
    return app_error_from_string(ErrorKind::not_found,
                                 fmt::format("Database {} does not exist on {}",
                                             quote_identifier(database), endpoint.profile.name));
  }
  TW_TRY(auto inventory, list_schema_objects(session, schema->name, false));
  TW_TRY(auto tables, query_table_stats(session, schema->name));
  TW_TRY(auto versioned, read_versioned_tables(session, schema->name, false));
  TW_TRY(auto sequences, list_sequences(session, schema->name));
  TW_TRY(auto programs, list_stored_programs(session, schema->name));
  TW_TRY(auto folded, compared_name(session, schema->name, server.lower_case_table_names));
  disconnect_mysql(session);

  SourceInspection inspection;
  inspection.profile_id = endpoint.profile.id;
  inspection.profile_name = endpoint.profile.name;
  inspection.environment = endpoint.profile.environment;
  inspection.name = schema->name;
  inspection.server = std::move(server);
  inspection.charset = schema->charset;
  inspection.collation = schema->collation;
  for (const auto& table : tables) {
    // Both totals are sums over the table statistics: tables of 100 data and 20 index bytes and of
    // 50 and 10 give 180.
    inspection.approx_size_bytes += table.data_bytes + table.index_bytes;
    inspection.approx_rows += table.approx_rows;
    // A table without an engine is not listed. The comparison ignores case, so "innodb" passes,
    // while a table logs on MyISAM is recorded as "logs (MyISAM)".
    if (table.engine && !ascii_iequals(*table.engine, "InnoDB")) {
      inspection.non_transactional_tables.push_back(
          fmt::format("{} ({})", table.name, *table.engine));
    }
  }
  inspection.tables = std::move(tables);
  // The counts come from the object inventory, not from the statistics moved just above, and must
  // be taken before the inventory itself is moved below. Procedures and functions are counted
  // together as routines.
  inspection.table_count = inventory.tables.size();
  inspection.view_count = inventory.views.size();
  inspection.routine_count = inventory.procedures.size() + inventory.functions.size();
  inspection.trigger_count = inventory.triggers.size();
  inspection.event_count = inventory.events.size();
  inspection.inventory = std::move(inventory);
  inspection.versioned_tables = std::move(versioned.all);
  inspection.transaction_precise_tables = std::move(versioned.transaction_precise);
  inspection.sequences = std::move(sequences);
  inspection.programs = std::move(programs);
  inspection.folded_name = std::move(folded);
  return inspection;
}

// Needs a session on the source's own server, because the grants read on it are judged against the
// server facts and the schema name of the earlier inspection.
Status check_source_grants(MysqlSession& session, const SourceInspection& source) {
  const PrivilegeReport report = analyze_privileges(read_grant_lines(session, source.server),
                                                    source.server, source.name, kSourceReads);
  if (!report.determined || report.missing.empty()) return ok_status();
  return app_error_from_string(
      ErrorKind::export_,
      fmt::format("The source account lacks the {} privilege on {}, so the export would be "
                  "incomplete.",
                  report.missing.front(), quote_identifier(source.name)));
}

Result<std::vector<OutsideForeignKey>> outside_foreign_keys(MysqlSession& session,
                                                            const SourceInspection& source,
                                                            std::string_view destination_database) {
  TW_TRY(auto rows, session.query_prepared(
                        "SELECT TABLE_NAME, CONSTRAINT_NAME, UNIQUE_CONSTRAINT_SCHEMA, "
                        "REFERENCED_TABLE_NAME FROM information_schema.REFERENTIAL_CONSTRAINTS "
                        "WHERE CONSTRAINT_SCHEMA = ? ORDER BY TABLE_NAME, CONSTRAINT_NAME",
                        {source.name}));
  const bool folds = lower_case_names(source.server);
  std::vector<OutsideForeignKey> outside;
  for (const auto& row : rows) {
    // A row without a referenced schema cannot be placed inside or outside, so it is passed over.
    if (row.size() < 4 || !row[2]) continue;
    const std::string& schema = *row[2];
    // On a server that ignores case, a key from "Shop" to "shop" stays inside the source; on a
    // case-sensitive server those are two databases and the key counts as outside.
    const bool inside =
        folds ? unicode_lower(schema) == unicode_lower(source.name) : schema == source.name;
    if (inside || schema == destination_database) continue;
    outside.push_back(
        OutsideForeignKey{row[0].value_or(""), row[1].value_or(""), schema, row[3].value_or("")});
  }
  return outside;
}

// A socket endpoint is judged by its path, the session's descriptor and, when the target holds the
// socket file, that file's identity. A tunnelled endpoint without a socket passes neither socket
// nor port, because the port in its target does not show where the server runs.
LocalityReport verify_endpoint_locality(const ProfileEndpoint& endpoint, MysqlSession& session,
                                        const ServerInfo& server) {
  std::optional<SessionSocket> socket;
  std::optional<std::uint16_t> port;
  if (endpoint.target.socket) {
    std::optional<FileIdentity> file;
    if (endpoint.target.socket_file) file = endpoint.target.socket_file->identity();
    socket = SessionSocket{*endpoint.target.socket, session.socket_fd(), file};
  } else if (!endpoint.tunnel) {
    port = endpoint.target.port;
  }
  return verify_locality(endpoint.profile, server, socket, port);
}

Result<DestinationInspection> inspect_destination(const ProfileEndpoint& endpoint,
                                                  std::string_view database,
                                                  const ObjectInventory* source_inventory) {
  TW_TRY(auto session, connect_endpoint(endpoint));
  TW_TRY(auto server, query_server_info(session));
  // Stays empty on a server that does not fold names; later lookups then fall back to the name as
  // given.
  std::map<std::string, std::string> folded_names;
  if (folds_names(server.lower_case_table_names)) {
    // The requested database always goes in first, which is what makes the lookups with at()
    // further down safe. The source's tables and views join it so that their names can later be
    // compared as this server sees them.
    std::vector<std::string> names{std::string(database)};
    if (source_inventory) {
      for (const auto* list : {&source_inventory->tables, &source_inventory->views}) {
        names.insert(names.end(), list->begin(), list->end());
      }
    }
    TW_TRY(auto folded, fold_names(session, names));
    // The answers are matched to the names by position, so the list must not be reordered between
    // the call and this loop.
    for (std::size_t i = 0; i < names.size(); ++i) folded_names[names[i]] = folded[i];
  }
  // A server that keeps names folded finds the database under that name alone; its catalogue
  // holds `ß` and `ẞ` apart, which a lookup ignoring case would take for one.
  const bool kept_folded = stores_names_folded(server.lower_case_table_names);
  const std::string kept =
      kept_folded ? folded_names.at(std::string(database)) : std::string(database);
  TW_TRY(auto schema, query_schema_charset(session, kept, !kept_folded));
  ObjectInventory inventory;
  VersionedTables versioned;
  if (schema) {
    TW_TRY(inventory, list_schema_objects(session, schema->name, true));
    // Reached when the lookup ignored case but the server does not: with "Shop" present and "shop"
    // requested, the clone is refused rather than left with two databases that differ only by
    // case. A server that ignores case would treat them as one, so it is let through.
    if (schema->name != database && !lower_case_names(server)) {
      disconnect_mysql(session);
      return safety_error_from_string(
          fmt::format("A database named {} already exists on the destination and differs "
                      "from {} only by letter case. Choose a different name.",
                      quote_identifier(schema->name), quote_identifier(database)));
    }
    TW_TRY(versioned, read_versioned_tables(session, schema->name, true));
  }
  auto grant_lines = read_grant_lines(session, server);
  // Asked only of MariaDB. A failed read leaves it empty and does not fail the inspection.
  std::optional<std::string> secure_timestamp;
  if (server.flavor == ServerFlavor::mariadb) {
    auto value = session.query_value("SELECT @@GLOBAL.secure_timestamp");
    if (value.ok()) secure_timestamp = *value;
  }
  auto binary_log = read_binary_log_rules(session, grant_lines);
  // The privilege questions, the packet limit and the locality check all need the open session, so
  // they come before the disconnect. Of these, only a failed packet limit ends the inspection.
  const PrivilegeAnswers answers = ask_privileges(session, database);
  TW_TRY(auto max_allowed_packet, session.query_number("SELECT @@GLOBAL.max_allowed_packet"));
  LocalityReport locality = verify_endpoint_locality(endpoint, session, server);
  disconnect_mysql(session);

  const bool exists = schema.has_value();
  // A server that folds names folds the database name, by its own rule, before it looks up the
  // account's grants.
  const std::string grant_name = folds_names(server.lower_case_table_names)
                                     ? folded_names.at(std::string(database))
                                     : std::string(database);
  // The mode depends on the privileges and the required privileges depend on the mode, so the
  // decision is made twice. The first pass requires nothing and only finds the mode. That mode
  // yields the required list, and the second pass decides with the full report. Using the first
  // result as final would miss a block caused by a missing privilege.
  auto preliminary =
      decide_destination_mode(exists, inventory, locality,
                              analyze_privileges(grant_lines, server, grant_name, {}, answers));
  // Without a source inventory an empty one stands in, so no source object adds to the required
  // list.
  auto required = required_privileges(source_inventory ? *source_inventory : ObjectInventory{},
                                      preliminary.mode);
  PrivilegeReport privileges =
      analyze_privileges(grant_lines, server, grant_name, required, answers);
  auto decision = decide_destination_mode(exists, inventory, locality, privileges);

  DestinationInspection inspection;
  inspection.profile_id = endpoint.profile.id;
  inspection.profile_name = endpoint.profile.name;
  inspection.environment = endpoint.profile.environment;
  inspection.endpoint = endpoint_text(endpoint.profile);
  inspection.database = std::string(database);
  inspection.server = std::move(server);
  inspection.exists = exists;
  inspection.object_count = inventory.object_count();
  inspection.inventory = std::move(inventory);
  // Anything not verified as local counts as remote, including a locality that could not be
  // established. The flag must be read before the report is moved on the next line.
  inspection.is_remote = !locality.verified_local;
  inspection.locality = std::move(locality);
  inspection.mode = decision.mode;
  inspection.blocked_reason = std::move(decision.blocked_reason);
  inspection.privileges = std::move(privileges);
  // Reads the server facts from the record because the local copy has already been moved into it.
  inspection.history_insert_refusal =
      history_insert_refusal(inspection.server, secure_timestamp, grant_lines);
  inspection.versioned_tables = std::move(versioned.all);
  inspection.transaction_precise_tables = std::move(versioned.transaction_precise);
  inspection.binary_log = binary_log;
  inspection.max_allowed_packet = max_allowed_packet;
  inspection.folded_names = std::move(folded_names);
  if (endpoint.target.socket_file) inspection.socket_file = endpoint.target.socket_file->identity();
  return inspection;
}

// Only names given to the inspection can be found: the database itself and, when the source
// inventory was passed, its tables and views. Any other name comes back unchanged, even on a
// server that folds.
std::string folded_name(const DestinationInspection& destination, const std::string& name) {
  auto found = destination.folded_names.find(name);
  return found == destination.folded_names.end() ? name : found->second;
}

std::string stored_database_name(const DestinationInspection& destination) {
  return stores_names_folded(destination.server.lower_case_table_names)
             ? folded_name(destination, destination.database)
             : destination.database;
}

// The UUID is preferred and lower-cased, so its spelling does not matter. Without one, a server on
// DB1, port 3306, with data in /data/ becomes "host:db1:3306:/data/". Missing parts become an
// empty text or 0, so the form stays fixed. The data folder keeps its case.
std::string server_identity_key(const ServerInfo& server) {
  if (server.server_uuid && !server.server_uuid->empty()) {
    return "uuid:" + unicode_lower(*server.server_uuid);
  }
  return fmt::format("host:{}:{}:{}", unicode_lower(server.hostname.value_or("")),
                     server.port.value_or(0), server.datadir.value_or(""));
}

// On one server that ignores case, "Shop" and "shop" are the same database and the clone is
// refused; on a case-sensitive one they are two and it may go on. Both sides use names folded by
// the server itself, not by this program, so its own rules decide.
Status check_distinct_databases(const SourceInspection& source,
                                const DestinationInspection& destination) {
  if (server_identity_key(source.server) != server_identity_key(destination.server)) {
    return ok_status();
  }
  // One server: it tells two names of one database apart by its own fold, when it folds.
  const bool same = lower_case_names(destination.server)
                        ? source.folded_name == folded_name(destination, destination.database)
                        : source.name == destination.database;
  if (!same) return ok_status();
  return safety_error(
      "The source and destination are the same database on the same server. Choose a different "
      "destination.");
}

// Covers names and kinds only, so a table whose columns or rows change keeps the same fingerprint,
// while adding, dropping or renaming an object changes it. The order of the kinds and the framing
// of each name are part of the result: changing either makes earlier fingerprints stop matching.
std::string database_fingerprint(const ObjectInventory& inventory) {
  struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  const std::pair<char, const std::vector<std::string>*> kinds[] = {
      {'t', &inventory.tables},    {'v', &inventory.views},    {'p', &inventory.procedures},
      {'f', &inventory.functions}, {'g', &inventory.triggers}, {'e', &inventory.events}};
  const char zero = '\0';
  for (const auto& [label, names] : kinds) {
    // Sorts a copy, so the caller's inventory keeps its order.
    std::vector<std::string> sorted = *names;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& name : sorted) {
      // Each name is hashed as its kind letter, a zero byte, the name and another zero byte. The
      // zeros keep tables "ab" and "c" apart from "a" and "bc", and the letter tells a table from
      // a view of the same name.
      EVP_DigestUpdate(context.get(), &label, 1);
      EVP_DigestUpdate(context.get(), &zero, 1);
      EVP_DigestUpdate(context.get(), name.data(), name.size());
      EVP_DigestUpdate(context.get(), &zero, 1);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  hex.reserve(length * 2);
  // Two digits per byte keep leading zeros, so 10 becomes "0a" and the 32 bytes of SHA-256 always
  // give 64 characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace tarnwell
