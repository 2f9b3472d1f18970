// What the clone task and the clone run share: the inputs the task lends the run and the state
// the run leaves for the outcome, the error summary and the clean-up. The engine names the run's
// signature through it without depending on the run itself.
#pragma once

#include "error.h"
#include "models/settings.h"
#include "runtime/cancellation.h"
#include "util/fd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell {

class OperationContext;
struct StoredPlan;

// Written only by the run, read by the task after the run has returned.
struct SharedRunState {
  // (kind text, object name) of the destination objects the import created, in order.
  std::vector<std::pair<std::string, std::string>> created_objects;
  std::optional<std::filesystem::path> export_path;
  // The destination may hold a partial result of this run.
  bool destination_modified = false;
  // The summary must not claim that the destination was not modified.
  bool summary_suppressed = false;
  bool database_created = false;
};

// Everything the clone task owns and lends to the run for its whole length.
struct CloneRunInputs {
  const OperationContext& context;
  const StoredPlan& plan;
  const CancellationToken& token;
  // The settings as they were when the task started.
  const AppSettings& settings;
  // The working root joined with the operation id; the run creates it and puts its hold in
  // work_dir_hold, which the task keeps until it has finished with the folder.
  const std::filesystem::path& work_dir;
  UniqueFd& work_dir_hold;
  // The typed destination name of a confirmed replacement.
  const std::optional<std::string>& confirmed_name;
};

}  // namespace tarnwell
