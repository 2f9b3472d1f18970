// What becomes of the history of system-versioned tables: the export carries the source's
// (--dump-history) when the dump tool, the destination and the tables allow, and the backup
// before a replacement keeps the destination's when the dump tool and the tables allow;
// otherwise the plan says beforehand that only their current rows arrive, or are backed up.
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
inline constexpr std::string_view kBackupHistoryCheck = "backup_history";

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

// Why the backup of this destination cannot keep the history of its versioned tables; nothing
// when it can, or when it has none. A backup is a file, so the destination's own limits on
// setting row times do not matter.
std::optional<std::string> backup_history_left_behind(const DestinationInspection& destination,
                                                      const DumpCapabilities& tool);

// The plan's warning for a replacement with a backup that would hold only the current rows of
// the destination's versioned tables (all of them in its details); nothing when it keeps their
// history or no backup is asked for.
std::optional<ValidationCheck> backup_history_check(const CloneRequest& request,
                                                    const DestinationInspection& destination,
                                                    const DumpCapabilities& tool);

// The plan warned that the backup holds only the current rows of every one of these tables.
bool backup_history_loss_announced(const ClonePlan& plan, const std::vector<std::string>& tables);

}  // namespace tarnwell
