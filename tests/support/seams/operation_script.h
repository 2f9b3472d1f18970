// Test seam shared by tarnwell-harness and tarnwell-e2e-probe: the command harness_report plays
// a script of reports through the running application's own clone engine and event sink, as a
// clone task would. Arguments:
//   operationId  the operation's id
//   insert       optional {"sourceDatabase", "destinationDatabase", "sourceProfileName",
//                "destinationProfileName" (names default to Source and Destination)}: first
//                writes a pending row
//   steps        in order, each one of
//                  {"secret": text}                  registered with the redactor
//                  {"enterStage": stage, "title": text}
//                  {"log": "info"|"warn"|"error", "message": text}
//                  {"progress": stage, "message": text, "fraction", "bytesDone", "bytesTotal",
//                   "itemsDone", "itemsTotal" (each optional)}
//                  {"finish": status, and optionally "errorSummary", "errorDetails",
//                   "checksum", "backupPath", "exportPath" (texts), "exportSizeBytes",
//                   "tableCount", "rowsImported" (counts), "partialImport" (flag)}: writes the
//                   final status and those fields, then hands the row read back to the sink's
//                   finished
// Answers null once every step has run.
#pragma once

#include "app/dispatch.h"
#include "services/clone/clone_engine.h"

namespace tarnwell::testing {

Reply run_operation_script(CommandContext& context);

// One step of such a script, played through the operation's context.
Status play_report_step(const OperationContext& context, const nlohmann::json& step);

}  // namespace tarnwell::testing
