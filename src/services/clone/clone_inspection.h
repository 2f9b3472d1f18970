// The clone engine's readings of one side of a clone: each inspection opens its own session on
// the endpoint, reads in a fixed order, closes it and returns one record. Also the identity of
// a server and the fingerprint of a destination's objects, to recognise both again later.
#pragma once

#include "error.h"
#include "models/inspection.h"
#include "services/mysql/connection_manager.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

Result<SourceInspection> inspect_source(const ProfileEndpoint& endpoint, std::string_view database);
// source_inventory: the source's objects when known; they widen the required privileges.
Result<DestinationInspection> inspect_destination(const ProfileEndpoint& endpoint,
                                                  std::string_view database,
                                                  const ObjectInventory* source_inventory);

// The name as the destination server folds it, when the inspection folded it; else as given.
std::string folded_name(const DestinationInspection& destination, const std::string& name);
// The destination database's name as its server keeps it (folded with lower_case_table_names 1).
std::string stored_database_name(const DestinationInspection& destination);

// A server hides triggers and events from an account without TRIGGER or EVENT, from the
// inspection as from the dump tool, so only the source account's grants tell that an export
// would lack them. Refuses (export) naming the first missing one; grants that cannot be read
// refuse nothing.
Status check_source_grants(MysqlSession& session, const SourceInspection& source);

// A foreign key of the source that references a database other than the source and the
// destination: the export would carry it onto the destination, where the import policy refuses
// it.
struct OutsideForeignKey {
  std::string table;
  std::string constraint;
  std::string referenced_schema;
  std::string referenced_table;
};
// In the order of table and constraint names.
Result<std::vector<OutsideForeignKey>> outside_foreign_keys(MysqlSession& session,
                                                            const SourceInspection& source,
                                                            std::string_view destination_database);

// verify_locality of a session open on the endpoint and the server facts read on it: the
// endpoint's socket judged on that session's own descriptor, or the target's port when it has
// no socket and is not tunnelled.
LocalityReport verify_endpoint_locality(const ProfileEndpoint& endpoint, MysqlSession& session,
                                        const ServerInfo& server);

// "uuid:{}" or "host:{}:{}:{}": the same whichever route reached the server.
std::string server_identity_key(const ServerInfo& server);
// A safety error when both inspections name the same database on the same server, the names
// compared as that server compares them.
Status check_distinct_databases(const SourceInspection& source,
                                const DestinationInspection& destination);
// SHA-256 (lower-case hex) over the object names by kind; independent of listing order.
std::string database_fingerprint(const ObjectInventory& inventory);

}  // namespace tarnwell
