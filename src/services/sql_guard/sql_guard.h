// The import safety policy as the importer and the pre-import scan use it: the splitter that cuts
// a dump into statements, the per-pass policy context, and check_statement, which puts each
// statement through the normaliser, the tokenizer and the rules.
#pragma once

#include "services/sql_guard/policy_context.h"
#include "services/sql_guard/splitter.h"

#include <cstdint>
#include <string_view>

namespace tarnwell::sql_guard {

Verdict check_statement(PolicyContext& context, std::string_view text, uint64_t line);

}  // namespace tarnwell::sql_guard
