// Where a statement names the source database as a schema, so that the clone's objects point at
// the destination instead. A qualifier is only a schema where the server reads it as one: the
// first part of a three-part name, a two-part name where a table or a stored program is named,
// and the header of the object itself. Elsewhere a two-part name is table.column.
#pragma once

#include "services/sql_guard/policy_context.h"
#include "services/sql_guard/rule_helpers.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::sql_guard {

// The name is the source database, folded as the source server folds database names.
bool equals_source_schema(const PolicyOptions& options, std::string_view name);

struct SourceReferences {
  std::vector<TextEdit> edits;
  // The source is named inside a string (dynamic SQL), which is never rewritten.
  bool in_string = false;
  // The source qualifies a two-part name whose position could not be told; it was left.
  bool undecided = false;
  // The target's name has no bytes in the client character set, so no reference could be
  // pointed at it.
  bool target_unwritable = false;
};

// The source references of a view, trigger, routine or event body from token `from` on, its
// names read in the client character set `charset` (and the target written in it).
SourceReferences find_source_references(const PolicyOptions& options, const Statement& s,
                                        size_t from, std::string_view charset = "utf8mb4");

// The foreign keys of a table definition from token `from` on: a reference into the source is
// pointed at the target (edits are appended); one into any other schema but the target is
// refused with the returned message.
std::optional<std::string> check_foreign_key_schemas(const PolicyOptions& options,
                                                     const Statement& s, size_t from,
                                                     std::string_view table,
                                                     std::vector<TextEdit>& edits);

}  // namespace tarnwell::sql_guard
