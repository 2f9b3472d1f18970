// The result of a validation and what the engine keeps of a plan that can proceed: the plan
// itself, the profiles as they were validated, both servers' identities, the destination's
// fingerprint and the destructive token, with the instant it was stored.
#pragma once

#include "models/inspection.h"
#include "models/operation.h"
#include "models/profile.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell {

enum class CheckStatus : std::uint8_t { passed, warning, failed, skipped };

struct ValidationCheck {
  std::string id;
  std::string label;
  CheckStatus status = CheckStatus::passed;
  std::string message;
  std::vector<std::string> details;
  bool mandatory = false;
};

struct ClonePlan {
  std::string plan_id;
  CloneRequest request;
  std::vector<ValidationCheck> checks;
  bool can_proceed = false;
  std::optional<SourceInspection> source;
  std::optional<DestinationInspection> destination;
  DestinationMode destination_mode = DestinationMode::blocked;
  bool destination_is_remote = true;
  bool requires_destructive_confirmation = false;
  std::optional<std::string> destructive_token;
  std::uint64_t estimated_size_bytes = 0;
  std::string expires_at;
};

// The plan store's clock: monotonic, so a changed wall clock never revives or expires a plan.
using PlanClock = std::chrono::steady_clock;

struct StoredPlan {
  ClonePlan plan;
  ConnectionProfile source_profile;
  ConnectionProfile destination_profile;
  std::string source_identity;
  std::string destination_identity;
  std::string destination_fingerprint;
  std::optional<std::string> destructive_token;
  PlanClock::time_point stored_at;
};

std::string_view check_status_text(CheckStatus status);
// The six keys in order; details always an array.
nlohmann::ordered_json validation_check_to_json(const ValidationCheck& check);
// The twelve keys in order; absent inspections and token as null.
nlohmann::ordered_json clone_plan_to_json(const ClonePlan& plan);
// A deep copy: the request, every check with its details, both inspections with their lists.
ClonePlan copy_plan(const ClonePlan& plan);

}  // namespace tarnwell
