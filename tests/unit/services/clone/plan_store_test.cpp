// The plan store on an injected monotonic clock, and the JSON form of a plan.
#include "services/clone/plan_store.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

// Runs the plan store on a clock that the fixture controls, so ages can be set exactly and no test
// has to wait. Storing stamps an entry with the clock's time and purges old ones, a look-up judges
// the entry's age and hands out a copy, and removal tells whether there was something to remove.
// The last test stands apart and checks the JSON form of a plan.
class PlanStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads `now_` at each call, so the store sees its current value. Capturing `this`
    // works because the fixture owns the store.
    store_.clock = [this] { return now_; };
  }

  StoredPlan plan(std::string id) {
    StoredPlan entry;
    entry.plan.plan_id = std::move(id);
    entry.plan.can_proceed = true;
    return entry;
  }

  // Puts an entry as if stored `age` ago.
  void stored_ago(const std::string& id, PlanClock::duration age) {
    // The entry is stored first and dated back afterwards, because storing sets the time itself.
    // Storing also purges, so entries that an earlier call dated back can disappear here.
    store_plan(store_, id, plan(id));
    store_.plans.at(id).stored_at = now_ - age;
  }

  PlanStore store_;
  PlanClock::time_point now_ = PlanClock::time_point(10'000s);
};

TEST_F(PlanStoreTest, StartsUpToTheLifetimeAndRefusesAfterIt) {
  struct Case {
    PlanClock::duration age;
    bool fresh;
  };
  // The limit is inclusive for a look-up: 900 s is still fresh and one millisecond more is not. A
  // time of storing that lies ahead of the clock counts as fresh.
  const Case cases[] = {{0s, true}, {900s, true}, {900s + 1ms, false}, {-5s, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count());
    stored_ago("p", c.age);
    auto copy = copy_fresh_plan(store_, "p");
    if (c.fresh) {
      ASSERT_TRUE(copy);
      EXPECT_EQ(copy->plan.plan_id, "p");
      EXPECT_EQ(store_.plans.count("p"), 1u) << "a look-up leaves the plan in the store";
    } else {
      ASSERT_FALSE(copy);
      EXPECT_EQ(copy.error().kind, ErrorKind::validation);
      EXPECT_EQ(copy.error().message, "This validation has expired. Please validate again.");
      EXPECT_EQ(store_.plans.count("p"), 0u);
      // The first refusal also erased the entry, so the second look-up finds nothing and answers
      // with the other message.
      auto again = copy_fresh_plan(store_, "p");
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message,
                "This validation has expired or was already used. Please validate again.");
    }
    store_.plans.clear();
  }
}

// Purging is stricter than looking up: a plan aged exactly 900 s is dropped here, though a look-up
// would still accept it. At 899 s it stays.
TEST_F(PlanStoreTest, StoringPurgesPlansOfTheFullLifetime) {
  stored_ago("old", 900s);
  stored_ago("young", 899s);
  stored_ago("future", -60s);
  store_plan(store_, "new", plan("new"));
  EXPECT_EQ(store_.plans.count("old"), 0u);
  EXPECT_EQ(store_.plans.count("young"), 1u);
  EXPECT_EQ(store_.plans.count("future"), 1u);
  ASSERT_EQ(store_.plans.count("new"), 1u);
  EXPECT_EQ(store_.plans.at("new").stored_at, now_);
}

TEST_F(PlanStoreTest, RemoveTellsWhetherThePlanWasThere) {
  store_plan(store_, "p", plan("p"));
  EXPECT_TRUE(remove_plan(store_, "p"));
  EXPECT_FALSE(remove_plan(store_, "p"));
}

TEST(ClonePlanJson, WritesTwelveKeysInOrderWithEmptyDetailsAndNulls) {
  ClonePlan plan;
  plan.plan_id = "id";
  plan.checks.push_back({"cli_tools", "MySQL CLI tools", CheckStatus::failed, "m", {}, true});
  plan.checks.push_back({"events", "Scheduled events", CheckStatus::warning, "w", {"a"}, false});
  plan.expires_at = "2026-03-01T10:15:30+00:00";
  auto json = clone_plan_to_json(plan);
  std::vector<std::string> keys;
  for (const auto& [key, _] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"planId", "request", "checks", "canProceed", "source",
                                            "destination", "destinationMode", "destinationIsRemote",
                                            "requiresDestructiveConfirmation", "destructiveToken",
                                            "estimatedSizeBytes", "expiresAt"}));
  // Comparing the dumped text fixes the key order inside a check and shows that empty details are
  // written as `[]`, not as null.
  EXPECT_EQ(json["checks"][0].dump(),
            R"({"id":"cli_tools","label":"MySQL CLI tools","status":"failed","message":"m",)"
            R"("details":[],"mandatory":true})");
  EXPECT_EQ(json["checks"][1]["details"].dump(), R"(["a"])");
  EXPECT_EQ(json["checks"][1]["status"], "warning");
  EXPECT_TRUE(json["source"].is_null());
  EXPECT_TRUE(json["destination"].is_null());
  EXPECT_TRUE(json["destructiveToken"].is_null());
  EXPECT_EQ(json["destinationMode"], "blocked");
}

}  // namespace
}  // namespace tarnwell
