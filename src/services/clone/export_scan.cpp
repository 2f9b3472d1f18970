/*
 * Walks a finished export once, statement by statement, and turns what it finds into a ScanReport.
 * A splitter cuts the statements, the policy judges each, and the effect of an allowed one is
 * applied to a context shared by the whole pass. That context feeds back into the splitting of the
 * next statement, so the steps must keep this order. The first parse error, refusal or cancel ends
 * the pass with an error and no report.
 */
#include "services/clone/export_scan.h"

#include "runtime/throttle.h"
#include "services/dump/dump_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace tarnwell {

namespace {

namespace sg = sql_guard;

// Statements between two looks at the clock and the token, which keeps both off the path of every
// small statement.
constexpr std::uint64_t kStatementsPerLook = 256;

// The reference points into the caller's inventory, so pushing to it fills the report directly.
std::vector<std::string>& inventory_list(ObjectInventory& inventory, sg::ObjectKind kind) {
  switch (kind) {
    case sg::ObjectKind::table:
      return inventory.tables;
    case sg::ObjectKind::view:
      return inventory.views;
    case sg::ObjectKind::procedure:
      return inventory.procedures;
    case sg::ObjectKind::function:
      return inventory.functions;
    case sg::ObjectKind::trigger:
      return inventory.triggers;
    case sg::ObjectKind::event:
      return inventory.events;
  }
  return inventory.tables;
}

void report_scan(OperationReporter& reporter, std::uint64_t consumed, std::uint64_t total) {
  ProgressReport report;
  report.stage = ReportStage::verifying_export;
  // The share is capped because consumed may pass an estimated total: 50 of 200 bytes gives 0.4,
  // and 250 of 200 stays at 1.0.
  report.fraction =
      0.2 + 0.8 * std::min(1.0, static_cast<double>(consumed) / static_cast<double>(total));
  report.bytes_done = consumed;
  report.bytes_total = total;
  report.message = "Checking every statement against the import safety policy";
  reporter.report_progress(report);
}

}  // namespace

Result<ScanReport> precheck_export(const std::string& path, bool gzip,
                                   sql_guard::PolicyOptions options, OperationReporter& reporter,
                                   const CancellationToken& token, std::uint64_t expected_total) {
  expected_total = std::max<std::uint64_t>(expected_total, 1);
  TW_TRY(auto source, open_export_source(path, gzip, nullptr));
  // Decompressing takes about as long as checking: the two run side by side.
  if (gzip) source = read_ahead(std::move(source));
  ProgressThrottle throttle;
  auto context = sg::new_policy_context(std::move(options));
  auto splitter = sg::new_statement_splitter(std::move(source), sg::MAX_STATEMENT_BYTES);
  // Asked inside a statement too, so that a cancel never waits for a huge one to be read.
  auto cancelled = [&token] { return token.is_cancelled(); };
  // The lambda holds the token by reference; splitter and context are both locals, so neither
  // outlives it.
  splitter.set_cancel_check(cancelled);
  context.cancelled = cancelled;

  ScanReport report;
  sg::DumpStatement statement;
  for (;;) {
    // The quoting flags and lexer state are read from the context on each turn, so a mode changed
    // by an earlier statement governs where this one ends.
    auto status = splitter.next_statement(context.no_backslash_escapes, context.ansi_quotes,
                                          *context.lex, statement);
    if (status == sg::SplitStatus::end) break;
    if (status == sg::SplitStatus::error) {
      // A cancel noticed while reading can surface as a splitter error, so the token is asked
      // first, lest the user be told that the export is malformed.
      if (token.is_cancelled()) return cancelled_error();
      return safety_error_from_string(
          fmt::format("The export could not be parsed: {}", splitter.error().display()));
    }
    auto verdict = sg::check_statement_in_place(context, statement.text, statement.line);
    if (auto* skip = std::get_if<sg::Skip>(&verdict)) {
      sg::count_skipped(context, skip->reason);
    } else if (auto* rejection = std::get_if<sg::Rejection>(&verdict)) {
      if (token.is_cancelled()) return cancelled_error();
      return safety_error_from_string(fmt::format(
          "The export contains a statement that is not permitted: {}", rejection->display()));
    } else {
      auto& allow = std::get<sg::Allow>(verdict);
      // Measured after the check, which may have rewritten the text in place. Skipped statements
      // don't count, and of equally long ones the first keeps its line.
      if (statement.text.size() > report.largest_statement_bytes) {
        report.largest_statement_bytes = statement.text.size();
        report.largest_statement_line = statement.line;
      }
      sg::apply_effect(context, allow.effect);
    }
    ++report.statements;
    if (report.statements % kStatementsPerLook == 0) {
      if (throttle.due()) report_scan(reporter, splitter.bytes_consumed(), expected_total);
      if (token.is_cancelled()) return cancelled_error();
    }
  }
  // Covers the statements since the last look: with 300, the loop looks once at 256 and this
  // reports the other 44, if the throttle allows.
  if (throttle.due()) report_scan(reporter, splitter.bytes_consumed(), expected_total);

  report.skipped.assign(context.skipped_by_reason.begin(), context.skipped_by_reason.end());
  // Nothing sorts the lists here; their order by name is the order in which the registry is
  // walked.
  for (const auto& [kind, name] : context.created_registry) {
    inventory_list(report.inventory, kind).push_back(name);
  }
  report.rows_per_table = std::move(context.rows_by_table);
  report.definers_rewritten = context.definers_rewritten;
  report.events_disabled = context.events_disabled;
  report.completion_marker_seen = splitter.completion_marker_seen();
  report.source_references_rewritten = context.source_references_rewritten;
  report.source_reference_summary = sg::source_reference_summary(context);
  report.source_reference_warnings = sg::source_reference_warnings(context);
  return report;
}

}  // namespace tarnwell
