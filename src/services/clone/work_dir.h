// An operation's working folder: made and held while the operation runs, removed when it no
// longer needs it.
#pragma once

#include "error.h"
#include "util/fd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

// Creates the operation's folder under the working root (create_operation_dir) and holds it
// (hold_exclusive) for as long as the descriptor lives: a start-up of another data folder that
// shares the working root then leaves its option file and export alone.
Result<UniqueFd> create_held_work_dir(const std::filesystem::path& dir,
                                      const std::optional<std::string>& export_dir);

// Removes the folder with everything in it when it exists; a failure is logged at warn
// ("could not remove {}: {}") and otherwise ignored.
void remove_work_dir(const std::filesystem::path& dir);

// The same for a folder whose path was read from the store, which cannot be trusted to still
// name a working folder: it is removed only when its name is an operation id (operation_id
// itself when given), it is a real folder of this user, and its parent belongs to this user and
// nobody else may write to it, and no running operation holds it. Anything else is kept with the
// warn line and the reason. Links inside are removed, never followed; a folder that no longer
// exists passes in silence.
void remove_stored_work_dir(const std::filesystem::path& dir,
                            std::optional<std::string_view> operation_id);

// Wipes the dump tool's option files, passwords and all, that a run cut short left directly in
// its working folder, read from the store. The path is only trusted to that extent when it
// names a folder called operation_id inside a working root ("tarnwell-work" under an export
// folder, or the temporary "tarnwell" or "tarnwell-{uid}"); else it is skipped with a warning.
// A folder a running operation holds is passed over.
void wipe_stored_option_files(const std::filesystem::path& dir, std::string_view operation_id);

}  // namespace tarnwell
