// Replays a verified export into the destination through one locked session. A reader thread
// splits the dump and judges every statement; this side executes the allowed ones strictly in
// dump order and records only what the destination really received.
#pragma once

#include "error.h"
#include "runtime/cancellation.h"
#include "services/dump/operation_reporter.h"
#include "services/mysql/connection_manager.h"
#include "services/mysql/mysql_session.h"
#include "services/sql_guard/sql_guard.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell {

// "tarnwell:" and the first 40 hex digits of the SHA-256 of the name's bytes.
std::string import_lock_name(std::string_view database);
// The session's sql_mode during an import, as an SQL literal.
std::string import_sql_mode_literal();
// 1234567 -> "1,234,567".
std::string group_thousands(std::uint64_t count);

// Takes the server-wide import lock of the database on the session, without waiting: a lock
// held elsewhere is a conflict. The importing session takes it before the destination is
// prepared, so a second import into the same database is refused before it changes anything.
// lower_case_table_names: the server's; with 1 or 2 the lock is taken under the name as the
// server folds it, so that every spelling of one database takes one lock.
Status take_import_lock(MysqlSession& session, const std::string& database,
                        std::optional<std::uint32_t> lower_case_table_names = std::nullopt);
// The set-up of a session already bound to the database (USE) before run_import: sql_mode,
// SET NAMES, and proof that it is bound there, the names compared as the server compares them.
Status configure_import_session(MysqlSession& session, const std::string& database,
                                std::optional<std::uint32_t> lower_case_table_names = std::nullopt);
// Sends DO RELEASE_LOCK on the session; its failure only matters to the caller's log.
Status release_import_lock(MysqlSession& session, const std::string& database,
                           std::optional<std::uint32_t> lower_case_table_names = std::nullopt);

using NamedObject = std::pair<std::string, std::string>;  // (kind word, name)

struct ImportOutcome {
  // Created by this import and not dropped again: sorted by kind word, then name...
  std::vector<NamedObject> objects;
  // ...and the same objects in the order they were created.
  std::vector<NamedObject> created_in_order;
  // Events that the server dropped as soon as the import created them: an event that has ended
  // and is not preserved on completion does not outlive its CREATE. In import order; they are
  // in neither list above.
  std::vector<std::string> events_ended;
  std::vector<std::string> skipped_notes;
  std::uint64_t statements_run = 0;
  std::uint64_t statements_skipped = 0;
  // The affected rows the server reported for the INSERT and REPLACE statements, by table.
  std::map<std::string, std::uint64_t> rows_by_table;
};

struct ImportRun {
  ImportOutcome outcome;
  std::optional<AppError> failure;
  bool executed_any = false;
};

struct ImportRequest {
  sql_guard::PolicyOptions policy;
  std::string export_path;
  bool gzip = false;
  // Only for the second session that stops a running statement on cancellation.
  const ProfileEndpoint* destination = nullptr;
  OperationReporter* reporter = nullptr;                // may be null
  std::uint64_t export_rows = 0;                        // shown in progress messages
  std::optional<std::uint32_t> lower_case_table_names;  // as for configure_import_session
};

// Blocking; run it on the operation's own thread. The session must hold the import lock and
// have been configured.
ImportRun run_import(const ImportRequest& request, MysqlSession& session,
                     const CancellationToken& token);

}  // namespace tarnwell
