// The source's definitions as the dump tool reads them, read once for all the plan's checks on
// the one session they share: SHOW CREATE of every table, stored program and view, under the
// empty sql_mode of the dump tool's own session, in batches so that the round trips do not grow
// with the number of objects.
#pragma once

#include "error.h"
#include "models/inspection.h"
#include "services/mysql/connection_manager.h"
#include "services/mysql/mysql_session.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// One object's answer to SHOW CREATE, its columns as the server gave them.
struct ShownDefinition {
  // "table", "procedure", "function", "package", "package body", "trigger", "event" or "view".
  std::string_view kind;
  std::string name;
  // Absent when the server refused to show it (the account cannot, or it is gone meanwhile);
  // its error is then in `refused`.
  std::optional<std::string> text;
  std::optional<AppError> refused;
  // Of a stored program: the sql_mode it was made under.
  std::optional<std::string> sql_mode;
  // Of a stored program or a view: the client character set and the connection collation it
  // was made under.
  std::optional<std::string> character_set_client;
  std::optional<std::string> collation_connection;
};

// In the export's order: the tables (the sequences among them), the stored programs, the views.
// Leaves the session's sql_mode as it found it.
Result<std::vector<ShownDefinition>> read_source_definitions(MysqlSession& session,
                                                             const SourceInspection& source);

// The plan's one session on the source for the import preview, the fidelity checks and the
// definition checks, and the definitions read on it. `session` is absent when it could not be
// opened; `definitions` holds the error of the open or of the reading.
struct SourceReading {
  std::optional<MysqlSession> session;
  Result<std::vector<ShownDefinition>> definitions;
};

// Opens the session (without a default database: every reading names the source) and reads
// the definitions on it.
SourceReading open_source_reading(const ProfileEndpoint& endpoint, const SourceInspection& source);
void close_source_reading(SourceReading& reading);

}  // namespace tarnwell
