// The pass over a finished export before anything touches the destination: every statement
// goes through the import safety policy exactly as the importer will judge it, and the pass
// collects what later steps check against (the objects the export creates, the rows each table
// receives, the largest statement the destination must accept, the completion marker).
#pragma once

#include "error.h"
#include "models/inspection.h"
#include "runtime/cancellation.h"
#include "services/dump/operation_reporter.h"
#include "services/sql_guard/sql_guard.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell {

struct ScanReport {
  // Reason text and count, in byte order of the reasons.
  std::vector<std::pair<std::string, std::uint64_t>> skipped;
  // Created and not dropped again; each list sorted by name.
  ObjectInventory inventory;
  std::uint64_t statements = 0;  // allowed plus skipped
  std::map<std::string, std::uint64_t> rows_per_table;
  std::uint64_t definers_rewritten = 0;
  std::uint64_t events_disabled = 0;
  bool completion_marker_seen = false;
  // Names of the source database in object bodies that were pointed at the destination, and
  // the lines that tell the user about them (the summary, then a warning per object that names
  // the source inside a string, which is left as it is).
  std::uint64_t source_references_rewritten = 0;
  std::optional<std::string> source_reference_summary;
  std::vector<std::string> source_reference_warnings;
  // The longest statement as the importer will send it (after rewrites), and its first line.
  std::uint64_t largest_statement_bytes = 0;
  std::uint64_t largest_statement_line = 0;
};

// Blocking: run it on the blocking pool. expected_total is the export's uncompressed size (at
// least 1), for progress in the last four fifths of verifying_export.
Result<ScanReport> precheck_export(const std::string& path, bool gzip,
                                   sql_guard::PolicyOptions options, OperationReporter& reporter,
                                   const CancellationToken& token, std::uint64_t expected_total);

}  // namespace tarnwell
