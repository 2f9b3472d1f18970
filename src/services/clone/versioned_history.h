// What becomes of the history of the source's system-versioned tables: the export carries it
// (--dump-history) when the dump tool, the destination and the tables allow; otherwise the plan
// says beforehand that only their current rows arrive.
#pragma once

#include "models/inspection.h"
#include "services/clone/plans.h"
#include "services/dump/cli_tools.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

inline constexpr std::string_view kVersionedHistoryCheck = "versioned_history";

// Why the history of the source's versioned tables cannot be carried; nothing when it can, or
// when the source has none.
std::optional<std::string> history_left_behind(const SourceInspection& source,
                                               const DestinationInspection& destination,
                                               const DumpCapabilities& tool);

// The plan's warning: it names the versioned tables (all of them in its details) and says why
// their history and row times will not be copied.
ValidationCheck versioned_history_check(const SourceInspection& source, std::string_view reason);

// The plan warned that every one of these tables arrives without its history.
bool history_loss_announced(const ClonePlan& plan, const std::vector<std::string>& tables);

}  // namespace tarnwell
