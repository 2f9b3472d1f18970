// The operation context and the application's event sink, on a real store and the headless
// shell: what reaches the row, the log lines, the structured log and the page's events.
#include "app/ui_event_sink.h"
#include "headless_recorder.h"
#include "models/settings.h"
#include "services/clone/clone_engine.h"
#include "storage/operations.h"
#include "test_store.h"
#include "util/log.h"
#include "util/redact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwell {
namespace {

using nlohmann::ordered_json;
using testing::HeadlessRecorder;
using testing::TestStore;

// Drives the operation context against a real store holding one seeded row, `op-1`, and a headless
// shell that records what the page would receive. Calls on the context go to the engine, which
// writes the row and the log lines and hands events to the `UiEventSink`; the tests then read both
// ends back and compare them. The store and the recorder are fresh for each test, so event
// positions count from zero. The later tests leave the context out and check the finished
// notification and the sink on their own, the last one with several threads.
struct LogLine {
  std::string ts;
  std::string level;
  std::string message;
};

class OperationContextTest : public ::testing::Test {
 protected:
  // The row has to exist before a test body runs, since the stage, log and child pid checks all
  // read back `op-1`. It starts as `pending`, a status none of the stage cases expects, so even
  // the first case proves that the status was written.
  void SetUp() override {
    ASSERT_TRUE(store_.shared());
    store_.exec(
        "INSERT INTO clone_operations (id, source_profile_id, source_profile_name, "
        "source_database, source_endpoint, destination_profile_id, destination_profile_name, "
        "destination_database, destination_endpoint, destination_is_remote, destination_mode, "
        "status, stage, started_at, request_json) VALUES ('op-1', 'sp', 'Prod', 'sales', "
        "'db:3306', 'dp', 'Local', 'sales_copy', 'localhost:3306', 0, 'create_new', 'pending', "
        "'connecting', '2026-01-01T00:00:00.000Z', '{}')");
  }

  // Reads the lines back in id order, so the last element is the newest one. It takes the store
  // lock itself; a test that already holds that lock must release it before calling.
  std::vector<LogLine> log_lines() {
    auto connection = store_.db().lock();
    auto stmt = prepare(connection,
                        "SELECT ts, level, message FROM operation_logs WHERE operation_id = 'op-1' "
                        "ORDER BY id");
    EXPECT_TRUE(stmt.ok());
    std::vector<LogLine> lines;
    // EXPECT_TRUE does not stop the function, so the loop tests the statement again before using
    // it. A step that fails ends the loop just as the end of the rows does, and the caller then
    // sees a shorter list.
    while (stmt.ok() && stmt->step().value_or(false)) {
      lines.push_back({*stmt->text("ts"), *stmt->text("level"), *stmt->text("message")});
    }
    return lines;
  }

  // An empty result means the column is NULL. A missing row is a different matter and fails the
  // expectation above the read.
  std::optional<std::int64_t> child_pid() {
    auto connection = store_.db().lock();
    auto stmt = prepare(connection, "SELECT child_pid FROM clone_operations WHERE id = 'op-1'");
    EXPECT_TRUE(stmt.ok() && stmt->step().value_or(false));
    return *stmt->optional_integer("child_pid");
  }

  // The payloads of the page events emitted so far, with their names.
  std::vector<std::pair<std::string, ordered_json>> events() {
    std::vector<std::pair<std::string, ordered_json>> found;
    // The recorder also keeps shell calls such as `notify`, which carry no `event` key; they are
    // skipped here so that indexes count page events alone.
    for (const auto& record : ui_.records()) {
      if (record.contains("event")) found.emplace_back(record["event"], record["payload"]);
    }
    return found;
  }

  // The order of these members matters: they are initialised from top to bottom, the engine needs
  // the store, the recorder and the settings, and the context needs the engine. Destruction runs
  // the other way, so the context goes before what it uses.
  TestStore store_;
  HeadlessRecorder ui_;
  std::shared_ptr<SharedSettings> settings_ = std::make_shared<SharedSettings>(AppSettings{});
  std::shared_ptr<CloneEngine> engine_ =
      new_clone_engine(store_.shared(), nullptr, settings_,
                       std::make_shared<UiEventSink>(ui_.shell(), settings_), store_.dir().path());
  OperationContext context_{"op-1", engine_};
};

// For an `ordered_json` object this is insertion order, which is what makes comparing two results
// a check of the key order.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, _] : object.items()) out.push_back(key);
  return out;
}

