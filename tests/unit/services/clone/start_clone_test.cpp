// start_clone against stored plans on a real store: refusals, expiry on an injected clock, the
// destination claim, the limit, one operation per plan, and the undo of a failed insert.
#include "commands/clones.h"
#include "models/settings.h"
#include "services/clone/clone_engine.h"
#include "services/clone/planner.h"
#include "services/clone/progress_sink.h"
#include "services/clone/start.h"
#include "storage/operations.h"
#include "storage/profiles.h"
#include "test_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using testing::TestStore;

// The answer when the plan is no longer in the store. It is the same whether an earlier start took
// the plan or an expiry removed it, so the tests share it.
constexpr std::string_view kUsed =
    "This validation has expired or was already used. Please validate again.";

// Accepts 36 characters with hyphens at positions 8, 13, 18 and 23 and lower-case hex digits
// elsewhere. Upper case fails, and the version digit is not looked at.
bool is_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Counts the operations whose task has ended: a task goes on past the running map (its last
// events) and must be done before the fixture goes away.
class FinishedCounter final : public ProgressSink {
 public:
  void progress(const ProgressEvent&) override {}
  void log(const LogEvent&) override {}
  // Arrives from the operation's task while the test thread may be waiting, so the count changes
  // under the lock and the waiter is woken.
  void finished(const CloneOperation&) override {
    std::lock_guard lock(mutex_);
    ++finished_;
    changed_.notify_all();
  }
  // Waits until at least this many operations have finished since the fixture was made, and gives
  // false after 20 seconds. The predicate is tested before the first sleep, so events that came
  // earlier still count.
  bool wait_for(std::int64_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return finished_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t finished_ = 0;
};

class StartCloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plan store reads its time from now_, so a test moves the clock by assigning to it and
    // never has to wait for an expiry.
    engine_->plans.clock = [this] { return now_.load(); };
    // Each run holds its operation until it is cancelled.
    engine_->run = [this](const CloneRunInputs& in, SharedRunState&) -> Status {
      // Counted before the wait, so that a test can tell whether a task reached its run at all.
      ++runs_;
      if (hold_) in.token.wait_for(30s);
      return cancelled_error();
    };
  }

  // The clock and run functions capture this fixture, so every task must have ended before its
  // members are destroyed.
  void TearDown() override { stop_all(); }

  void stop_all() {
    // An operation may end between the listing and its cancel, which then answers with an error.
    // That is of no concern here, so the result is dropped.
    for (const auto& id : running_operation_ids(*engine_)) (void)cancel_clone(*engine_, id);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (running_count(*engine_) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(running_count(*engine_), 0u);
    // Every row has its task; each ends with its finished event.
    ASSERT_TRUE(sink_->wait_for(row_count()));
  }

  void set_limit(std::uint32_t limit) {
    AppSettings settings = clone_settings(*settings_);
    settings.max_concurrent_operations = limit;
    settings_->publish(settings);
  }

  // Makes a plan that would pass, without running a validation. Plans with the same identity and
  // database compete for one destination, so tests that need independent clones vary one of the
  // two.
  StoredPlan plan(const std::string& id, DestinationMode mode, std::string database = "sales",
                  std::string identity = "uuid:server-1") {
    StoredPlan stored;
    stored.plan.plan_id = id;
    stored.plan.can_proceed = true;
    stored.plan.destination_mode = mode;
    stored.plan.destination_is_remote = mode != DestinationMode::replace_local;
    stored.plan.request = {"sp", "shop", "dp", std::move(database), false};
    stored.source_profile.id = "sp";
    stored.source_profile.name = "Prod";
    stored.source_profile.mysql_host = "db.example.com";
    stored.destination_profile.id = "dp";
    stored.destination_profile.name = "Local";
    stored.destination_profile.mysql_host = "localhost";
    stored.source_identity = "uuid:server-0";
    stored.destination_identity = std::move(identity);
    stored.destination_fingerprint = std::string(64, 'f');
    // Only a replacement carries a token. It is set both on the stored record and on the plan
    // inside it, and the tests confirm with the same 64 letters.
    if (mode == DestinationMode::replace_local) {
      stored.destructive_token = std::string(64, 'a');
      stored.plan.requires_destructive_confirmation = true;
      stored.plan.destructive_token = stored.destructive_token;
    }
    return stored;
  }

  // Files the plan under its own id. Its age counts from this call, on the fixture's clock.
  void store(const StoredPlan& stored) { store_plan(engine_->plans, stored.plan.plan_id, stored); }
  // Tells whether the plan is still there to be started. It takes the plans' lock itself.
  bool stored(const std::string& id) {
    std::lock_guard lock(engine_->plans.mutex);
    return engine_->plans.plans.count(id) == 1;
  }

  // Counts every operation ever inserted, whatever its state, since rows stay after a clone ends.
  // A query that fails makes the test fail and gives -1.
  std::int64_t row_count() {
    auto connection = store_.db().lock();
    auto statement = prepare(connection, "SELECT COUNT(*) AS n FROM clone_operations");
    EXPECT_TRUE(statement.ok() && statement->step().value_or(false));
    return statement->integer("n").value_or(-1);
  }

  // The engine is built from the store, the settings and the sink, so these must be declared
  // before it. Members are destroyed in reverse order, which also lets the engine go first.
  TestStore store_;
  std::shared_ptr<SharedSettings> settings_ = std::make_shared<SharedSettings>(AppSettings{});
  std::shared_ptr<FinishedCounter> sink_ = std::make_shared<FinishedCounter>();
  std::shared_ptr<CloneEngine> engine_ =
      new_clone_engine(store_.shared(), nullptr, settings_, sink_, store_.dir().path());
  // Atomic, as the clock can be read from several starting threads. The tests only move it forward
  // from this value.
  std::atomic<PlanClock::time_point> now_{PlanClock::time_point(100'000s)};
  std::atomic<int> runs_{0};
  // A plain bool that the tasks read from their own threads, so a test must set it before its
  // first start.
  bool hold_ = true;
};

TEST_F(StartCloneTest, ConfirmationRefusalsLeaveThePlanUsableUntilTheRightOneStarts) {
  store(plan("p", DestinationMode::replace_local));
  const std::string token(64, 'a');
  struct Case {
    const char* name;
    std::optional<DestructiveConfirmation> confirmation;
    std::string message;
  };
  // Each case spoils one part and keeps the others right. The wrong token differs only in the last
  // of its 64 characters, and the short one is a prefix of the right token, so neither a partial
  // nor a prefix match is enough. The name must match to the letter, with no trimming of spaces.
  const Case cases[] = {
      {"none", std::nullopt, "Replacing a local database requires explicit confirmation"},
      {"wrong token", DestructiveConfirmation{std::string(63, 'a') + "b", "sales", true},
       "The destructive confirmation does not match this validation"},
      {"short token", DestructiveConfirmation{"a", "sales", true},
       "The destructive confirmation does not match this validation"},
      {"letter case", DestructiveConfirmation{token, "Sales", true},
       "Type the destination database name exactly (`sales`) to confirm"},
      {"leading space", DestructiveConfirmation{token, " sales", true},
       "Type the destination database name exactly (`sales`) to confirm"},
      {"not acknowledged", DestructiveConfirmation{token, "sales", false},
       "You must acknowledge that existing data will be permanently deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = start_clone(engine_, "p", c.confirmation);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, ErrorKind::safety);
    EXPECT_EQ(started.error().message, c.message);
    EXPECT_FALSE(started.error().details.has_value());
    // A refused confirmation must not use up the plan: the loop goes on with the same one, and so
    // does the correct start after it.
    EXPECT_TRUE(stored("p"));
  }
  EXPECT_EQ(running_count(*engine_), 0u);
  EXPECT_EQ(row_count(), 0);

  auto started = start_clone(engine_, "p", DestructiveConfirmation{token, "sales", true});
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(is_uuid(*started)) << *started;
  // A successful start takes the plan out of the store, which is what makes a plan good for one
  // operation only.
  EXPECT_FALSE(stored("p"));
  auto row = load_operation(store_.db(), *started);
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->status, OperationStatus::pending);
  EXPECT_EQ(row->destination_mode, DestinationMode::replace_local);
  EXPECT_EQ(row->destination_database, "sales");
  EXPECT_EQ(row->source_profile_name, "Prod");
  EXPECT_FALSE(row->destination_is_remote);
  EXPECT_EQ(running_operation_ids(*engine_), std::vector<std::string>{*started});

  // The confirmation is still correct, so the refusal comes from the missing plan and its kind is
  // validation, not safety.
  auto again = start_clone(engine_, "p", DestructiveConfirmation{token, "sales", true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::validation);
  EXPECT_EQ(again.error().message, kUsed);
}

TEST_F(StartCloneTest, APlanThatDidNotPassIsRefusedAndAnIgnoredConfirmationStarts) {
  StoredPlan failed = plan("failed", DestinationMode::create_new);
  failed.plan.can_proceed = false;
  store(failed);
  auto refused = start_clone(engine_, "failed", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::safety);
  EXPECT_EQ(refused.error().message, "Validation did not pass; the clone cannot start");

  store(plan("new", DestinationMode::create_new));
  // Creating a new database destroys nothing, so the confirmation is not examined: a wrong token,
  // a wrong name and a missing acknowledgement do not stop the start.
  auto started = start_clone(engine_, "new", DestructiveConfirmation{"x", "y", false});
  EXPECT_TRUE(started) << started.error().message;
}

TEST_F(StartCloneTest, APlanStartsUpToNineHundredSecondsAfterItWasStored) {
  store(plan("fresh", DestinationMode::create_new, "a"));
  store(plan("stale", DestinationMode::create_new, "b"));
  // An age of exactly 900 seconds still passes, and one millisecond more is too old. The two plans
  // write to different databases, so the running first clone cannot be the reason why the second
  // is refused.
  now_ = now_.load() + 900s;
  EXPECT_TRUE(start_clone(engine_, "fresh", std::nullopt));
  now_ = now_.load() + 1ms;
  auto expired = start_clone(engine_, "stale", std::nullopt);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, ErrorKind::validation);
  EXPECT_EQ(expired.error().message, "This validation has expired. Please validate again.");
  // The expired plan is removed when it is refused, so a second try no longer hears of the expiry
  // and gets the general answer.
  EXPECT_FALSE(stored("stale"));
  auto gone = start_clone(engine_, "stale", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, kUsed);
}

TEST_F(StartCloneTest, TheClaimIgnoresLetterCaseAndTheLimitCountsRunningOperations) {
  store(plan("shop", DestinationMode::create_new, "shop"));
  ASSERT_TRUE(start_clone(engine_, "shop", std::nullopt));
  // Differs from the running clone's database only in letter case and has its own plan id, so only
  // the claim on the destination can refuse it. The plan stays stored.
  store(plan("Shop", DestinationMode::create_new, "Shop"));
  auto claimed = start_clone(engine_, "Shop", std::nullopt);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().kind, ErrorKind::conflict);
  EXPECT_EQ(claimed.error().message,
            "Another clone is already writing to this destination database");
  EXPECT_TRUE(stored("Shop"));
  // The same name on another server is another destination.
  store(plan("other", DestinationMode::create_new, "shop", "uuid:server-2"));
  ASSERT_TRUE(start_clone(engine_, "other", std::nullopt));

  // The clones of shop on two servers are both held, which fills the default limit of 2. This plan
  // has a free destination, so the limit alone refuses it.
  store(plan("third", DestinationMode::create_new, "third"));
  auto limited = start_clone(engine_, "third", std::nullopt);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, ErrorKind::conflict);
  EXPECT_EQ(limited.error().message, "The maximum of 2 concurrent clones is already running");
  EXPECT_TRUE(stored("third"));

  // Both clones must have left the running map first, as the limit is compared with what is
  // running at that moment.
  stop_all();
  // A limit of 0 works as 1: the next start goes through, the one after it is refused, and the
  // message then uses the singular.
  set_limit(0);
  store(plan("one", DestinationMode::create_new, "one"));
  ASSERT_TRUE(start_clone(engine_, "one", std::nullopt));
  // This plan was refused by the limit earlier and is still stored, so it can be tried again.
  auto one = start_clone(engine_, "third", std::nullopt);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "The maximum of 1 concurrent clone is already running");
}

