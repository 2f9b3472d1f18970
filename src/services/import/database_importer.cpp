/*
 * Replays a dump through one MySQL session as a two-thread pipeline. A reader task splits the
 * export, checks each statement against the policy and sends the result through a channel bounded
 * by item count and bytes. run_import receives the items in order, executes the statements and
 * tallies their effects. The two sides share the channel, a gate for very large statements, a byte
 * counter and the cancellation token; the policy context stays with the reader, the tally with the
 * executor. Callers take the import lock and configure the session first. Once the reader is
 * started, run_import leaves its loop only to close the channel, open the gate and wait for the
 * reader.
 */
#include "services/import/database_importer.h"

#include "runtime/channel.h"
#include "runtime/tasks.h"
#include "runtime/throttle.h"
#include "services/dump/dump_source.h"
#include "services/mysql/name_folding.h"
#include "services/mysql/session_watch.h"
#include "util/format.h"
#include "util/redact.h"
#include "util/sha256.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

namespace tarnwell {

namespace {

namespace sg = sql_guard;

constexpr std::size_t kChannelItems = 32;
// Besides the item count: 32 statements near the size limit must not all wait in memory.
constexpr std::size_t kChannelBytes = 64u << 20;

struct StatementItem {
  sg::StatementText text;
  sg::StatementEffect effect;
  std::uint64_t line = 0;
  // The shared byte counter as it stood when the reader sent the statement; progress takes it over
  // only once the statement has succeeded.
  std::uint64_t bytes_read = 0;
};
struct SkippedItem {
  std::string reason;
};
// Sent only when the splitter has seen the completion marker, so an export that merely stops ends
// in a FailedItem instead.
struct FinishedItem {};
struct FailedItem {
  std::string message;
};
using ImportItem = std::variant<StatementItem, SkippedItem, FinishedItem, FailedItem>;
using ItemChannel = Channel<ImportItem>;

// Closed while a statement heavier than the channel's byte budget is on its way to the server:
// the reader waits before it reads the next statement, which could be as large, so that only
// one such statement is ever in memory.
class HeavyGate {
 public:
  // The reader must close the gate before it sends the heavy statement. Closed afterwards, the
  // executor's release could come first and the reader would then wait for one that never comes.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
};

// Only statements count towards the byte budget; the other items weigh 0 and are bounded by the
// item count alone.
std::size_t item_weight(const ImportItem& item) {
  const auto* statement = std::get_if<StatementItem>(&item);
  return statement ? statement->text.size() : 0;
}

// Runs on its own thread until the export ends, a statement is refused, the token is cancelled or
// the channel closes. On a cancel it returns without a FailedItem, since run_import reads the
// token itself.
void import_reader_task(std::unique_ptr<sg::ByteSource> source, ItemChannel& channel,
                        HeavyGate& gate, const CancellationToken& token,
                        const std::atomic<std::uint64_t>& bytes, sg::PolicyOptions options) {
  auto context = sg::new_policy_context(std::move(options));
  auto splitter = sg::new_statement_splitter(std::move(source), sg::MAX_STATEMENT_BYTES);
  // Checked inside a statement too, so that a cancel never waits for a huge one to be read.
  auto cancelled = [&token] { return token.is_cancelled(); };
  splitter.set_cancel_check(cancelled);
  context.cancelled = cancelled;
  sg::DumpStatement statement;
  for (;;) {
    if (token.is_cancelled()) return;
    // The quoting modes and lexer are taken from the context on each round, so a change a
    // statement makes to them counts from the next statement on.
    switch (splitter.next_statement(context.no_backslash_escapes, context.ansi_quotes, *context.lex,
                                    statement)) {
      case sg::SplitStatus::error:
        // The cancel check can stop the splitter in mid-statement; that must not be reported as a
        // dump that could not be parsed.
        if (token.is_cancelled()) return;
        channel.send(FailedItem{"could not parse the export: " + splitter.error().display()});
        return;
      case sg::SplitStatus::end:
        // A truncated dump can end neatly between two statements, so only the marker proves it
        // whole. The statements before that point may already have been executed by then.
        if (splitter.completion_marker_seen()) {
          channel.send(FinishedItem{});
        } else {
          channel.send(
              FailedItem{"the export is missing the mysqldump completion marker (truncated?)"});
        }
        return;
      case sg::SplitStatus::statement:
        break;
    }
    auto verdict = sg::check_statement_in_place(context, statement.text, statement.line);
    if (auto* skip = std::get_if<sg::Skip>(&verdict)) {
      sg::count_skipped(context, skip->reason);
      // A failed send means the executor has closed the channel, so there is nobody left to read
      // for.
      if (!channel.send(SkippedItem{skip->reason})) return;
    } else if (auto* rejection = std::get_if<sg::Rejection>(&verdict)) {
      if (token.is_cancelled()) return;
      channel.send(
          FailedItem{"statement rejected by the import safety policy: " + rejection->display()});
      return;
    } else {
      auto& allow = std::get<sg::Allow>(verdict);
      // Applied before the next statement is split and checked, because both depend on the
      // context. This happens ahead of execution: the context follows the dump, not the server.
      sg::apply_effect(context, allow.effect);
      // Read before the text is moved away below; the heavy test and the reserve both need it.
      const std::size_t size = statement.text.size();
      const bool heavy = size > kChannelBytes;
      if (heavy) gate.hold();
      // The statement goes without a copy; the next is most likely of about its size.
      if (!channel.send(StatementItem{std::move(statement.text), std::move(allow.effect),
                                      statement.line, bytes.load()})) {
        return;
      }
      if (heavy) gate.wait();
      // Capped at the channel's budget: after a 70 MiB statement only 64 MiB is reserved, so one
      // huge statement does not cause another allocation of its size.
      statement.text.reserve(std::min(size, kChannelBytes));
    }
  }
}

// What the destination received, built only from executed statements.
class Tally {
 public:
  // Call it only for a statement that succeeded. An object created twice without a drop between
  // keeps its first place in the creation order; one dropped and created again moves to the end.
  void record(const sg::StatementEffect& effect, std::uint64_t affected_rows) {
    if (const auto* inserted = std::get_if<sg::Inserted>(&effect)) {
      outcome_.rows_by_table[inserted->table] += affected_rows;
    } else if (const auto* created = std::get_if<sg::Created>(&effect)) {
      NamedObject object{std::string(sg::object_kind_word(created->kind)), created->name};
      if (present_.insert(object).second) outcome_.created_in_order.push_back(std::move(object));
    } else if (const auto* dropped = std::get_if<sg::Dropped>(&effect)) {
      for (const auto& [kind, name] : dropped->objects) {
        NamedObject object{std::string(sg::object_kind_word(kind)), name};
        // A dump often drops an object before creating it. Such a drop finds nothing in present_,
        // so the list is not searched.
        if (present_.erase(object) > 0) std::erase(outcome_.created_in_order, object);
      }
    }
  }

