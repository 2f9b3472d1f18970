/*
 * Stores clone operations, their stage starts and their log lines through prepared SQLite
 * statements. An update arrives as a struct of optional members, and inside one transaction the
 * present ones become single-column UPDATEs, with status, stage and the completion mark written
 * ahead of the rest. Reading goes the other way: a row is mapped by column name into a
 * CloneOperation, and the first column that fails ends the read. The public functions that use the
 * store lock it once and hand the locked connection to the helpers, which must not lock again
 * because the mutex is not recursive.
 */
#include "storage/operations.h"

#include "util/time.h"
#include "util/unicode.h"

#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <variant>

namespace tarnwell {

namespace {

// Applies when the filter names no limit; a limit that is given is only capped, so 20 stays 20 and
// 10000 becomes 5000.
constexpr std::uint32_t kDefaultHistoryLimit = 500;
constexpr std::uint32_t kMaxHistoryLimit = 5000;

// A NULL parameter switches its condition off, so one text serves all four combinations of status
// and search. The numbered parameters repeat but are bound once each. The order is that of the
// stored text, so newest first depends on start times being written in a form that sorts by time.
constexpr std::string_view kHistoryQuery =
    "SELECT * FROM clone_operations\n"
    "               WHERE (?1 IS NULL OR status = ?1)\n"
    "                 AND (?2 IS NULL OR source_database LIKE ?2 ESCAPE '\\' OR "
    "destination_database LIKE ?2 ESCAPE '\\'\n"
    "                      OR source_profile_name LIKE ?2 ESCAPE '\\' OR "
    "destination_profile_name LIKE ?2 ESCAPE '\\')\n"
    "               ORDER BY started_at DESC LIMIT ?3";

// Runs one "UPDATE clone_operations SET column = ?2 WHERE id = ?1".
Status update_column(LockedConnection& connection, std::string_view sql, std::string_view id,
                     const std::function<Status(Statement&)>& bind_value) {
  // The id is bound here as ?1 and bind_value has to fill ?2. A parameter left unbound would count
  // as NULL and clear the column.
  TW_TRY(Statement stmt, prepare(connection, sql));
  TW_CHECK(stmt.bind(1, id));
  TW_CHECK(bind_value(stmt));
  // The number of changed rows is dropped, so an id without a row passes as success.
  TW_CHECK(stmt.execute());
  return ok_status();
}

using Member = std::variant<std::optional<std::int64_t> OperationUpdate::*,
                            std::optional<std::string> OperationUpdate::*,
                            std::optional<bool> OperationUpdate::*,
                            std::optional<std::optional<std::int64_t>> OperationUpdate::*>;

// Ties a complete UPDATE text to the member that supplies its ?2. A new column needs an entry in
// the table below and, if its type is new, another alternative in Member and a bind_member
// overload.
struct Column {
  std::string_view sql;
  Member member;
};

// The members after status, stage and the completion mark, in the order they are written.
const std::array<Column, 12> kColumns = {{
    {"UPDATE clone_operations SET export_size_bytes = ?2 WHERE id = ?1",
     &OperationUpdate::export_size_bytes},
    {"UPDATE clone_operations SET checksum = ?2 WHERE id = ?1", &OperationUpdate::checksum},
    {"UPDATE clone_operations SET table_count = ?2 WHERE id = ?1", &OperationUpdate::table_count},
    {"UPDATE clone_operations SET rows_imported = ?2 WHERE id = ?1",
     &OperationUpdate::rows_imported},
    {"UPDATE clone_operations SET error_summary = ?2 WHERE id = ?1",
     &OperationUpdate::error_summary},
    {"UPDATE clone_operations SET error_details = ?2 WHERE id = ?1",
     &OperationUpdate::error_details},
    {"UPDATE clone_operations SET partial_import = ?2 WHERE id = ?1",
     &OperationUpdate::partial_import},
    {"UPDATE clone_operations SET backup_path = ?2 WHERE id = ?1", &OperationUpdate::backup_path},
    {"UPDATE clone_operations SET export_path = ?2 WHERE id = ?1", &OperationUpdate::export_path},
    {"UPDATE clone_operations SET export_compressed = ?2 WHERE id = ?1",
     &OperationUpdate::export_compressed},
    {"UPDATE clone_operations SET work_dir = ?2 WHERE id = ?1", &OperationUpdate::work_dir},
    {"UPDATE clone_operations SET child_pid = ?2 WHERE id = ?1", &OperationUpdate::child_pid},
}};

// The bind_member overloads dereference without a check; update_member calls them only after it
// has seen that the member is present.
Status bind_member(Statement& stmt, const std::optional<std::int64_t>& value) {
  return stmt.bind(2, *value);
}
Status bind_member(Statement& stmt, const std::optional<std::string>& value) {
  return stmt.bind(2, std::string_view(*value));
}
// Stored as 1 or 0, which Statement::flag reads back as nonzero or zero.
Status bind_member(Statement& stmt, const std::optional<bool>& value) {
  return stmt.bind(2, std::int64_t{*value ? 1 : 0});
}
// The two levels of optional mean different things. An absent outer value leaves the column alone,
// while a present outer value with an empty inner one writes NULL. For child_pid, an inner 4711
// stores 4711 and an inner nullopt clears the stored number.
Status bind_member(Statement& stmt, const std::optional<std::optional<std::int64_t>>& value) {
  return stmt.bind_optional(2, *value);
}

// Visiting the variant gives the lambda a member pointer of one concrete type, and that type picks
// the matching bind_member overload at compile time. An absent member returns before any statement
// is prepared.
Status update_member(LockedConnection& connection, std::string_view id, const Column& column,
                     const OperationUpdate& update) {
  return std::visit(
      [&](auto member) -> Status {
        const auto& value = update.*member;
        if (!value) return ok_status();
        return update_column(connection, column.sql, id,
                             [&](Statement& stmt) { return bind_member(stmt, value); });
      },
      column.member);
}

// The stored start time; a space between date and time is read like a T.
std::optional<Instant> stored_instant(std::string text) {
  // A ten-character date fills positions 0 to 9, so the separator sits at 10; the size test keeps
  // shorter texts from being indexed past their end.
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  auto instant = parse_timestamp(text);
  if (!instant) return std::nullopt;
  return *instant;
}

// Reads the start time first because the duration is derived from it, then writes the end time,
// the duration and the cleared child_pid in one statement. A start time that cannot be parsed does
// not stop the completion: the duration is stored as NULL.
Status mark_completed(LockedConnection& connection, std::string_view id) {
  TW_TRY(Statement select,
         prepare(connection, "SELECT started_at FROM clone_operations WHERE id = ?1"));
  TW_CHECK(select.bind(1, id));
  TW_TRY(const bool row, select.step());
  // The select makes a missing row visible here, whereas the single-column updates pass over it.
  // The error makes update_operation roll back what it wrote before.
  if (!row) return storage_error("no clone operation row has that id");
  TW_TRY(const std::string started_at, select.text("started_at"));
  // One reading of the clock serves both the duration and completed_at, so the two describe the
  // same moment.
  const Instant now = std::chrono::system_clock::now();
  std::optional<std::int64_t> duration;
  if (auto started = stored_instant(started_at)) duration = millis_between(*started, now);

  TW_TRY(Statement update, prepare(connection,
                                   "UPDATE clone_operations SET completed_at = ?2, duration_ms = "
                                   "?3, child_pid = NULL WHERE id = ?1"));
  TW_CHECK(update.bind(1, id));
  TW_CHECK(update.bind(2, format_timestamp(now)));
  TW_CHECK(update.bind_optional(3, duration));
  TW_CHECK(update.execute());
  return ok_status();
}

// The first entry into a stage is its start; a stage written again keeps it. The row's id is
// checked by the foreign key, so an id without a row records nothing.
Status record_stage_start(LockedConnection& connection, std::string_view id, OperationStage stage) {
  // OR IGNORE skips a duplicate of the primary key (operation_id, stage) but does not cover
  // foreign key violations. Selecting the id from clone_operations yields no row for an unknown
  // id, so nothing is inserted and no violation arises.
  TW_TRY(Statement stmt,
         prepare(connection,
                 "INSERT OR IGNORE INTO operation_stages (operation_id, stage, "
                 "started_at) SELECT id, ?2, ?3 FROM clone_operations WHERE id = ?1"));
  TW_CHECK(stmt.bind(1, id));
  TW_CHECK(stmt.bind(2, stage_text(stage)));
  TW_CHECK(stmt.bind(3, now_timestamp()));
  TW_CHECK(stmt.execute());
  return ok_status();
}

// Issues several separate statements and stops at the first failure, so the caller must hold a
// transaction for the update to be all or nothing.
Status apply_update(LockedConnection& connection, std::string_view id,
                    const OperationUpdate& update) {
  if (update.status) {
    TW_CHECK(
        update_column(connection, "UPDATE clone_operations SET status = ?2 WHERE id = ?1", id,
                      [&](Statement& stmt) { return stmt.bind(2, status_text(*update.status)); }));
  }
  if (update.stage) {
    TW_CHECK(
        update_column(connection, "UPDATE clone_operations SET stage = ?2 WHERE id = ?1", id,
                      [&](Statement& stmt) { return stmt.bind(2, stage_text(*update.stage)); }));
    TW_CHECK(record_stage_start(connection, id, *update.stage));
  }
  // Runs before the column table because it sets child_pid to NULL. An update that carries both
  // the completion mark and a child_pid therefore ends with the child_pid it carries.
  if (update.mark_completed) TW_CHECK(mark_completed(connection, id));
  for (const auto& column : kColumns) TW_CHECK(update_member(connection, id, column, update));
  return ok_status();
}

}  // namespace

// Columns are found by name, so their order does not matter, and a column added later by ALTER
// TABLE needs no special place. The columns work_dir, child_pid and request_json are selected too
// but not mapped.
Result<CloneOperation> operation_from_row(const Statement& row) {
  CloneOperation op;
  TW_TRY(op.id, row.text("id"));
  TW_TRY(op.source_profile_id, row.text("source_profile_id"));
  TW_TRY(op.source_profile_name, row.text("source_profile_name"));
  TW_TRY(op.source_database, row.text("source_database"));
  TW_TRY(op.source_endpoint, row.text("source_endpoint"));
  TW_TRY(op.destination_profile_id, row.text("destination_profile_id"));
  TW_TRY(op.destination_profile_name, row.text("destination_profile_name"));
  TW_TRY(op.destination_database, row.text("destination_database"));
  TW_TRY(op.destination_endpoint, row.text("destination_endpoint"));
  TW_TRY(op.destination_is_remote, row.flag("destination_is_remote"));
  TW_TRY(const std::string mode, row.text("destination_mode"));
  op.destination_mode = parse_destination_mode(mode);
  TW_TRY(const std::string status, row.text("status"));
  op.status = parse_status(status);
  TW_TRY(const std::string stage, row.text("stage"));
  op.stage = parse_stage(stage);
  TW_TRY(op.started_at, row.text("started_at"));
  TW_TRY(op.completed_at, row.optional_text("completed_at"));
  TW_TRY(op.duration_ms, row.optional_integer("duration_ms"));
  TW_TRY(op.export_size_bytes, row.optional_integer("export_size_bytes"));
  TW_TRY(op.checksum, row.optional_text("checksum"));
  TW_TRY(op.table_count, row.optional_integer("table_count"));
  TW_TRY(op.rows_imported, row.optional_integer("rows_imported"));
  TW_TRY(op.error_summary, row.optional_text("error_summary"));
  TW_TRY(op.error_details, row.optional_text("error_details"));
  TW_TRY(op.partial_import, row.flag("partial_import"));
  TW_TRY(op.backup_path, row.optional_text("backup_path"));
  TW_TRY(op.export_path, row.optional_text("export_path"));
  // NULL stays distinct from false: rows written before the column was added hold NULL.
  TW_TRY(op.export_compressed, row.optional_flag("export_compressed"));
  return op;
}

Result<CloneOperation> load_operation(Database& db, std::string_view id) {
  // Declared before the statement, so the statement is finalized first on return and the mutex is
  // released last. The mapping also needs the lock, since it reads from the statement's current
  // row.
  auto connection = db.lock();
  TW_TRY(Statement stmt, prepare(connection, "SELECT * FROM clone_operations WHERE id = ?1"));
  TW_CHECK(stmt.bind(1, id));
  TW_TRY(const bool row, stmt.step());
  if (!row) return app_error_from_str(ErrorKind::not_found, "Clone operation not found");
  return operation_from_row(stmt);
}

// Builds the pattern byte by byte, which is fine for UTF-8 because the three escaped characters
// are ASCII and do not occur inside a multibyte sequence. For example, " 50%_a " is trimmed to
// "50%_a" and becomes "%50\%\_a%".
std::optional<std::string> history_search_pattern(const std::optional<std::string>& search) {
  if (!search) return std::nullopt;
  const std::string trimmed = trim_whitespace(*search);
  if (trimmed.empty()) return std::nullopt;
  // The backslash is the escape character, so it is escaped too: a backslash in a name then
  // matches itself.
  std::string pattern = "%";
  for (char c : trimmed) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

Result<std::vector<CloneOperation>> query_history(Database& db, const HistoryFilter& filter) {
  // An explicit limit of 0 is kept and gives an empty list; it does not mean the default.
  const std::uint32_t limit =
      filter.limit ? std::min(*filter.limit, kMaxHistoryLimit) : kDefaultHistoryLimit;
  std::optional<std::string> status;
  if (filter.status) status = std::string(status_text(*filter.status));
  const auto pattern = history_search_pattern(filter.search);

  // The limit, status text and pattern are prepared before this point, so the lock covers only the
  // database work.
  auto connection = db.lock();
  TW_TRY(Statement stmt, prepare(connection, kHistoryQuery));
  TW_CHECK(stmt.bind_optional(1, status));
  TW_CHECK(stmt.bind_optional(2, pattern));
  TW_CHECK(stmt.bind(3, std::int64_t{limit}));
  std::vector<CloneOperation> operations;
  while (true) {
    TW_TRY(const bool row, stmt.step());
    if (!row) break;
    // One row that cannot be mapped fails the whole query instead of being left out.
    TW_TRY(CloneOperation op, operation_from_row(stmt));
    operations.push_back(std::move(op));
  }
  return operations;
}

// An operation_id without a row makes the insert fail, because open_store turns foreign keys on.
// The time stamp is stored as the caller gives it.
Status insert_log_line(Database& db, std::string_view operation_id, std::string_view timestamp,
                       LogLevel level, std::string_view message) {
  auto connection = db.lock();
  TW_TRY(Statement stmt, prepare(connection,
                                 "INSERT INTO operation_logs (operation_id, ts, level, message) "
                                 "VALUES (?1, ?2, ?3, ?4)"));
  TW_CHECK(stmt.bind(1, operation_id));
  TW_CHECK(stmt.bind(2, timestamp));
  TW_CHECK(stmt.bind(3, log_level_text(level)));
  TW_CHECK(stmt.bind(4, message));
  TW_CHECK(stmt.execute());
  return ok_status();
}

Result<std::int64_t> purge_history(Database& db, std::uint32_t days) {
  if (days == 0) return std::int64_t{0};
  using std::chrono::milliseconds;
  // In 64-bit milliseconds the subtraction cannot overflow for any u32 of days; a cutoff
  // before the earliest instant the clock can hold lies before every stored start, so the
  // purge deletes nothing rather than wrapping around.
  const std::int64_t now_ms =
      std::chrono::floor<milliseconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  // The cast comes first so that the product is 64-bit: 30 days are already 2,592,000,000 ms, more
  // than a signed 32-bit number holds. The largest u32 of days gives about 3.7e17, well below the
  // 64-bit limit of about 9.2e18.
  const std::int64_t retention_ms = static_cast<std::int64_t>(days) * 86'400'000;
  // Rounded up, so that the millisecond value is not earlier than the clock's own minimum.
  const std::int64_t earliest_ms =
      std::chrono::ceil<milliseconds>(Instant::min().time_since_epoch()).count();
  if (now_ms - earliest_ms <= retention_ms) return std::int64_t{0};
  const std::string cutoff = format_timestamp(Instant(milliseconds(now_ms - retention_ms)));

  auto connection = db.lock();
  // The status list spares operations in other states, however old they are. The start is compared
  // with the cutoff as text.
  TW_TRY(Statement stmt, prepare(connection,
                                 "DELETE FROM clone_operations WHERE started_at < ?1 AND status "
                                 "IN ('completed','failed','cancelled','interrupted')"));
  TW_CHECK(stmt.bind(1, cutoff));
  // SQLite's change count leaves out rows removed by foreign key actions, so the cascaded log
  // lines and stages do not inflate the answer.
  return stmt.execute();
}

// The rowid settles ties between stages whose start times are the same text, leaving them in
// insertion order. An unknown id gives an empty list, not an error.
Result<std::vector<StageStart>> load_stage_starts(Database& db, std::string_view id) {
  auto connection = db.lock();
  TW_TRY(Statement stmt, prepare(connection,
                                 "SELECT stage, started_at FROM operation_stages WHERE "
                                 "operation_id = ?1 ORDER BY started_at, rowid"));
  TW_CHECK(stmt.bind(1, id));
  std::vector<StageStart> starts;
  while (true) {
    TW_TRY(const bool row, stmt.step());
    if (!row) break;
    StageStart start;
    TW_TRY(const std::string stage, stmt.text("stage"));
    start.stage = parse_stage(stage);
    TW_TRY(start.started_at, stmt.text("started_at"));
    starts.push_back(std::move(start));
  }
  return starts;
}

Status update_operation(Database& db, std::string_view id, const OperationUpdate& update) {
  auto connection = db.lock();
  // The transaction is declared after the connection and so destroyed before it: when apply_update
  // fails, the rollback still runs under the lock.
  TW_TRY(Transaction transaction, Transaction::begin(connection));
  TW_CHECK(apply_update(connection, id, update));
  return transaction.commit();
}

}  // namespace tarnwell