TEST_F(StartCloneTest, EightThreadsStartingOnePlanGetOneOperation) {
  hold_ = false;  // runs end at once, so a late start may find the destination free again
  // High enough that the limit never refuses a start here, which leaves only the two errors
  // checked below.
  set_limit(64);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "plan-" + std::to_string(round);
    // A new plan and a new database for each round keep a run left over from the round before from
    // getting in the way.
    store(plan(id, DestinationMode::create_new, "db" + std::to_string(round)));
    std::vector<std::future<Result<std::string>>> starts;
    std::promise<void> go;
    // All eight threads wait on one shared future, so they enter start_clone as close together as
    // possible once the promise is set.
    std::shared_future<void> ready = go.get_future().share();
    for (int i = 0; i < 8; ++i) {
      starts.push_back(std::async(std::launch::async, [&, ready] {
        ready.wait();
        return start_clone(engine_, id, std::nullopt);
      }));
    }
    go.set_value();
    int started = 0;
    for (auto& start : starts) {
      auto result = start.get();
      if (result) {
        ++started;
      } else {
        // Which error a losing thread gets depends on timing: the plan is gone, or the winner's
        // operation still holds the destination. Both are right answers.
        EXPECT_TRUE(result.error().message == kUsed ||
                    result.error().message ==
                        "Another clone is already writing to this destination database")
            << result.error().message;
      }
    }
    EXPECT_EQ(started, 1);
  }
  stop_all();
  // One row for each of the 25 rounds shows that losing threads left nothing behind in the store.
  EXPECT_EQ(row_count(), 25);
}