// The cases run in sequence on the same row, with no reset in between, so each one also shows that
// a stage replaces the status and the stage left by the one before it.
TEST_F(OperationContextTest, EnteringAStageWritesTheRowLogsTheTitleAndSendsOneEvent) {
  struct Case {
    OperationStage stage;
    const char* stage_text;
    int index;
    const char* status;
  } cases[] = {
      {OperationStage::connecting, "connecting", 0, "validating"},
      {OperationStage::inspecting, "inspecting", 1, "validating"},
      {OperationStage::exporting, "exporting", 2, "exporting"},
      {OperationStage::verifying_export, "verifying_export", 3, "verifying"},
      {OperationStage::preparing_destination, "preparing_destination", 4, "importing"},
      {OperationStage::importing, "importing", 5, "importing"},
      {OperationStage::verifying_restore, "verifying_restore", 6, "verifying"},
  };
  // Counts the events already checked. Every stage adds a log event and then a progress event: for
  // the third case `seen` is 4, the total must be 6, and the new events are at 4 and 5.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage_text);
    const std::string title = std::string("Title of ") + c.stage_text;
    enter_stage(context_, c.stage, title);

    auto op = load_operation(store_.db(), "op-1");
    // Has to be an ASSERT, because the lines below dereference the loaded operation.
    ASSERT_TRUE(op.ok());
    EXPECT_EQ(status_text(op->status), c.status);
    EXPECT_EQ(stage_text(op->stage), c.stage_text);
    auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, "info");
    EXPECT_EQ(lines.back().message, title);

    auto sent = events();
    ASSERT_EQ(sent.size(), seen + 2);
    EXPECT_EQ(sent[seen].first, "clone://log");
    // The timestamp is compared with the one in the stored row, so the page and the store must
    // share a single reading of the clock rather than take one each.
    EXPECT_EQ(sent[seen].second, ordered_json({{"operationId", "op-1"},
                                               {"timestamp", lines.back().ts},
                                               {"level", "info"},
                                               {"message", title}}));
    EXPECT_EQ(sent[seen + 1].first, "clone://progress");
    // Entering a stage has no measurements yet. The five numeric keys must still be present as
    // null, not left out.
    const ordered_json expected = {{"operationId", "op-1"}, {"stage", c.stage_text},
                                   {"stageIndex", c.index}, {"status", c.status},
                                   {"fraction", nullptr},   {"bytesDone", nullptr},
                                   {"bytesTotal", nullptr}, {"itemsDone", nullptr},
                                   {"itemsTotal", nullptr}, {"message", title}};
    EXPECT_EQ(sent[seen + 1].second, expected);
    // ordered_json compares key order too; say it plainly when it is the order that differs.
    EXPECT_EQ(keys(sent[seen + 1].second), keys(expected));
    seen += 2;
  }
}

// Sends the same secret through both ways of writing a line, the free function and the context's
// own method, and follows it to three places: the row, the structured log and the page event.
TEST_F(OperationContextTest, ARegisteredSecretIsMaskedAlikeInTheStoreTheLogAndTheEvent) {
  register_secret("Xy7-secret-Pass!");
  std::vector<std::string> written;
  std::mutex written_mutex;
  // Captures the structured log lines in a local vector. The mutex covers the case that a line is
  // written from another thread.
  log::install(log::Filter::defaults(), false, [&](std::string_view line) {
    std::lock_guard lock(written_mutex);
    written.emplace_back(line);
  });
  append_operation_log(context_, LogLevel::warn, "login with Xy7-secret-Pass! refused");
  context_.append_log(ReportLevel::error, "again Xy7-secret-Pass!");
  // Puts back a log without the callback before anything else happens. The callback holds
  // references to `written` and `written_mutex`, which end with this test, and from here on the
  // vector can be read without the lock.
  log::install(log::Filter::defaults(), false);

  const std::string masked[] = {"login with **** refused", "again ****"};
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_EQ(lines[1].level, "error");
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  // Exactly two lines also means that nothing else was logged in between, so index i refers to the
  // same message in all three lists.
  ASSERT_EQ(written.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i].message, masked[i]);
    EXPECT_EQ(sent[i].first, "clone://log");
    EXPECT_EQ(sent[i].second["message"], masked[i]);
    EXPECT_EQ(sent[i].second["level"], lines[i].level);
    EXPECT_EQ(sent[i].second["timestamp"], lines[i].ts);
    EXPECT_NE(written[i].find(masked[i]), std::string::npos) << written[i];
    EXPECT_NE(written[i].find("op=op-1"), std::string::npos) << written[i];
    // Searches for the start of the secret instead of the whole, so a line that masked just its
    // tail would fail too.
    EXPECT_EQ(written[i].find("Xy7-secret"), std::string::npos) << written[i];
  }
}

