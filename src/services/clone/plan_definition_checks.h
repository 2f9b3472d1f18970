// Checks of a plan for source definitions that the dump tool or the destination server would not
// carry over as they are, read from the source's catalogue in a few questions whatever the
// number of objects: each check is added only when its condition holds.
#pragma once

#include "models/inspection.h"
#include "services/clone/plans.h"
#include "services/clone/source_definitions.h"

#include <vector>

namespace tarnwell {

// On the plan's session on the source, failed and mandatory, naming each object:
// - "view_check_order": a view WITH CHECK OPTION whose outermost FROM reads a view whose name
//   sorts after its own, or a view made while one its own FROM reads was still a stand-in. The
//   export creates every view as a stand-in first and then the real ones in name order, and the
//   server judges a view updatable once, as it is made, by the views its FROM reads (not those
//   of its subqueries, derived tables or WITH queries), so that view would fail (error 1368).
// - "broken_views": a view that no longer resolves (a table, column or function it uses is gone),
//   on which the dump tool stops.
// - "non_utf8_names": an event with a non-ASCII name created over a connection whose character
//   set is not UTF-8; the dump writes its name in a form that does not arrive as it is.
// - "foreign_key_mismatch": a foreign key that the server could not tie to an index of the table
//   it references (made with foreign_key_checks=0 to columns of another type, character set, or
//   without an index) where that table is created first: the destination refuses the key
//   (errno 150).
// And a warning, "events_ended": events that have ended and are not preserved on completion; the
// server drops them as they are created, so they will not arrive.
// A question the catalogue does not answer adds nothing.
std::vector<ValidationCheck> definition_checks(SourceReading& reading,
                                               const SourceInspection& source);

}  // namespace tarnwell