TEST_F(StartCloneTest, AStartThatRegistersAfterThePlanWasTakenIsUndone) {
  // The first operation has to end and give up its claim by itself while the late start is still
  // waiting.
  hold_ = false;
  store(plan("p", DestinationMode::create_new));
  // The first start to ask for an id waits, with its copy of the plan, until the other start
  // has taken the plan, run and left the running map.
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  engine_->new_id = [&, released]() -> Result<std::string> {
    // Only the first caller stops here. The second call must pass freely, and a promise can be set
    // only once, so the counter guards both.
    if (calls++ == 0) {
      inside.set_value();
      released.wait();
    }
    return try_new_uuid_v4();
  };
  auto late =
      std::async(std::launch::async, [&] { return start_clone(engine_, "p", std::nullopt); });
  // Without this wait the other start could be the one that is held back. From here on, the late
  // start is known to hold its copy of the plan and to have registered nothing yet.
  inside.get_future().wait();
  auto first = start_clone(engine_, "p", std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  // Empties the running map before the late start goes on, so no claim is left to stop it. Only
  // the check that the plan is still stored can refuse it now.
  stop_all();
  release.set_value();
  auto second = late.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::validation);
  EXPECT_EQ(second.error().message, kUsed);
  EXPECT_EQ(running_count(*engine_), 0u);
  // The one row belongs to the first start; the late one leaves neither a row nor a running entry.
  EXPECT_EQ(row_count(), 1);
}

