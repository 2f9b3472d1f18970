// The import safety policy as the importer and the pre-import scan use it: the splitter that cuts
// a dump into statements, the per-pass policy context, and check_statement, which puts each
// statement through the normaliser, the tokenizer and the rules.
#pragma once

#include "services/sql_guard/policy_context.h"
#include "services/sql_guard/splitter.h"
#include "services/sql_guard/statement_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::sql_guard {

// Judges the statement in `text`, which it normalises in place. An allowed statement's text to
// run is left in `text` (rewritten where a rule rewrote it) and Allow::text stays empty, so that
// the statement is held once whatever its size.
Verdict check_statement_in_place(PolicyContext& context, StatementText& text, uint64_t line);
// The same for a text the caller keeps: an allowed statement's text to run is in Allow::text.
Verdict check_statement(PolicyContext& context, std::string_view text, uint64_t line);

// What the import would say of a table from its CREATE TABLE as the server shows it under
// sql_mode: the rule's reason when the table's engine or options are refused; nothing when they
// pass, or when the text is not a CREATE TABLE that the policy can read.
std::optional<std::string> table_definition_refusal(const PolicyOptions& options,
                                                    std::string create_table,
                                                    std::string_view sql_mode);
// The rule's reason when the import refuses a stored program created under this sql_mode.
std::optional<std::string> program_sql_mode_refusal(std::string_view sql_mode);

}  // namespace tarnwell::sql_guard