  void ended(std::string event) { outcome_.events_ended.push_back(std::move(event)); }

  void skipped(const std::string& reason) {
    ++outcome_.statements_skipped;
    ++skips_[reason];
  }

  void ran() { ++outcome_.statements_run; }
  std::uint64_t statements_run() const { return outcome_.statements_run; }

  // Moves the outcome out, so call it once and last. The set and the map are ordered, which gives
  // sorted objects and notes sorted by reason.
  ImportOutcome finish() {
    outcome_.objects.assign(present_.begin(), present_.end());
    for (const auto& [reason, count] : skips_) {
      outcome_.skipped_notes.push_back(
          fmt::format("Skipped {}: {}", counted(count, "statement", "statements"), reason));
    }
    return std::move(outcome_);
  }

 private:
  ImportOutcome outcome_;
  std::set<NamedObject> present_;
  std::map<std::string, std::uint64_t> skips_;
};

void emit_import_progress(OperationReporter* reporter, std::uint64_t bytes_done,
                          std::uint64_t bytes_total, std::uint64_t statements_run,
                          std::uint64_t export_rows, const std::string& object_name) {
  if (!reporter) return;
  ProgressReport report;
  report.stage = ReportStage::importing;
  report.bytes_done = bytes_done;
  report.bytes_total = bytes_total;
  // A total of 0 means the file size is unknown, and the fraction stays unset. Otherwise 50 of 200
  // bytes gives 0.25, and the cap keeps a file that grew meanwhile from passing 1.0.
  if (bytes_total > 0) {
    report.fraction = std::min(1.0, static_cast<double>(bytes_done) / bytes_total);
  }
  report.items_done = statements_run;
  if (object_name.empty()) {
    report.message =
        fmt::format("Importing \u00b7 {} statements run", group_thousands(statements_run));
  } else {
    report.message =
        fmt::format("Importing `{}` \u00b7 {} statements run \u00b7 {} rows in export", object_name,
                    group_thousands(statements_run), group_thousands(export_rows));
  }
  reporter->report_progress(report);
}

// The event a statement has just created, when the server dropped it at once because it has
// ended (note 1588, which the dump's sql_notes=0 keeps from being recorded): only its absence
// tells. Asked in the session's state right after the CREATE, so the name reads as it did there.
std::optional<std::string> ended_on_creation(MysqlSession& session,
                                             const sg::StatementEffect& effect) {
  const auto* created = std::get_if<sg::Created>(&effect);
  if (!created || created->kind != sg::ObjectKind::event) return std::nullopt;
  auto rows = session.query_prepared(
      "SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE() AND "
      "EVENT_NAME = ?",
      {created->name});
  // Only a plain count of 0 says that the event is gone. A failed query or an empty answer leaves
  // it counted as created.
  if (!rows || rows->empty() || rows->front().empty() || rows->front()[0] != SqlValue("0")) {
    return std::nullopt;
  }
  return created->name;
}

std::string bound_schema_text(const SqlValue& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// DATABASE() names the database as the server compares names: with lower_case_table_names 1
// it reports the name it keeps, folded; with 2 the name as the session gave it.
Result<bool> bound_to(MysqlSession& session, const SqlValue& bound, const std::string& database,
                      std::optional<std::uint32_t> lower_case_table_names) {
  // DATABASE() is NULL when the session has no default database, which is never a match.
  if (!bound) return false;
  if (!folds_names(lower_case_table_names)) return *bound == database;
  // Both names go through the server's folding, so the comparison follows its rules and not those
  // of this program.
  TW_TRY(auto folded, fold_names(session, {*bound, database}));
  return folded[0] == folded[1];
}

// One lock for every spelling the server holds as one database.
Result<std::string> lock_name_on(MysqlSession& session, const std::string& database,
                                 std::optional<std::uint32_t> lower_case_table_names) {
  TW_TRY(auto compared, compared_name(session, database, lower_case_table_names));
  return import_lock_name(compared);
}

}  // namespace

// The name is always 9 + 40 = 49 characters, whatever the database is called, which keeps within
// MySQL's limit of 64 for lock names.
std::string import_lock_name(std::string_view database) {
  return "tarnwell:" + sha256_hex(database).substr(0, 40);
}

// The quotes belong to the result because it is appended directly to a SET statement. The mode
// keeps a 0 stored in an AUTO_INCREMENT column as 0, where the server would otherwise generate a
// new number. Setting it replaces the whole sql_mode, strict mode included.
std::string import_sql_mode_literal() {
  return "'NO_AUTO_VALUE_ON_ZERO'";
}

std::string group_thousands(std::uint64_t count) {
  std::string digits = std::to_string(count);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits is left: for 12345 that is at i = 2,
    // giving 12,345. The test for i > 0 keeps 123 from becoming ,123.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

Status take_import_lock(MysqlSession& session, const std::string& database,
                        std::optional<std::uint32_t> lower_case_table_names) {
  TW_TRY(auto lock, lock_name_on(session, database, lower_case_table_names));
  TW_TRY(auto rows, session.query_prepared("SELECT GET_LOCK(?, 0)", {lock}));
  // GET_LOCK answers 1 when the lock is taken, 0 when another session holds it and NULL on an
  // error; everything but 1 is reported as a conflict.
  if (rows.empty() || rows[0].empty() || rows[0][0] != SqlValue("1")) {
    return app_error_from_string(
        ErrorKind::conflict,
        fmt::format("Another Tarnwell instance is currently importing into `{}` on this server",
                    database));
  }
  return ok_status();
}

Status configure_import_session(MysqlSession& session, const std::string& database,
                                std::optional<std::uint32_t> lower_case_table_names) {
  TW_CHECK(session.execute("SET SESSION sql_mode = " + import_sql_mode_literal()));
  TW_CHECK(session.execute("SET NAMES utf8mb4"));
  TW_TRY(SqlValue bound, session.query_value("SELECT DATABASE()"));
  TW_TRY(bool bound_there, bound_to(session, bound, database, lower_case_table_names));
  if (!bound_there) {
    return safety_error_from_string(
        fmt::format("The import connection is not bound to `{}` (got {}); refusing to import",
                    database, bound_schema_text(bound)));
  }
  return ok_status();
}

// The lock name is worked out anew, so pass the same database and lower_case_table_names as when
// taking it, or another lock is named.
Status release_import_lock(MysqlSession& session, const std::string& database,
                           std::optional<std::uint32_t> lower_case_table_names) {
  TW_TRY(auto lock, lock_name_on(session, database, lower_case_table_names));
  // The name can stand inside the quotes as it is, since it holds only the prefix and hex digits.
  // DO discards the function's result, so a lock that was not held goes unnoticed here.
  return session.execute(fmt::format("DO RELEASE_LOCK('{}')", lock));
}

// Returns the outcome even when the run failed, so the caller can tell what the destination
// already received. Only an export that cannot be opened returns early, with an empty outcome.
ImportRun run_import(const ImportRequest& request, MysqlSession& session,
                     const CancellationToken& token) {
  ImportRun run;
  std::error_code size_error;
  auto file_size = std::filesystem::file_size(request.export_path, size_error);
  // An unreadable size does not stop the import; it only leaves progress without a fraction.
  const std::uint64_t bytes_total = size_error ? 0 : file_size;

  // The source gets a bare pointer to this counter while the reader task holds a share of it, so
  // it stays alive as long as the task does.
  auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto source = open_export_source(request.export_path, request.gzip, bytes.get());
  if (!source) {
    run.failure = source.error();
    return run;
  }

  auto channel = std::make_shared<ItemChannel>(kChannelItems, kChannelBytes, item_weight);
  auto gate = std::make_shared<HeavyGate>();
  auto reader = spawn_blocking([source = std::move(*source), channel, gate, token, bytes,
                                options = request.policy]() mutable {
    import_reader_task(std::move(source), *channel, *gate, token, *bytes, std::move(options));
  });
  // A cancel wakes a wait for the next item; items already queued are not looked at then.
  auto wake = token.on_cancel([channel, gate] {
    // The channel closes before the gate opens. In the other order the reader could close the gate
    // again, still get a heavy statement into the channel, and wait for a release that never
    // comes.
    channel->close();
    gate->release();
  });

  // A cancel stops the running statement with KILL QUERY and, when that is not enough (a server
  // that froze, a statement still being sent), shuts the session's socket down. A session
  // opened under a watch of its own already has that.
  std::shared_ptr<SessionWatch> cancel_watch;
  if (!session.watched()) {
    SessionWatch::KillQuery kill;
    if (request.destination) kill = kill_query_sender(request.destination->target);
    cancel_watch = SessionWatch::on_cancel(token, std::move(kill));
    session.set_watch(cancel_watch);
  }
  Tally tally;
  // The start time lies one second back, further than the 200 ms interval, so the first executed
  // statement can already report.
  ProgressThrottle throttle(std::chrono::milliseconds(200),
                            ProgressThrottle::Clock::now() - std::chrono::seconds(1));
  // Keeps the last table filled or object created; statements with other effects leave the earlier
  // name in the progress text.
  std::string object_name;
  std::uint64_t bytes_done = 0;

  for (;;) {
    if (token.is_cancelled()) {
      run.failure = cancelled_error();
      break;
    }
    // Nothing is received once the channel is closed and the wait has ended; the token tells a
    // cancel from a reader that stopped.
    auto item = channel->receive();
    if (!item) {
      run.failure =
          token.is_cancelled()
              ? cancelled_error()
              : app_error_from_str(ErrorKind::internal, "the import reader stopped unexpectedly");
      break;
    }
    if (auto* skipped = std::get_if<SkippedItem>(&*item)) {
      tally.skipped(skipped->reason);
      continue;
    }
    if (std::holds_alternative<FinishedItem>(*item)) break;
    if (auto* failed = std::get_if<FailedItem>(&*item)) {
      run.failure = safety_error_from_string(failed->message);
      break;
    }
    auto& statement = std::get<StatementItem>(*item);
    if (const auto* created = std::get_if<sg::Created>(&statement.effect)) {
      object_name = created->name;
    } else if (const auto* inserted = std::get_if<sg::Inserted>(&statement.effect)) {
      object_name = inserted->table;
    }
    Status status = session.execute(statement.text.view());
    // Done whether or not the statement succeeded, because the reader may be waiting at the gate
    // in both cases.
    if (statement.text.size() > kChannelBytes) {
      // Freed before the reader may go on to the next statement.
      statement.text = {};
      gate->release();
    }
    if (status.ok()) {
      tally.ran();
      run.executed_any = true;
      // Read before ended_on_creation, which runs a query of its own on the same session.
      const std::uint64_t affected = session.affected_rows();
      if (auto ended = ended_on_creation(session, statement.effect)) {
        tally.ended(std::move(*ended));
      } else {
        tally.record(statement.effect, affected);
      }
      bytes_done = statement.bytes_read;
    }
    // Comes after the tally, so a statement that succeeded just before the cancel is still
    // recorded, and before the error check, so one killed by the cancel is reported as cancelled
    // and not as a failed import.
    if (token.is_cancelled()) {
      run.failure = cancelled_error();
      break;
    }
    if (!status.ok()) {
      run.failure = app_error_from_string(
          ErrorKind::import,
          fmt::format("Import failed at dump line {}: {}", statement.line, status.error().message));
      break;
    }
    if (throttle.due()) {
      emit_import_progress(request.reporter, bytes_done, bytes_total, tally.statements_run(),
                           request.export_rows, object_name);
    }
  }

  // From here on every ending takes the same path. Closing the channel frees a reader stuck in a
  // send and opening the gate frees one waiting there; without both, the wait for the reader might
  // not end.
  token.remove_callback(wake);
  channel->close();
  gate->release();
  reader.wait();
  // Only a watch installed above is removed; one the session came with stays in place.
  if (cancel_watch) session.set_watch(nullptr);
  run.outcome = tally.finish();
  // The last report skips the throttle and uses the reader's own counter, which no longer moves
  // now that the task has ended.
  emit_import_progress(request.reporter, bytes->load(), bytes_total, run.outcome.statements_run,
                       request.export_rows, "");

  // After a run without failure, the session must still be on the target schema, or the statements
  // may have gone elsewhere. A query or name comparison that fails counts as not bound. An earlier
  // failure is kept and not replaced by this one.
  if (!run.failure) {
    auto bound = session.query_value("SELECT DATABASE()");
    Result<bool> bound_there = bound ? bound_to(session, *bound, request.policy.target_schema,
                                                request.lower_case_table_names)
                                     : Result<bool>(false);
    if (!bound_there || !*bound_there) {
      run.failure = safety_error("The import session is no longer bound to the target schema");
    }
  }
  return run;
}

}  // namespace tarnwell