TEST_F(StartCloneTest, AFailedInsertLeavesNoEntryNoTaskAndNoPlan) {
  // The trigger makes the real database abort the insert, so the failure takes the same way as any
  // other storage error.
  store_.exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON clone_operations "
      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  store(plan("p", DestinationMode::create_new));
  auto started = start_clone(engine_, "p", std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, ErrorKind::storage);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // database's own text open.
  EXPECT_EQ(started.error().message.rfind("Local database error: ", 0), 0u)
      << started.error().message;
  EXPECT_EQ(running_count(*engine_), 0u);
  // Unlike a refused confirmation, a failed insert does cost the plan, and the user has to
  // validate again.
  EXPECT_FALSE(stored("p"));
  // Gives a task that was started by mistake time to reach its run and be counted before the
  // counter is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs_.load(), 0);
}

TEST_F(StartCloneTest, AFailingRandomSourceFailsTheStartAndTheValidation) {
  // Both starting and planning take their ids from this function, so one replacement covers the
  // two halves of the test.
  engine_->new_id = []() -> Result<std::string> {
    return app_error_from_str(ErrorKind::internal,
                              "Could not read the system's random source: No entropy");
  };
  store(plan("p", DestinationMode::create_new));
  auto started = start_clone(engine_, "p", std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, ErrorKind::internal);
  EXPECT_EQ(started.error().message, "Could not read the system's random source: No entropy");
  EXPECT_EQ(running_count(*engine_), 0u);
  EXPECT_EQ(row_count(), 0);

  ProfileFields fields;
  fields.name = "Local";
  fields.mysql_host = "127.0.0.1";
  fields.mysql_username = "u";
  ASSERT_TRUE(upsert_profile(store_.db(), "pa", fields, {}, "2026-01-01T00:00:00.000Z"));
  {
    std::lock_guard lock(engine_->plans.mutex);
    // Clears whatever the refused start left, so that the last check speaks only of what
    // plan_clone stored.
    engine_->plans.plans.clear();
  }
  auto planned = plan_clone(*engine_, CloneRequest{"pa", "shop", "pa", "shop_copy", false});
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message, "Could not read the system's random source: No entropy");
  std::lock_guard lock(engine_->plans.mutex);
  EXPECT_TRUE(engine_->plans.plans.empty());
}

