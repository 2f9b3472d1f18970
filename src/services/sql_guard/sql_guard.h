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
#include <vector>

namespace tarnwell::sql_guard {

// Judges the statement in `text`, which it normalises in place. An allowed statement's text to
// run is left in `text` (rewritten where a rule rewrote it) and Allow::text stays empty, so that
// the statement is held once whatever its size.
Verdict check_statement_in_place(PolicyContext& context, StatementText& text, uint64_t line);
// The same for a text the caller keeps: an allowed statement's text to run is in Allow::text.
Verdict check_statement(PolicyContext& context, std::string_view text, uint64_t line);

}  // namespace tarnwell::sql_guard

namespace tarnwell::sql_guard {

// A table or view that a query names in a FROM clause.
struct NameRead {
  std::optional<std::string> schema;
  std::string name;
  // Read by a subquery, a derived table or a WITH query rather than by the outermost FROM.
  bool nested = false;
};

// The names that the query of a definition (a view's text as the server keeps it) reads, in the
// order they are written; nothing when its text cannot be read.
std::vector<NameRead> names_read(std::string_view definition);

}  // namespace tarnwell::sql_guard
