// Starting a clone: a stored plan becomes exactly one running operation, under a destination
// claim and the limit of concurrent operations, with its row and its background task.
#pragma once

#include "error.h"
#include "services/clone/plans.h"
#include "storage/sqlite.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

struct CloneEngine;

struct DestructiveConfirmation {
  std::string token;
  std::string typed_database_name;
  bool acknowledged_data_loss = false;
};

// Answers the new operation id once its row exists and its task runs; each refusal is an
// error with its fixed text. A refusal before the operation registers leaves the plan usable.
Result<std::string> start_clone(const std::shared_ptr<CloneEngine>& engine,
                                std::string_view plan_id,
                                const std::optional<DestructiveConfirmation>& confirmation);

// The new row: status pending, stage connecting, started now.
Status insert_operation(Database& db, std::string_view operation_id, const StoredPlan& plan,
                        std::string_view request_json);

}  // namespace tarnwell