TEST_F(StartCloneTest, OperationControlSeesOnlyTheRunningMap) {
  auto empty = active_operations(*engine_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto none = cancel_clone(*engine_, "0b7a8c1e-0000-4000-8000-000000000000");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::not_found);
  EXPECT_EQ(none.error().message, "This operation is not running");

  store(plan("p", DestinationMode::create_new));
  auto id = start_clone(engine_, "p", std::nullopt);
  ASSERT_TRUE(id);
  auto listed = active_operations(*engine_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, *id);

  // Ids are compared as exact text, so the upper-case form of a running id finds nothing. The cast
  // to unsigned char is needed because toupper is undefined for negative values.
  std::string upper = *id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(cancel_clone(*engine_, upper));
  EXPECT_TRUE(cancel_clone(*engine_, *id));
  stop_all();
  auto finished = cancel_clone(*engine_, *id);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, "This operation is not running");
  EXPECT_TRUE(load_operation(store_.db(), *id)) << "its row stays in the history";

  // An entry stays cancellable, also twice, until it leaves the map.
  CancellationToken token;
  {
    std::lock_guard lock(engine_->running.mutex);
    // This entry has no task behind it and would never leave the map by itself. It must be erased
    // again, or stop_all would wait for its full 20 seconds and fail. The local token shares its
    // state with the copy in the entry.
    engine_->running.operations["held"] = RunningOperation{"claim", token};
  }
  EXPECT_TRUE(cancel_clone(*engine_, "held"));
  EXPECT_TRUE(cancel_clone(*engine_, "held"));
  EXPECT_TRUE(token.is_cancelled());
  {
    std::lock_guard lock(engine_->running.mutex);
    engine_->running.operations.erase("held");
  }
  EXPECT_FALSE(cancel_clone(*engine_, "held"));

  // A running id whose row cannot be read fails the listing with the store's error.
  {
    std::lock_guard lock(engine_->running.mutex);
    engine_->running.operations["no-row"] = RunningOperation{"claim", CancellationToken()};
  }
  auto missing = active_operations(*engine_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  // Held to the end of the test body, and released before TearDown takes its turn with the map.
  std::lock_guard lock(engine_->running.mutex);
  engine_->running.operations.erase("no-row");
}

