// Test seam of tarnwell-harness: the command harness_script_run puts a scripted run in place of
// the engine's clone run, for every clone started afterwards. Call it before the starts it is
// meant for: the engine's run function is replaced without a lock. Arguments:
//   steps   in order, each one of
//             {"enterStage": stage, "title": text}
//             {"log": "info"|"warn"|"error", "message": text}
//             {"progress": stage, "message": text, "fraction", ... (as harness_report)}
//             {"flags": {"destinationModified", "summarySuppressed", "databaseCreated" (booleans),
//                        "createdObjects": [[kind, name], ...], "exportPath": text}}
//             {"waitForCancel": true}: waits for the operation's token (at most 60 s), then
//               the run ends as cancelled
//   result  optional {"code": error code, "message": text, "details": text (optional)}: the
//           run fails with that error; absent: the run succeeds
// Answers null.
#pragma once

#include "app/dispatch.h"

namespace tarnwell::testing {

Reply script_clone_run(CommandContext& context);

}  // namespace tarnwell::testing
