// What the dump tool cannot carry from a MariaDB source unchanged: values that it writes rounded
// or rewritten (FLOAT, ENUM and SET with an empty member, text without a Unicode mapping, dates
// kept under ALLOW_INVALID_DATES, YEAR(2)), members and defaults that SHOW CREATE TABLE cannot
// write in UTF-8, and definitions that it cannot express (geometry SRIDs, nullable columns without
// a default, options the engine does not know, program comments made over a non-UTF-8 connection).
// The plan warns of each before anything runs, so a clone that completes has no difference from its
// source that the plan did not name.
#pragma once

#include "models/inspection.h"
#include "services/clone/plans.h"
#include "services/clone/source_definitions.h"
#include "services/mysql/connection_manager.h"
#include "services/mysql/mysql_session.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwell {

// How much of the source the plan reads to count the values that change: a table is counted
// only while its data and the data counted so far stay within these sizes, each count statement
// is cut off after so many seconds, and the counts all together after so many more. A table left
// uncounted is named as one whose values may change, and why: for its size or for the time.
struct FidelityBudget {
  std::uint64_t table_bytes = 64ull << 20;
  std::uint64_t total_bytes = 256ull << 20;
  std::uint32_t statement_seconds = 10;
  std::uint32_t total_seconds = 20;
};

// Text in this character set and collation reaches the destination unchanged through the
// dump's conversion to UTF-8 and back: every code it can hold has a Unicode mapping.
bool collation_maps_to_unicode(std::string_view charset, std::string_view collation);

// The warnings, in a fixed order, each naming every table, column or program concerned; none
// when the source has nothing the dump cannot carry or is not MariaDB (whose rules these are).
// A DEFAULT date that the dump cannot restore is a failed check instead. Where the export
// carries the history of the versioned tables (`history_copied`), their history rows are
// counted too. Reads only, on the plan's session on the source and the definitions read on it;
// when a reading fails, one warning says that the check could not be made.
std::vector<ValidationCheck> dump_fidelity_checks(SourceReading& reading,
                                                  const SourceInspection& source,
                                                  bool history_copied,
                                                  const FidelityBudget& budget = {});
// The same on a session of its own.
std::vector<ValidationCheck> dump_fidelity_checks(const ProfileEndpoint& endpoint,
                                                  const SourceInspection& source,
                                                  bool history_copied,
                                                  const FidelityBudget& budget = {});

}  // namespace tarnwell
