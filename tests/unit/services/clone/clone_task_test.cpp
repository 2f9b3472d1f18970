// The clone task's outcome with scripted runs in place of the clone run, on a real store and
// the application's event sink over the headless shell.
#include "app/ui_event_sink.h"
#include "headless_recorder.h"
#include "models/settings.h"
#include "services/clone/clone_engine.h"
#include "services/clone/task.h"
#include "storage/operations.h"
#include "test_store.h"
#include "util/log.h"
#include "util/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

namespace tarnwell {
namespace {

using nlohmann::ordered_json;
using testing::HeadlessRecorder;
using testing::TestStore;

using RunFn = std::function<Status(const CloneRunInputs&, SharedRunState&)>;

// The endings begin with a space because they are appended straight to a summary that already has
// its full stop.
constexpr std::string_view kRemotePartial =
    " The destination may contain partially imported data. It was NOT cleaned up "
    "automatically; review it before retrying.";
constexpr std::string_view kLocalPartial =
    " The local destination may contain partially imported data.";
constexpr std::string_view kNotModified = " The destination was not modified.";

// Runs the clone task on the test's own thread with a scripted function as the run, then compares
// three records of the outcome: the saved row, the events sent to the interface and the desktop
// notifications. The operation is op-1 in each test, and its row exists before the task starts.
class CloneTaskTest : public ::testing::Test {
 protected:
  // The export folder points into a temporary folder, so working files land there. The row starts
  // as pending in the connecting stage, which is the stage a test sees if its run enters no other.
  void SetUp() override {
    AppSettings settings;
    settings.export_dir = work_root_.path();
    settings_->publish(settings);
    store_.exec(
        "INSERT INTO clone_operations (id, source_profile_id, source_profile_name, "
        "source_database, source_endpoint, destination_profile_id, destination_profile_name, "
        "destination_database, destination_endpoint, destination_is_remote, destination_mode, "
        "status, stage, started_at, request_json) VALUES ('op-1', 'sp', 'Prod', 'sales', "
        "'db:3306', 'dp', 'Local', 'sales_copy', 'localhost:3306', 0, 'create_new', 'pending', "
        "'connecting', '2026-01-01T00:00:00.000Z', '{}')");
    // The row says the destination is local while the plan says remote. The wording of the partial
    // import sentence follows the plan, so tests switch it there.
    plan_.plan.request.destination_database = "sales_copy";
    plan_.plan.destination_is_remote = true;
  }

  // Changes a copy and publishes it whole, so settings made earlier, such as the export folder
  // from SetUp, are kept.
  void set(const std::function<void(AppSettings&)>& change) {
    AppSettings settings = clone_settings(*settings_);
    change(settings);
    settings_->publish(settings);
  }

  // Registers op-1 as start_clone would, then runs its task to the end on this thread.
  CloneOperation run_task(RunFn run) {
    // The run has to be in place before the task is called, since the task takes it from the
    // engine.
    engine_->run = std::move(run);
    {
      std::lock_guard lock(engine_->running.mutex);
      // The registry entry and the task get copies of the same token, so a cancel through either
      // one is seen by both.
      engine_->running.operations["op-1"] = RunningOperation{"claim", token_};
    }
    // Returns only when the operation is closed, so what follows can read the row and the events
    // without waiting.
    clone_task(engine_, "op-1", plan_, token_, std::nullopt);
    EXPECT_EQ(running_count(*engine_), 0u);
    // Read back from the database, so the tests judge what was saved and not what the task holds
    // in memory. An unreadable row fails the test and gives a default operation, so the caller can
    // go on.
    auto row = load_operation(store_.db(), "op-1");
    EXPECT_TRUE(row.ok());
    return row.ok() ? *row : CloneOperation{};
  }

  // Picks the events out of the shell's records, in the order they were sent. The recorder is not
  // emptied between runs, so a test with several cases sees the events of the earlier ones too.
  std::vector<std::pair<std::string, ordered_json>> events() {
    std::vector<std::pair<std::string, ordered_json>> found;
    for (const auto& record : ui_.records()) {
      if (record.contains("event")) found.emplace_back(record["event"], record["payload"]);
    }
    return found;
  }