TEST_F(OperationContextTest, AFailedInsertStillReachesTheLogAndThePage) {
  // RAISE(ABORT) makes each insert into the log table fail, which stands for a store that cannot
  // take the line. The event must go out regardless, so sending it may not depend on the insert's
  // result.
  store_.exec(
      "CREATE TRIGGER no_lines BEFORE INSERT ON operation_logs BEGIN SELECT RAISE(ABORT, 'full'); "
      "END");
  append_operation_log(context_, LogLevel::info, "kept anyway");
  EXPECT_TRUE(log_lines().empty());
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second["message"], "kept anyway");
}

// JSON has no form for NaN or the infinities, so those fractions must arrive as null, just like an
// absent one, while 0.25 and 1.0 pass unchanged.
TEST_F(OperationContextTest, ProgressCarriesItsValuesAndOnlyFiniteFractions) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::optional<double> fraction;
    ordered_json expected;
  } cases[] = {
      {"absent", std::nullopt, nullptr}, {"not a number", nan, nullptr}, {"infinite", inf, nullptr},
      {"minus infinite", -inf, nullptr}, {"a share", 0.25, 0.25},        {"done", 1.0, 1.0},
  };
  for (const auto& c : cases) {
    // The values are fraction, bytes done, bytes total, items done and items total. The largest
    // 64-bit count fits neither a signed integer nor exactly a double, so a conversion to either
    // on the way would show up in the comparison.
    report_progress(context_, OperationStage::importing,
                    {c.fraction, 10, 20, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
                    c.name);
  }
  auto sent = events();
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ordered_json& payload = sent[i].second;
    EXPECT_EQ(payload["fraction"], cases[i].expected);
    EXPECT_EQ(payload["stage"], "importing");
    EXPECT_EQ(payload["stageIndex"], 5);
    EXPECT_EQ(payload["status"], "importing");
    EXPECT_EQ(payload["bytesDone"], 10u);
    EXPECT_EQ(payload["bytesTotal"], 20u);
    EXPECT_EQ(payload["itemsDone"], std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(payload["itemsTotal"], nullptr);
    EXPECT_EQ(payload["message"], cases[i].name);
  }
  // Progress is never stored or logged.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(OperationContextTest, ProgressNeverWaitsForTheStoreMutex) {
  {
    // Held by this very thread: a report that took the store mutex could never return.
    auto held = store_.db().lock();
    // Giving the fraction alone leaves the other values at their defaults. Both entry points are
    // tried under the lock, this function and the context's own method, because each could take
    // the mutex by itself. A regression here shows as a test that hangs, not as a failed
    // expectation.
    report_progress(context_, OperationStage::exporting, {0.5}, "while the store is busy");
    context_.report_progress(ProgressReport{{0.75, 1, 2, 3, 4}, ReportStage::importing, "again"});
  }
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second["message"], "while the store is busy");
  EXPECT_EQ(sent[1].second["message"], "again");
}

TEST_F(OperationContextTest, ThePipelineReportsThroughTheContext) {
  struct Case {
    ReportStage stage;
    const char* text;
    int index;
    const char* status;
  } cases[] = {
      {ReportStage::exporting, "exporting", 2, "exporting"},
      {ReportStage::verifying_export, "verifying_export", 3, "verifying"},
      {ReportStage::preparing_destination, "preparing_destination", 4, "importing"},
      {ReportStage::importing, "importing", 5, "importing"},
  };
  // Calls go through the base interface, so the test covers the overrides together with the
  // mapping from `ReportStage` to the stage text, index and status that the page receives.
  OperationReporter& reporter = context_;
  for (const auto& c : cases) {
    reporter.report_progress(ProgressReport{{0.5, 1, 2, 3, 4}, c.stage, c.text});
  }
  auto sent = events();
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(sent[i].second["stage"], cases[i].text);
    EXPECT_EQ(sent[i].second["stageIndex"], cases[i].index);
    EXPECT_EQ(sent[i].second["status"], cases[i].status);
    EXPECT_EQ(sent[i].second["itemsTotal"], 4u);
  }

  reporter.record_child_pid(4321);
  EXPECT_EQ(child_pid(), 4321);
  // Clearing must write NULL over the 4321 stored just before; a call that ignored the empty value
  // would leave the old pid in the row.
  reporter.record_child_pid(std::nullopt);
  EXPECT_EQ(child_pid(), std::nullopt);
}

CloneOperation finished_operation(OperationStatus status, std::optional<std::string> summary) {
  CloneOperation op;
  op.id = "op-9";
  op.source_database = "sales";
  op.destination_database = "sales_copy";
  op.status = status;
  op.error_summary = std::move(summary);
  return op;
}

