// The import's own policy run over the source's definitions at validation, so that the plan
// refuses first whatever the import would refuse after the whole export.
#pragma once

#include "error.h"
#include "models/inspection.h"
#include "models/operation.h"
#include "services/clone/source_definitions.h"
#include "services/sql_guard/policy_context.h"

#include <optional>
#include <vector>

namespace tarnwell {

// The options the import's policy judges a clone's export with.
sql_guard::PolicyOptions import_policy_options(const CloneRequest& request,
                                               const SourceInspection& source,
                                               const DestinationInspection& destination,
                                               bool disable_imported_events);

// The source's tables, views, routines, triggers and events as the export writes them (each
// definition in the bytes the dump writes, as read_source_definitions reads them, after the
// character set and sql_mode it was made under), put through the import's policy: those it refuses,
// each with the policy's reason, in the export's order. An object the server did not show is left
// out.
std::vector<ImportRefusal> preview_import(const std::vector<ShownDefinition>& definitions,
                                          const SourceInspection& source,
                                          const sql_guard::PolicyOptions& options);

}  // namespace tarnwell
