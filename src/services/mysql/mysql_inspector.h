// Read-only questions asked of a MySQL server on an open session (server facts, databases,
// schema objects, grants), the pure analyses built on them (privileges, destination mode) and
// the check whether a server runs on this machine.
#pragma once

#include "error.h"
#include "models/inspection.h"
#include "models/profile.h"
#include "services/mysql/mysql_session.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

Result<ServerInfo> query_server_info(MysqlSession& session);
// major * 10000 + minor * 100 + patch of the version's leading digits and dots.
std::uint32_t parse_version_number(std::string_view version);

// User databases with table counts and sizes, system schemas left out, sorted by lower-cased
// name (stable).
Result<std::vector<DatabaseSummary>> list_server_databases(MysqlSession& session);

// Absent when no schema matches the name (when asked, ignoring the case of every letter, as a
// server that folds names does).
Result<std::optional<SchemaDefaults>> query_schema_charset(MysqlSession& session,
                                                           std::string_view schema,
                                                           bool case_insensitive);
// thorough: schema names match ignoring the case of every letter, and SHOW FULL TABLES adds
// what the catalogue misses.
Result<ObjectInventory> list_schema_objects(MysqlSession& session, std::string_view schema,
                                            bool thorough);
// One entry per base table of the schema (system-versioned ones included), by table name.
Result<std::vector<TableStats>> query_table_stats(MysqlSession& session, std::string_view schema);
// The schema's system-versioned tables, sorted (none on MySQL); thorough as above.
Result<std::vector<std::string>> list_versioned_tables(MysqlSession& session,
                                                       std::string_view schema, bool thorough);
// The schema's sequences, sorted (none on MySQL). The object lists count them as tables.
Result<std::vector<std::string>> list_sequences(MysqlSession& session, std::string_view schema);
// The schema's routines, triggers and events with what they were made under, by kind and name.
Result<std::vector<StoredProgram>> list_stored_programs(MysqlSession& session,
                                                        std::string_view schema);
// Those whose row start is a transaction id: the dump tool cannot export their history.
Result<std::vector<std::string>> list_transaction_precise_tables(MysqlSession& session,
                                                                 std::string_view schema);

// The account's grant lines; empty when they cannot be read. Never logged: a line may carry a
// password hash.
std::vector<std::string> read_grant_lines(MysqlSession& session, const ServerInfo& server);
// The server's own answers, by privilege, whether the account may use it in a database.
using PrivilegeAnswers = std::map<std::string, bool>;
// What the account may do in the database as the server decides it: its global privileges and
// those of the one database-level grant the server applies to the name (the account's own and
// its active role's, each chosen apart), and PUBLIC's. The name must be given as the server
// compares it. answers (ask_privileges) hold where the server answered: its database lookup
// also weighs grants the account cannot read (an anonymous account's, whose grant may win over
// the account's own or apply where the account has none). Where the answers show such a grant
// applies, the account's own database-level grants are not counted for the privileges the
// server was not asked about.
PrivilegeReport analyze_privileges(const std::vector<std::string>& grant_lines,
                                   const ServerInfo& server, std::string_view database,
                                   const std::vector<std::string>& required,
                                   const PrivilegeAnswers& answers = {});
// Asks the server, by its own lookup, which privileges the account has in the database: for
// each privilege a statement that the server checks for that privilege and that then fails
// whatever the database holds (a column named twice, a trigger that follows itself, an event
// renamed to its own name), so that nothing is ever made or changed. DROP, REFERENCES, SHOW VIEW
// and CREATE ROUTINE have no such statement and are not asked; a question the server answered
// otherwise than by a privilege check or an expected failure is left out.
PrivilegeAnswers ask_privileges(MysqlSession& session, std::string_view database);
// A grant on *.* of the privilege (or of ALL) among the lines.
bool holds_global_privilege(const std::vector<std::string>& grant_lines,
                            std::string_view privilege);
// Why this account cannot insert rows with row times of their own into system-versioned tables
// on that server (history rows as the dump tool writes them); nothing when it can.
// secure_timestamp: the server's setting, absent when it could not be read.
std::optional<std::string> history_insert_refusal(
    const ServerInfo& server, const std::optional<std::string>& secure_timestamp,
    const std::vector<std::string>& grant_lines);
std::vector<std::string> required_privileges(const ObjectInventory& source_inventory,
                                             DestinationMode mode);

struct ModeDecision {
  DestinationMode mode = DestinationMode::blocked;
  std::optional<std::string> blocked_reason;
};
ModeDecision decide_destination_mode(bool exists, const ObjectInventory& inventory,
                                     const LocalityReport& locality,
                                     const PrivilegeReport& privileges);

// The Unix socket a session was opened on: the profile's path, the session's own descriptor,
// whose other end is what gets judged, and the socket file the session connected to (none when
// it is not known).
struct SessionSocket {
  std::string path;
  int fd = -1;
  std::optional<FileIdentity> file;
};

// Never fails: every doubtful check only leaves verifiedLocal false. tcp_port is given only for
// a TCP session that is not tunnelled. A socket is judged by the process that serves the
// session's end of it, as the kernel reports it on the descriptor, and by the server's own
// answer on that session: its @@socket must be the very file the session connected to, so a
// relay to another server fails however the listening socket came to a MySQL server process.
// A TCP port likewise needs the server's @@port and this machine's host name as @@hostname. No
// connection of its own, and whatever the path leads to now does not count.
LocalityReport verify_locality(const ConnectionProfile& profile, const ServerInfo& server,
                               const std::optional<SessionSocket>& socket,
                               std::optional<std::uint16_t> tcp_port);
std::optional<std::string> local_hostname();

}  // namespace tarnwell