// The summary becomes the body for a failed or interrupted operation that has one. A cancelled
// operation has a summary here too, yet its body names the two databases. A status that is not an
// end state, such as importing, falls under the failed title.
TEST(FinishedNotification, TitleByStatusAndBodyFromTheSummaryOfAFailure) {
  struct Case {
    OperationStatus status;
    std::optional<std::string> summary;
    const char* title;
    const char* body;
  } cases[] = {
      {OperationStatus::completed, std::nullopt, "Clone completed", "sales \u2192 sales_copy"},
      {OperationStatus::cancelled, "Cancelled before the import; nothing changed",
       "Clone cancelled", "sales \u2192 sales_copy"},
      {OperationStatus::failed, std::nullopt, "Clone failed", "sales \u2192 sales_copy"},
      {OperationStatus::failed, "Export failed; the destination was not modified.", "Clone failed",
       "Export failed; the destination was not modified."},
      {OperationStatus::interrupted, "Interrupted by a restart", "Clone failed",
       "Interrupted by a restart"},
      {OperationStatus::importing, std::nullopt, "Clone failed", "sales \u2192 sales_copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(status_text(c.status));
    auto notification = finished_notification(finished_operation(c.status, c.summary));
    EXPECT_EQ(notification.title, c.title);
    EXPECT_EQ(notification.body, c.body);
  }
}

TEST(UiEventSinkTest, FinishedIsAlwaysSentAndNotifiesOnlyWhileEnabledAtThatMoment) {
  HeadlessRecorder ui;
  auto settings = std::make_shared<SharedSettings>(AppSettings{});
  UiEventSink sink(ui.shell(), settings);
  // Publishes a changed copy to the same shared object the sink was built with, so the sink has to
  // read the setting when an operation finishes and not once at construction.
  auto toggle = [&](bool enabled) {
    AppSettings next = clone_settings(*settings);
    next.notifications_enabled = enabled;
    settings->publish(next);
  };

  const CloneOperation done = finished_operation(OperationStatus::completed, std::nullopt);
  const CloneOperation failed = finished_operation(OperationStatus::failed, std::nullopt);
  // The first call, with notifications off, leaves one record, its event. The second, with them
  // on, leaves its event followed by a notification, which makes three.
  toggle(false);
  sink.finished(failed);
  toggle(true);
  sink.finished(done);

  auto records = ui.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["event"], "clone://finished");
  EXPECT_EQ(records[0]["payload"], operation_to_json(failed));
  EXPECT_EQ(records[1]["event"], "clone://finished");
  EXPECT_EQ(records[1]["payload"], operation_to_json(done));
  EXPECT_EQ(records[2], ordered_json({{"shell", "notify"},
                                      {"title", "Clone completed"},
                                      {"body", "sales \u2192 sales_copy"}}));
}

TEST(UiEventSinkTest, EventsOfManyThreadsKeepEachOperationsOrder) {
  HeadlessRecorder ui;
  auto settings = std::make_shared<SharedSettings>(AppSettings{});
  UiEventSink sink(ui.shell(), settings);
  constexpr int kReports = 200;
  std::vector<std::thread> reporters;
  for (const char* id : {"a", "b", "c"}) {
    // `id` is captured by value because the loop variable changes while the threads run; `sink`
    // may be captured by reference because the threads are joined before it goes away.
    reporters.emplace_back([&sink, id] {
      for (int i = 0; i < kReports; ++i) {
        ProgressEvent event;
        event.operation_id = id;
        event.message = std::to_string(i);
        sink.progress(event);
        if (i % 2 == 0) sink.log(LogEvent{id, "t", LogLevel::info, std::to_string(i)});
      }
    });
  }
  // The records are read after all threads have ended, so none can still be arriving.
  for (auto& t : reporters) t.join();
  std::map<std::string, std::vector<std::string>> per_operation;
  // Sorts the mixed records by operation while keeping their relative order. How the three
  // operations interleave is left open; within one, the list must begin progress 0, log 0,
  // progress 1, progress 2, log 2, and hold 200 progress and 100 log events.
  for (const auto& record : ui.records()) {
    per_operation[record["payload"]["operationId"]].push_back(
        record["event"].get<std::string>() + " " + record["payload"]["message"].get<std::string>());
  }
  for (const char* id : {"a", "b", "c"}) {
    std::vector<std::string> expected;
    for (int i = 0; i < kReports; ++i) {
      expected.push_back("clone://progress " + std::to_string(i));
      if (i % 2 == 0) expected.push_back("clone://log " + std::to_string(i));
    }
    EXPECT_EQ(per_operation[id], expected) << id;
  }
}

}  // namespace
}  // namespace tarnwell