// The user confirms the consequences the dialog told: a cancel confirmed for the export stops a
// clone that has not begun on the destination, and leaves one that has running, so that the
// user is asked on the destination's terms; one confirmed for the destination, or sent without
// a phase (quitting), stops it wherever it is.
TEST_F(StartCloneTest, CancelTakesEffectOnlyUpToThePhaseTheUserConfirmed) {
  struct Case {
    bool in_destination;
    std::optional<CancelPhase> confirmed;
    bool cancels;
  };
  // Only one of the six combinations is held back: a cancel confirmed for the export when the
  // clone is already in the destination phase.
  for (const auto& c :
       {Case{false, CancelPhase::export_, true}, Case{false, CancelPhase::destination, true},
        Case{false, std::nullopt, true}, Case{true, CancelPhase::export_, false},
        Case{true, CancelPhase::destination, true}, Case{true, std::nullopt, true}}) {
    const std::string label = fmt::format("in destination {}, confirmed {}", c.in_destination,
                                          c.confirmed ? static_cast<int>(*c.confirmed) : -1);
    CancellationToken token;
    {
      std::lock_guard lock(engine_->running.mutex);
      engine_->running.operations["held"] = RunningOperation{"claim", token};
    }
    // Goes through the engine's own step and not through the flag, so the test also covers that an
    // uncancelled run may enter.
    if (c.in_destination) ASSERT_TRUE(enter_destination_phase(*engine_, "held", token)) << label;
    auto answer = cancel_clone(*engine_, "held", c.confirmed);
    EXPECT_EQ(token.is_cancelled(), c.cancels) << label;
    // A cancel that is held back is reported and not silently dropped: the conflict names the
    // phase, so the caller can ask again on the right terms.
    EXPECT_EQ(answer.ok(), c.cancels) << label;
    if (!answer) {
      EXPECT_EQ(answer.error().kind, ErrorKind::conflict) << label;
      EXPECT_EQ(answer.error().data, (nlohmann::ordered_json{{"phase", "destination"}})) << label;
    }
    std::lock_guard lock(engine_->running.mutex);
    // Each round needs a fresh entry with an uncancelled token, and none may be left for TearDown.
    engine_->running.operations.erase("held");
  }
}

// The step into the destination phase and a cancel are ordered by the running map's lock: a
// cancel that came first keeps the run out of the destination.
TEST_F(StartCloneTest, ACancelledRunDoesNotEnterTheDestinationPhase) {
  CancellationToken token;
  {
    std::lock_guard lock(engine_->running.mutex);
    engine_->running.operations["held"] = RunningOperation{"claim", token};
  }
  // Confirmed only for the export, yet it takes effect, as the entry has not entered the
  // destination phase.
  ASSERT_TRUE(cancel_clone(*engine_, "held", CancelPhase::export_));
  auto entered = enter_destination_phase(*engine_, "held", token);
  EXPECT_FALSE(entered);
  if (!entered) EXPECT_EQ(entered.error().kind, ErrorKind::cancelled);
  std::lock_guard lock(engine_->running.mutex);
  // A refused step must leave the flag alone. at() throws for an unknown id, so this also shows
  // that the entry is still in the map.
  EXPECT_FALSE(engine_->running.operations.at("held").in_destination_phase);
  engine_->running.operations.erase("held");
}

}  // namespace
}  // namespace tarnwell
