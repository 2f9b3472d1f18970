// The validation planner: a clone request becomes a plan of checks in a fixed order, read from
// both servers; a plan that can proceed is stored for start_clone. Problems on the way are
// checks, not errors: only an invalid database name or an unloadable profile fails the call.
#pragma once

#include "error.h"
#include "models/inspection.h"
#include "models/operation.h"
#include "services/clone/plans.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnwell {

struct CloneEngine;

Result<ClonePlan> plan_clone(CloneEngine& engine, const CloneRequest& request);

// The rules that depend only on what was read, apart from the reading.
ValidationCheck version_compat_check(const SourceInspection& source,
                                     const DestinationInspection& destination);

struct DiskSpaceInputs {
  std::uint64_t approx_size_bytes = 0;
  bool compress_exports = true;
  DestinationMode mode = DestinationMode::create_new;
  bool backup_destination = false;
  // The folder measured, and its free bytes or why they are unknown.
  std::filesystem::path folder;
  Result<std::uint64_t> free_bytes = std::uint64_t{0};
};
ValidationCheck disk_space_check(const DiskSpaceInputs& inputs);
// The bytes a clone of that size needs in its working folder (export, plus room for a backup).
std::uint64_t space_needed(std::uint64_t approx_size_bytes, bool compress_exports,
                           DestinationMode mode, bool backup_destination);

// RFC 3339 with +00:00 and only as many fraction digits as needed (none, 3, 6 or 9).
std::string format_expiry(std::chrono::system_clock::time_point instant);

}  // namespace tarnwell