  // The last progress event and the finished event, which must end the operation's events.
  std::pair<ordered_json, ordered_json> final_events() {
    auto sent = events();
    EXPECT_GE(sent.size(), 2u);
    // The check above does not stop the function; without this return, size minus 2 would wrap
    // around for fewer than two events.
    if (sent.size() < 2) return {};
    const auto& last = sent[sent.size() - 2];
    const auto& finished = sent.back();
    EXPECT_EQ(last.first, "clone://progress");
    EXPECT_EQ(finished.first, "clone://finished");
    return {last.second, finished.second};
  }

  std::vector<std::string> notification_titles() {
    std::vector<std::string> titles;
    for (const auto& record : ui_.records()) {
      // Shell calls and events share one record list, so the key is looked for before its value is
      // compared.
      if (record.contains("shell") && record["shell"] == "notify") {
        titles.push_back(record["title"].get<std::string>());
      }
    }
    return titles;
  }

  testing::TempDir work_root_;
  TestStore store_;
  HeadlessRecorder ui_;
  std::shared_ptr<SharedSettings> settings_ = std::make_shared<SharedSettings>(AppSettings{});
  // Built from the store, the recorder and the settings, so it must be declared after them:
  // members are initialized in order of declaration and destroyed in reverse.
  std::shared_ptr<CloneEngine> engine_ =
      new_clone_engine(store_.shared(), nullptr, settings_,
                       std::make_shared<UiEventSink>(ui_.shell(), settings_), store_.dir().path());
  StoredPlan plan_;
  // One token serves the whole test, and a cancel cannot be undone. A test that loops over cases
  // therefore must not cancel it in an early one.
  CancellationToken token_;
};

TEST_F(CloneTaskTest, ASucceededRunCompletesTheRowAndSaysCompleted) {
  auto row = run_task([](const CloneRunInputs& in, SharedRunState&) {
    // The run only gets as far as importing; the step to completed is made by the task once the
    // run returns ok.
    enter_stage(in.context, OperationStage::importing, "Importing");
    return ok_status();
  });
  EXPECT_EQ(row.status, OperationStatus::completed);
  EXPECT_EQ(row.stage, OperationStage::completed);
  EXPECT_TRUE(row.completed_at.has_value());
  EXPECT_TRUE(row.duration_ms.has_value());
  EXPECT_FALSE(row.partial_import);
  EXPECT_FALSE(row.error_summary.has_value());
  EXPECT_FALSE(row.error_details.has_value());
  auto [last, finished] = final_events();
  // The whole object is compared, so an added or missing key fails as well. The byte and item
  // counts are sent as null, not left out.
  EXPECT_EQ(last, ordered_json({{"operationId", "op-1"},
                                {"stage", "completed"},
                                {"stageIndex", 7},
                                {"status", "completed"},
                                {"fraction", 1.0},
                                {"bytesDone", nullptr},
                                {"bytesTotal", nullptr},
                                {"itemsDone", nullptr},
                                {"itemsTotal", nullptr},
                                {"message", "Completed"}}));
  EXPECT_EQ(finished["status"], "completed");
  EXPECT_EQ(notification_titles(), std::vector<std::string>{"Clone completed"});
}

TEST_F(CloneTaskTest, AUserCancelDuringTheExportIsCancelledWithTheUntouchedSentence) {
  auto row = run_task([](const CloneRunInputs& in, SharedRunState&) -> Status {
    enter_stage(in.context, OperationStage::exporting, "Exporting");
    // Stands in for the user's cancel: it reaches the same shared state as the token in the
    // registry. The run then answers as a real one would, with the cancelled error.
    in.token.cancel();
    return cancelled_error();
  });
  EXPECT_EQ(row.status, OperationStatus::cancelled);
  // A cancelled operation keeps the stage it had reached, which shows where it stopped.
  EXPECT_EQ(row.stage, OperationStage::exporting);
  EXPECT_EQ(row.error_summary, "The operation was cancelled. The destination was not modified.");
  auto [last, finished] = final_events();
  EXPECT_EQ(last["status"], "cancelled");
  EXPECT_EQ(last["stage"], "exporting");
  // Only the completed outcome is seen to carry a fraction of 1.0; here there is none to report.
  EXPECT_TRUE(last["fraction"].is_null());
  EXPECT_EQ(last["message"], *row.error_summary);
  EXPECT_EQ(finished["status"], "cancelled");
  EXPECT_EQ(notification_titles(), std::vector<std::string>{"Clone cancelled"});
}

TEST_F(CloneTaskTest, TheWatchdogTimesTheRunOutAsAFailureWithoutDetails) {
  set([](AppSettings& s) { s.operation_timeout_minutes = 30; });
  // Shrinks the engine's minute to a millisecond, so the 30 minutes pass in about 30 ms while the
  // summary still speaks of minutes.
  engine_->timeout_minute = std::chrono::milliseconds(1);
  auto row = run_task([](const CloneRunInputs& in, SharedRunState&) -> Status {
    // If the watchdog never fires, the run ends ok after 20 seconds and the checks below fail
    // instead of the test hanging.
    if (!in.token.wait_for(std::chrono::seconds(20))) return ok_status();
    // The same error kind as after a user's cancel, yet the outcome must be failed: who cancelled
    // decides, not what the run returned. The details given here are dropped.
    return with_error_details(cancelled_error(), "cancelled while copying");
  });
  EXPECT_EQ(row.status, OperationStatus::failed);
  EXPECT_EQ(row.error_summary,
            "The operation timed out after 30 minutes. The destination was not modified.");
  EXPECT_FALSE(row.error_details.has_value());
}

TEST_F(CloneTaskTest, NoTimeOutStartsNoWatchdog) {
  // With a minute this short, a watchdog started by mistake would cancel within the 200 ms wait
  // and the run would not complete.
  engine_->timeout_minute = std::chrono::milliseconds(1);
  auto row = run_task([](const CloneRunInputs& in, SharedRunState&) -> Status {
    // Long enough for a watchdog of "0 minutes" to have fired.
    if (in.token.wait_for(std::chrono::milliseconds(200))) return cancelled_error();
    return ok_status();
  });
  EXPECT_EQ(row.status, OperationStatus::completed);
}

// Each case gives the error a run returns and the state it leaves behind, and expects the summary,
// details and partial flag built from the two.
TEST_F(CloneTaskTest, FailureSummariesAndDetailsFollowWhatTheRunLeft) {
  struct Case {
    const char* name;
    bool remote;
    AppError error;
    SharedRunState state;
    std::string summary;
    std::optional<std::string> details;
    bool partial;
  };
  // Objects were created but destination_modified stays false, so the result is not a partial
  // import. The suppressed flag keeps the untouched sentence from being added, which would
  // contradict the list of created objects in the details.
  SharedRunState created;
  created.created_objects = {{"table", "a"}, {"table", "b"}};
  created.database_created = true;
  created.summary_suppressed = true;
  // Suppression is set here too, yet the partial sentence is still expected: the flag holds back
  // only the claim that nothing was modified.
  SharedRunState modified;
  modified.destination_modified = true;
  modified.summary_suppressed = true;
  // Suppressed and nothing else: the message stays exactly as returned, without even a full stop
  // added.
  SharedRunState suppressed;
  suppressed.summary_suppressed = true;
  // Already ends with the untouched sentence, so the summary must equal it and not say it twice.
  const std::string said = "mysqldump failed with exit status 2. The destination was not modified.";
  // In the first case the run's own details, a newline and an indented "boom", come out trimmed,
  // followed by a blank line, the created objects one per line and the note on the new database.
  // Without details or created objects the field stays empty. A message without an ending, such as
  // "lost", gets a full stop before the added sentence; one ending in a question or exclamation
  // mark does not.
  std::vector<Case> cases = {
      {"created objects in a created database", true,
       with_error_details(app_error_from_str(ErrorKind::import, "line 3: refused"), "\n  boom"),
       created, "line 3: refused",
       "boom\n\nObjects created on the destination before the failure:\n  table a\n  table b\n"
       "\nThe database `sales_copy` was created by this operation.",
       false},
      {"message already says not modified",
       true,
       app_error_from_str(ErrorKind::export_, said),
       {},
       said,
       std::nullopt,
       false},
      {"message already says nothing was modified",
       true,
       app_error_from_str(ErrorKind::safety,
                          "The destination changed since validation (now: "
                          "ImportIntoEmpty). Nothing was modified; please "
                          "validate again."),
       {},
       "The destination changed since validation (now: ImportIntoEmpty). Nothing was modified; "
       "please validate again.",
       std::nullopt,
       false},
      {"local partial import", false, app_error_from_str(ErrorKind::import, "lost"), modified,
       "lost." + std::string(kLocalPartial), std::nullopt, true},
      {"remote partial import", true, app_error_from_str(ErrorKind::import, "lost"), modified,
       "lost." + std::string(kRemotePartial), std::nullopt, true},
      // A sentence that has its own ending gets no second stop.
      {"a finished sentence before the partial sentence", false,
       app_error_from_str(ErrorKind::import, "Is the server still up?"), modified,
       "Is the server still up?" + std::string(kLocalPartial), std::nullopt, true},
      {"a finished sentence before the untouched sentence",
       true,
       app_error_from_str(ErrorKind::import, "Refused!"),
       {},
       "Refused!" + std::string(kNotModified),
       std::nullopt,
       false},
      {"suppressed sentence", true, app_error_from_str(ErrorKind::safety, "refused"), suppressed,
       "refused", std::nullopt, false},
      {"untouched",
       true,
       app_error_from_str(ErrorKind::mysql_connection, "gone"),
       {},
       "gone." + std::string(kNotModified),
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one row, so it is reset first; otherwise a value left by the case before
    // could pass for this one's result.
    store_.exec(
        "UPDATE clone_operations SET status = 'pending', error_summary = NULL, error_details = "
        "NULL, partial_import = 0");
    plan_.plan.destination_is_remote = c.remote;
    auto row = run_task([&c](const CloneRunInputs&, SharedRunState& state) -> Status {
      // The state is filled before the error is returned, because the task reads both once the run
      // is over.
      state = c.state;
      return c.error;
    });
    EXPECT_EQ(row.status, OperationStatus::failed);
    EXPECT_EQ(row.error_summary, c.summary);
    EXPECT_EQ(row.error_details, c.details);
    EXPECT_EQ(row.partial_import, c.partial);
  }
  // The lengths pin the sentences down to the byte, so a space lost where two literals are joined
  // is noticed.
  EXPECT_EQ(std::string(kRemotePartial).size(), 117u);
  EXPECT_EQ(std::string(kLocalPartial).size(), 59u);
  EXPECT_EQ(std::string(kNotModified).size(), 34u);
}

// A run that throws is closed like one that failed: nothing stays running, holding the
// destination, with no outcome and no final events.
TEST_F(CloneTaskTest, ARunThatThrowsEndsFailedAndReleasesTheOperation) {
  // First leave puts the shared state as the run would have left it, then raise throws. The state
  // belongs to the task and not to the run, so it outlives the exception and still decides the
  // ending of the summary.
  struct Case {
    const char* name;
    std::function<void(SharedRunState&)> leave;
    std::function<void()> raise;
    std::string summary;
    bool partial;
  };
  // The exception's own text goes in brackets. A thrown int has no text to ask for, so "no
  // description" takes its place, which also shows that the task catches more than the standard
  // exception classes.
  const std::vector<Case> cases = {
      {"out of memory before the destination was touched", [](SharedRunState&) {},
       [] { throw std::bad_alloc(); },
       "The clone stopped on an unexpected internal error (std::bad_alloc). The destination was "
       "not modified.",
       false},
      {"no thread after a partial import",
       [](SharedRunState& state) {
         // The two flags of a partial import: although the run never returned a status, the
         // partial sentence and the partial flag must still come out.
         state.destination_modified = true;
         state.summary_suppressed = true;
       },
       [] {
         // The text of a system_error is the given word, a colon and the system's message for the
         // code, hence "thread: Resource temporarily unavailable".
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "thread");
       },
       "The clone stopped on an unexpected internal error (thread: Resource temporarily "
       "unavailable)." +
           std::string(kRemotePartial),
       true},
      {"something that is no exception class", [](SharedRunState&) {}, [] { throw 42; },
       "The clone stopped on an unexpected internal error (no description). The destination was "
       "not modified.",
       false},
  };
  // A time-out armed: its watchdog is running when the run throws.
  set([](AppSettings& s) { s.operation_timeout_minutes = 30; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.exec("UPDATE clone_operations SET status = 'pending', error_summary = NULL");
    // Earlier cases have left their events in the recorder, so only growth from here on counts for
    // this case.
    const std::size_t before = events().size();
    auto row = run_task([&c](const CloneRunInputs& in, SharedRunState& state) -> Status {
      enter_stage(in.context, OperationStage::exporting, "Exporting");
      c.leave(state);
      c.raise();
      // Not reached, since each raise throws; it gives the lambda a return value on its normal
      // path.
      return ok_status();
    });
    EXPECT_EQ(row.status, OperationStatus::failed);
    // The stage entered before the throw is kept, as with an ordinary failure.
    EXPECT_EQ(row.stage, OperationStage::exporting);
    EXPECT_EQ(row.error_summary, c.summary);
    EXPECT_EQ(row.partial_import, c.partial);
    EXPECT_TRUE(row.completed_at.has_value());
    // At least three new events: one or more from entering the stage, then the last progress and
    // the finished event. Without this check final_events could be reading the case before.
    ASSERT_GT(events().size(), before + 2);
    auto [last, finished] = final_events();
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["message"], c.summary);
    EXPECT_EQ(finished["status"], "failed");
  }
}

// A task that could not even be started is closed the same way by start_clone.
TEST_F(CloneTaskTest, AnUnstartedOperationIsSavedFailedReleasedAndAnnounced) {
  {
    std::lock_guard lock(engine_->running.mutex);
    // Registered by hand, as no task runs here; the count of 0 below then proves that the entry
    // was released.
    engine_->running.operations["op-1"] = RunningOperation{"claim", token_};
  }
  fail_unstarted_operation(
      engine_, "op-1", plan_,
      app_error_from_str(ErrorKind::internal, "Could not start the clone task: std::bad_alloc"));
  EXPECT_EQ(running_count(*engine_), 0u);
  auto row = load_operation(store_.db(), "op-1");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->status, OperationStatus::failed);
  // No run entered a stage, so the one the row was inserted with remains.
  EXPECT_EQ(row->stage, OperationStage::connecting);
  EXPECT_EQ(row->error_summary,
            "Could not start the clone task: std::bad_alloc. The destination was not modified.");
  auto [last, finished] = final_events();
  EXPECT_EQ(last["message"], *row->error_summary);
  EXPECT_EQ(finished["status"], "failed");
}

TEST_F(CloneTaskTest, CleanUpRemovesTheWorkingFolderOrKeepsTheExportPath) {
  for (bool cleanup : {true, false}) {
    SCOPED_TRACE(cleanup);
    set([cleanup](AppSettings& s) { s.auto_cleanup_temp_files = cleanup; });
    // Filled in by the run, because the folder's path is known only from the inputs the task hands
    // to it.
    std::filesystem::path folder;
    auto row = run_task([&folder](const CloneRunInputs& in, SharedRunState& state) -> Status {
      folder = in.work_dir;
      // The scripted run creates the folder and the dump itself, so there is something to remove
      // or to keep.
      std::filesystem::create_directories(in.work_dir);
      state.export_path = in.work_dir / "sales-export.sql.gz";
      std::ofstream(*state.export_path) << "-- dump";
      // A failing run is used on purpose: cleaning up must not depend on success, and a kept
      // export is of use after a failed import.
      return app_error_from_str(ErrorKind::import, "failed late");
    });
    // The folder is named after the operation, under the work folder derived from the export_dir
    // setting, so operations do not share one.
    EXPECT_EQ(folder, work_dir_path(work_root_.path()) / "op-1");
    EXPECT_EQ(std::filesystem::exists(folder), !cleanup);
    if (cleanup) {
      // The path must not be saved when its file is gone, or the row would point to nothing.
      EXPECT_FALSE(row.export_path.has_value());
    } else {
      EXPECT_EQ(row.export_path, (folder / "sales-export.sql.gz").string());
    }
    // Clears what the pass without cleanup keeps. After the other pass there is nothing to remove,
    // which remove_all does not treat as an error.
    std::filesystem::remove_all(folder);
  }
}

TEST_F(CloneTaskTest, AFailingFinalUpdateIsTracedAndTheEventsTellTheComputedOutcome) {
  // The trigger refuses just the change to completed, so the earlier update to importing goes
  // through and only the final one fails. ABORT undoes the refused statement as a whole.
  store_.exec(
      "CREATE TRIGGER refuse_final BEFORE UPDATE OF status ON clone_operations "
      "WHEN NEW.status = 'completed' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // The log callback holds its own shares of the list and the mutex, so both live as long as the
  // callback does, even if the test has returned.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto lines_mutex = std::make_shared<std::mutex>();
  log::install(log::Filter::defaults(), false, [lines, lines_mutex](std::string_view line) {
    // Lines may be logged from another thread, so writing and reading the list both take the lock.
    std::lock_guard lock(*lines_mutex);
    lines->emplace_back(line);
  });
  auto row = run_task([](const CloneRunInputs& in, SharedRunState&) {
    enter_stage(in.context, OperationStage::importing, "Importing");
    return ok_status();
  });
  // Puts a log without the callback back before the lines are read, so later tests do not write
  // into this list.
  log::install(log::Filter::defaults(), false);

  EXPECT_EQ(row.status, OperationStatus::importing) << "the row kept its last saved state";
  bool traced = false;
  {
    std::lock_guard lock(*lines_mutex);
    for (const auto& line : *lines) {
      // Only the fixed start of the message is looked for; what follows it is the database's error
      // text.
      traced = traced || line.find("failed to persist operation result: ") != std::string::npos;
    }
  }
  EXPECT_TRUE(traced);
  auto [last, finished] = final_events();
  // The row still says importing, so these values can only come from the outcome the task worked
  // out itself, not from reading the row back unchanged.
  EXPECT_EQ(last["status"], "completed");
  EXPECT_EQ(last["stage"], "completed");
  EXPECT_EQ(last["fraction"], 1.0);
  EXPECT_EQ(last["message"], "Completed");
  EXPECT_EQ(finished["status"], "completed");
  EXPECT_EQ(finished["stage"], "completed");
  // The end time is in the event although it could not be saved.
  EXPECT_FALSE(finished["completedAt"].is_null());
  EXPECT_EQ(notification_titles(), std::vector<std::string>{"Clone completed"});
}

TEST_F(CloneTaskTest, ARowThatCannotBeReadBackSendsNoFinalEvents) {
  // Deletes the operation's row while the run is under way, so there is nothing left to update or
  // load when the task closes it.
  auto row_gone = [this](const CloneRunInputs&, SharedRunState&) {
    store_.exec("DELETE FROM clone_operations WHERE id = 'op-1'");
    return ok_status();
  };
  // The steps of run_task are repeated here because that helper expects the row to load
  // afterwards.
  engine_->run = row_gone;
  {
    std::lock_guard lock(engine_->running.mutex);
    engine_->running.operations["op-1"] = RunningOperation{"claim", token_};
  }
  clone_task(engine_, "op-1", plan_, token_, std::nullopt);
  // The operation is released even without a row, so the destination is not held by an entry that
  // no task will close.
  EXPECT_EQ(running_count(*engine_), 0u);
  for (const auto& [name, _] : events()) EXPECT_NE(name, "clone://finished");
}

}  // namespace
}  // namespace tarnwell
