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

}  // namespace tarnwell::sql_guard
