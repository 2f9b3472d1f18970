// Checks of a plan for what a run would otherwise meet only late, after the whole export or
// after the destination was created: each is added only when its condition holds, so that
// other plans keep the checks they had.
#pragma once

#include "models/inspection.h"
#include "models/operation.h"
#include "services/clone/plans.h"
#include "services/clone/source_definitions.h"
#include "services/mysql/connection_manager.h"

#include <optional>
#include <string>
#include <vector>

namespace tarnwell {

// The source's sequences, which the import refuses to create: failed and mandatory, naming
// them; nothing for a source without sequences.
std::optional<ValidationCheck> sequences_check(const SourceInspection& source);

// Puts the source's definitions (read_source_definitions) through the import's policy, as the
// run would judge its export (preview_import), and keeps what it refuses in the source's
// import_refusals. A failed mandatory check when the definitions could not be read.
std::optional<ValidationCheck> read_import_refusals(
    const Result<std::vector<ShownDefinition>>& definitions, const CloneRequest& request,
    bool disable_imported_events, SourceInspection& source,
    const DestinationInspection& destination);

// The source's objects that the import policy refuses (import_refusals): failed and mandatory,
// naming each with the policy's reason; nothing when there are none.
std::optional<ValidationCheck> import_policy_check(const SourceInspection& source);

// A destination that writes a binary log and does not trust function creators refuses the
// source's triggers and functions from an account without SUPER, and from any account a
// function declared neither DETERMINISTIC, NO SQL nor READS SQL DATA: failed and mandatory,
// naming them and what would allow them; nothing when the server accepts them all.
std::optional<ValidationCheck> binary_log_check(const SourceInspection& source,
                                                const DestinationInspection& destination);

// The run's own look at the binary-log settings, read again just before anything is created:
// what binary_log_check would fail now is a refusal (safety) that nothing was modified.
Status recheck_binary_log(const SourceInspection& source, const DestinationInspection& destination);

// A destination that folds table names (lower_case_table_names 1 or 2): source tables and views
// whose names its server folds into one (the inspection's folded_names) give a failed mandatory
// check naming each group; with 1, which stores names folded, the other names that change give
// a warning naming them. Nothing when no name changes.
std::vector<ValidationCheck> letter_case_checks(const SourceInspection& source,
                                                const DestinationInspection& destination);

// The working root as the run would judge it before it writes there (check_work_root): failed
// and mandatory with that refusal; nothing when the run may use it.
std::optional<ValidationCheck> work_root_check(const std::optional<std::string>& export_dir);

}  // namespace tarnwell
