/*
 * Turns a plan and its checks into JSON. The outer object is built first and each check is
 * converted in turn, all with ordered_json, which keeps keys in the order they are assigned;
 * moving an assignment therefore moves the key in the output. No state is kept here, and the plan
 * is only read.
 */
#include "services/clone/plans.h"

#include "util/json.h"

namespace tarnwell {

using nlohmann::ordered_json;

std::string_view check_status_text(CheckStatus status) {
  switch (status) {
    case CheckStatus::passed:
      return "passed";
    case CheckStatus::warning:
      return "warning";
    case CheckStatus::failed:
      return "failed";
    case CheckStatus::skipped:
      return "skipped";
  }
  // Reached only by a value outside the enum, such as one made by a cast. With no default label,
  // compilers that warn about unhandled enumerators point here when a status is added.
  return "passed";
}

ordered_json validation_check_to_json(const ValidationCheck& check) {
  ordered_json object = ordered_json::object();
  object["id"] = check.id;
  object["label"] = check.label;
  object["status"] = check_status_text(check.status);
  object["message"] = check.message;
  // Assigned before the loop so that a check without details still has the key, as [].
  object["details"] = ordered_json::array();
  for (const auto& line : check.details) object["details"].push_back(line);
  object["mandatory"] = check.mandatory;
  return object;
}

ordered_json clone_plan_to_json(const ClonePlan& plan) {
  ordered_json object = ordered_json::object();
  object["planId"] = plan.plan_id;
  object["request"] = clone_request_to_json(plan.request);
  object["checks"] = ordered_json::array();
  for (const auto& check : plan.checks) object["checks"].push_back(validation_check_to_json(check));
  object["canProceed"] = plan.can_proceed;
  // The explicit ordered_json(nullptr) gives both branches of the conditional the same type.
  object["source"] = plan.source ? source_inspection_to_json(*plan.source) : ordered_json(nullptr);
  object["destination"] =
      plan.destination ? destination_inspection_to_json(*plan.destination) : ordered_json(nullptr);
  object["destinationMode"] = destination_mode_text(plan.destination_mode);
  object["destinationIsRemote"] = plan.destination_is_remote;
  object["requiresDestructiveConfirmation"] = plan.requires_destructive_confirmation;
  object["destructiveToken"] = nullable(plan.destructive_token);
  object["estimatedSizeBytes"] = plan.estimated_size_bytes;
  object["expiresAt"] = plan.expires_at;
  return object;
}

ClonePlan copy_plan(const ClonePlan& plan) {
  // Every member is a value type: the copy shares nothing with the original.
  return plan;
}

}  // namespace tarnwell
