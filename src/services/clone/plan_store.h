// The validated plans that can proceed, by plan id, each kept for 900 seconds on a monotonic
// clock. Plans live only in memory: a restart forgets them.
#pragma once

#include "error.h"
#include "services/clone/plans.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwell {

inline constexpr std::chrono::seconds kPlanLifetime{900};

struct PlanStore {
  std::mutex mutex;
  std::map<std::string, StoredPlan> plans;
  // Injectable so tests can age a plan without waiting.
  std::function<PlanClock::time_point()> clock = [] { return PlanClock::now(); };
};

// Under the store's mutex: drops entries 900 seconds old or older (an entry stored after the
// clock's reading is kept), then inserts the entry stamped with the clock's reading.
void store_plan(PlanStore& store, const std::string& plan_id, StoredPlan entry);

// A copy of a fresh plan, left in the store. A plan older than 900 seconds is removed and
// refused as expired; an unknown id is refused as expired or used.
Result<StoredPlan> copy_fresh_plan(PlanStore& store, std::string_view plan_id);

// Removes the entry; false when it was no longer there.
bool remove_plan(PlanStore& store, std::string_view plan_id);

}  // namespace tarnwell
