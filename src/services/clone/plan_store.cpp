/*
 * Keeps validated plans in a map that these functions touch only under the store's mutex, so each
 * call is atomic. Age runs from the clock reading taken at storing. Old entries go when another
 * plan is stored or when they are asked for.
 */
#include "services/clone/plan_store.h"

#include <utility>

namespace tarnwell {

void store_plan(PlanStore& store, const std::string& plan_id, StoredPlan entry) {
  std::lock_guard lock(store.mutex);
  const auto now = store.clock();
  // An entry stored after the clock's reading has a negative age and stays.
  std::erase_if(store.plans,
                [now](const auto& item) { return now - item.second.stored_at >= kPlanLifetime; });
  // Overwrites any stamp the caller set, with the same reading that the purge used.
  entry.stored_at = now;
  store.plans.insert_or_assign(plan_id, std::move(entry));
}

Result<StoredPlan> copy_fresh_plan(PlanStore& store, std::string_view plan_id) {
  std::lock_guard lock(store.mutex);
  auto found = store.plans.find(std::string(plan_id));
  if (found == store.plans.end()) {
    return app_error_from_str(
        ErrorKind::validation,
        "This validation has expired or was already used. Please validate again.");
  }
  // Exactly 900 seconds still counts as fresh.
  if (store.clock() - found->second.stored_at > kPlanLifetime) {
    store.plans.erase(found);
    return app_error_from_str(ErrorKind::validation,
                              "This validation has expired. Please validate again.");
  }
  // The copy is made under the lock, so the caller can use it after another thread removes the
  // entry.
  StoredPlan copy = found->second;
  copy.plan = copy_plan(found->second.plan);
  return copy;
}

bool remove_plan(PlanStore& store, std::string_view plan_id) {
  std::lock_guard lock(store.mutex);
  return store.plans.erase(std::string(plan_id)) > 0;
}

}  // namespace tarnwell
